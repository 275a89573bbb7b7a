"""korvex files in memory, in pieces and on disk.

    import korvex
    packed = korvex.compress(b"hello" * 1000, 2)
    assert korvex.decompress(packed) == b"hello" * 1000

    with korvex.open("notes.kvx", "wt", encoding="utf-8") as f:
        f.write("korvex files as file objects, like gzip.open\\n")
    korvex.compress_file("big.dat", "big.dat.kvx", threads=0)

Errors: korvex.Error (a ValueError) for a file that is no korvex file
(NotKorvexError), that a strict decode finds damaged (DamagedError) or
whose header claims more than max_output (OutputLimitError);
OSError for files that cannot be read or written; MemoryError.
"""

from ._korvex import (
    Compressor,
    DamagedError,
    Decompressor,
    Error,
    Findings,
    NotKorvexError,
    OutputLimitError,
    __version__,
    check,
    check_file,
    compress,
    compress_bound,
    compress_file,
    decompress,
    decompress_file,
    uncompressed_size,
)
from ._file import KorvexFile, open

__all__ = [
    "Compressor",
    "DamagedError",
    "Decompressor",
    "Error",
    "Findings",
    "KorvexFile",
    "NotKorvexError",
    "OutputLimitError",
    "__version__",
    "check",
    "check_file",
    "compress",
    "compress_bound",
    "compress_file",
    "decompress",
    "decompress_file",
    "open",
    "uncompressed_size",
]

# fsspec learns the compression "korvex" where it is installed; korvex
# itself needs nothing of it.
try:
    from . import filesystems as _filesystems  # noqa: F401  (registers on import)
except ModuleNotFoundError as _missing:
    if _missing.name != "fsspec":
        raise
