"""korvex as a numcodecs codec, for the chunks of Zarr arrays.

    import zarr, numcodecs
    from korvex.numcodecs import Korvex
    z = zarr.array(data, compressor=Korvex(type=1),
                   filters=[numcodecs.Shuffle(elementsize=data.itemsize)])

The stored config is {"id": "korvex", "type": 1 or 2}. The installed
package names this class under the `numcodecs.codecs` entry point, so an
array written with it opens without importing korvex first. The thread
count never changes the bytes, so it is a setting of the codec object and
not part of the config: an array opened from its config decodes, and
writes, on one thread.

Each chunk is a whole korvex file, so it holds less than 4 GiB.
"""

from numcodecs.abc import Codec
from numcodecs.compat import ensure_contiguous_ndarray, ndarray_copy
from numcodecs.registry import register_codec

from . import compress, decompress

__all__ = ["Korvex"]


class Korvex(Codec):
    """Chunks as korvex files of `type` 1 or 2, compressed on up to
    `threads` threads (never more than the CPUs the process may use)."""

    codec_id = "korvex"

    def __init__(self, type=1, *, threads=1):
        if type not in (1, 2):
            raise ValueError(f"korvex: type must be 1 or 2, not {type!r}")
        self.type = type
        # Underscored, so that Codec.get_config leaves it out.
        self._threads = threads

    @property
    def threads(self):
        return self._threads

    def encode(self, buf):
        return compress(ensure_contiguous_ndarray(buf), self.type, threads=self._threads)

    def decode(self, buf, out=None):
        buf = ensure_contiguous_ndarray(buf)
        if out is None:
            # A chunk is data that was stored on purpose: a damaged one is an
            # error, never a quietly wrong array.
            return decompress(buf, strict=True)
        # A header that claims more than the chunk holds fails before any
        # memory is taken for it.
        data = decompress(buf, strict=True, max_output=ensure_contiguous_ndarray(out).nbytes)
        return ndarray_copy(data, out)

    def __repr__(self):
        threads = f", threads={self._threads}" if self._threads != 1 else ""
        return f"{type(self).__name__}(type={self.type}{threads})"


register_codec(Korvex)
