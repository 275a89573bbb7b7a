"""korvex on a dask cluster of two worker processes: the job of doc/dask.md
as written, its files against the tool's, and dask's readers on workers
that never ran a korvex task."""

import logging
import random
import re
import subprocess
import sys

import dask.bag as db
import dask.bytes
import pytest
from distributed import Client, LocalCluster

from conftest import SOURCE_ROOT

FILES = 200


def guide_job():
    """The Python of the guide's job, exactly as the guide shows it."""
    text = (SOURCE_ROOT / "doc" / "dask.md").read_text(encoding="utf-8")
    return re.search(r"```python\n(.*?)```", text, re.S).group(1)


def generated_lines(i, rng):
    # Log lines of every length, and a few files past a block of the tool.
    count = rng.choice([0, 1, 3, 40, 400]) if i % 50 else 12_000
    return [f"{i:03} {n} {'x' * rng.randrange(90)} {rng.random()}\n" for n in range(count)]


@pytest.fixture(scope="module")
def cluster():
    with LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None, silence_logs=logging.ERROR
    ) as cluster, Client(cluster) as client:
        yield client


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    """200 text files and their lines, by file name."""
    rng = random.Random(21)
    folder = tmp_path_factory.mktemp("logs")
    lines = {}
    for i in range(FILES):
        lines[f"log{i:03}.txt"] = generated_lines(i, rng)
        (folder / f"log{i:03}.txt").write_text("".join(lines[f"log{i:03}.txt"]), encoding="utf-8")
    return folder, lines


@pytest.fixture(scope="module")
def compressed(cluster, folder, tmp_path_factory):
    """The guide's job run on the cluster; then the workers are started anew."""
    path, lines = folder
    script = tmp_path_factory.mktemp("job") / "compress_folder.py"
    script.write_text(guide_job(), encoding="utf-8")
    address = cluster.scheduler.address
    done = subprocess.run(
        [sys.executable, "-P", str(script), str(path), address], capture_output=True, text=True, timeout=300
    )
    assert done.returncode == 0, done.stderr
    total = sum(map(len, lines.values()))
    assert done.stdout.splitlines()[-1] == f"{total} lines read back"
    # The job's tasks imported korvex on the workers; the readers below
    # must work on processes that never saw one.
    cluster.restart()
    return path, lines


def test_the_job_writes_the_tool_bytes_for_every_file(compressed, tool):
    path, lines = compressed
    for name in lines:
        assert (path / f"{name}.kvx").read_bytes() == tool("-c", (path / name).read_bytes()), name


@pytest.mark.parametrize("compression", ["korvex", "infer"])
def test_read_text_on_fresh_workers_gives_every_line(cluster, compressed, compression):
    path, lines = compressed
    bag = db.read_text(str(path / "*.kvx"), compression=compression)
    assert bag.npartitions == FILES
    assert bag.compute() == [line for name in sorted(lines) for line in lines[name]]


def test_read_bytes_gives_each_file_whole(cluster, compressed):
    path, lines = compressed
    _, blocks = dask.bytes.read_bytes(str(path / "*.kvx"), compression="korvex", blocksize=None, sample=False)
    contents = cluster.compute([b for file_blocks in blocks for b in file_blocks], sync=True)
    assert contents == ["".join(lines[name]).encode() for name in sorted(lines)]


@pytest.mark.parametrize(
    "blocked, expected",
    [(False, "True True"), (True, "False False")],
    ids=["installed", "korvex-cannot-be-imported"],
)
def test_every_dask_process_registers_the_compression_and_a_broken_korvex_stops_none(blocked, expected):
    """dask's own import loads the entry point; with korvex unimportable,
    dask logs it and starts all the same."""
    block = "sys.modules['korvex'] = None; " if blocked else ""
    script = (
        f"import sys; {block}import dask.sizeof, fsspec.compression; "
        "print('korvex' in fsspec.compression.compr, sys.modules.get('korvex') is not None)"
    )
    done = subprocess.run([sys.executable, "-P", "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == expected.split()
