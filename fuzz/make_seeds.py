#!/usr/bin/env python3
"""Writes the fuzz targets' generated seeds into fuzz/corpus/.

The hand-made seeds there are a few bytes each; these are real encoder
output, a few hundred bytes to a few KiB, and inputs sized to reach the
paths the short ones never do: a decoder window moved after every block, a
copy from the far end of the history at a block's start, literal runs of
the largest count. Every byte comes from a fixed generator, so running it
again writes the same files.

    fuzz/make_seeds.py build/korvex
"""

import argparse
import os
import random
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")

WORDS = ("the of and to in is that for it as was with be by on not he this are or his from at "
         "which but have an they you were her she there been one all we their has would when "
         "window block stream token copy fill literal history").split()


def text(size, seed):
    """Words and punctuation: data on which parses started apart meet."""
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        out += rng.choice(WORDS).encode()
        out += b". " if rng.random() < 0.08 else b" "
    return bytes(out[:size])


def noise(size, seed):
    return random.Random(seed).randbytes(size)


def periodic(size, period, seed):
    """Noise repeated every `period` bytes: only copies from that far back."""
    unit = noise(period, seed)
    return (unit * (size // period + 1))[:size]


def compress(korvex, data, type2):
    """The whole file, header and tokens, as the command line writes it."""
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "in")
        dst = os.path.join(tmp, "out")
        with open(src, "wb") as f:
            f.write(data)
        # The tool's success is status 1.
        status = subprocess.run([korvex, "-c2" if type2 else "-c", src, dst]).returncode
        if status != 1:
            sys.exit(f"{korvex} failed with status {status}")
        with open(dst, "rb") as f:
            return f.read()


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("korvex", help="the korvex program to compress with")
    korvex = parser.parse_args().korvex

    mixed = text(6000, 1) + noise(700, 2) + bytes(900) + text(4000, 3)
    far = periodic(9000, 4096, 4)  # type 2 copies from 4096 back, at every position
    files = {
        "text_type1": compress(korvex, text(5000, 5), False),
        "mixed_type1": compress(korvex, mixed, False),
        "mixed_type2": compress(korvex, mixed, True),
        "far_copies_type2": compress(korvex, far, True),
    }

    for name, f in files.items():
        tokens = f[5:]
        size = struct.unpack("<I", f[1:5])[0]
        type_bit = f[0] - 1
        # A type byte whose low bit is the type, the size, the stream.
        write("decode_fuzzer", name, bytes([type_bit]) + struct.pack("<H", size) + tokens)
        # The capacity at the size, 7 above, 1 below; a file cut short.
        write("c_decompress_fuzzer", name + "_at_size", b"\x00" + f)
        write("c_decompress_fuzzer", name + "_above", bytes([2 | 6 << 2]) + f)
        write("c_decompress_fuzzer", name + "_below", b"\x01" + f)
        write("c_decompress_fuzzer", name + "_cut", bytes([3 | 40 << 2]) + f[: len(f) // 2])
        # Blocks of 1, 513 and 7201 bytes (the fast loop runs in the larger
        # two), in two or three windows, chunks small and large.
        for half, windows in ((0, 1), (8, 0), (30, 2)):
            head = bytes([type_bit | half << 1]) + struct.pack("<H", size) + bytes([windows])
            chunks = bytes([3, 40, 200, 1, 90, 255, 17, 60])
            write("stream_decode_fuzzer", f"{name}_block_{1 + half * half * 8}", head + chunks + tokens)

    # The stream encoder's header: mode (type, walk budget, block, noise),
    # the input's size past the window in 64-byte units, chunk sizes.
    chunks = bytes([7, 30, 1, 100, 255, 3, 64, 12])
    # Type 2, one-position blocks: the copies from 4096 back start at every
    # block's first position, where the history kept must be whole. Tokens:
    # literals of the 4096 bytes, then copies of 10 from 4096 back.
    unit = noise(4096, 6)
    literals = b"".join(bytes([len(unit[i:i + 125])]) + unit[i:i + 125] for i in range(0, 4096, 125))
    write("stream_fuzzer", "far_copies_tiny_blocks",
          bytes([1 | 0 << 4]) + struct.pack("<H", 16) + chunks + literals + b"\xff\xff" * 600)
    # Noise after a few fills and copies: literal runs of 125 from the parse,
    # across blocks of 125 and 4097 positions.
    tokens = b"\x7f\x00\x10\x41" + b"\x05hello" + b"\xa0\x05" * 20
    for mode, name in ((0x80 | 4 << 4, "noise_block_125"), (0x81 | 6 << 4 | 2 << 1, "noise_block_4097")):
        write("stream_fuzzer", name, bytes([mode]) + struct.pack("<H", 100) + chunks + tokens)
    # Noise that repeats every 4096 bytes, in blocks of 7 positions.
    write("stream_fuzzer", "periodic_noise_block_7",
          bytes([0x81 | 3 << 4]) + struct.pack("<H", 0x8000 | 10) + chunks + tokens)

    # The C streaming contexts' header: mode (type, pledge, input length,
    # limit), the input's piece sizes, the output's capacities; then the
    # data, which is also decompressed as a file.
    c_stream = {
        "text_known_size": (0x02, [7, 100, 1, 255], [1, 30, 200, 9], text(3000, 12)),
        "file_unknown_size_past_a_block": (0x01 | 1 << 4, [255, 40, 3, 90], [12, 1, 255, 60],
                                           files["mixed_type2"]),
        "pledge_one_more": (0x02 | 1 << 2, [50] * 4, [255] * 4, text(500, 13)),
        "pledge_one_less_600k": (0x03 | 2 << 2 | 3 << 4, [255, 255, 1, 2], [255, 3, 255, 9], noise(700, 14)),
        "file_over_limit": (0x40, [3] * 4, [5] * 4, files["text_type1"]),
        "file_with_trailing_bytes": (0x00, [9, 200, 2, 31], [2, 77, 255, 1], files["text_type1"] + b"\0tail"),
    }
    for name, (mode, pieces, room, data) in c_stream.items():
        write("c_stream_fuzzer", name, bytes([mode] + pieces + room) + data)

    # The parallel encoder's header: mode (type, path, walk budget, offset
    # windows), threads, piece, policy, ranges; then the data.
    for name, mode, data in (
        ("text_ranges_type1", 0x02 | 0x20, text(16000, 7)),
        ("mixed_ranges_type2_budget_0", 0x03 | 1 << 2, mixed[:12000]),
        ("periodic_then_text_budget_3", 0x02 | 3 << 2 | 0x20, periodic(5000, 61, 9) + text(11000, 10)),
        ("text_pieces_budget_1", 0x00 | 2 << 2, text(12000, 11)),
    ):
        # Three threads, pieces of 1 + 40 * 40 / 4 = 401 positions, a
        # policy of short probes and stretches and a reach of 8, 4 ranges.
        write("parallel_fuzzer", name, bytes([mode, 2, 40, 0x65, 2]) + data)


if __name__ == "__main__":
    main()
