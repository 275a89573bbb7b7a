"""What doc/python-api.md tells a user beyond the calls: its pandas example
as written, the modes of the files each call makes, and types in place of
levels."""

import os
import re

import pytest

import korvex
from conftest import SOURCE_ROOT

GUIDE = SOURCE_ROOT / "doc" / "python-api.md"


def guide_section(title):
    text = GUIDE.read_text(encoding="utf-8")
    return text.split(f"\n## {title}\n", 1)[1].split("\n## ", 1)[0]


@pytest.fixture
def in_tmp(tmp_path):
    here = os.getcwd()
    os.chdir(tmp_path)
    yield tmp_path
    os.chdir(here)


def test_the_pandas_example_runs_and_reads_the_binary_object_too(in_tmp):
    import pandas as pd

    example = re.search(r"```python\n(.*?)```", guide_section("pandas"), re.S).group(1)
    names = {}
    exec(compile(example, str(GUIDE), "exec"), names)
    # A real korvex file, the bytes the tool would restore, not text.
    text = korvex.decompress((in_tmp / "items.csv.kvx").read_bytes(), strict=True).decode()
    assert text.splitlines()[:2] == ["id,name", "0,item 0"]
    with korvex.open(in_tmp / "items.csv.kvx") as f:
        assert pd.read_csv(f).equals(names["frame"])


def write_with_open(path):
    with korvex.open(path, "wb") as f:
        f.write(b"data" * 100)


def write_with_compress_file(path):
    source = path.with_name("source")
    source.write_bytes(b"data" * 100)
    korvex.compress_file(source, path)


def write_with_decompress_file(path):
    packed = path.with_name("packed.kvx")
    packed.write_bytes(korvex.compress(b"data" * 100))
    korvex.decompress_file(packed, path)


# (call, umask, the mode of a new file): as the guide's table says.
MODES = [
    (write_with_open, 0o022, 0o644),
    (write_with_open, 0o077, 0o600),
    (write_with_compress_file, 0o022, 0o600),
    (write_with_compress_file, 0o000, 0o600),
    (write_with_decompress_file, 0o022, 0o600),
]


@pytest.mark.parametrize("write, umask, mode", MODES, ids=lambda v: v.__name__ if callable(v) else oct(v))
def test_new_files_get_the_mode_the_guide_gives_and_existing_ones_keep_theirs(tmp_path, write, umask, mode):
    old = os.umask(umask)
    try:
        write(tmp_path / "new")
        existing = tmp_path / "existing"
        existing.write_bytes(b"old")
        os.chmod(existing, 0o640)
        write(existing)
    finally:
        os.umask(old)
    assert (tmp_path / "new").stat().st_mode & 0o777 == mode
    assert existing.stat().st_mode & 0o777 == 0o640


@pytest.mark.parametrize(
    "call",
    [
        lambda p: korvex.open(p, "wb", compresslevel=6),
        lambda p: korvex.compress(b"data", compresslevel=6),
        lambda p: korvex.Compressor(compresslevel=6),
    ],
    ids=["open", "compress", "Compressor"],
)
def test_a_level_is_a_type_error_and_a_type_works_in_its_place(tmp_path, call):
    with pytest.raises(TypeError):
        call(tmp_path / "f.kvx")
    with korvex.open(tmp_path / "f.kvx", "wb", type=2) as f:
        f.write(b"data" * 100)
    assert (tmp_path / "f.kvx").read_bytes() == korvex.compress(b"data" * 100, 2)
