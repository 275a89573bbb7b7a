"""Zarr arrays whose chunks the korvex codec compresses, behind numcodecs'
filters: read back here, by the tool, and in an interpreter that never
imported korvex."""

import json
import os
import subprocess
import sys
import textwrap

import numcodecs
import numpy as np
import pytest
import zarr

import korvex
from korvex.numcodecs import Korvex
from conftest import child_environment

N = 3_000_000
CHUNK = 1_000_000


def walk(dtype):
    """A slow random walk, as a sensor's readings move."""
    position = np.cumsum(np.random.default_rng(21).integers(-3, 4, N))
    return (position if np.dtype(dtype).kind == "i" else position / 8).astype(dtype)


# (id, dtype, filters, type): each filter chain with both types of file.
CASES = [
    ("int32-alone", "i4", [], 1),
    ("int32-shuffle", "i4", [numcodecs.Shuffle(elementsize=4)], 1),
    ("int32-delta-shuffle", "i4", [numcodecs.Delta(dtype="i4"), numcodecs.Shuffle(elementsize=4)], 2),
    ("float64-shuffle", "f8", [numcodecs.Shuffle(elementsize=8)], 2),
]


@pytest.fixture(scope="module", params=CASES, ids=[c[0] for c in CASES])
def written(request, tmp_path_factory):
    """An array written with the case's filters and korvex on two threads."""
    _, dtype, filters, kind = request.param
    data = walk(dtype)
    path = tmp_path_factory.mktemp("zarr") / "array.zarr"
    zarr.array(data, chunks=CHUNK, store=str(path), filters=filters, compressor=Korvex(kind, threads=2))
    return path, data, filters, kind


def test_reads_back_equal_with_only_the_type_in_the_config(written):
    path, data, _, kind = written
    z = zarr.open_array(str(path), mode="r")
    np.testing.assert_array_equal(z[:], data)
    np.testing.assert_array_equal(z[CHUNK - 5 : CHUNK + 5], data[CHUNK - 5 : CHUNK + 5])
    assert json.loads((path / ".zarray").read_text())["compressor"] == {"id": "korvex", "type": kind}
    assert z.compressor == Korvex(kind) and z.compressor.threads == 1


def test_each_chunk_is_a_korvex_file_of_the_filtered_bytes(written, tool):
    path, data, filters, _ = written
    for i in range(N // CHUNK):
        restored = tool("-d", (path / str(i)).read_bytes())
        for f in reversed(filters):
            restored = f.decode(restored)
        np.testing.assert_array_equal(np.frombuffer(restored, data.dtype), data[i * CHUNK : (i + 1) * CHUNK])


def test_opens_in_an_interpreter_that_never_imported_korvex(written, tmp_path):
    """The installed package's numcodecs entry point is all it takes."""
    path, data, _, kind = written
    expected = tmp_path / "expected.npy"
    np.save(expected, data)
    script = textwrap.dedent(
        f"""
        import sys
        import numpy as np
        import zarr
        assert "korvex" not in sys.modules
        z = zarr.open_array({str(path)!r}, mode="r")
        np.testing.assert_array_equal(z[:], np.load({str(expected)!r}))
        print(type(z.compressor).__module__, z.compressor.get_config()["type"])
        """
    )
    done = subprocess.run([sys.executable, "-P", "-c", script], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["korvex.numcodecs", str(kind)]


@pytest.mark.parametrize("kind", [1, 2])
def test_threads_give_the_same_bytes_and_the_config_round_trips(kind):
    chunk = walk("i4")[:CHUNK]
    one = Korvex(kind).encode(chunk)
    assert Korvex(kind, threads=3).encode(chunk) == one == korvex.compress(chunk, kind)
    codec = numcodecs.get_codec(Korvex(kind, threads=3).get_config())
    assert codec == Korvex(kind) and codec.threads == 1
    out = np.empty_like(chunk)
    assert codec.decode(one, out=out) is out
    np.testing.assert_array_equal(out, chunk)


def test_a_bad_type_is_refused():
    with pytest.raises(ValueError, match="type"):
        Korvex(3)


def test_a_damaged_chunk_raises_instead_of_reading_wrong_numbers(tmp_path):
    data = walk("i4")[:CHUNK]
    z = zarr.array(data, chunks=CHUNK, store=str(tmp_path / "a.zarr"), compressor=Korvex())
    chunk = tmp_path / "a.zarr" / "0"
    packed = chunk.read_bytes()
    chunk.write_bytes(packed[: len(packed) // 2])
    with pytest.raises(korvex.DamagedError):
        z[:]
    # A header that claims more than the chunk holds.
    chunk.write_bytes(packed[:1] + (len(packed) * 8).to_bytes(4, "little") + packed[5:])
    with pytest.raises(korvex.OutputLimitError, match="max_output"):
        z[:]


def test_a_damaged_chunk_decoded_without_out_raises():
    # Zarr decodes partial reads so: the chunk's bytes come back as a new buffer.
    packed = Korvex().encode(walk("i4")[:CHUNK])
    for damaged in (packed[: len(packed) // 2], packed + b"x", b"\x01\xff\xff\xff\xff" + packed[5:]):
        with pytest.raises(korvex.DamagedError):
            Korvex().decode(damaged)
    assert Korvex().decode(packed) == korvex.decompress(packed)


CLAIMS_4_GIB = r"""
import resource, sys
import korvex
from korvex.numcodecs import Korvex
# Room for the interpreter, not for the 4 GiB the header claims.
with open("/proc/self/statm") as statm:
    size = int(statm.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + (1 << 30), resource.RLIM_INFINITY))
chunk = b"\x01\xff\xff\xff\xff" + korvex.compress(bytes(100_000))[5:]
for decode in (lambda: korvex.decompress(chunk, strict=True), lambda: Korvex().decode(chunk)):
    try:
        decode()
    except korvex.DamagedError:
        print("damaged")
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
def test_a_chunk_claiming_4_gib_fails_before_taking_it():
    done = subprocess.run([sys.executable, "-P", "-c", CLAIMS_4_GIB], capture_output=True, text=True,
                          env=child_environment(), check=False)
    assert (done.returncode, done.stdout, done.stderr) == (0, "damaged\ndamaged\n", "")
