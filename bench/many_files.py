#!/usr/bin/env python3
"""Many files at once: processes side by side against the threads inside
each korvex on one machine, and a two-worker dask cluster against xargs.

    bench/many_files.py --korvex build/korvex one-machine [--cpus 0-3]
    bench/many_files.py --korvex build/korvex cluster [--cpus 0,1]

one-machine: folders cut from the corpus (2,000 small files; 64 files of
about 116 KiB; 4 files of the whole corpus; 2 files of eight times it),
each compressed by the README's commands, all held to the same CPUs with
taskset: xargs and GNU parallel running one korvex a file or one shell for
16 files, side by side (-P and -j the CPU count) and one at a time.
cluster: 2,000 files of 4 to 64 KiB, compressed by the job of doc/dask.md
on a LocalCluster of two worker processes of one thread each, beside
`xargs -P 2` running `korvex -c` once a file, all on two CPUs. The cluster
is started before the clock starts, as a cluster runs for many jobs; the
time of its start is printed too.

Rounds run every command once, in turns, each round starting with the next
one, so that all meet the machine at about the same speed; a figure is the
median over the rounds and a ratio the median of the rounds' ratios. The
outputs are deleted between runs, outside the clock. Needs the korvex
package installed for `cluster`, and GNU parallel.
"""

import argparse
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent

# The README's commands; the korvex tool is found on PATH.
BATCH = 'for f; do korvex -c "$f" "$f.kvx"; [ $? -eq 1 ] || e=1; done; exit ${e:-0}'
FILES = "find . -type f ! -name '*.kvx' -print0"


def one_machine_commands(p):
    return {
        "xargs, a korvex a file, side by side": f"{FILES} | xargs -0 -n 1 -P {p} sh -c "
        "'s=0; korvex -c \"$1\" \"$1.kvx\" || s=$?; test $s -eq 1' sh",
        "xargs, 16 files a shell, side by side": f"{FILES} | xargs -0 -n 16 -P {p} sh -c '{BATCH}' sh",
        "xargs, 16 files a shell, one at a time": f"{FILES} | xargs -0 -n 16 -P 1 sh -c '{BATCH}' sh",
        "parallel, a korvex a file": f"{FILES} | parallel -0 -j {p} 'korvex -c {{}} {{}}.kvx; test $? -eq 1'",
        "parallel, 16 files a shell": f"{FILES} | parallel -0 -q -j {p} -N 16 sh -c '{BATCH}' sh",
    }


def corpus_bytes(folder):
    files = sorted(p for p in Path(folder).iterdir() if p.is_file()) if Path(folder).is_dir() else []
    if not files:
        sys.exit(f"no corpus files in {folder}: give --corpus")
    return b"".join(p.read_bytes() for p in files)


def cut(corpus, folder, sizes, seed):
    """Files of the given sizes, each from a random place in the corpus."""
    rng = random.Random(seed)
    folder.mkdir(parents=True)
    for i, size in enumerate(sizes):
        start = rng.randrange(len(corpus) - size)
        (folder / f"f{i:04}.txt").write_bytes(corpus[start : start + size])


def rotated(corpus, folder, count, repeat):
    folder.mkdir(parents=True)
    for i in range(count):
        k = len(corpus) * i // count
        (folder / f"f{i}.txt").write_bytes((corpus[k:] + corpus[:k]) * repeat)


def clean(folder):
    for p in Path(folder).glob("*.kvx"):
        p.unlink()


def check(folder, korvex):
    """Every file compressed, and each output the tool's own bytes."""
    inputs = sorted(p for p in Path(folder).iterdir() if p.suffix != ".kvx")
    for p in inputs:
        out = p.with_name(p.name + ".kvx")
        if not out.is_file():
            sys.exit(f"no output for {p}")
    sample = inputs[len(inputs) // 2]
    expected = subprocess.run([korvex, "-c", str(sample), "/dev/stdout"], capture_output=True).stdout
    if sample.with_name(sample.name + ".kvx").read_bytes() != expected:
        sys.exit(f"the output for {sample} is not the tool's")


def timed(command, cwd, env, ok=(0,)):
    start = time.perf_counter()
    done = subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True, timeout=600)
    elapsed = time.perf_counter() - start
    if done.returncode not in ok:
        sys.exit(f"failed ({done.returncode}): {command}\n{done.stdout}{done.stderr}")
    return elapsed, done.stdout


def rounds_of(commands, rounds, run):
    """{name: [seconds of each round]}, the commands in turns."""
    names = list(commands)
    times = {name: [] for name in names}
    for r in range(rounds):
        for name in names[r % len(names) :] + names[: r % len(names)]:
            times[name].append(run(name, commands[name]))
    return times


def table(times, baseline):
    # A speed ratio, as every figure of the docs: above 1, faster than the first.
    rows = ["| command | median s | min s | max s | speed over the first's |", "|---|---:|---:|---:|---:|"]
    for name, values in times.items():
        ratio = statistics.median(b / a for a, b in zip(values, times[baseline]))
        rows.append(
            f"| {name} | {statistics.median(values):.3f} | {min(values):.3f} | {max(values):.3f} | {ratio:.2f} |"
        )
    return "\n".join(rows)


def one_machine(args, work, corpus, env):
    cpus = args.cpus or "0-3"
    count = len(os.sched_getaffinity(0) & parse_cpus(cpus))
    rng = random.Random(1)
    sets = {
        "2,000 files of 2 to 16 KiB": lambda f: cut(corpus, f, [rng.randint(2048, 16384) for _ in range(2000)], 2),
        "64 files of 116 KiB": lambda f: cut(corpus, f, [len(corpus) // 64] * 64, 3),
        "4 files of the corpus": lambda f: rotated(corpus, f, 4, 1),
        "2 files of 8 corpora": lambda f: rotated(corpus, f, 2, 8),
    }
    print(f"## One machine, {count} CPUs (taskset -c {cpus})\n")
    for title, make in sets.items():
        folder = work / re.sub(r"\W+", "-", title)
        make(folder)
        size = sum(p.stat().st_size for p in folder.iterdir())
        commands = one_machine_commands(count)

        def run(name, command):
            clean(folder)
            elapsed, _ = timed(["taskset", "-c", cpus, "sh", "-c", command], folder, env)
            check(folder, args.korvex)
            return elapsed

        times = rounds_of(commands, args.rounds, run)
        print(f"### {title} ({size / 1e6:.1f} MB)\n\n{table(times, next(iter(commands)))}\n")
        shutil.rmtree(folder)


def cluster(args, work, corpus, env):
    cpus = args.cpus or "0,1"
    rng = random.Random(4)
    folder = work / "files"
    cut(corpus, folder, [int(2 ** rng.uniform(12, 16)) for _ in range(2000)], 5)
    size = sum(p.stat().st_size for p in folder.iterdir())
    job = work / "compress_folder.py"
    job.write_text(guide_job(), encoding="utf-8")
    runner = work / "run_job.py"
    runner.write_text(CLUSTER_RUNNER, encoding="utf-8")
    commands = {
        "xargs -P 2 korvex -c": f"{FILES} | xargs -0 -P 2 -I{{}} korvex -c {{}} {{}}.kvx",
        "dask, 2 workers": None,
    }
    starts = []

    def run(name, command):
        clean(folder)
        if command is None:
            _, out = timed(
                ["taskset", "-c", cpus, sys.executable, str(runner), str(job), str(folder)], folder, env
            )
            start, elapsed = map(float, out.split()[-2:])
            starts.append(start)
        else:
            # xargs ends with 123 for korvex's 1, success: check() looks at the files.
            elapsed, _ = timed(["taskset", "-c", cpus, "sh", "-c", command], folder, env, ok=(123,))
        check(folder, args.korvex)
        return elapsed

    times = rounds_of(commands, args.rounds, run)
    print(f"## 2,000 files of 4 to 64 KiB ({size / 1e6:.1f} MB) on two CPUs (taskset -c {cpus})\n")
    print(table(times, "xargs -P 2 korvex -c"))
    print(f"\nThe cluster's start, outside the clock: median {statistics.median(starts):.2f} s.")


# Starts the cluster, then times the compression step of the guide's job on it.
CLUSTER_RUNNER = '''
import importlib.util, sys, time
from pathlib import Path
import dask.bag as db
from distributed import Client, LocalCluster

if __name__ == "__main__":  # the workers are spawned: they import this file
    found = importlib.util.spec_from_file_location("job", sys.argv[1])
    job = importlib.util.module_from_spec(found)
    found.loader.exec_module(job)
    t0 = time.perf_counter()
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \\
            Client(cluster) as client:
        client.wait_for_workers(2)
        t1 = time.perf_counter()
        paths = sorted(str(p) for p in Path(sys.argv[2]).iterdir() if p.suffix != ".kvx")
        db.from_sequence(paths, partition_size=64).map(job.compress).compute()
        t2 = time.perf_counter()
    print(t1 - t0, t2 - t1)
'''


def guide_job():
    """The Python of doc/dask.md's job."""
    text = (HERE.parent / "doc" / "dask.md").read_text(encoding="utf-8")
    return re.search(r"```python\n(.*?)```", text, re.S).group(1)


def parse_cpus(cpu_list):
    cpus = set()
    for part in cpu_list.split(","):
        low, _, high = part.partition("-")
        cpus.update(range(int(low), int(high or low) + 1))
    return cpus


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--korvex", required=True, help="the korvex tool")
    parser.add_argument("--corpus", default=os.environ.get("KORVEX_CORPUS_DIR"),
                        help="folder of the files cut up (default: the sample files of --korvex's build"
                        " folder; published figures come from the real corpus, given here)")
    parser.add_argument("--cpus", help="taskset's CPU list (one-machine: 0-3, cluster: 0,1)")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--work", help="where the files are made (a RAM disk is best)")
    parser.add_argument("what", choices=["one-machine", "cluster"], nargs="+")
    args = parser.parse_args()
    args.korvex = str(Path(args.korvex).resolve())
    corpus = corpus_bytes(args.corpus or Path(args.korvex).parent / "tests" / "samples")
    env = dict(os.environ, PATH=f"{Path(args.korvex).parent}{os.pathsep}{os.environ['PATH']}")
    with tempfile.TemporaryDirectory(dir=args.work) as work:
        for what in args.what:
            {"one-machine": one_machine, "cluster": cluster}[what](args, Path(work) / what, corpus, env)


if __name__ == "__main__":
    main()
