"""The idioms people write with gzip.open, run with gzip.open and with
korvex.open side by side: each must behave the same, unless its row says
how and why korvex differs."""

import gzip
import io
import subprocess
import sys

import pytest

import korvex
from conftest import child_environment

# Lines, and more than 2 MB of them, so that a file is read in many pieces.
DATA = b"".join(b"line %d of the idiom table\n" % i for i in range(100_000))


class Format:
    """What an idiom needs of a module: its open(), its whole-buffer calls."""

    def __init__(self, module):
        self.name = module.__name__
        self.open = module.open
        self.compress = module.compress
        self.decompress = module.decompress


FORMATS = [Format(gzip), Format(korvex)]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """The path of DATA compressed, per format name."""
    folder = tmp_path_factory.mktemp("idioms")
    paths = {}
    for f in FORMATS:
        paths[f.name] = folder / f"data.{f.name}"
        paths[f.name].write_bytes(f.compress(DATA))
    return paths


def outcome(action):
    """What an action shows its caller: its value, or the class of what it raised."""
    try:
        return ("value", action())
    except Exception as error:
        return ("raises", type(error))


def run_child(script, *args):
    """Runs `script` in a fresh interpreter; its status and what it printed."""
    done = subprocess.run(
        [sys.executable, "-P", "-c", script, *map(str, args)],
        capture_output=True,
        text=True,
        env=child_environment(),
        # Only so that a hang fails the test rather than the whole run.
        timeout=300,
        check=False,
    )
    return done.returncode, done.stdout, done.stderr


# ---- the idioms: each takes a Format and the path of DATA in it ----------


def bound_iteration(f, path):
    with f.open(path) as file:
        return sum(1 for _ in file)


def unbound_iteration(f, path):
    return sum(1 for _ in f.open(path))


def unbound_iteration_of_a_file_object(f, path):
    return [len(line) for line in f.open(io.BytesIO(path.read_bytes()))][-3:]


def reading_with_an_exception(f, path):
    with pytest.raises(KeyError):
        with f.open(path) as file:
            file.read(10)
            raise KeyError("the caller's")
    return file.closed


def writing_with_an_exception(f, path):
    out = io.BytesIO()
    with pytest.raises(KeyError):
        with f.open(out, "wb") as file:
            file.write(DATA[:300_000])
            raise KeyError("the caller's")
    # close() finished the file with what was written.
    return f.decompress(out.getvalue()) == DATA[:300_000]


def text_writing_with_an_exception(f, path):
    out = io.BytesIO()
    with pytest.raises(KeyError):
        with f.open(out, "wt", encoding="utf-8") as file:
            file.write("ünïcode\n" * 1000)
            raise KeyError("the caller's")
    return f.decompress(out.getvalue()).decode()


PARTIAL_READ_THEN_EXIT = """
import sys, {name}
f = {name}.open(sys.argv[1])
print(len(f.read(10)))
"""


def partial_read_then_exit(f, path):
    return run_child(PARTIAL_READ_THEN_EXIT.format(name=f.name), path)


FORK_AFTER_PARTIAL_READ = """
import os, sys, {name}
f = {name}.open(sys.argv[1])
head = f.read(10)
pid = os.fork()
if pid == 0:
    rest = f.read()
    os._exit(0 if head + rest == {name}.decompress(open(sys.argv[1], "rb").read()) else 3)
print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
"""


def fork_after_partial_read(f, path):
    return run_child(FORK_AFTER_PARTIAL_READ.format(name=f.name), path)


KILLED_WRITER = """
import os, sys, {name}
f = {name}.open(sys.argv[1], "wb")
f.write({name}.decompress(open(sys.argv[2], "rb").read()))
f.flush()
os._exit(0)
"""


def writer_killed_before_close(f, path):
    # No reader may take what a writer left unfinished for a whole file.
    out = path.with_name(f"killed.{f.name}")
    status = run_child(KILLED_WRITER.format(name=f.name), out, path)
    # Much was written: the refusal is of a file, not of an empty one.
    return status, out.stat().st_size > 100_000, outcome(lambda: f.decompress(out.read_bytes()))


def seek_and_tell(f, path):
    with f.open(path) as file:
        seen = [file.read(100_000)[-5:], file.tell(), file.seek(50), file.read(5), file.seek(1_000_000, 1)]
        seen += [file.tell(), file.read(5), file.seek(0), file.tell(), file.read(3)]
        return seen


def readinto(f, path):
    with f.open(path) as file:
        buffer = bytearray(70_000)
        counts = [file.readinto(buffer), file.readinto(memoryview(buffer)[:10])]
        return counts, bytes(buffer[:20]), file.tell()


def peek(f, path):
    with f.open(path) as file:
        file.read(7)
        return file.peek(1)[:1], file.tell(), file.read(3)


def text_mode(f, path):
    with f.open(path, "rt", encoding="ascii", newline="") as file:
        return file.readline(), file.readlines()[-1], file.read()


def fileno_after_close(f, path):
    file = f.open(path)
    file.fileno()
    file.close()
    return outcome(file.fileno)


def read_after_close(f, path):
    file = f.open(path)
    file.close()
    return outcome(file.read)


def writing_to_a_text_file_object(f, path):
    def action():
        with f.open(io.StringIO(), "wb") as file:
            file.write(b"bytes into a text file")

    return outcome(action)


def writing_to_the_callers_bytesio_and_going_on(f, path):
    out = io.BytesIO()
    out.write(b"before")
    with f.open(out, "wb") as file:
        file.write(DATA)
    out.write(b"after")
    whole = out.getvalue()
    return whole[:6], f.decompress(whole[6:-5]) == DATA, whole[-5:], out.closed


def reading_a_cut_file(f, path):
    cut = path.read_bytes()[: len(path.read_bytes()) // 2]
    return outcome(lambda: f.open(io.BytesIO(cut)).read())


def korvex_cut_file_reading(value):
    # The missing tail reads as zeros, as the korvex tool writes it.
    kind, data = value
    return kind == "value" and len(data) == len(DATA) and DATA.startswith(data.rstrip(b"\0"))


# Each row: the idiom, then None where both behave the same, or what each
# shows and why they differ.
IDIOMS = [
    (bound_iteration, None),
    (unbound_iteration, None),
    (unbound_iteration_of_a_file_object, None),
    (reading_with_an_exception, None),
    (writing_with_an_exception, None),
    (text_writing_with_an_exception, None),
    (partial_read_then_exit, None),
    (fork_after_partial_read, None),
    (seek_and_tell, None),
    (readinto, None),
    (peek, None),
    (text_mode, None),
    (read_after_close, None),
    (writing_to_a_text_file_object, None),
    (writing_to_the_callers_bytesio_and_going_on, None),
    (
        writer_killed_before_close,
        {
            "why": "both refuse the file: a korvex file's placeholder header names no type until close()",
            "gzip": lambda value: value == ((0, "", ""), True, ("raises", EOFError)),
            "korvex": lambda value: value == ((0, "", ""), True, ("raises", korvex.NotKorvexError)),
        },
    ),
    (
        fileno_after_close,
        {
            "why": "io's files raise ValueError on a closed file; gzip lets the AttributeError of its None through",
            "gzip": lambda value: value == ("raises", AttributeError),
            "korvex": lambda value: value == ("raises", ValueError),
        },
    ),
    (
        reading_a_cut_file,
        {
            "why": "a korvex file cut short reads with a zero tail, as the tool restores it; gzip raises EOFError",
            "gzip": lambda value: value == ("raises", EOFError),
            "korvex": korvex_cut_file_reading,
        },
    ),
]


@pytest.mark.parametrize("idiom, difference", IDIOMS, ids=[idiom.__name__ for idiom, _ in IDIOMS])
def test_idioms_behave_as_with_gzip(files, idiom, difference):
    seen = {f.name: idiom(f, files[f.name]) for f in FORMATS}
    if difference is None:
        assert seen["korvex"] == seen["gzip"]
    else:
        for name, value in seen.items():
            assert difference[name](value), (name, value, difference["why"])


def test_the_idioms_see_the_data(files):
    # The rows compare korvex with gzip: here gzip's side is pinned to what
    # an idiom must see, so that a row cannot pass by both failing alike.
    gz = FORMATS[0]
    assert bound_iteration(gz, files["gzip"]) == unbound_iteration(gz, files["gzip"]) == 100_000
    assert partial_read_then_exit(gz, files["gzip"]) == (0, "10\n", "")
    assert fork_after_partial_read(gz, files["gzip"]) == (0, "0\n", "")
    assert writing_with_an_exception(gz, files["gzip"]) is True
    assert writing_to_the_callers_bytesio_and_going_on(gz, files["gzip"]) == (b"before", True, b"after", False)
    assert writing_to_a_text_file_object(gz, files["gzip"]) == ("raises", TypeError)
