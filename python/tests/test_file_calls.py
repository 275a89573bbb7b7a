"""compress_file, decompress_file, check_file and check, against the tool."""

import errno
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import korvex
from conftest import TOOL_SUCCESS, child_environment
from test_damaged import DAMAGED
from test_streams import found, sample

DATA = sample(8, 400_000)


def run_tool(tool_path, option, src, dst):
    done = subprocess.run([str(tool_path), option, str(src), str(dst)], capture_output=True, check=False)
    return done.returncode == TOOL_SUCCESS


@pytest.mark.parametrize("type", [1, 2])
def test_file_calls_match_the_tool(tmp_path, tool_path, type):
    src = tmp_path / "data"
    src.write_bytes(DATA)
    assert run_tool(tool_path, {1: "-c", 2: "-c2"}[type], src, tmp_path / "by_tool.kvx")
    korvex.compress_file(src, tmp_path / "by_call.kvx", type)
    korvex.compress_file(str(src), os.fsencode(tmp_path / "threads.kvx"), type, threads=0)
    expected = (tmp_path / "by_tool.kvx").read_bytes()
    assert (tmp_path / "by_call.kvx").read_bytes() == expected
    assert (tmp_path / "threads.kvx").read_bytes() == expected
    # A new file gets the tool's mode.
    assert (tmp_path / "by_call.kvx").stat().st_mode == (tmp_path / "by_tool.kvx").stat().st_mode
    korvex.decompress_file(tmp_path / "by_call.kvx", tmp_path / "restored")
    assert (tmp_path / "restored").read_bytes() == DATA


def test_a_file_onto_itself(tmp_path):
    path = tmp_path / "self"
    path.write_bytes(DATA)
    korvex.compress_file(path, path, 2)
    assert path.read_bytes() == korvex.compress(DATA, 2)
    korvex.decompress_file(path, path)
    assert path.read_bytes() == DATA


def test_damaged_files_decompress_as_the_tool_does_unless_strict(tmp_path, tool_path):
    for name, (file, expected, _) in DAMAGED.items():
        src, dst = tmp_path / "damaged.kvx", tmp_path / "out"
        src.write_bytes(file)
        assert korvex.check_file(src) == korvex.check(file)
        assert found(korvex.check_file(src)) == expected, name
        dst.write_bytes(b"old contents")
        with pytest.raises(korvex.DamagedError) as raised:
            korvex.decompress_file(src, dst, strict=True)
        assert found(raised.value) == expected, name
        assert dst.read_bytes() == b"old contents"
        korvex.decompress_file(src, dst)
        assert run_tool(tool_path, "-d", src, tmp_path / "by_tool")
        assert dst.read_bytes() == (tmp_path / "by_tool").read_bytes(), name


def test_check_sees_no_damage_in_whole_files(tmp_path):
    path = tmp_path / "good.kvx"
    for data in (b"", DATA):
        path.write_bytes(korvex.compress(data))
        assert not korvex.check_file(path) and not korvex.check(path.read_bytes())
    # A changed byte that keeps every token whole cannot be seen.
    assert not korvex.check(bytes.fromhex("010c000000") + b"\x03acc\xb0\x02")


def failures(tmp_path):
    plain = tmp_path / "plain"
    plain.write_bytes(b"not a korvex file")
    packed = tmp_path / "packed"
    packed.write_bytes(korvex.compress(DATA))
    missing = tmp_path / "missing"
    into_missing_folder = tmp_path / "no" / "such" / "folder"
    return [
        ("-c", missing, tmp_path / "out", OSError, errno.ENOENT, missing),
        ("-d", missing, tmp_path / "out", OSError, errno.ENOENT, missing),
        ("-c", plain, into_missing_folder, OSError, errno.ENOENT, into_missing_folder),
        ("-d", packed, into_missing_folder, OSError, errno.ENOENT, into_missing_folder),
        ("-c", plain, tmp_path, OSError, errno.EISDIR, tmp_path),
        ("-c", tmp_path, tmp_path / "out", OSError, None, tmp_path),
        ("-d", plain, tmp_path / "out", korvex.NotKorvexError, None, None),
    ]


def test_every_failure_of_the_tool_raises(tmp_path, tool_path):
    for option, src, dst, error, code, filename in failures(tmp_path):
        assert not run_tool(tool_path, option, src, dst)
        call = korvex.decompress_file if option == "-d" else korvex.compress_file
        with pytest.raises(error) as raised:
            call(src, dst)
        if code is not None:
            assert raised.value.errno == code, (option, src, dst)
        if filename is not None:
            assert raised.value.filename == str(filename)
        assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("call", ["compress_file", "decompress_file"])
def test_a_write_that_fails_half_way_leaves_the_old_file(tmp_path, call):
    src, dst = tmp_path / "src", tmp_path / "dst"
    # Random bytes, so that both the compressed and the restored file pass
    # the limit.
    data = os.urandom(3 << 20)
    src.write_bytes(data if call == "compress_file" else korvex.compress(data))
    dst.write_bytes(b"the old file")
    child = textwrap.dedent(
        f"""
        import resource, signal, sys, korvex
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))
        try:
            korvex.{call}(sys.argv[1], sys.argv[2])
        except OSError as e:
            print(e.errno, e.filename)
        """
    )
    done = subprocess.run(
        [sys.executable, "-P", "-c", child, str(src), str(dst)],
        cwd=tmp_path,
        env=child_environment(),
        capture_output=True,
        text=True,
        check=False,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == [str(errno.EFBIG), str(dst)]
    assert dst.read_bytes() == b"the old file"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["dst", "src"]


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda p: korvex.compress_file(p, p, 3), ValueError),
        (lambda p: korvex.compress_file(p, p, threads=-1), ValueError),
        (lambda p: korvex.compress_file(p, p, threads=1 << 70), OverflowError),
        (lambda p: korvex.compress_file(p, p, 1, 2), TypeError),
        (lambda p: korvex.decompress_file(p, p, True), TypeError),
        (lambda p: korvex.compress_file(p, 5), TypeError),
    ],
)
def test_file_call_arguments(tmp_path, call, error):
    path = tmp_path / "x"
    path.write_bytes(b"abc")
    with pytest.raises(error):
        call(path)
    assert path.read_bytes() == b"abc"
