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

# fsspec learns the compression "korvex" where it is installed; korvex
# itself needs nothing of it.
from importlib.util import find_spec as _find_spec

if _find_spec("fsspec") is not None:
    from . import fsspec as _fsspec  # noqa: F401  (registers on import)
del _find_spec
