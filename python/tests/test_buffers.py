import array
import mmap

import numpy as np
import pytest

import korvex

# Compressible, with bytes whose order shows if a wide item is byte-swapped.
DATA = b"korvex reads any buffer in memory order. " * 300 + b"\x01\x02\x03\x04\x05\x06\x07\x08"


def as_mmap(data):
    m = mmap.mmap(-1, len(data))
    m.write(data)
    return m


BUFFERS = {
    "bytes": bytes,
    "bytearray": bytearray,
    "memoryview": memoryview,
    "contiguous slice of a memoryview": lambda d: memoryview(b"xx" + d + b"yy")[2:-2],
    "mmap": as_mmap,
    "array of unsigned ints": lambda d: array.array("I", d),
    "memoryview cast to doubles": lambda d: memoryview(d).cast("d"),
    "numpy uint8": lambda d: np.frombuffer(d, dtype=np.uint8),
    "numpy int32": lambda d: np.frombuffer(d, dtype=np.int32).copy(),
    "numpy float64, two-dimensional": lambda d: np.frombuffer(d, dtype=np.float64).reshape(-1, 4).copy(),
    "numpy structured records": lambda d: np.frombuffer(d, dtype=[("a", "<u2"), ("b", "<f4"), ("c", "u1", 2)]),
}


@pytest.mark.parametrize("make", BUFFERS.values(), ids=BUFFERS.keys())
def test_every_buffer_type_is_read_as_its_bytes(make):
    # A length that is a multiple of every item size above.
    data = DATA[: len(DATA) // 32 * 32]
    for type in (1, 2):
        packed = korvex.compress(make(data), type)
        assert packed == korvex.compress(data, type)
        assert korvex.decompress(packed) == data
        padded = make(packed + bytes(-len(packed) % 32))
        # Padding past the stream is left over and ignored.
        assert korvex.uncompressed_size(padded) == len(data)
        assert korvex.decompress(padded) == data


NON_CONTIGUOUS = {
    "strided memoryview": lambda: memoryview(DATA)[::2],
    "numpy column": lambda: np.arange(64, dtype=np.uint32).reshape(8, 8)[:, 0],
    "numpy Fortran order": lambda: np.asfortranarray(np.arange(64, dtype=np.uint8).reshape(8, 8)),
}


@pytest.mark.parametrize("make", NON_CONTIGUOUS.values(), ids=NON_CONTIGUOUS.keys())
@pytest.mark.parametrize("call", [korvex.compress, korvex.decompress, korvex.uncompressed_size])
def test_non_contiguous_buffers_are_refused(make, call):
    with pytest.raises(TypeError, match="contiguous"):
        call(make())


@pytest.mark.parametrize("value", ["text", 42, None, [1, 2, 3]], ids=["str", "int", "None", "list"])
@pytest.mark.parametrize("call", [korvex.compress, korvex.decompress, korvex.uncompressed_size])
def test_objects_without_a_buffer_are_refused(value, call):
    with pytest.raises(TypeError):
        call(value)


@pytest.mark.parametrize("type", [1, 2])
def test_empty_input(type):
    for empty in (b"", bytearray(), memoryview(b""), np.zeros(0, dtype=np.float64)):
        packed = korvex.compress(empty, type)
        assert packed == bytes([type, 0, 0, 0, 0])
        assert korvex.decompress(packed) == b""


def test_64_megabytes():
    rng = np.random.default_rng(64)
    # Random records over a small alphabet, so that copies, fills and
    # literals all occur throughout.
    data = rng.choice(np.frombuffer(b"aaaabbc\x00\x00\x00\xff", dtype=np.uint8), size=64 << 20)
    for type in (1, 2):
        packed = korvex.compress(data, type)
        assert korvex.uncompressed_size(packed) == data.nbytes
        restored = korvex.decompress(packed)
        assert len(restored) == data.nbytes
        assert np.array_equal(np.frombuffer(restored, dtype=np.uint8), data)
