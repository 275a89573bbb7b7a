import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import korvex


@pytest.fixture(scope="module")
def inputs(corpus_files):
    return [p.read_bytes() for p in corpus_files]


def test_threads_compressing_at_once_give_the_same_bytes(inputs):
    jobs = [(data, type) for data in inputs for type in (1, 2)] * 2
    alone = [korvex.compress(data, type) for data, type in jobs]
    with ThreadPoolExecutor(max_workers=6) as pool:
        together = list(pool.map(lambda job: korvex.compress(*job), jobs))
    assert together == alone
    with ThreadPoolExecutor(max_workers=6) as pool:
        restored = list(pool.map(korvex.decompress, together))
    assert restored == [data for data, _ in jobs]


@pytest.mark.parametrize("threads", [0, 2, 3, 8, 64])
@pytest.mark.parametrize("type", [1, 2])
def test_thread_count_does_not_change_the_bytes(inputs, threads, type):
    # Inputs too small to split as well as the corpus.
    for data in [b"", b"a", bytes(3), b"xy" * 70_000] + inputs:
        assert korvex.compress(data, type, threads=threads) == korvex.compress(data, type)


@pytest.fixture
def no_forced_switches():
    # Python hands the GIL over only when its holder blocks or drops it, so
    # the main thread can run during a call only if the call releases it.
    previous = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    yield
    sys.setswitchinterval(previous)


def whole_stream(data):
    compressor = korvex.Compressor()
    compressor.compress(data)
    compressor.flush()


def stream_of(packed):
    decompressor = korvex.Decompressor()
    decompressor.decompress(packed)
    decompressor.flush()


GIL_CALLS = {
    "compress": lambda data, packed, tmp: korvex.compress(data),
    "decompress": lambda data, packed, tmp: korvex.decompress(packed),
    "Compressor": lambda data, packed, tmp: whole_stream(data),
    "Decompressor": lambda data, packed, tmp: stream_of(packed),
    "check": lambda data, packed, tmp: korvex.check(packed),
    "compress_file": lambda data, packed, tmp: korvex.compress_file(tmp / "data", tmp / "out"),
    "decompress_file": lambda data, packed, tmp: korvex.decompress_file(tmp / "packed", tmp / "out"),
}


@pytest.mark.parametrize("call", GIL_CALLS)
def test_the_gil_is_released_while_the_codec_runs(inputs, no_forced_switches, tmp_path, call):
    # check() reads the tokens only, several times faster than a decode: a
    # larger input keeps its call longer than a wake-up of the counting thread.
    data = b"".join(inputs) * (8 if call == "check" else 2)
    packed = korvex.compress(data)
    (tmp_path / "data").write_bytes(data)
    (tmp_path / "packed").write_bytes(packed)
    counter = 0
    seen = {}
    started = threading.Event()

    def worker():
        started.set()
        # The call starts once the main thread is in its loop, so that a
        # slow wake-up of that thread is not taken for a GIL held.
        while counter == 0:
            time.sleep(0.0001)
        before = counter
        GIL_CALLS[call](data, packed, tmp_path)
        seen["during"] = counter - before

    thread = threading.Thread(target=worker)
    thread.start()
    started.wait()
    while thread.is_alive():
        counter += 1
        # Blocks briefly, so that the worker gets the GIL back when the call returns.
        time.sleep(0.0001)
    thread.join()
    assert seen["during"] > 0


def test_a_buffer_written_during_calls_stays_safe(inputs):
    # The result is unspecified, but nothing may crash or read out of bounds.
    data = bytearray(max(inputs, key=len)[:1_500_000])
    packed = bytearray(korvex.compress(data))
    stop = threading.Event()

    def scribble():
        i = 0
        while not stop.is_set():
            # The header stays: the stream and the input change under the codec.
            for buffer in (data, packed):
                buffer[5 + i % (len(buffer) - 5)] = (i * 131) & 0xFF
                buffer[5 + (i * 7919) % (len(buffer) - 5)] = 0x7F
            i += 1

    writer = threading.Thread(target=scribble)
    writer.start()
    try:
        for _ in range(10):
            korvex.compress(data, 1)
            korvex.compress(data, 2, threads=4)
            out = korvex.decompress(packed)
            assert len(out) == korvex.uncompressed_size(packed)
    finally:
        stop.set()
        writer.join()
