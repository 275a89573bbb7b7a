#!/usr/bin/env python3
"""The korvex Python module against the korvex tool, and beside gzip, lzma,
lz4 and zstandard.

Run it with the interpreter that has korvex installed (see the README), on a
RAM disk by default:

    build-venv/bin/python bench/python_bench.py --korvex build/korvex

It needs Debian's python3-lz4 and python3-zstandard for the peers' rows.
Every figure is a median over rounds; a ratio of two speeds is taken within
each round (the two run back to back, first in turn) and its median given,
since the speed of a shared machine drifts.

Measured:
- korvex.open(path) read in 1 MiB reads, and shutil.copyfileobj from it
  into a file, against `korvex -d`;
- compress_file() against `korvex -c`, both held to the same CPUs: one, and
  --cpus of them (threads=1 and threads=0, which takes them all);
- Compressor and Decompressor fed 64 KiB chunks against compress() and
  decompress() on the whole buffer;
- peak memory of compress_file() and decompress_file() on a file of
  --big-mb MB, one thread, above that of an interpreter that has only
  imported korvex (each in a process of its own);
- the whole-buffer and file-object speeds of korvex and its peers on the
  same data;
- compress() and decompress() on each file of the corpus against the C
  interface's korvex_compress and korvex_decompress called by a C program
  on the same bytes (build/bench/korvex_c_call_timer, from a build with
  -DKORVEX_BUILD_BENCH=ON), one thread, in the same rounds.

The input is the corpus (--corpus, by default the sample files of the build
that --korvex is in; published figures come from the real corpus, given
there) repeated up to the size asked for.
Prints Markdown on standard output; progress on standard error.
"""

import argparse
import gzip
import io
import lzma
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import timeit

import korvex

MB = 10**6
MiB = 1 << 20


def log(text):
    print(text, file=sys.stderr, flush=True)


def make_input(corpus, size):
    files = sorted((p for p in os.scandir(corpus) if p.is_file()), key=lambda p: p.name) if os.path.isdir(corpus) else []
    if not files:
        sys.exit(f"python_bench: no files in {corpus} (give --corpus DIR)")
    parts, total = [], 0
    while total < size:
        for entry in files:
            with open(entry.path, "rb") as f:
                data = f.read()
            parts.append(data)
            total += len(data)
    return b"".join(parts)[:size]


def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def run(command, cpus=None):
    if cpus is not None:
        command = ["taskset", "-c", ",".join(map(str, cpus))] + command
    subprocess.run(command, check=False, stdout=subprocess.DEVNULL)


def paired(rounds, a, b):
    """Median times of a and b, and the median of the ratios time(b) / time(a)
    (a's speed over b's), with its spread: each round runs both, first in turn."""
    times_a, times_b, ratios = [], [], []
    for i in range(rounds):
        if i % 2 == 0:
            ta, tb = timed(a), timed(b)
        else:
            tb, ta = timed(b), timed(a)
        times_a.append(ta)
        times_b.append(tb)
        ratios.append(tb / ta)
    return statistics.median(times_a), statistics.median(times_b), statistics.median(ratios), min(ratios), max(ratios)


class Affinity:
    """Holds this process (and its threads started meanwhile) to `cpus`."""

    def __init__(self, cpus):
        self.cpus = set(cpus)

    def __enter__(self):
        self.old = os.sched_getaffinity(0)
        os.sched_setaffinity(0, self.cpus)

    def __exit__(self, *exc):
        os.sched_setaffinity(0, self.old)


def read_in_mib(path):
    with korvex.open(path) as f:
        while f.read(MiB):
            pass


def copy_out(path, out):
    with korvex.open(path) as f, open(out, "wb") as g:
        shutil.copyfileobj(f, g, MiB)


def row(*cells):
    return "| " + " | ".join(str(c) for c in cells) + " |"


def ratio_cell(result):
    _, _, median, low, high = result
    return f"{median:.2f}x ({low:.2f} to {high:.2f})"


def speed(size, seconds):
    return f"{size / MB / seconds:.0f}"


def decompression(args, work, data, tool):
    src = os.path.join(work, "in")
    packed = os.path.join(work, "in.kvx")
    out = os.path.join(work, "out")
    with open(src, "wb") as f:
        f.write(data)
    run([tool, "-c", src, packed])
    with open(packed, "rb") as f:
        assert korvex.decompress(f.read()) == data
    copy_out(packed, out)
    with open(out, "rb") as f:
        assert f.read() == data
    by_tool = lambda: run([tool, "-d", packed, out])
    read = paired(args.rounds, lambda: read_in_mib(packed), by_tool)
    copy = paired(args.rounds, lambda: copy_out(packed, out), by_tool)
    lines = [
        "### Reading a korvex file, against `korvex -d`",
        "",
        f"{len(data) / MB:.0f} MB of input, {os.path.getsize(packed) / MB:.0f} MB compressed, files in {args.dir}.",
        "",
        row("call", "Python MB/s", "korvex -d MB/s", "Python's speed / the tool's"),
        row("---", "---", "---", "---"),
        row("`korvex.open(path).read(1 MiB)` to the end", speed(len(data), read[0]), speed(len(data), read[1]), ratio_cell(read)),
        row("`shutil.copyfileobj(korvex.open(path), file)`", speed(len(data), copy[0]), speed(len(data), copy[1]), ratio_cell(copy)),
        "",
    ]
    return lines


def compression(args, work, data, tool):
    src = os.path.join(work, "in")
    by_call = os.path.join(work, "by_call.kvx")
    by_tool = os.path.join(work, "by_tool.kvx")
    all_cpus = sorted(os.sched_getaffinity(0))
    sets = [("1 CPU, threads=1", all_cpus[:1], 1), (f"{args.cpus} CPUs, threads=0", all_cpus[: args.cpus], 0)]
    lines = [
        "### compress_file() against `korvex -c`, on the same CPUs",
        "",
        f"{len(data) / MB:.0f} MB of input; the tool runs under taskset, the interpreter under sched_setaffinity.",
        "",
        row("CPUs", "compress_file MB/s", "korvex -c MB/s", "compress_file's speed / the tool's"),
        row("---", "---", "---", "---"),
    ]
    for label, cpus, threads in sets:
        korvex.compress_file(src, by_call, 1, threads=threads)
        run([tool, "-c", src, by_tool], cpus)
        with open(by_call, "rb") as a, open(by_tool, "rb") as b:
            assert a.read() == b.read()

        def call():
            with Affinity(cpus):
                korvex.compress_file(src, by_call, 1, threads=threads)

        result = paired(args.rounds, call, lambda: run([tool, "-c", src, by_tool], cpus))
        lines.append(row(label, speed(len(data), result[0]), speed(len(data), result[1]), ratio_cell(result)))
    lines.append("")
    return lines


def chunked(args, data):
    chunk = 64 << 10
    packed = korvex.compress(data)

    def stream_compress():
        c = korvex.Compressor(1, size=len(data))
        view = memoryview(data)
        for i in range(0, len(data), chunk):
            c.compress(view[i : i + chunk])
        c.flush()

    def stream_decompress():
        d = korvex.Decompressor()
        view = memoryview(packed)
        for i in range(0, len(packed), chunk):
            d.decompress(view[i : i + chunk])
        d.flush()

    with Affinity(sorted(os.sched_getaffinity(0))[:1]):
        comp = paired(args.rounds, stream_compress, lambda: korvex.compress(data))
    dec = paired(args.rounds, stream_decompress, lambda: korvex.decompress(packed))
    return [
        "### Streaming objects in 64 KiB chunks, against the whole-buffer calls",
        "",
        f"{len(data) / MB:.0f} MB of input; compression on one CPU.",
        "",
        row("call", "chunks MB/s", "whole buffer MB/s", "chunks' speed / whole buffer's"),
        row("---", "---", "---", "---"),
        row("`Compressor(size=n).compress(64 KiB)`", speed(len(data), comp[0]), speed(len(data), comp[1]), ratio_cell(comp)),
        row("`Decompressor().decompress(64 KiB)`", speed(len(data), dec[0]), speed(len(data), dec[1]), ratio_cell(dec)),
        "",
    ]


PEAK_OF_SELF = """
with open("/proc/self/status") as status:
    print(next(line.split()[1] for line in status if line.startswith("VmHWM:")))
"""


def peak_mb(code, *argv):
    """Peak resident memory, in MB, of a fresh interpreter that runs `code`:
    its own high-water mark, which (unlike the rusage of a child) does not
    carry the peak of the process it was forked from."""
    done = subprocess.run([sys.executable, "-c", code + "\n" + PEAK_OF_SELF, *argv], capture_output=True,
                          text=True, check=False)
    if done.returncode != 0:
        sys.exit(f"python_bench: a measured child failed: {code}\n{done.stderr}")
    return int(done.stdout.split()[-1]) * 1024 / MB


def memory(args, work, tool):
    big = os.path.join(work, "big")
    packed = os.path.join(work, "big.kvx")
    out = os.path.join(work, "big.out")
    log(f"writing {args.big_mb} MB for the memory test")
    piece = make_input(args.corpus, 64 * MB)
    with open(big, "wb") as f:
        for _ in range(args.big_mb // 64):
            f.write(piece)
        f.write(piece[: args.big_mb * MB % (64 * MB)])
    size = os.path.getsize(big)
    run([tool, "-c", big, packed])
    base = peak_mb("import korvex")
    comp = peak_mb("import korvex, sys; korvex.compress_file(sys.argv[1], sys.argv[2], 1, threads=1)", big, out)
    dec = peak_mb("import korvex, sys; korvex.decompress_file(sys.argv[1], sys.argv[2])", packed, out)
    read = peak_mb(
        "import korvex, shutil, sys\n"
        "with korvex.open(sys.argv[1]) as f, open(sys.argv[2], 'wb') as g: shutil.copyfileobj(f, g, 1 << 20)",
        packed,
        out,
    )
    for name in (big, packed, out):
        os.remove(name)
    return [
        "### Peak memory on a large file, one thread",
        "",
        f"{size / MB:.0f} MB of input. An interpreter that has imported korvex peaks at {base:.0f} MB.",
        "",
        row("call", "peak MB", "above the interpreter's own"),
        row("---", "---", "---"),
        row("`compress_file(src, dst, threads=1)`", f"{comp:.0f}", f"{comp - base:.0f}"),
        row("`decompress_file(src, dst)`", f"{dec:.0f}", f"{dec - base:.0f}"),
        row("`shutil.copyfileobj(korvex.open(src), dst)`", f"{read:.0f}", f"{read - base:.0f}"),
        "",
    ]


class KeptOpen(io.BytesIO):
    """A BytesIO that a writer closing its file object leaves readable."""

    def close(self):
        pass


def peers(args, data):
    try:
        import lz4.frame
        import zstandard
    except ImportError:
        sys.exit("python_bench: the peers need python3-lz4 and python3-zstandard")
    zstd_c, zstd_d = zstandard.ZstdCompressor(level=3), zstandard.ZstdDecompressor()
    codecs = [
        ("korvex type 1", lambda d: korvex.compress(d, 1), korvex.decompress,
         lambda f: korvex.open(f, "rb"), lambda f: korvex.open(f, "wb", type=1)),
        ("korvex type 2", lambda d: korvex.compress(d, 2), korvex.decompress,
         lambda f: korvex.open(f, "rb"), lambda f: korvex.open(f, "wb", type=2)),
        ("gzip 6", lambda d: gzip.compress(d, 6), gzip.decompress,
         lambda f: gzip.GzipFile(fileobj=f), lambda f: gzip.GzipFile(fileobj=f, mode="wb", compresslevel=6)),
        ("lzma 0", lambda d: lzma.compress(d, preset=0), lzma.decompress,
         lambda f: lzma.LZMAFile(f), lambda f: lzma.LZMAFile(f, "wb", preset=0)),
        ("lz4.frame 0", lz4.frame.compress, lz4.frame.decompress,
         lambda f: lz4.frame.LZ4FrameFile(f), lambda f: lz4.frame.LZ4FrameFile(f, "wb")),
        ("zstandard 3", zstd_c.compress, zstd_d.decompress,
         lambda f: zstandard.open(f, "rb"), lambda f: zstandard.open(f, "wb")),
    ]
    lines = [
        "### Beside the peers, in memory and through file objects",
        "",
        f"{len(data) / MB:.0f} MB of input, one CPU, median of {args.rounds} rounds. File objects are read "
        "and written in 1 MiB pieces, on an io.BytesIO.",
        "",
        row("codec", "ratio", "compress MB/s", "decompress MB/s", "file object write MB/s", "file object read MB/s"),
        row("---", "---", "---", "---", "---", "---"),
    ]
    with Affinity(sorted(os.sched_getaffinity(0))[:1]):
        for name, comp, dec, reader, writer in codecs:
            log(f"peer {name}")
            packed = comp(data)
            assert dec(packed) == data

            def read_all():
                with reader(io.BytesIO(packed)) as f:
                    while f.read(MiB):
                        pass

            def write_all():
                out = KeptOpen()
                with writer(out) as f:
                    view = memoryview(data)
                    for i in range(0, len(data), MiB):
                        f.write(view[i : i + MiB])
                return out

            with reader(io.BytesIO(write_all().getvalue())) as f:
                assert f.read() == data
            tc = statistics.median(timed(lambda: comp(data)) for _ in range(args.rounds))
            td = statistics.median(timed(lambda: dec(packed)) for _ in range(args.rounds))
            tw = statistics.median(timed(write_all) for _ in range(args.rounds))
            tr = statistics.median(timed(read_all) for _ in range(args.rounds))
            lines.append(row(name, f"{len(data) / len(packed):.2f}", speed(len(data), tc), speed(len(data), td),
                             speed(len(data), tw), speed(len(data), tr)))
    lines.append("")
    return lines


class CTimer:
    """bench/c_call_timer.c, kept running: times `reps` C calls on a file."""

    def __init__(self, path, cpus):
        self.process = subprocess.Popen(["taskset", "-c", ",".join(map(str, cpus)), path], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)

    def time(self, call, reps, path):
        self.process.stdin.write(f"{call} {reps} {path}\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline()
        if not answer:
            sys.exit(f"python_bench: the C timer failed on {call} {path}")
        return float(answer)

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def c_calls(args, tool):
    """The module's whole-buffer calls against the C calls on each corpus
    file, on one CPU. Each round times every file and call on both sides,
    back to back, first in turn; a file's repetitions come to about the same
    bytes whatever its size. The corpus row divides the sum of the C's times
    a call by the sum of Python's, within each round."""
    timer_path = args.c_timer or os.path.join(os.path.dirname(tool), "bench", "korvex_c_call_timer")
    if not os.access(timer_path, os.X_OK):
        sys.exit(f"python_bench: no C timer at {timer_path} (build with -DKORVEX_BUILD_BENCH=ON, or give --c-timer)")
    files = sorted((p.path for p in os.scandir(args.corpus) if p.is_file()), key=os.path.basename)
    calls = [
        ("compress1", "`compress(data)`", "compress(data)", 32 * MB),
        ("compress2", "`compress(data, 2)`", "compress(data, 2)", 32 * MB),
        ("decompress", "`decompress(file)`", "decompress(file)", 256 * MB),
        ("decompress", "`decompress(file, strict=True)`", "decompress(file, strict=True)", 256 * MB),
        ("check", "`check(file)`", "check(file)", 256 * MB),
    ]
    cpu = sorted(os.sched_getaffinity(0))[:1]
    inputs = []
    for path in files:
        with open(path, "rb") as f:
            data = f.read()
        inputs.append((path, {"data": data, "file": korvex.compress(data), "compress": korvex.compress,
                              "decompress": korvex.decompress, "check": korvex.check}))
    ratios = {(path, i): [] for path, _ in inputs for i in range(len(calls))}
    totals = {i: [] for i in range(len(calls))}
    timer = CTimer(timer_path, cpu)
    with Affinity(cpu):
        for path, names in inputs:
            for call, _, stmt, volume in calls:
                timer.time(call, 1, path)
                eval(stmt, names)
        for r in range(args.rounds):
            log(f"C calls, round {r + 1} of {args.rounds}")
            sums = {i: [0.0, 0.0] for i in range(len(calls))}
            for path, names in inputs:
                size = len(names["data"])
                for i, (call, _, stmt, volume) in enumerate(calls):
                    reps = max(1, volume // max(size, 1) // 8)
                    python = timeit.Timer(stmt, globals=names)
                    if (r + i) % 2 == 0:
                        tc = timer.time(call, reps, path)
                        tp = python.timeit(reps)
                    else:
                        tp = python.timeit(reps)
                        tc = timer.time(call, reps, path)
                    ratios[(path, i)].append(tc / tp)
                    sums[i][0] += tc / reps
                    sums[i][1] += tp / reps
            for i in sums:
                totals[i].append(sums[i][0] / sums[i][1])
    timer.close()

    def cell(values):
        return f"{statistics.median(values):.2f}x ({min(values):.2f} to {max(values):.2f})"

    lines = [
        "### The whole-buffer calls against the C calls",
        "",
        f"Each file of {os.path.basename(os.path.normpath(args.corpus))}/, one CPU, {args.rounds} rounds: "
        "Python's speed over a C program's calling korvex_compress and korvex_decompress on the same bytes "
        "(median, and the rounds' range). A strict decompress() is set beside the C call, which reports its "
        "findings as it decodes; check() beside korvex_check.",
        "",
        row("file", "MB", *(label for _, label, _, _ in calls)),
        row("---", "---", *("---" for _ in calls)),
    ]
    for path, names in inputs:
        lines.append(row(os.path.basename(path), f"{len(names['data']) / MB:.2f}",
                         *(cell(ratios[(path, i)]) for i in range(len(calls)))))
    total = sum(len(names["data"]) for _, names in inputs)
    lines.append(row("**all, as one**", f"{total / MB:.2f}", *(cell(totals[i]) for i in range(len(calls)))))
    lines.append("")
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--korvex", required=True, help="the korvex tool")
    parser.add_argument("--corpus",
                        help="folder of the input's files (default: the sample files of --korvex's build"
                        " folder; published figures come from the real corpus, given here)")
    parser.add_argument("--dir", default="/dev/shm", help="where the files go")
    parser.add_argument("--size-mb", type=int, default=200, help="input of the speed tests")
    parser.add_argument("--peer-mb", type=int, default=20, help="input of the peers' table")
    parser.add_argument("--big-mb", type=int, default=1000, help="input of the memory test")
    parser.add_argument("--cpus", type=int, default=4, help="CPUs of the second compress_file row")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--c-timer", help="the C calls' timer (default: bench/korvex_c_call_timer in --korvex's folder)")
    parser.add_argument("--only", choices=["read", "compress", "chunks", "memory", "peers", "calls"], action="append")
    args = parser.parse_args()
    tool = os.path.abspath(args.korvex)
    if args.corpus is None:
        args.corpus = os.path.join(os.path.dirname(tool), "tests", "samples")
    wanted = set(args.only or ["read", "compress", "chunks", "memory", "peers", "calls"])
    data = make_input(args.corpus, args.size_mb * MB)
    out = [
        "## Python module",
        "",
        f"korvex {korvex.__version__}, Python {sys.version.split()[0]}, {len(os.sched_getaffinity(0))} CPUs "
        f"available; the files of {os.path.basename(os.path.normpath(args.corpus))}/ repeated; MB/s counts 10^6"
        " uncompressed bytes a second. Ratios in parentheses give the rounds' range.",
        "",
    ]
    with tempfile.TemporaryDirectory(dir=args.dir) as work:
        if "read" in wanted:
            log("reading")
            out += decompression(args, work, data, tool)
        if "compress" in wanted:
            log("compress_file")
            out += compression(args, work, data, tool)
        if "chunks" in wanted:
            log("chunks")
            out += chunked(args, data[: 50 * MB])
        if "memory" in wanted:
            out += memory(args, work, tool)
        if "peers" in wanted:
            out += peers(args, data[: args.peer_mb * MB])
        if "calls" in wanted:
            out += c_calls(args, tool)
    print("\n".join(out))


if __name__ == "__main__":
    main()
