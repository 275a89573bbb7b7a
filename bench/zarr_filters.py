#!/usr/bin/env python3
"""Ratios of Zarr arrays stored with korvex and its peers behind numcodecs'
filters, as a Markdown table.

Each array is generated (the same numbers on every run) and written to a
Zarr store in memory, with chunks of a million elements; the ratio is the
array's bytes over the bytes stored. Delta stores the differences of
neighbours, which makes slowly changing numbers small; Shuffle puts the
first bytes of all elements together, then the second bytes and so on,
which gives a byte coder runs and repeats to find.

Usage: python3 bench/zarr_filters.py   (needs numpy, numcodecs, zarr and
the korvex package installed)
"""

import numcodecs
import numpy as np
import zarr

from korvex.numcodecs import Korvex

N = 4_000_000
CHUNK = 1_000_000


def arrays():
    rng = np.random.default_rng(2024)
    t = np.arange(N)
    yield "int32: a sensor's slow random walk", np.cumsum(rng.integers(-3, 4, N)).astype("i4")
    yield "int32: times in ms, 100 ms apart with jitter", (
        1_000_000_000 + t * 100 + rng.integers(-5, 6, N)
    ).astype("i4")
    yield "int32: counts of a Poisson process (mean 40)", rng.poisson(40, N).astype("i4")
    yield "float32: a temperature, 0.01 steps, with noise", np.round(
        20 + 5 * np.sin(t / 50_000) + rng.normal(0, 0.3, N), 2
    ).astype("f4")
    yield "float64: a random walk of normal steps", np.cumsum(rng.normal(0, 1, N))


def filter_chains(dtype):
    size = np.dtype(dtype).itemsize
    yield "none", []
    yield "Shuffle", [numcodecs.Shuffle(elementsize=size)]
    yield "Delta + Shuffle", [numcodecs.Delta(dtype=dtype), numcodecs.Shuffle(elementsize=size)]


COMPRESSORS = [
    ("korvex type 1", Korvex(1)),
    ("korvex type 2", Korvex(2)),
    ("zlib level 1", numcodecs.Zlib(level=1)),
    ("zlib level 6", numcodecs.Zlib(level=6)),
    ("lz4", numcodecs.LZ4()),
    ("zstd level 1", numcodecs.Zstd(level=1)),
]


def ratio(data, filters, compressor):
    z = zarr.array(data, chunks=CHUNK, filters=filters, compressor=compressor, store=zarr.MemoryStore())
    np.testing.assert_array_equal(z[:], data)
    return z.nbytes / z.nbytes_stored


def main():
    print(f"{N:,} elements in chunks of {CHUNK:,}; ratio = the array's bytes / the bytes stored.\n")
    print("| array | filters | " + " | ".join(name for name, _ in COMPRESSORS) + " |")
    print("|---|---|" + "---:|" * len(COMPRESSORS))
    for title, data in arrays():
        for chain, filters in filter_chains(data.dtype):
            cells = [f"{ratio(data, filters, c):.2f}" for _, c in COMPRESSORS]
            print(f"| {title} | {chain} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
