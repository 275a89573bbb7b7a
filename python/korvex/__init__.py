"""korvex files in memory.

    import korvex
    packed = korvex.compress(b"hello" * 1000, 2)
    assert korvex.decompress(packed) == b"hello" * 1000
"""

from ._korvex import (
    DamagedError,
    __version__,
    compress,
    compress_bound,
    decompress,
    uncompressed_size,
)

__all__ = [
    "DamagedError",
    "__version__",
    "compress",
    "compress_bound",
    "decompress",
    "uncompressed_size",
]
