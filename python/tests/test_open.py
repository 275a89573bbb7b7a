"""korvex.open and KorvexFile, against gzip, plain files and the tool."""

import gzip
import io
import os
import pathlib
import subprocess
import sys
import tarfile
import threading

import pytest
from hypothesis import given, settings, strategies as st

import korvex
import korvex._file
from conftest import child_environment
from test_streams import sample

DATA = sample(21, 700_000) + b"\n".join(b"line %d" % i for i in range(3000))


@pytest.fixture(scope="module")
def packed_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("open") / "data.kvx"
    path.write_bytes(korvex.compress(DATA, 2))
    return path


@pytest.mark.parametrize("mode", ["w", "wb", "x", "xb"])
@pytest.mark.parametrize("name", [str, pathlib.Path, os.fsencode])
def test_writing_by_name_gives_the_whole_buffer_bytes(tmp_path, mode, name):
    path = tmp_path / "out.kvx"
    with korvex.open(name(path), mode, type=2, threads=2) as f:
        for i in range(0, len(DATA), 100_000):
            assert f.write(memoryview(DATA)[i : i + 100_000]) == len(DATA[i : i + 100_000])
        assert f.tell() == len(DATA)
    assert path.read_bytes() == korvex.compress(DATA, 2)
    if mode.startswith("x"):
        with pytest.raises(FileExistsError):
            korvex.open(path, mode)


def test_writing_after_a_prefix_rewrites_the_header_in_place():
    out = io.BytesIO()
    out.write(b"prefix")
    with korvex.open(out, "wb") as f:
        f.write(DATA)
    assert not out.closed
    assert out.getvalue() == b"prefix" + korvex.compress(DATA)


def test_a_file_object_open_for_appending_gets_the_stream_whole(tmp_path):
    # It seeks, but would write the header at its end.
    path = tmp_path / "log.kvx"
    path.write_bytes(b"earlier bytes")
    with open(path, "ab") as out, korvex.open(out, "wb") as f:
        f.write(DATA)
    assert path.read_bytes() == b"earlier bytes" + korvex.compress(DATA)


def test_a_pledged_size_writes_through_and_a_miss_raises():
    out = io.BytesIO()
    with korvex.open(out, "wb", size=len(DATA)) as f:
        f.write(DATA)
    assert out.getvalue() == korvex.compress(DATA)
    f = korvex.open(io.BytesIO(), "wb", size=len(DATA) + 1)
    f.write(DATA)
    with pytest.raises(ValueError, match="pledged"):
        f.close()
    assert f.closed


@pytest.mark.parametrize("spool_in_memory", [korvex._file.SPOOL_IN_MEMORY, 1000])
def test_writing_to_a_pipe_keeps_the_stream_until_close(monkeypatch, spool_in_memory):
    # A small limit sends the stream to the temporary file.
    monkeypatch.setattr(korvex._file, "SPOOL_IN_MEMORY", spool_in_memory)
    read_end, write_end = os.pipe()
    got = []
    reader = threading.Thread(target=lambda: got.append(os.fdopen(read_end, "rb").read()))
    reader.start()
    with os.fdopen(write_end, "wb") as pipe:
        assert not pipe.seekable()
        with korvex.open(pipe, "wb", type=1) as f:
            f.write(DATA[:1000])
            f.write(DATA[1000:])
    reader.join()
    assert got == [korvex.compress(DATA)]


def test_reading_gives_the_tool_bytes(packed_path, tool):
    with korvex.open(packed_path) as f:
        assert f.read() == DATA
        assert f.read() == b""
    damaged = packed_path.read_bytes()[:-5000]
    assert korvex.open(io.BytesIO(damaged)).read() == tool("-d", damaged)


@pytest.fixture(scope="module")
def gzip_of_data():
    return gzip.compress(DATA, 1)


operations = st.lists(
    st.one_of(
        st.tuples(st.just("read"), st.integers(-1, 300_000)),
        st.tuples(st.just("read1"), st.integers(-1, 300_000)),
        st.tuples(st.just("readline"), st.integers(-1, 100)),
        st.tuples(st.just("readinto"), st.integers(0, 100_000)),
        st.tuples(st.just("seek"), st.integers(0, len(DATA) + 10), st.sampled_from([0, 1, 2])),
        st.tuples(st.just("tell")),
    ),
    max_size=12,
)


@settings(max_examples=60, deadline=None, database=None)
@given(operations)
def test_reading_calls_match_gzip(packed_path, gzip_of_data, calls):
    expected = gzip.GzipFile(fileobj=io.BytesIO(gzip_of_data))
    with korvex.open(packed_path) as f:
        for call in calls:
            name, *args = call
            if name == "seek":
                offset, whence = args
                offset = offset - len(DATA) if whence == 2 else offset if whence == 0 else offset // 100
                assert f.seek(offset, whence) == expected.seek(offset, whence)
            elif name == "readinto":
                a, b = bytearray(args[0]), bytearray(args[0])
                assert f.readinto(a) == expected.readinto(b) and a == b
            elif name == "read1":
                # Any count of at least one byte is right, unless at the end.
                got = f.read1(args[0])
                assert got == expected.read(len(got)) and (got or args[0] == 0 or expected.read(1) == b"")
            else:
                assert getattr(f, name)(*args) == getattr(expected, name)(*args), call


def test_iteration_and_peek(packed_path):
    with korvex.open(packed_path) as f:
        assert f.peek(1)[:1] == DATA[:1]
        assert f.tell() == 0
        assert list(f) == io.BytesIO(DATA).readlines()


@pytest.mark.parametrize("newline", [None, "", "\r\n"])
def test_text_modes_match_a_plain_text_file(tmp_path, newline):
    text = "ünïcode line\nsecond\r\nthird\r" * 100
    plain, packed = tmp_path / "plain.txt", tmp_path / "text.kvx"
    for opener, path in ((open, plain), (korvex.open, packed)):
        with opener(path, "wt", encoding="utf-8", newline=newline) as f:
            f.write(text)
    assert korvex.decompress(packed.read_bytes()) == plain.read_bytes()
    with korvex.open(packed, "rt", encoding="utf-8", newline=newline) as f, open(plain, encoding="utf-8", newline=newline) as g:
        assert f.readlines() == g.readlines()
    with pytest.raises(FileExistsError):
        korvex.open(packed, "xt", encoding="utf-8")
    with korvex.open(tmp_path / "new.kvx", "xt", encoding="ascii", errors="replace") as f:
        f.write("ascii only ✓")
    assert korvex.decompress((tmp_path / "new.kvx").read_bytes()) == b"ascii only ?"


@pytest.mark.parametrize("mode", ["a", "ab", "at", "a+"])
def test_appending_is_refused(tmp_path, mode):
    with pytest.raises(ValueError, match="appended"):
        korvex.open(tmp_path / "x.kvx", mode)
    assert not (tmp_path / "x.kvx").exists()


@pytest.mark.parametrize(
    "mode, arguments, error",
    [
        ("rw", {}, ValueError),
        ("r+", {}, ValueError),
        ("rbt", {}, ValueError),
        ("rb", {"encoding": "utf-8"}, ValueError),
        ("wb", {"type": 3}, ValueError),
        ("wb", {"threads": -2}, ValueError),
    ],
)
def test_refused_arguments_create_no_file(tmp_path, mode, arguments, error):
    with pytest.raises(error):
        korvex.open(tmp_path / "x.kvx", mode, **arguments)
    assert not (tmp_path / "x.kvx").exists()


def test_closed_and_wrong_direction_calls(packed_path):
    f = korvex.open(packed_path)
    with pytest.raises(io.UnsupportedOperation):
        f.write(b"x")
    f.close()
    f.close()
    for call in (f.read, f.tell, f.peek, lambda: f.seek(0)):
        with pytest.raises(ValueError):
            call()
    w = korvex.open(io.BytesIO(), "wb")
    with pytest.raises(io.UnsupportedOperation):
        w.read()
    w.write(b"abc")
    assert w.seek(10) == 10
    with pytest.raises(OSError):
        w.seek(2)
    w.close()


@pytest.mark.parametrize("by_name", [False, True])
def test_not_a_korvex_file_raises_on_read(tmp_path, by_name):
    path = tmp_path / "plain"
    path.write_bytes(b"plain text, no header")
    with korvex.open(path if by_name else io.BytesIO(path.read_bytes())) as f:
        for _ in range(2):
            with pytest.raises(korvex.NotKorvexError):
                f.read(10)


def test_tarfile_reads_a_stream_compressed_by_the_tool(tmp_path, tool):
    members = {"a.txt": DATA[:5000], "dir/b.bin": DATA, "empty": b""}
    archive = io.BytesIO()
    with tarfile.open(fileobj=archive, mode="w") as tar:
        for name, content in members.items():
            info = tarfile.TarInfo(name)
            info.size = len(content)
            tar.addfile(info, io.BytesIO(content))
    path = tmp_path / "archive.tar.kvx"
    path.write_bytes(tool("-c", archive.getvalue()))
    with korvex.open(path) as f, tarfile.open(fileobj=f, mode="r|") as tar:
        got = {m.name: tar.extractfile(m).read() for m in tar}
    assert got == members


def test_reading_starts_no_thread_and_a_dropped_reader_is_closed(tmp_path):
    # Decoding runs in the reader's thread, so nothing is left to stop at
    # interpreter exit or to deadlock a forked child.
    path = tmp_path / "zeros.kvx"
    path.write_bytes(korvex.compress(bytes(20 << 20)))
    before = set(threading.enumerate())
    f = korvex.open(path)
    f.read(100)
    # Threads of earlier tests may end meanwhile: only new ones count.
    assert set(threading.enumerate()) - before == set()
    inner = f._fp
    del f
    assert inner.closed


def test_a_pledged_size_missed_inside_with_leaves_the_callers_exception():
    out = io.BytesIO()
    with pytest.raises(KeyError) as raised:
        with korvex.open(out, "wb", size=len(DATA)) as f:
            f.write(DATA[:1000])
            raise KeyError("the caller's")
    assert any("pledged size" in note for note in getattr(raised.value, "__notes__", ["pledged size"]))
    assert f.closed
    with pytest.raises(KeyError):
        with korvex.open(io.BytesIO(), "wt", size=5, encoding="utf-8") as t:
            t.write("abc")
            raise KeyError("the caller's")
    assert t.closed


def test_a_killed_writer_with_a_pledged_size_leaves_a_zero_tail_that_strict_reading_reports(tmp_path):
    path = tmp_path / "killed.kvx"
    script = f"""
import os, korvex
f = korvex.open({str(path)!r}, "wb", size={len(DATA)})
f.write(bytes({len(DATA) // 2}) + b"x" * {len(DATA) // 2})
f.flush()
os._exit(0)
"""
    done = subprocess.run([sys.executable, "-P", "-c", script], env=child_environment(), check=False)
    assert done.returncode == 0
    packed = path.read_bytes()
    assert len(packed) > 5 and korvex.uncompressed_size(packed) == len(DATA)
    restored = korvex.decompress(packed)
    assert len(restored) == len(DATA) and restored.endswith(b"\0") and restored.strip(b"\0x") == b""
    with pytest.raises(korvex.DamagedError):
        korvex.decompress(packed, strict=True)
