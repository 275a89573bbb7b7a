import random

import pytest

import korvex

TYPES = [1, 2]
OPTION = {1: "-c", 2: "-c2"}


def generated(name: str) -> bytes:
    rng = random.Random(name)
    if name == "random":
        return rng.randbytes(200_000)
    if name == "text":
        words = [b"korvex", b"copies", b"the", b"bytes", b"it", b"has", b"seen", b"\n"]
        return b" ".join(rng.choice(words) for _ in range(50_000))
    if name == "runs":
        # Runs across both fill forms and the 65535 cap, between literals.
        return b"".join(bytes([rng.randrange(256)]) * rng.choice([1, 3, 4, 259, 260, 70_000]) for _ in range(200))
    if name == "far copies":
        # Repeats at distances about both windows.
        block = rng.randbytes(4000)
        return block + rng.randbytes(96) + block + block[:2040] + block
    raise ValueError(name)


GENERATED = ["random", "text", "runs", "far copies"]


@pytest.mark.parametrize("type", TYPES)
def test_corpus_round_trips_and_matches_the_tool(corpus_files, tool, type):
    for path in corpus_files:
        data = path.read_bytes()
        packed = korvex.compress(data, type)
        assert packed == tool(OPTION[type], data), path.name
        assert korvex.decompress(packed) == data, path.name
        assert korvex.uncompressed_size(packed) == len(data)


@pytest.mark.parametrize("type", TYPES)
@pytest.mark.parametrize("name", GENERATED)
def test_generated_data_round_trips_and_matches_the_tool(tool, name, type):
    data = generated(name)
    packed = korvex.compress(data, type)
    assert packed == tool(OPTION[type], data)
    assert korvex.decompress(packed) == data
    assert len(packed) <= korvex.compress_bound(len(data))


@pytest.mark.parametrize(
    "data, type, file",
    [
        (b"abcabcabcabc", 1, "010c000000 03616263 b002"),
        (b"abcabcabcabc", 2, "020c000000 03616263 e002"),
        (b"\x00" * 3, 1, "0103000000 8000"),
        (b"x" * 300, 2, "022c010000 7f2c0178"),
        (b"x" * 9 + b"y", 1, "010a000000 7e0578 0179"),
        (b"", 1, "0100000000"),
        (b"", 2, "0200000000"),
    ],
)
def test_known_files(data, type, file):
    expected = bytes.fromhex(file)
    assert korvex.compress(data, type) == expected
    assert korvex.decompress(expected) == data


def test_tool_decodes_what_the_module_writes(tool):
    data = generated("text")
    for type in TYPES:
        assert tool("-d", korvex.compress(data, type)) == data


def test_version_is_the_tools():
    assert korvex.__version__.startswith("0.3.")


def test_the_readme_example_runs(capsys):
    from conftest import SOURCE_ROOT

    readme = (SOURCE_ROOT / "README.md").read_text(encoding="utf-8")
    example = readme.split("```python\n", 1)[1].split("```", 1)[0]
    exec(compile(example, "README.md", "exec"), {})
    assert capsys.readouterr().out.split()[-1] == korvex.__version__
