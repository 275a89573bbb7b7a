"""Where the tests find the corpus and the korvex tool.

They test the installed package: run them as `python -P -m pytest
python/tests`, so that the source folder python/korvex, which has no
extension in it, does not stand in for it.

KORVEX_CORPUS_DIR and KORVEX_TOOL name them, as the C++ tests' build does;
by default they are ../shared/corpus beside the source tree and the tool of
a CMake build in ../build.
"""

import os
import subprocess
from pathlib import Path

import pytest

SOURCE_ROOT = Path(__file__).resolve().parents[2]

# The tool ends with status 1 after a completed action.
TOOL_SUCCESS = 1


def _path_from_env(name: str, default: Path) -> Path:
    value = os.environ.get(name)
    return Path(value) if value else default


@pytest.fixture(scope="session")
def corpus_files() -> list:
    corpus = _path_from_env("KORVEX_CORPUS_DIR", SOURCE_ROOT.parent / "shared" / "corpus")
    files = sorted(p for p in corpus.glob("*") if p.is_file())
    if not files:
        pytest.fail(f"no corpus files in {corpus}: set KORVEX_CORPUS_DIR")
    return files


@pytest.fixture(scope="session")
def tool_path() -> Path:
    """The korvex tool's path."""
    explicit = os.environ.get("KORVEX_TOOL")
    path = Path(explicit) if explicit else SOURCE_ROOT / "build" / "korvex"
    if not path.is_file():
        if explicit:
            pytest.fail(f"KORVEX_TOOL names no file: {path}")
        pytest.skip("no korvex tool built in ../build: set KORVEX_TOOL")
    return path


@pytest.fixture(scope="session")
def tool(tool_path, tmp_path_factory):
    """Runs the korvex tool on bytes: tool(option, data) -> the bytes it writes."""

    def run(option: str, data: bytes) -> bytes:
        tmp = tmp_path_factory.mktemp("tool")
        infile, outfile = tmp / "in", tmp / "out"
        infile.write_bytes(data)
        done = subprocess.run([str(tool_path), option, str(infile), str(outfile)], capture_output=True, check=False)
        assert done.returncode == TOOL_SUCCESS, done.stdout
        return outfile.read_bytes()

    return run


def child_environment() -> dict:
    """The environment for a child interpreter that imports the korvex under test."""
    import korvex

    package_root = str(Path(korvex.__file__).resolve().parents[1])
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [package_root, env.get("PYTHONPATH")]))
    return env
