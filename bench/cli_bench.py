#!/usr/bin/env python3
"""The korvex command line against gzip, lz4, zstd and xz as programs.

Times whole processes as a user meets them: each command reads a generated
file of mixed data and writes its output to a file beside it, on a RAM disk
by default. Wall time and peak resident memory come from each finished child
(wait4, through korvex_measure; both are built with the benchmark). The machine is shared and its speed drifts, so timing goes in
rounds, each of which runs every command on a file once, and a figure is the
median over the rounds; a ratio of two commands' speeds is taken within each
round and its median reported.

Also measured: the in-memory encoder on the same file (korvex_encode_time)
against `korvex -c`/`-c2` held to one CPU, in rounds of their own: the two
run back to back, each first in every other round, and the ratio is the
median of the rounds' ratios, given with its quartiles. And 1,000 small
files, one process each, against gzip.

Every output is checked once before the rounds: each compressed file must
restore its input, and korvex's output must be byte for byte what the
in-memory encoder writes.

Usage: bench/cli_bench.py --korvex BUILD/korvex --bench-dir BUILD/bench
       [--rounds N] [--one-cpu-rounds N] [--sizes 10,100,1000] [--quick]
       [--dir /dev/shm] [--corpus DIR] [--cpu N]
The corpus defaults to the sample files of the build that --korvex is in;
published figures come from the project's real corpus, given with --corpus.
Prints Markdown on standard output; progress on standard error.
"""

import argparse
import filecmp
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MB = 10**6


def log(text):
    print(text, file=sys.stderr, flush=True)


def fail(text):
    log("cli_bench: FAILED: " + text)
    sys.exit(2)


def which(name):
    path = shutil.which(name)
    if path is None:
        fail(name + " is not installed")
    return path


MEASURE = None  # the korvex_measure executable


def spawn(argv, stdout_path=None, cpu=None):
    """Runs argv to its end through korvex_measure, held to processor `cpu`
    if given; returns (wall seconds, peak RSS bytes, status). Standard
    output goes to stdout_path, or is thrown away."""
    pin = [] if cpu is None else ["--cpu", str(cpu)]
    done = subprocess.run([MEASURE] + pin + [stdout_path or "-"] + argv, stdout=subprocess.PIPE, check=True)
    wall, rss, status = done.stdout.split()
    return float(wall), int(rss), int(status)


def spawn_quick(argv, stdout_path):
    """Runs argv to its end straight from here, for the many short runs of
    the small files; returns the exit status."""
    actions = [
        (os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
        (os.POSIX_SPAWN_OPEN, 1, stdout_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
    ]
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])


class Command:
    """One way of turning a file into another.

    argv(src, dst) gives the process's arguments; `to_stdout` says that the
    program writes dst on its standard output. `ok` is the exit status that
    means success (korvex's is 1)."""

    def __init__(self, name, argv, to_stdout, ok=0):
        self.name = name
        self.argv = argv
        self.to_stdout = to_stdout
        self.ok = ok

    def run(self, src, dst, cpu=None):
        if os.path.exists(dst):
            os.unlink(dst)
        argv = self.argv(src, dst)
        wall, rss, status = spawn(argv, dst if self.to_stdout else None, cpu)
        self.check(argv, status)
        return wall, rss

    def run_quick(self, src, dst):
        argv = self.argv(src, dst)
        self.check(argv, spawn_quick(argv, dst if self.to_stdout else os.devnull))

    def check(self, argv, status):
        if status != self.ok:
            fail("%s ended with status %d" % (" ".join(argv), status))


def peer(name, program, options, decompress_options):
    """A peer that compresses and decompresses through standard output."""
    exe = which(program)
    return (Command(name, lambda s, d: [exe] + options + ["-c", s], True),
            Command(name + " -d", lambda s, d: [exe] + decompress_options + ["-c", s], True))


def commands(korvex):
    """(compress, decompress) pairs; korvex's come first."""
    pairs = []
    for option in ("-c", "-c2"):
        pairs.append((Command("korvex " + option, lambda s, d, o=option: [korvex, o, s, d], False, 1),
                      Command("korvex -d (%s)" % option, lambda s, d: [korvex, "-d", s, d], False, 1)))
    pairs.append(peer("gzip -1", "gzip", ["-1"], ["-d"]))
    pairs.append(peer("gzip -6", "gzip", ["-6"], ["-d"]))
    pairs.append(peer("lz4 -1", "lz4", ["-q", "-1"], ["-q", "-d"]))
    pairs.append(peer("zstd -1", "zstd", ["-q", "-1"], ["-q", "-d"]))
    pairs.append(peer("zstd -3", "zstd", ["-q", "-3"], ["-q", "-d"]))
    pairs.append(peer("xz -0", "xz", ["-0"], ["-d"]))
    return pairs


def corpus_files(folder):
    files = []
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        path = os.path.join(folder, name)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                files.append(f.read())
    if not files:
        fail("no corpus files in " + folder + " (give --corpus DIR)")
    return files


def write_mixed(path, corpus, size, seed):
    """Slices of the corpus files in random order, each with a byte changed
    about every kilobyte, so that no slice repeats another exactly and the
    ratio stays that of real files. Written piece by piece, so that this
    process stays small."""
    rng = random.Random(seed)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            data = rng.choice(corpus)
            length = min(len(data), rng.randint(16 << 10, 1 << 20), left)
            start = rng.randint(0, len(data) - length)
            piece = bytearray(data[start:start + length])
            for i in range(rng.randrange(1024), len(piece), 1024 + rng.randrange(64)):
                piece[i] = rng.randrange(256)
            f.write(piece)
            left -= length


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def per_round(rounds, f):
    return statistics.median(f(r) for r in range(rounds))


def spread(values):
    """The median and the quartiles of `values`."""
    if len(values) < 2:
        return values[0], values[0], values[0]
    low, middle, high = statistics.quantiles(values, n=4, method="inclusive")
    return middle, low, high


def one_cpu_rounds(args, size_mb):
    """A 1 GB run lasts long enough to average the machine's drift over
    itself: a third of the rounds do."""
    return max(1, args.one_cpu_rounds // 3 if size_mb >= 1000 else args.one_cpu_rounds)


def bench_file(args, folder, corpus, size_mb, pairs, encode_time, korvex):
    """Every command on one generated file; returns the figures of its rows."""
    size = size_mb * MB
    log("generating %d MB" % size_mb)
    src = os.path.join(folder, "input")
    write_mixed(src, corpus, size, size_mb)

    # Packed files stay for the decompressors; everything else is removed
    # after its run.
    packed = {}
    for compress, decompress in pairs:
        dst = os.path.join(folder, "packed " + compress.name)
        compress.run(src, dst)
        packed[compress.name] = dst
        restored = os.path.join(folder, "restored")
        decompress.run(dst, restored)
        if not filecmp.cmp(src, restored, shallow=False):
            fail("%s does not restore the %d MB file" % (decompress.name, size_mb))
        os.unlink(restored)
    for option in ("-c", "-c2"):
        dst = os.path.join(folder, "in-memory " + option)
        wall, _, status = spawn([encode_time, option, src, dst])
        if status != 0:
            fail("korvex_encode_time failed")
        if not filecmp.cmp(dst, packed["korvex " + option], shallow=False):
            fail("korvex %s differs from the in-memory encoder on the %d MB file" % (option, size_mb))
        os.unlink(dst)

    # name -> list over rounds of (wall, rss)
    times = {}
    out = os.path.join(folder, "output")
    for r in range(args.rounds):
        log("%d MB: round %d of %d" % (size_mb, r + 1, args.rounds))
        for compress, decompress in pairs:
            times.setdefault(compress.name, []).append(compress.run(src, out))
            times.setdefault(decompress.name, []).append(decompress.run(packed[compress.name], out))

    # The tool against the in-memory encoder, one CPU for both so that
    # neither gains from other threads; korvex_measure holds them to it, as
    # taskset would without the time of starting taskset. Each pair runs
    # back to back, and each side goes first in every other round, so that
    # neither meets the machine's drift, or a cache the other left, more
    # often.
    def tool(option):
        wall, rss = Command("", lambda s, d: [korvex, option, s, d], False, 1).run(src, out, args.cpu)
        times.setdefault("korvex %s, one CPU" % option, []).append((wall, rss))

    def in_memory(option):
        if os.path.exists(out):
            os.unlink(out)
        log_path = os.path.join(folder, "encode-time.txt")
        _, _, status = spawn([encode_time, option, src, out], log_path, args.cpu)
        if status != 0:
            fail("korvex_encode_time failed")
        with open(log_path) as f:
            seconds = float(f.read())
        times.setdefault("in-memory encoder %s, one CPU" % option, []).append((seconds, 0))

    rounds = one_cpu_rounds(args, size_mb)
    for r in range(rounds):
        log("%d MB, one CPU: round %d of %d" % (size_mb, r + 1, rounds))
        for option in ("-c", "-c2"):
            for run in ((tool, in_memory) if r % 2 == 0 else (in_memory, tool)):
                run(option)
    if os.path.exists(out):
        os.unlink(out)
    sizes = {name: os.path.getsize(path) for name, path in packed.items()}
    for path in packed.values():
        os.unlink(path)
    os.unlink(src)
    # Which packed file a row's ratio is that of.
    packed_by = {}
    for compress, decompress in pairs:
        packed_by[compress.name] = packed_by[decompress.name] = compress.name
    return {"size": size, "times": times, "packed": sizes, "packed_by": packed_by}


def small_files(args, folder, corpus, korvex):
    """1,000 files of 1 to 20 kB, one process each."""
    rng = random.Random(7)
    src_dir = os.path.join(folder, "small")
    os.mkdir(src_dir)
    names = []
    for i in range(args.small):
        data = rng.choice(corpus)
        length = min(len(data), rng.randint(1000, 20000))
        start = rng.randint(0, len(data) - length)
        name = os.path.join(src_dir, "f%04d" % i)
        write(name, data[start:start + length])
        names.append(name)
    gzip = which("gzip")
    true = which("true")
    cases = [
        ("korvex -c", Command("", lambda s, d: [korvex, "-c", s, d], False, 1), ".kvx"),
        ("korvex -d", Command("", lambda s, d: [korvex, "-d", s, d], False, 1), ".kvx"),
        ("gzip -6", Command("", lambda s, d: [gzip, "-6", "-c", s], True), ".gz"),
        ("gzip -d", Command("", lambda s, d: [gzip, "-d", "-c", s], True), ".gz"),
        ("true (an empty process)", Command("", lambda s, d: [true], False), ""),
    ]
    # The files the decompressors read.
    for name in names:
        cases[0][1].run_quick(name, name + ".kvx")
        cases[2][1].run_quick(name, name + ".gz")
    out = os.path.join(folder, "small-out")
    per_file = {label: [] for label, _, _ in cases}
    for r in range(args.rounds):
        log("small files: round %d of %d" % (r + 1, args.rounds))
        for label, command, suffix in cases:
            decompressing = label.endswith("-d")
            start = time.perf_counter()
            for name in names:
                command.run_quick(name + suffix if decompressing else name, out)
            per_file[label].append((time.perf_counter() - start) / len(names))
    shutil.rmtree(src_dir)
    if os.path.exists(out):
        os.unlink(out)
    return per_file


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--korvex", required=True, help="the korvex executable")
    parser.add_argument("--bench-dir", required=True,
                        help="the build's bench folder, with korvex_encode_time and korvex_measure")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--one-cpu-rounds", type=int, default=15,
                        help="rounds of the one-CPU pairs (a third of them for 1 GB)")
    parser.add_argument("--sizes", default="10,100,1000", help="file sizes in MB, comma-separated (empty: none)")
    parser.add_argument("--quick", action="store_true", help="leave out the 1 GB file")
    parser.add_argument("--small", type=int, default=1000, help="number of small files (0: none)")
    parser.add_argument("--dir", default="/dev/shm", help="where the files are made (a RAM disk)")
    parser.add_argument("--corpus",
                        help="folder of the files the inputs are cut from (default: the sample files of"
                        " --korvex's build folder; published figures come from the real corpus, given here)")
    parser.add_argument("--cpu", type=int, default=max(os.sched_getaffinity(0)),
                        help="the CPU of the one-CPU runs")
    args = parser.parse_args()
    korvex = os.path.abspath(args.korvex)
    encode_time = os.path.abspath(os.path.join(args.bench_dir, "korvex_encode_time"))
    global MEASURE
    MEASURE = os.path.abspath(os.path.join(args.bench_dir, "korvex_measure"))
    sizes = [int(s) for s in args.sizes.split(",") if s]
    if args.quick:
        sizes = [s for s in sizes if s < 1000]
    if args.corpus is None:
        args.corpus = os.path.join(os.path.dirname(korvex), "tests", "samples")
    corpus = corpus_files(args.corpus)
    pairs = commands(korvex)

    folder = tempfile.mkdtemp(prefix="korvex-cli-bench-", dir=args.dir)
    try:
        results = {s: bench_file(args, folder, corpus, s, pairs, encode_time, korvex) for s in sizes}
        small = small_files(args, folder, corpus, korvex) if args.small else None
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    print("### Command line against peer programs\n")
    print("- Files of mixed data (corpus slices, varied) on %s; wall time and peak RSS of each" % args.dir)
    print("  process; median of %d rounds, every command run once in each round." % args.rounds)
    print("  A ratio of speeds is the median of its ratios within the rounds.")
    print("- The one-CPU rows: %d rounds of their own (%d for 1 GB), the tool and the in-memory"
          % (args.one_cpu_rounds, max(1, args.one_cpu_rounds // 3)))
    print("  encoder back to back, each first in every other round.")
    print("- Corpus: the %d files of %s/." % (len(corpus), os.path.basename(os.path.normpath(args.corpus))))
    print("- korvex: %s; %s\n" % (os.path.basename(korvex), os.uname().release))
    print("| file | command | ratio | MB/s | wall s | peak RSS MB |")
    print("|---:|---|---:|---:|---:|---:|")
    for s, res in results.items():
        for name, runs in res["times"].items():
            wall = statistics.median(w for w, _ in runs)
            rss = max(m for _, m in runs)
            key = res["packed_by"].get(name)
            ratio = "%.3f" % (res["size"] / res["packed"][key]) if key else ""
            print("| %d MB | %s | %s | %.1f | %.3f | %s |" % (
                s, name, ratio, res["size"] / wall / MB, wall, "%.1f" % (rss / MB) if rss else ""))

    print("\n### Targets (same run)\n")
    print("| figure | value | target |\n|---|---:|---:|")

    def round_ratios(res, a, b):
        """How many times faster a ran than b, in each round."""
        ta, tb = res["times"][a], res["times"][b]
        return [tb[r][0] / ta[r][0] for r in range(min(len(ta), len(tb)))]

    def speed_ratio(res, a, b):
        return statistics.median(round_ratios(res, a, b))

    for s, res in results.items():
        if s >= 1000:
            for name in ("korvex -c", "korvex -c2", "korvex -d (-c)", "korvex -d (-c2)"):
                rss = max(m for _, m in res["times"][name])
                print("| peak RSS of %s, %d MB file | %.1f MB | at most 64 MB |" % (name, s, rss / MB))
    for s, res in results.items():
        if s >= 100:
            for d in ("korvex -d (-c)", "korvex -d (-c2)"):
                print("| %s / lz4 -1 -d speed, %d MB | %.2fx | at least 1.0x |"
                      % (d, s, speed_ratio(res, d, "lz4 -1 -d")))
                print("| %s / zstd -3 -d speed, %d MB | %.2fx | at least 1.2x |"
                      % (d, s, speed_ratio(res, d, "zstd -3 -d")))
    for s, res in results.items():
        for option in ("-c", "-c2"):
            ratios = round_ratios(res, "korvex %s, one CPU" % option, "in-memory encoder %s, one CPU" % option)
            print("| korvex %s / in-memory encoder speed, one CPU, %d MB (quartiles, %d rounds) "
                  "| %.3fx (%.3f to %.3f) | at least 0.95x |" % ((option, s, len(ratios)) + spread(ratios)))
    if small:
        rounds = args.rounds
        empty = small["true (an empty process)"]
        for label, peer_label in (("korvex -c", "gzip -6"), ("korvex -d", "gzip -d")):
            mine, theirs = small[label], small[peer_label]
            print("| %s / %s time per small file | %.2fx | at most 1.3x |" % (
                label, peer_label, per_round(rounds, lambda r: mine[r] / theirs[r])))
            print("| %s / %s time per small file above an empty process | %.2fx | |" % (
                label, peer_label,
                per_round(rounds, lambda r: (mine[r] - empty[r]) / (theirs[r] - empty[r]))))
        print("\n### Small files (%d files of 1 to 20 kB, one process each)\n" % args.small)
        print("| command | ms per file |\n|---|---:|")
        for label, runs in small.items():
            print("| %s | %.3f |" % (label, statistics.median(runs) * 1000))


if __name__ == "__main__":
    main()
