import mmap
import subprocess
import sys
import textwrap

import pytest

import korvex

GOOD = korvex.compress(b"abcabcabcabc")


@pytest.mark.parametrize(
    "file, message",
    [
        (b"", "header"),
        (b"\x01\x0c\x00\x00", "header"),
        (b"\x00\x0c\x00\x00\x00\x03abc", "type 0"),
        (b"\x03" + GOOD[1:], "type 3"),
        (b"\xff" + GOOD[1:], "type 255"),
    ],
    ids=["empty", "four bytes", "type 0", "type 3", "type 255"],
)
@pytest.mark.parametrize("strict", [False, True])
def test_not_a_korvex_file(file, message, strict):
    with pytest.raises(ValueError, match=message) as raised:
        korvex.decompress(file, strict=strict)
    assert not isinstance(raised.value, korvex.DamagedError)
    with pytest.raises(ValueError, match=message):
        korvex.uncompressed_size(file)


def test_max_output_refuses_a_larger_claim_before_allocating():
    huge = b"\x01\xff\xff\xff\xff\x00"  # claims 4 GiB - 1
    with pytest.raises(ValueError, match="max_output"):
        korvex.decompress(huge, max_output=1 << 20)
    assert korvex.decompress(GOOD, max_output=12) == b"abcabcabcabc"
    with pytest.raises(ValueError, match="max_output"):
        korvex.decompress(GOOD, max_output=11)
    with pytest.raises(ValueError):
        korvex.decompress(GOOD, max_output=-1)


@pytest.mark.parametrize("type", [0, 3, -1, 256])
def test_compress_refuses_unknown_types(type):
    with pytest.raises(ValueError, match="type"):
        korvex.compress(b"data", type)


def test_compress_refuses_negative_threads():
    with pytest.raises(ValueError, match="threads"):
        korvex.compress(b"data", threads=-4)


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda: korvex.compress(b"x", threads=2**31), "threads"),
        (lambda: korvex.compress(b"x", threads=2**64), "threads"),
        (lambda: korvex.compress(b"x", 2**63), "type"),
        (lambda: korvex.decompress(GOOD, max_output=2**63), "max_output"),
    ],
)
def test_integers_out_of_range_raise_overflow_error_naming_the_argument(call, name):
    with pytest.raises(OverflowError, match=name):
        call()


def test_compress_refuses_4_gib():
    # An anonymous mapping costs nothing until its pages are touched, and the
    # size is refused before any byte is read.
    try:
        big = mmap.mmap(-1, 1 << 32)
    except (OSError, OverflowError):
        pytest.skip("no address space for a 4 GiB mapping")
    with big:
        with pytest.raises(ValueError, match="4 GiB"):
            korvex.compress(big)


def test_no_bound_past_4_gib():
    assert korvex.compress_bound((1 << 32) - 1) > 1 << 32
    with pytest.raises(ValueError, match="4 GiB"):
        korvex.compress_bound(1 << 32)


@pytest.mark.parametrize(
    "call",
    [
        lambda: korvex.compress(b"x", "1"),
        lambda: korvex.compress(b"x", 1.0),
        lambda: korvex.compress(b"x", threads="2"),
        lambda: korvex.compress(b"x", 1, 2),  # threads is keyword-only
        lambda: korvex.decompress(GOOD, True),  # strict is keyword-only
        lambda: korvex.decompress(GOOD, max_output="12"),
        lambda: korvex.compress_bound("12"),
        lambda: korvex.compress_bound(-1),
    ],
)
def test_wrong_argument_types(call):
    with pytest.raises(TypeError):
        call()




def test_a_failed_allocation_raises_memory_error(tmp_path):
    # In a child whose address space is capped a little above what it uses,
    # so that the output of a 4 GiB claim cannot be had.
    child = textwrap.dedent(
        """
        import resource, korvex
        with open("/proc/self/statm") as statm:
            used = int(statm.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + (256 << 20), resource.RLIM_INFINITY))
        try:
            korvex.decompress(b"\\x01\\xff\\xff\\xff\\xff")
        except MemoryError:
            print("MemoryError")
        korvex.compress(b"still works" * 1000)
        """
    )
    # Run elsewhere, so that the child imports the installed package.
    done = subprocess.run(
        [sys.executable, "-c", child], cwd=tmp_path, capture_output=True, text=True, check=False
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["MemoryError"]
