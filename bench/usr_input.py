#!/usr/bin/env python3
"""Builds the 1 GB input of the thread-scaling figures from real files of /usr.

The shares, in MB of 10**6 bytes for a size of 1000 MB (scaled for others):
300 of /usr/bin, 200 of /usr/lib/**/*.so*, 150 of /usr/share/doc and 100 of
/usr/share/man (each file unpacked as `zcat -f` would), and 250 of
`tar -c -C /usr include`. Files are taken in sorted order. Where a share
runs short on this machine, the other sources, in the order above, make up
the size. The whole is cut into pieces of 64 KiB to 2 MiB and shuffled with
a fixed seed, so that one machine always gets the same bytes and each piece
stands among strangers, as in an archive of mixed files.

Usage: bench/usr_input.py [--out /dev/shm/korvex-usr-1g] [--size-mb 1000]
       [--seed 31]
Writes the file (never commit it: write it to a RAM disk) and prints its
size and each source's share on standard error.
"""

import argparse
import gzip
import os
import random
import subprocess
import sys
import zlib

MB = 10**6
KIB = 1024


def regular_files(root, keep=lambda name: True):
    """Every readable regular file under `root`, sorted, links not followed."""
    found = []
    for folder, dirs, names in os.walk(root):
        dirs.sort()
        for name in names:
            path = os.path.join(folder, name)
            if keep(name) and os.path.isfile(path) and not os.path.islink(path):
                found.append(path)
    return sorted(found)


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


def unpacked(path):
    """The file as `zcat -f` prints it: gzip members unpacked, else as is."""
    data = read(path)
    if data[:2] == b"\x1f\x8b":
        try:
            return gzip.decompress(data)
        except (OSError, EOFError, zlib.error):
            return data
    return data


def file_source(paths, reader=read):
    for path in paths:
        data = reader(path)
        if data:
            yield data


def tar_source(root, member):
    proc = subprocess.Popen(["tar", "-c", "-C", root, member], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    while True:
        block = proc.stdout.read(4 << 20)
        if not block:
            break
        yield block
    proc.wait()


class Source:
    def __init__(self, name, share, blocks):
        self.name = name
        self.share = share
        self.blocks = blocks
        self.taken = 0
        self.carry = b""

    def take(self, count):
        """Up to `count` further bytes of the source, fewer at its end."""
        parts = []
        while count > 0:
            if not self.carry:
                self.carry = next(self.blocks, b"")
                if not self.carry:
                    break
            part = self.carry[:count]
            self.carry = self.carry[count:]
            parts.append(part)
            count -= len(part)
        data = b"".join(parts)
        self.taken += len(data)
        return data


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--out", default="/dev/shm/korvex-usr-1g")
    parser.add_argument("--size-mb", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=31)
    args = parser.parse_args()

    scale = args.size_mb / 1000
    so = lambda name: ".so" in name  # libx.so, libx.so.1, libx.so.1.2.3
    sources = [
        Source("/usr/bin", 300, file_source(regular_files("/usr/bin"))),
        Source("/usr/lib/**/*.so*", 200, file_source(regular_files("/usr/lib", so))),
        Source("/usr/share/doc", 150, file_source(regular_files("/usr/share/doc"), unpacked)),
        Source("/usr/share/man", 100, file_source(regular_files("/usr/share/man"), unpacked)),
        Source("tar -c -C /usr include", 250, tar_source("/usr", "include")),
    ]
    target = int(args.size_mb * MB)
    chunks = [s.take(int(s.share * scale * MB)) for s in sources]
    for i, s in enumerate(sources):  # shortfalls made up in order
        short = target - sum(map(len, chunks))
        if short <= 0:
            break
        chunks[i] += s.take(short)
    whole = b"".join(chunks)
    del chunks

    rng = random.Random(args.seed)
    pieces = []
    at = 0
    while at < len(whole):
        size = rng.randint(64 * KIB, 2048 * KIB)
        pieces.append((at, min(len(whole), at + size)))
        at += size
    rng.shuffle(pieces)
    view = memoryview(whole)
    with open(args.out, "wb") as f:
        for begin, end in pieces:
            f.write(view[begin:end])

    for s in sources:
        print(f"{s.name}: {s.taken / MB:.0f} MB", file=sys.stderr)
    print(f"{args.out}: {len(whole)} bytes in {len(pieces)} pieces", file=sys.stderr)


if __name__ == "__main__":
    main()
