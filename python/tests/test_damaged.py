import pytest

import korvex

ABC = bytes.fromhex("010c000000")  # type 1, 12 bytes
TOKENS = b"\x03abc\xb0\x02"

# The C interface's table of damaged files: what the checked decoder finds,
# and the bytes that the command line writes for them.
DAMAGED = {
    "cut inside the copy token": (ABC + TOKENS[:-1], {"ended_early", "cut_token"}, b"abc"),
    "cut after the literal": (ABC + b"\x03abc", {"ended_early"}, b"abc"),
    "cut inside the literal": (ABC + b"\x03a", {"ended_early", "cut_token"}, b"a"),
    "cut to the header": (ABC, {"ended_early"}, b""),
    "trailing bytes": (ABC + TOKENS + b"xy", {"trailing_bytes"}, b"abcabcabcabc"),
    "end token after the output": (ABC + TOKENS + b"\x00", {"trailing_bytes"}, b"abcabcabcabc"),
    "early end token": (bytes.fromhex("0106000000") + b"\x02AB\x00\x03CCC", {"ended_early", "trailing_bytes"}, b"AB"),
    "end token as the last byte": (bytes.fromhex("0106000000") + b"\x02AB\x00", {"ended_early"}, b"AB"),
    "copy clipped at the output's end": (bytes.fromhex("010a000000") + TOKENS, {"cut_token"}, b"abcabcabca"),
    "literal clipped at the output's end": (bytes.fromhex("0102000000") + b"\x03abc", {"cut_token", "trailing_bytes"}, b"ab"),
    "flip that breaks a token": (ABC + b"\x7fabc\xb0\x02", {"cut_token", "trailing_bytes"}, b"c" * 12),
    "type 2 reads the copy as 6 bytes": (b"\x02" + ABC[1:] + TOKENS, {"ended_early"}, b"abcabcabc"),
    "empty long fill, then a literal": (bytes.fromhex("0103000000 7f000041 0142"), {"ended_early"}, b"B"),
    "empty size, tokens left": (bytes.fromhex("0100000000") + b"\x01a", {"trailing_bytes"}, b""),
}
# Each finding and how the error's message says it.
FINDINGS = {"ended_early": "end before", "trailing_bytes": "left after", "cut_token": "cut short"}


def padded(out: bytes, size: int) -> bytes:
    return out + bytes(size - len(out))


@pytest.mark.parametrize("file, found, out", DAMAGED.values(), ids=DAMAGED.keys())
def test_damaged_files(tool, file, found, out):
    size = korvex.uncompressed_size(file)
    expected = padded(out, size)
    assert korvex.decompress(file) == expected
    assert tool("-d", file) == expected
    with pytest.raises(korvex.DamagedError) as raised:
        korvex.decompress(file, strict=True)
    assert {name for name in FINDINGS if getattr(raised.value, name)} == found
    assert isinstance(raised.value, ValueError)
    assert {name for name, phrase in FINDINGS.items() if phrase in str(raised.value)} == found


@pytest.mark.parametrize(
    "file, out",
    [
        (ABC + TOKENS, b"abcabcabcabc"),
        # A flip that keeps every token whole cannot be seen without a checksum.
        (ABC + b"\x03acc\xb0\x02", b"accaccaccacc"),
        (bytes.fromhex("0103000000 8000"), bytes(3)),
    ],
)
def test_strict_accepts_whole_token_streams(file, out):
    assert korvex.decompress(file, strict=True) == out
