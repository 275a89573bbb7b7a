#!/usr/bin/env python3
"""Compresses a file through libkorvex.so.0 with ctypes alone, restores it
with the checked decompress and compares. Exits with 0 when the bytes come
back, and checks that a cut file is reported.

    python3 roundtrip.py FILE [LIBRARY]

LIBRARY defaults to the libkorvex.so.0 the dynamic linker finds."""
import ctypes
import sys

KORVEX_OK = 0
KORVEX_TYPE1, KORVEX_TYPE2 = 1, 2
KORVEX_FOUND_ENDED_EARLY = 1


def load(path):
    lib = ctypes.CDLL(path)
    size_t, size_p = ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t)
    lib.korvex_version_string.restype = ctypes.c_char_p
    lib.korvex_error_name.restype = ctypes.c_char_p
    lib.korvex_error_name.argtypes = [ctypes.c_int]
    lib.korvex_compress_bound.restype = size_t
    lib.korvex_compress_bound.argtypes = [size_t]
    lib.korvex_compress.argtypes = [ctypes.c_int, ctypes.c_char_p, size_t, ctypes.c_void_p, size_t, size_p]
    lib.korvex_uncompressed_size.argtypes = [ctypes.c_char_p, size_t, ctypes.POINTER(ctypes.c_uint32)]
    lib.korvex_decompress.argtypes = [ctypes.c_char_p, size_t, ctypes.c_void_p, size_t, size_p,
                                      ctypes.POINTER(ctypes.c_uint)]
    return lib


def compress(lib, kind, data):
    capacity = lib.korvex_compress_bound(len(data))
    out = ctypes.create_string_buffer(capacity)
    size = ctypes.c_size_t()
    rc = lib.korvex_compress(kind, data, len(data), out, capacity, ctypes.byref(size))
    if rc != KORVEX_OK:
        raise RuntimeError(lib.korvex_error_name(rc).decode())
    return out.raw[:size.value]


def decompress(lib, file):
    """The restored bytes and the set of findings."""
    expected = ctypes.c_uint32()
    rc = lib.korvex_uncompressed_size(file, len(file), ctypes.byref(expected))
    if rc != KORVEX_OK:
        raise RuntimeError(lib.korvex_error_name(rc).decode())
    out = ctypes.create_string_buffer(max(expected.value, 1))
    size, findings = ctypes.c_size_t(), ctypes.c_uint()
    rc = lib.korvex_decompress(file, len(file), out, expected.value, ctypes.byref(size), ctypes.byref(findings))
    if rc != KORVEX_OK:
        raise RuntimeError(lib.korvex_error_name(rc).decode())
    return out.raw[:size.value], findings.value


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    lib = load(sys.argv[2] if len(sys.argv) == 3 else "libkorvex.so.0")
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    for kind in (KORVEX_TYPE1, KORVEX_TYPE2):
        file = compress(lib, kind, data)
        restored, findings = decompress(lib, file)
        if restored != data or findings != 0:
            sys.exit(f"type {kind}: restored bytes differ or findings {findings}")
        if data:
            cut, findings = decompress(lib, file[:len(file) // 5])
            if not findings & KORVEX_FOUND_ENDED_EARLY or len(cut) != len(data):
                sys.exit(f"type {kind}: a file cut to a fifth was not reported")
        print(f"korvex {lib.korvex_version_string().decode()} type {kind}: "
              f"{len(data)} bytes -> {len(file)} bytes, restored")


if __name__ == "__main__":
    main()
