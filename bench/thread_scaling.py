#!/usr/bin/env python3
"""How `korvex -c`, `-c2` and `-d` scale with CPUs, through the command line.

Each command runs under `taskset -c` on the first N CPUs of --cpus, for each
N of --counts, beside `lz4 -1` and `zstd -3 -d` as peers. A round runs every
command once, in turns, so that all of them meet the machine at about the
same speed; a figure is the median over the rounds, and a speed-up is the
median of each round's ratio against the same command on one CPU. The
slowest run against the median shows two-speed runs. The load average at
the start and the end says how busy the machine was.

Usage: bench/thread_scaling.py --korvex BUILD/korvex --input FILE
       [--cpus 0-7] [--counts 1,2,4,8] [--rounds 10] [--dir /dev/shm]
       [--only c,c2,d,lz4,zstd-d]
The input is best made by bench/usr_input.py. Outputs go to --dir, a RAM
disk by default. Prints Markdown on standard output.
"""

import argparse
import filecmp
import os
import shutil
import statistics
import subprocess
import sys
import time

MB = 10**6


def cpu_list(text):
    cpus = []
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.extend(range(int(first), int(last or first) + 1))
    return cpus


def run(argv):
    start = time.perf_counter()
    # korvex ends with status 1 on success.
    done = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    took = time.perf_counter() - start
    if done.returncode not in (0, 1) or done.stderr:
        sys.exit(f"thread_scaling: {' '.join(argv)} failed: {done.stderr.decode(errors='replace')}")
    return took


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--korvex", required=True)
    parser.add_argument("--input", required=True)
    parser.add_argument("--cpus", default="0-7")
    parser.add_argument("--counts", default="1,2,4,8")
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--dir", default="/dev/shm")
    parser.add_argument("--only", default="c,c2,d,lz4,zstd-d")
    args = parser.parse_args()

    cpus = cpu_list(args.cpus)
    counts = [int(n) for n in args.counts.split(",") if int(n) <= len(cpus)]
    only = args.only.split(",")
    work = os.path.join(args.dir, f"korvex-scaling-{os.getpid()}")
    os.makedirs(work)
    try:
        size = os.path.getsize(args.input)
        kvx1 = os.path.join(work, "in.kvx")
        kvx2 = os.path.join(work, "in2.kvx")
        zst = os.path.join(work, "in.zst")
        back = os.path.join(work, "back")
        # Outputs checked once: -c and -c2 on every count write the bytes
        # of one thread, and -d restores the input.
        run([args.korvex, "-c", args.input, kvx1])
        run([args.korvex, "-c2", args.input, kvx2])
        run(["zstd", "-3", "-q", "-f", args.input, "-o", zst])
        for n in counts:
            pin = ["taskset", "-c", ",".join(map(str, cpus[:n]))]
            for flag, ref in (("-c", kvx1), ("-c2", kvx2)):
                out = os.path.join(work, "check.kvx")
                run(pin + [args.korvex, flag, args.input, out])
                if not filecmp.cmp(out, ref, shallow=False):
                    sys.exit(f"thread_scaling: {flag} on {n} CPUs wrote other bytes")
            run(pin + [args.korvex, "-d", kvx1, back])
            if not filecmp.cmp(back, args.input, shallow=False):
                sys.exit(f"thread_scaling: -d on {n} CPUs did not restore the input")
        os.remove(back)

        out = os.path.join(work, "out")
        commands = {
            "c": ("korvex -c", [args.korvex, "-c", args.input, out]),
            "c2": ("korvex -c2", [args.korvex, "-c2", args.input, out]),
            "d": ("korvex -d", [args.korvex, "-d", kvx1, out]),
            "lz4": ("lz4 -1", ["lz4", "-1", "-q", "-f", args.input, out]),
            "zstd-d": ("zstd -3 -d", ["zstd", "-d", "-q", "-f", zst, "-o", out]),
        }
        load_before = os.getloadavg()
        times = {(key, n): [] for key in only for n in counts}
        for r in range(args.rounds):
            print(f"round {r + 1} of {args.rounds}", file=sys.stderr, flush=True)
            for n in counts:
                pin = ["taskset", "-c", ",".join(map(str, cpus[:n]))]
                for key in only:
                    times[(key, n)].append(run(pin + commands[key][1]))
        load_after = os.getloadavg()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print(f"### Thread scaling ({size / MB:.0f} MB, {args.rounds} rounds, CPUs {args.cpus} "
          f"of {os.cpu_count()}, load average {load_before[0]:.1f} before, {load_after[0]:.1f} after)")
    print()
    print("| command | CPUs | median s | MB/s | speed-up against 1 CPU | slowest / median |")
    print("|---|---:|---:|---:|---:|---:|")
    for key in only:
        for n in counts:
            t = times[(key, n)]
            med = statistics.median(t)
            ratio = "-"
            if (key, 1) in times:
                ratio = f"{statistics.median(a / b for a, b in zip(times[(key, 1)], t)):.2f}x"
            print(f"| {commands[key][0]} | {n} | {med:.3f} | {size / med / MB:.0f} | {ratio} | "
                  f"{max(t) / med:.2f} |")
    if "c" in only and "lz4" in only:
        print()
        print("| CPUs | `korvex -c` against `lz4 -1` | `korvex -d` against `zstd -3 -d` |")
        print("|---:|---:|---:|")
        for n in counts:
            c = statistics.median(b / a for a, b in zip(times[("c", n)], times[("lz4", n)]))
            d = "-"
            if "d" in only and "zstd-d" in only:
                d = f"{statistics.median(b / a for a, b in zip(times[('d', n)], times[('zstd-d', n)])):.2f}x"
            print(f"| {n} | {c:.2f}x | {d} |")


if __name__ == "__main__":
    main()
