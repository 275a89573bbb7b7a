"""doc/dask.md's commands as a reader types them: its scheduler and workers
started from the shell lines of the guide, with this interpreter in place of
the venv's, then its job script run against them."""

import re
import shlex
import socket
import subprocess
import sys

import pytest

import korvex
from conftest import SOURCE_ROOT

GUIDE = SOURCE_ROOT / "doc" / "dask.md"


def guide_blocks(language):
    return re.findall(rf"```{language}\n(.*?)```", GUIDE.read_text(encoding="utf-8"), re.S)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def as_run_here(line, port):
    """A line of the guide with its placeholders filled in: this interpreter
    for the venv's, this machine for HOST, a free port for dask's default."""
    line = line.split("#", 1)[0].replace("HOST", "127.0.0.1").replace("8786", str(port))
    words = shlex.split(line)
    assert words[0] == ".venv/bin/python", line
    return [sys.executable] + words[1:]


def test_the_guide_names_the_venv_interpreter_for_every_process():
    cluster, job = guide_blocks("sh")
    lines = cluster.splitlines() + job.splitlines()
    assert len(lines) == 3
    assert all(line.startswith(".venv/bin/python ") for line in lines), lines
    assert "distributed.cli.dask_scheduler" in lines[0] and "distributed.cli.dask_worker" in lines[1]


def test_the_guide_cluster_runs_the_guide_job(tmp_path):
    cluster, job = guide_blocks("sh")
    port = free_port()
    scheduler_line, worker_line = cluster.splitlines()
    (job_line,) = job.splitlines()
    (tmp_path / "compress_folder.py").write_text(guide_blocks("python")[0], encoding="utf-8")
    logs = tmp_path / "logs"
    logs.mkdir()
    texts = {
        f"app{i}.log": "".join(f"{i} request {n} took {n % 97} ms\n" for n in range(i * 500)) for i in range(12)
    }
    for name, text in texts.items():
        (logs / name).write_text(text, encoding="utf-8")

    started = []
    try:
        for line in (scheduler_line, worker_line):
            started.append(
                subprocess.Popen(
                    as_run_here(line, port),
                    cwd=tmp_path,
                    stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL,
                )
            )
        # The job's client waits for the scheduler, its tasks for the workers;
        # the timeout turns a cluster that never comes up into a failure.
        done = subprocess.run(
            as_run_here(job_line, port), cwd=tmp_path, capture_output=True, text=True, timeout=240
        )
    finally:
        for process in started:
            process.terminate()
        for process in started:
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
    assert done.returncode == 0, done.stderr
    before = sum(len(t.encode()) for t in texts.values())
    after = sum((logs / f"{name}.kvx").stat().st_size for name in texts)
    assert done.stdout.splitlines() == [
        f"{len(texts)} files, {before} bytes, compressed to {after}",
        f"{sum(t.count(chr(10)) for t in texts.values())} lines read back",
    ]
    for name, text in texts.items():
        assert korvex.decompress((logs / f"{name}.kvx").read_bytes(), strict=True) == text.encode(), name


if __name__ == "__main__":
    sys.exit(pytest.main([__file__]))
