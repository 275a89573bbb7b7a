"""doc/zarr.md's example as written, and what its checksum filter catches: a
single flipped bit in a stored chunk fails the read, where the same array
without the checksum mostly reads back wrong numbers without an error."""

import os
import re

import numpy as np
import pytest

from conftest import SOURCE_ROOT

GUIDE = SOURCE_ROOT / "doc" / "zarr.md"
CHECKSUM = ", numcodecs.CRC32()"


def guide_example():
    return re.search(r"```python\n(.*?)```", GUIDE.read_text(encoding="utf-8"), re.S).group(1)


def run_example(folder, source):
    """Runs the example in `folder`; returns the array it wrote and its data."""
    here = os.getcwd()
    os.chdir(folder)
    try:
        names = {}
        exec(compile(source, str(GUIDE), "exec"), names)
    finally:
        os.chdir(here)
    return folder / "readings.zarr", names["data"]


def flipped_reads(store, data, flips):
    """Flips one bit at a time in the second chunk; for each, whether the
    read raised, gave wrong numbers, or (never expected) the right ones."""
    import zarr

    chunk = store / "1"
    original = chunk.read_bytes()
    outcomes = []
    for position in flips:
        damaged = bytearray(original)
        damaged[position // 8] ^= 1 << (position % 8)
        chunk.write_bytes(damaged)
        try:
            read = zarr.open_array(str(store), mode="r")[:]
        except (RuntimeError, ValueError):
            outcomes.append("raised")
        else:
            outcomes.append("equal" if np.array_equal(read, data) else "wrong")
    chunk.write_bytes(original)
    return outcomes


def spread_bits(store, count):
    bits = (store / "1").stat().st_size * 8
    # The header's five bytes, then places all over the tokens.
    return list(range(0, 40, 3)) + [bits * i // count for i in range(1, count)]


@pytest.fixture(scope="module")
def guarded(tmp_path_factory):
    source = guide_example()
    assert CHECKSUM in source, "the guide's example puts a checksum before korvex"
    return run_example(tmp_path_factory.mktemp("guarded"), source)


def test_the_example_reads_back_equal(guarded):
    import zarr

    store, data = guarded
    np.testing.assert_array_equal(zarr.open_array(str(store), mode="r")[:], data)


def test_with_the_checksum_every_flipped_bit_raises(guarded):
    store, data = guarded
    outcomes = flipped_reads(store, data, spread_bits(store, 40))
    # A flip may leave the decoded bytes as they were (a copy's distance
    # moved within a run); none may give other numbers.
    assert "wrong" not in outcomes, outcomes
    assert outcomes.count("raised") > len(outcomes) * 9 // 10, outcomes


def test_without_the_checksum_most_flipped_bits_give_wrong_numbers(tmp_path):
    """What the guide says the checksum is for: take it out and most flips
    go unseen."""
    store, data = run_example(tmp_path, guide_example().replace(CHECKSUM, ""))
    outcomes = flipped_reads(store, data, spread_bits(store, 40))
    assert outcomes.count("wrong") > len(outcomes) // 2, outcomes
