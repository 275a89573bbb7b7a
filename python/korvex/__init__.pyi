from typing import Literal, Optional

# Type checkers ship _typeshed: any object with the buffer protocol.
from _typeshed import ReadableBuffer

__version__: str

class DamagedError(ValueError):
    """A stream that strict decompression found damaged; the attributes tell how."""

    ended_early: bool
    trailing_bytes: bool
    cut_token: bool

def compress(data: ReadableBuffer, type: Literal[1, 2] = 1, *, threads: int = 1) -> bytes: ...
def decompress(data: ReadableBuffer, *, strict: bool = False, max_output: Optional[int] = None) -> bytes: ...
def uncompressed_size(data: ReadableBuffer) -> int: ...
def compress_bound(n: int) -> int: ...
