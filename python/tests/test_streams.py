"""Compressor and Decompressor against the whole-buffer calls and the tool."""

import random

import pytest
from hypothesis import given, settings, strategies as st

import korvex
from test_damaged import DAMAGED

OPTION = {1: "-c", 2: "-c2"}
quick = settings(max_examples=40, deadline=None, database=None)


def sample(seed: int, size: int) -> bytes:
    """Literals, runs and copies near both windows, in `size` bytes."""
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        kind = rng.randrange(4)
        if kind == 0:
            out += rng.randbytes(rng.randrange(1, 300))
        elif kind == 1:
            out += bytes([rng.randrange(256)]) * rng.choice([3, 4, 259, 260, 70_000])
        elif out:
            start = rng.randrange(max(0, len(out) - 4100), len(out))
            out += out[start : start + rng.randrange(1, 40)]
    return bytes(out[:size])


def pieces(data, cuts):
    """`data` cut at the offsets `cuts`, in order."""
    edges = [0] + sorted(c % (len(data) + 1) for c in cuts) + [len(data)]
    return [data[a:b] for a, b in zip(edges, edges[1:])]


data_and_cuts = st.tuples(
    st.integers(0, 2**32), st.integers(0, 200_000), st.lists(st.integers(0, 2**32), max_size=12)
)


def compress_in(chunks, type=1, size=None, threads=1):
    compressor = korvex.Compressor(type, size=size, threads=threads)
    out = b"".join(compressor.compress(c) for c in chunks) + compressor.flush()
    return out, compressor.header


@quick
@given(data_and_cuts, st.sampled_from([1, 2]), st.booleans())
def test_compressor_gives_the_whole_buffer_bytes(case, type, pledged):
    seed, size, cuts = case
    data = sample(seed, size)
    whole = korvex.compress(data, type)
    out, header = compress_in(pieces(data, cuts), type, len(data) if pledged else None)
    assert header == whole[:5]
    if pledged:
        assert out == whole
    else:
        # A placeholder until the size is known, unless the input ended
        # before any output: type byte 0, so that the stream as written is
        # refused until the real header replaces it.
        assert out[:5] in (bytes(5), header)
        assert out[5:] == whole[5:]
        if out[:5] != header:
            with pytest.raises(korvex.NotKorvexError):
                korvex.decompress(out)


@pytest.mark.parametrize("type", [1, 2])
def test_compressor_matches_the_tool(tool, type):
    data = sample(11, 300_000)
    chunks = pieces(data, [1, 4095, 70_000, 70_001, 200_000])
    out, header = compress_in(chunks, type)
    assert header + out[5:] == tool(OPTION[type], data)


@pytest.mark.parametrize("threads", [0, 2, 5])
def test_compressor_threads_give_the_same_bytes(threads):
    data = sample(3, 3_000_000)
    chunks = [data[i : i + 65536] for i in range(0, len(data), 65536)]
    assert compress_in(chunks, 2, len(data), threads)[0] == korvex.compress(data, 2)


@pytest.mark.parametrize("size, given", [(0, 1), (1, 0), (1, 2), (100_000, 99_999), (100_000, 100_001)])
def test_a_pledged_size_missed_by_one_byte_is_an_error(size, given):
    compressor = korvex.Compressor(1, size=size)
    with pytest.raises(ValueError, match="pledged"):
        for chunk in pieces(sample(5, given), [given // 2]):
            compressor.compress(chunk)
        compressor.flush()


def test_a_pledged_size_run_past_is_told_again_by_flush():
    compressor = korvex.Compressor(size=10)
    for call in (lambda: compressor.compress(b"x" * 11), compressor.flush, compressor.flush):
        with pytest.raises(ValueError, match="^the input runs past the pledged size of 10 bytes$"):
            call()


def test_compressor_is_done_after_flush():
    compressor = korvex.Compressor()
    assert compressor.header is None
    out = compressor.compress(b"") + compressor.compress(bytearray()) + compressor.flush()
    assert out == compressor.header == b"\x01\x00\x00\x00\x00"
    for call in (lambda: compressor.compress(b"x"), compressor.flush):
        with pytest.raises(ValueError):
            call()


@pytest.mark.parametrize(
    "arguments, error",
    [
        ((3,), ValueError),
        ((1,), None),
        ({"size": -1}, ValueError),
        ({"size": 1 << 32}, ValueError),
        ({"threads": -1}, ValueError),
        ({"threads": 1 << 64}, OverflowError),
        ({"type": "1"}, TypeError),
    ],
)
def test_compressor_arguments(arguments, error):
    make = lambda: korvex.Compressor(*arguments) if isinstance(arguments, tuple) else korvex.Compressor(**arguments)
    if error is None:
        make()
    else:
        with pytest.raises(error):
            make()


def decompress_in(decompressor, chunks, max_length):
    out = []
    for chunk in chunks:
        out.append(decompressor.decompress(chunk, max_length))
        while not decompressor.needs_input and not decompressor.eof:
            out.append(decompressor.decompress(b"", max_length))
    # The end of the input is told even after eof: a strict decompressor
    # reports there.
    out.append(decompressor.flush(max_length))
    while not decompressor.eof:
        out.append(decompressor.flush(max_length))
    return b"".join(out)


@quick
@given(data_and_cuts, st.sampled_from([1, 2]), st.sampled_from([-1, 1, 4095, 65536, 1 << 20]))
def test_decompressor_gives_the_whole_buffer_bytes(case, type, max_length):
    seed, size, cuts = case
    data = sample(seed, size)
    packed = korvex.compress(data, type)
    decompressor = korvex.Decompressor()
    assert decompress_in(decompressor, pieces(packed, cuts), max_length) == data
    assert decompressor.uncompressed_size == len(data)
    assert decompressor.unused_data == b""
    assert decompressor.findings == korvex.Findings() and not decompressor.findings


@quick
@given(
    st.integers(0, 2**32),
    st.lists(st.integers(1, 400_000), min_size=1, max_size=5),
    st.integers(1, 70_000),
)
def test_input_held_back_joins_the_next_piece(seed, sizes, max_length):
    # Each piece comes before what the last call held back has been drained,
    # so that held input is joined with the new and held back again.
    data = random.Random(seed).randbytes(1 << 20)
    packed = korvex.compress(data)
    decompressor = korvex.Decompressor()
    out = []
    start = 0
    for size in sizes:
        out.append(decompressor.decompress(packed[start : start + size], max_length))
        start += size
    out.append(decompressor.decompress(packed[start:], max_length))
    while not decompressor.eof:
        out.append(decompressor.decompress(b"", max_length) if not decompressor.needs_input else decompressor.flush(max_length))
    assert b"".join(out) == data


def test_input_held_back_then_fed_in_small_calls():
    data = random.Random(3).randbytes(1 << 20)
    packed = korvex.compress(data)
    decompressor = korvex.Decompressor()
    out = [decompressor.decompress(packed[:300_000], max_length=1000)]
    rest = packed[300_000:]
    for i in range(0, len(rest), 1000):
        out.append(decompressor.decompress(rest[i : i + 1000], max_length=1000))
    while not decompressor.eof:
        out.append(decompressor.decompress(b"", max_length=1000))
    assert b"".join(out) == data


def found(findings):
    return {name for name in ("ended_early", "trailing_bytes", "cut_token") if getattr(findings, name)}


@quick
@given(st.sampled_from(sorted(DAMAGED)), st.lists(st.integers(0, 64), max_size=6), st.sampled_from([-1, 1, 3]))
def test_damaged_streams_give_the_findings_of_decompress(name, cuts, max_length):
    file, expected, _ = DAMAGED[name]
    decompressor = korvex.Decompressor()
    assert decompress_in(decompressor, pieces(file, cuts), max_length) == korvex.decompress(file)
    assert found(decompressor.findings) == expected
    assert decompressor.findings == korvex.check(file)

    strict = korvex.Decompressor(strict=True)
    with pytest.raises(korvex.DamagedError) as raised:
        decompress_in(strict, pieces(file, cuts), max_length)
    assert found(raised.value) == expected


def test_bytes_after_the_end_are_unused_data():
    packed = korvex.compress(b"abc" * 100)
    decompressor = korvex.Decompressor()
    assert decompressor.decompress(packed + b"xy") == b"abc" * 100
    assert decompressor.eof and not decompressor.needs_input
    assert decompressor.unused_data == b"xy"
    assert decompressor.decompress(b"z") == b""
    assert decompressor.unused_data == b"xyz"
    assert found(decompressor.findings) == {"trailing_bytes"}


def test_decompressor_refuses_what_is_no_korvex_file_and_large_claims():
    with pytest.raises(korvex.NotKorvexError):
        korvex.Decompressor().decompress(b"\x03\x00\x00\x00\x00")
    decompressor = korvex.Decompressor()
    assert decompressor.decompress(b"\x01\x00") == b"" and decompressor.needs_input
    with pytest.raises(korvex.NotKorvexError, match="header"):
        decompressor.flush()
    with pytest.raises(korvex.OutputLimitError, match="max_output"):
        korvex.Decompressor(max_output=11).decompress(korvex.compress(b"abcabcabcabc"))
    assert korvex.Decompressor(max_output=12).decompress(korvex.compress(b"abcabcabcabc")) == b"abcabcabcabc"


def test_a_large_zero_tail_comes_in_pieces():
    # A header that claims 4 GiB - 1 over an empty stream: the tool writes
    # zeros; max_length keeps each piece small.
    decompressor = korvex.Decompressor()
    assert decompressor.decompress(b"\x01\xff\xff\xff\xff", 10) == b""
    assert decompressor.flush(1000) == bytes(1000)
    assert not decompressor.eof
    assert korvex.check(b"\x01\xff\xff\xff\xff") == korvex.Findings(ended_early=True)


def test_error_classes():
    assert issubclass(korvex.Error, ValueError)
    for error in (korvex.NotKorvexError, korvex.DamagedError, korvex.OutputLimitError):
        assert issubclass(error, korvex.Error)
    for refusal in (lambda: korvex.decompress(korvex.compress(b"abc"), max_output=2),
                    lambda: korvex.Decompressor(max_output=2).decompress(korvex.compress(b"abc"))):
        with pytest.raises(korvex.Error, match="max_output"):
            refusal()
    with pytest.raises(korvex.NotKorvexError):
        korvex.decompress(b"\x07" * 9)
    with pytest.raises(korvex.NotKorvexError):
        korvex.check(b"\x01\x00")
