import gc
import os
import random

import pytest

import korvex

DATA = random.Random(7).randbytes(8_000) * 3  # 24 KB: both literals and copies


def resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def calls(data: bytearray) -> None:
    """One of every kind of call, the failing ones included."""
    for type in (1, 2):
        packed = korvex.compress(data, type)
        korvex.decompress(packed)
        korvex.uncompressed_size(packed)
        with pytest.raises(korvex.DamagedError):
            korvex.decompress(packed[:-3], strict=True)
        compressor = korvex.Compressor(type)
        compressor.compress(data)
        compressor.flush()
        decompressor = korvex.Decompressor(strict=True)
        decompressor.decompress(packed[:-3], 1000)
        with pytest.raises(korvex.DamagedError):
            decompressor.flush()
        korvex.check(packed[:-3])
    for bad in (lambda: korvex.decompress(b"\x07" * 9), lambda: korvex.compress(data, 5),
                lambda: korvex.decompress(packed, max_output=10), lambda: korvex.compress(memoryview(data)[::2]),
                lambda: korvex.Compressor(size=1).compress(data),
                lambda: korvex.Decompressor(max_output=10).decompress(packed)):
        with pytest.raises((ValueError, TypeError)):
            bad()


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
def test_thousands_of_calls_do_not_grow_memory():
    data = bytearray(DATA)
    # Large enough for the parallel encoder, which has workspaces of its own.
    large = DATA * 25
    for _ in range(200):
        calls(data)
    korvex.compress(large, threads=3)
    gc.collect()
    before = resident_bytes()
    for i in range(3000):
        calls(data)
        if i % 30 == 0:
            korvex.compress(large, threads=3)
    gc.collect()
    grown = resident_bytes() - before
    # A leak of any output, workspace or exception per call would pass 100 MB.
    assert grown < 8 << 20, f"grew by {grown} bytes"
    # Every buffer export was released, or the bytearray could not grow.
    data.extend(b"more")
