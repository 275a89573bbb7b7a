"""korvex as fsspec's compression "korvex": files on the local and memory
file systems, and on one whose files cannot seek while written, against the
tool's bytes."""

import re

import fsspec
import fsspec.core
import fsspec.implementations.memory
import pytest

# The buffered file that fsspec's object stores build on; its async module
# offers it beside the async file systems.
from fsspec.asyn import AbstractBufferedFile

import korvex
import korvex.filesystems
from test_streams import sample

DATA = sample(7, 300_000) + b"".join(b"line %d\n" % i for i in range(20_000))
LINES = [f"r\u00e9sum\u00e9 {i}\n" for i in range(5000)]


@pytest.fixture(params=["local", "memory"])
def url(request, tmp_path):
    """A folder's URL on each file system."""
    if request.param == "local":
        yield str(tmp_path)
        return
    folder = "memory://korvex-" + re.sub(r"\W", "-", request.node.name)
    yield folder
    fsspec.filesystem("memory").rm(folder, recursive=True)


def stored(path):
    with fsspec.open(path, "rb") as f:
        return f.read()


@pytest.mark.parametrize("data", [DATA, b""], ids=["sample", "empty"])
def test_inferred_from_kvx_writes_the_tool_bytes_and_reads_them_back(url, tool, data):
    path = f"{url}/data.bin.kvx"
    with fsspec.open(path, "wb", compression="infer") as f:
        # In pieces, as a copy loop writes.
        for i in range(0, len(data), 65536):
            f.write(data[i : i + 65536])
    assert stored(path) == tool("-c", data)
    with fsspec.open(path, "rb", compression="infer") as f:
        assert f.read() == data


def test_text_mode_and_the_name_given_outright(url):
    path = f"{url}/notes.kvx"
    with fsspec.open(path, "wt", compression="korvex", encoding="utf-8") as f:
        f.writelines(LINES)
    assert korvex.decompress(stored(path), strict=True) == "".join(LINES).encode()
    with fsspec.open(path, "rt", compression="korvex", encoding="utf-8") as f:
        assert list(f) == LINES


def test_reads_files_of_both_types_that_korvex_wrote(url):
    for kind in (1, 2):
        path = f"{url}/t{kind}.kvx"
        with fsspec.open(path, "wb") as f:
            f.write(korvex.compress(DATA, kind))
        with fsspec.open(path, "rb", compression="infer") as f:
            assert f.read() == DATA


def test_append_is_refused_and_the_file_stays_as_it_was():
    path = "memory://korvex-append/data.kvx"
    packed = korvex.compress(DATA)
    with fsspec.open(path, "wb") as f:
        f.write(packed)
    with pytest.raises(ValueError, match="appended"):
        with fsspec.open(path, "ab", compression="infer"):
            pass
    assert stored(path) == packed
    fsspec.filesystem("memory").rm("memory://korvex-append", recursive=True)


class UploadFile(AbstractBufferedFile):
    """A file sent in parts, as object stores take it: no seek while written."""

    def _upload_chunk(self, final=False):
        self.fs.parts.setdefault(self.path, []).append(self.buffer.getvalue())
        return True

    def _fetch_range(self, start, end):
        return b"".join(self.fs.parts[self.path])[start:end]


class UploadFileSystem(fsspec.AbstractFileSystem):
    protocol = "korvex-upload"
    cachable = False

    def __init__(self):
        super().__init__()
        self.parts = {}

    def _open(self, path, mode="rb", **kwargs):
        kwargs["block_size"] = 100_000
        return UploadFile(self, path, mode, **kwargs)

    def info(self, path, **kwargs):
        return {"name": path, "size": sum(map(len, self.parts[path])), "type": "file"}


def test_an_output_that_cannot_seek_gets_the_whole_file_at_close(tool):
    fs = UploadFileSystem()
    with fsspec.core.OpenFile(fs, "/big.kvx", "wb", compression="infer") as f:
        for i in range(0, len(DATA), 50_000):
            f.write(DATA[i : i + 50_000])
        # Past the file's block size, but the header is not known yet.
        assert not fs.parts
    assert b"".join(fs.parts["/big.kvx"]) == tool("-c", DATA)
    with fsspec.core.OpenFile(fs, "/big.kvx", "rb", compression="infer") as f:
        assert f.read() == DATA


@pytest.fixture
def registry(monkeypatch):
    """fsspec's registry as a copy of its own, put back after the test."""
    import fsspec.utils

    monkeypatch.setattr(fsspec.compression, "compr", dict(fsspec.compression.compr))
    monkeypatch.setattr(fsspec.utils, "compressions", dict(fsspec.utils.compressions))
    return fsspec.compression.compr, fsspec.utils.compressions


def theirs(infile, mode="rb", **kwargs):
    return infile


@pytest.mark.parametrize(
    "held, expected",
    [
        # Registered already: a second call changes nothing.
        ({}, {"korvex": "ours", "kvx": "korvex"}),
        # The user's own "korvex" stays theirs: korvex takes no extension for it.
        ({"korvex": theirs}, {"korvex": "theirs", "kvx": None}),
        # Another compression's extension stays with it; the name is ours.
        ({"kvx": "other"}, {"korvex": "ours", "kvx": "other"}),
    ],
)
def test_registration_keeps_what_others_hold(registry, held, expected):
    compr, extensions = registry
    if held:
        del compr["korvex"]
        del extensions["kvx"]
    if "korvex" in held:
        compr["korvex"] = theirs
    if "kvx" in held:
        extensions["kvx"] = held["kvx"]
    before = (dict(compr), dict(extensions))
    korvex.filesystems.register()
    korvex.filesystems.register()
    owner = {korvex.filesystems._open_korvex: "ours", theirs: "theirs"}[compr["korvex"]]
    assert {"korvex": owner, "kvx": extensions.get("kvx")} == expected
    # Only what was free was taken.
    added = {k: v for k, v in compr.items() if k not in before[0]}
    assert set(added) <= {"korvex"} and all(extensions[k] == v for k, v in before[1].items())
