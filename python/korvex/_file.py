"""korvex.open and KorvexFile: korvex files as Python file objects, in the
manner of gzip.GzipFile and lzma.LZMAFile."""

import builtins
import io
import os
import shutil
import tempfile

from ._korvex import Compressor, Decompressor, uncompressed_size

__all__ = ["KorvexFile", "open"]

HEADER_SIZE = 5
# Compressed bytes read from the file at a time.
READ_CHUNK = 1 << 18
# The compressed stream of a file written to a pipe waits in memory up to
# this size, then in a temporary file, until the header can be written.
SPOOL_IN_MEMORY = 8 << 20

_READ_MODES = {"r": "rb", "rb": "rb"}
_WRITE_MODES = {"w": "wb", "wb": "wb", "x": "xb", "xb": "xb"}


class _Decoding:
    """One pass of decoding over `fp`, from where the stream begins."""

    def __init__(self, fp):
        self.fp = fp
        self.decompressor = Decompressor()
        self.input = b""
        self.input_ended = False

    def decode_into(self, out):
        """Fills `out` with the next bytes, fewer only at the end; 0 there."""
        decompressor = self.decompressor
        filled = 0
        while filled < len(out) and not decompressor.eof:
            if not self.input and not self.input_ended and decompressor.needs_input:
                chunk = self.fp.read(READ_CHUNK)
                self.input_ended = not chunk
                self.input = memoryview(chunk)
            produced, consumed = decompressor._decompress_into(self.input, out[filled:], self.input_ended)
            self.input = self.input[consumed:]
            filled += produced
        return filled


class _Reader(io.RawIOBase):
    """The uncompressed bytes of a korvex stream, read from `fp` a chunk at
    a time and decoded straight into the caller's buffer. Decoding runs in
    the caller's thread: a thread decoding ahead gained nothing measurable,
    and would have to be stopped at interpreter exit and in a forked child."""

    def __init__(self, fp):
        self._fp = fp
        # Where the stream begins in fp, for a seek backwards.
        try:
            self._start = fp.tell() if fp.seekable() else None
        except (AttributeError, OSError):
            self._start = None
        self._restart()

    def _restart(self):
        self._decoding = _Decoding(self._fp)
        self._pos = 0

    def readable(self):
        return True

    def seekable(self):
        return self._start is not None

    def readinto(self, b):
        with memoryview(b) as view, view.cast("B") as out:
            if not len(out):
                return 0
            n = self._decoding.decode_into(out)
            self._pos += n
            return n

    def readall(self):
        # The header tells how much is left: one buffer of that size.
        size = self._decoding.decompressor.uncompressed_size
        if size is None or size < self._pos:
            return super().readall()
        out = bytearray(size - self._pos)
        filled = 0
        with memoryview(out) as view:
            while filled < len(out):
                n = self.readinto(view[filled:])
                if n == 0:
                    break
                filled += n
        del out[filled:]
        return bytes(out)

    def _size(self):
        size = self._decoding.decompressor.uncompressed_size
        if size is None:
            # The header has not come in yet: read it where it stands.
            self._fp.seek(self._start)
            size = uncompressed_size(self._fp.read(HEADER_SIZE))
            self._fp.seek(self._start)
            self._restart()
        return size

    def _skip(self, count):
        scratch = memoryview(bytearray(min(count, 1 << 20)))
        while count > 0:
            n = self.readinto(scratch[:count])
            if n == 0:
                break
            count -= n

    def seek(self, offset, whence=io.SEEK_SET):
        if whence == io.SEEK_SET:
            target = offset
        elif whence == io.SEEK_CUR:
            target = self._pos + offset
        elif whence == io.SEEK_END:
            target = self._size() + offset
        else:
            raise ValueError(f"invalid whence ({whence!r}, should be 0, 1 or 2)")
        if target < 0:
            target = 0
        if target < self._pos:
            # The stream can only be decoded forwards: start over.
            self._fp.seek(self._start)
            self._restart()
        self._skip(target - self._pos)
        return self._pos

    def tell(self):
        return self._pos

    def close(self):
        self._decoding = None
        super().close()


class _Spool:
    """The compressed stream of a file written to an output that cannot seek,
    kept until the header is known: in memory, then in a temporary file."""

    def __init__(self):
        self._file = tempfile.SpooledTemporaryFile(max_size=SPOOL_IN_MEMORY)

    def write(self, data):
        self._file.write(data)

    def write_to(self, out, header):
        out.write(header)
        # The stream begins with the placeholder header.
        self._file.seek(len(header))
        shutil.copyfileobj(self._file, out, 1 << 20)
        self._file.close()

    def close(self):
        self._file.close()


class KorvexFile(io.BufferedIOBase):
    """A korvex file opened for reading or writing, as gzip.GzipFile opens a
    gzip file.

    `file` is a file name (str, bytes or path-like), or a file object to
    read from or write to, which stays open after close(). `mode` is "r" or
    "rb" to read, "w" or "wb" to write (truncating), "x" or "xb" to create a
    new file. A korvex file has one header, which gives the whole size, so it
    cannot be appended to.

    Reading gives the bytes the korvex tool restores, a damaged stream's
    missing tail as zeros. seek() is supported where the underlying file can
    seek, but is slow as in gzip: forwards it decodes and drops the bytes in
    between, backwards it starts over from the stream's beginning.

    Writing compresses with `type` 1 or 2 on `threads` threads (0: as many
    as the process may run; every count gives the same bytes). close(), also
    at the end of a with block left by an exception, finishes the file with
    what was written, as gzip's writer does; the block's exception is the one
    raised.

    Without `size`, the file begins with a placeholder header, which every
    reader refuses as no korvex file, until close() writes the real one in
    its place, which needs an output that can seek: a writer that fails or
    is killed before close() has finished leaves such an unfinished file. An
    output that cannot seek (a pipe, a socket) gets nothing until close():
    the compressed stream is kept in memory, or in a temporary file past a
    few MB, and close() writes the header and the stream.

    With `size`, the number of bytes that will be written, the header is
    written first and the stream as it comes, to any output; writing more or
    fewer bytes than `size` raises ValueError, and what was written is then
    no valid korvex file. A writer with `size` that is killed leaves a file
    that decodes with a zero tail, which strict reading reports as damaged.
    """

    def __init__(self, file, mode="rb", *, type=1, threads=1, size=None):
        self._fp = None
        self._own_fp = False
        # Closed until fully made, so that close() has nothing to undo.
        self._closed = True
        self._mode = None
        if mode in _READ_MODES:
            self._mode = "rb"
        elif mode in _WRITE_MODES:
            self._mode = "wb"
        elif isinstance(mode, str) and mode.startswith("a"):
            raise ValueError(
                "korvex files cannot be appended to: a file has one header, which gives its whole size"
            )
        else:
            raise ValueError(f"invalid mode: {mode!r}")
        if self._mode == "wb":
            # Checked before a file is created or truncated.
            compressor = Compressor(type, size=size, threads=threads)
        if isinstance(file, (str, bytes, os.PathLike)):
            self._fp = builtins.open(file, _READ_MODES.get(mode) or _WRITE_MODES[mode])
            self._own_fp = True
            self.name = os.fspath(file)
        elif hasattr(file, "read" if self._mode == "rb" else "write"):
            if self._mode == "wb" and isinstance(file, io.TextIOBase):
                # Found now, not in close() after all the work.
                raise TypeError("file must be opened in binary mode for writing korvex bytes, not a text file")
            self._fp = file
            name = getattr(file, "name", None)
            if isinstance(name, (str, bytes)):
                self.name = name
        else:
            raise TypeError("file must be a str, bytes or path-like object, or a file object")

        if self._mode == "rb":
            self._buffer = io.BufferedReader(_Reader(self._fp))
        else:
            self._compressor = compressor
            self._pos = 0
            self._spool = None
            self._start = None
            if size is None:
                # A file object open for appending seeks, but writes at its end.
                appending = "a" in str(getattr(self._fp, "mode", ""))
                try:
                    if self._fp.seekable() and not appending:
                        self._start = self._fp.tell()
                except (AttributeError, OSError):
                    pass
                if self._start is None:
                    self._spool = _Spool()
        self._closed = False

    # ---- state ----------------------------------------------------------

    @property
    def closed(self):
        return self._closed

    @property
    def mode(self):
        """"rb" for a file open for reading, "wb" for writing."""
        return self._mode

    def _check_open(self):
        if self._closed:
            raise ValueError("I/O operation on closed file")

    def _check_reading(self):
        self._check_open()
        if self._mode != "rb":
            raise io.UnsupportedOperation("File not open for reading")

    def _check_writing(self):
        self._check_open()
        if self._mode != "wb":
            raise io.UnsupportedOperation("File not open for writing")

    def readable(self):
        self._check_open()
        return self._mode == "rb"

    def writable(self):
        self._check_open()
        return self._mode == "wb"

    def seekable(self):
        self._check_open()
        return self._mode == "wb" or self._buffer.seekable()

    def fileno(self):
        """The descriptor of the underlying file."""
        self._check_open()
        return self._fp.fileno()

    # ---- reading --------------------------------------------------------

    def read(self, size=-1):
        """Up to `size` uncompressed bytes, all the rest when size < 0; b"" at the end."""
        self._check_reading()
        return self._buffer.read(size)

    def read1(self, size=-1):
        """Up to `size` bytes, with at most one read of the underlying file."""
        self._check_reading()
        if size < 0:
            size = io.DEFAULT_BUFFER_SIZE
        return self._buffer.read1(size)

    def readinto(self, b):
        """Reads into the writable buffer `b` and returns the count of bytes read."""
        self._check_reading()
        return self._buffer.readinto(b)

    def readinto1(self, b):
        """readinto() with at most one read of the underlying file."""
        self._check_reading()
        return self._buffer.readinto1(b)

    def peek(self, n=0):
        """Bytes ahead without moving the position: at least one unless at the end."""
        self._check_reading()
        return self._buffer.peek(n)

    def readline(self, size=-1):
        """The next line, its b"\\n" included; at most `size` bytes when size >= 0."""
        self._check_reading()
        return self._buffer.readline(size)

    # ---- writing --------------------------------------------------------

    def write(self, data):
        """Compresses the bytes of `data` (any buffer) and returns their count."""
        self._check_writing()
        if isinstance(data, (bytes, bytearray)):
            length = len(data)
        else:
            data = memoryview(data)
            length = data.nbytes
        if length:
            self._emit(self._compressor.compress(data))
            self._pos += length
        return length

    def _emit(self, packed):
        if packed:
            (self._spool or self._fp).write(packed)

    def flush(self):
        """Passes on to the underlying file what is written so far; the
        compressor may still hold the end of it until close()."""
        self._check_open()
        if self._mode == "wb" and self._spool is None:
            self._fp.flush()

    # ---- position -------------------------------------------------------

    def seek(self, offset, whence=io.SEEK_SET):
        """Moves to an uncompressed offset and returns it. Writing, only
        forwards, with zero bytes in between."""
        self._check_open()
        if self._mode == "rb":
            return self._buffer.seek(offset, whence)
        if whence == io.SEEK_CUR:
            offset += self._pos
        elif whence != io.SEEK_SET:
            raise ValueError("seek from the end is not supported in write mode")
        if offset < self._pos:
            raise OSError("Negative seek in write mode")
        zeros = bytes(min(offset - self._pos, 1 << 20))
        while self._pos < offset:
            self.write(zeros[: offset - self._pos])
        return self._pos

    def tell(self):
        """The uncompressed offset."""
        self._check_open()
        return self._buffer.tell() if self._mode == "rb" else self._pos

    # ---- closing --------------------------------------------------------

    def close(self):
        """Writes the end of the stream and the real header (writing), and
        closes the file if it was opened by name. A file object is left open."""
        if self._closed:
            return
        try:
            if self._mode == "rb":
                self._buffer.close()
            else:
                self._finish_writing()
        finally:
            self._closed = True
            spool, self._spool = getattr(self, "_spool", None), None
            if spool is not None:
                spool.close()
            fp, self._fp = self._fp, None
            if self._own_fp and fp is not None:
                fp.close()

    def _finish_writing(self):
        self._emit(self._compressor.flush())
        header = self._compressor.header
        if self._spool is not None:
            self._spool.write_to(self._fp, header)
            self._spool = None
        elif self._start is not None:
            end = self._fp.tell()
            self._fp.seek(self._start)
            self._fp.write(header)
            self._fp.seek(end)
        self._fp.flush()

    # The file itself is the iterator, as every io file is: a loop over
    # korvex.open(...) then keeps it alive to the last line.
    def __iter__(self):
        self._check_reading()
        return self

    def __next__(self):
        self._check_reading()
        line = self._buffer.readline()
        if not line:
            raise StopIteration
        return line

    def __exit__(self, exc_type, exc, traceback):
        _close_leaving(self, exc)

    def __repr__(self):
        name = getattr(self, "name", None)
        shown = f" {name!r}" if name is not None else f" {self._fp!r}"
        return f"<korvex.KorvexFile{shown} mode={self._mode!r}{' closed' if self._closed else ''}>"


def _close_leaving(f, exc):
    """Closes `f` at the end of a with block. Left by an exception, the
    block's exception is the one that propagates: an error of close() (a
    pledged size not reached, say) is added to it as a note."""
    if exc is None:
        f.close()
        return
    try:
        f.close()
    except Exception as error:
        if hasattr(exc, "add_note"):  # Python 3.11 on
            exc.add_note(f"closing the korvex file also failed: {error}")


class _TextFile(io.TextIOWrapper):
    """Text over a KorvexFile, with its with block's close."""

    def __exit__(self, exc_type, exc, traceback):
        _close_leaving(self, exc)


def open(file, mode="rb", *, type=1, threads=1, size=None, encoding=None, errors=None, newline=None):
    """Opens a korvex file in binary or text mode, as gzip.open does.

    `file` is a file name (str, bytes or path-like) or a file object. `mode`
    is "r", "rb", "w", "wb", "x" or "xb" for a KorvexFile, or "rt", "wt" or
    "xt" for text through io.TextIOWrapper with `encoding`, `errors` and
    `newline`. "a" is refused: a korvex file has one header, which gives its
    whole size. `type`, `threads` and `size` are for writing, as KorvexFile
    describes them.
    """
    if not isinstance(mode, str):
        raise TypeError(f"mode must be a str, not {builtins.type(mode).__name__}")
    if "t" in mode:
        if "b" in mode:
            raise ValueError(f"invalid mode: {mode!r}")
        binary_mode = mode.replace("t", "")
    else:
        if encoding is not None:
            raise ValueError("Argument 'encoding' not supported in binary mode")
        if errors is not None:
            raise ValueError("Argument 'errors' not supported in binary mode")
        if newline is not None:
            raise ValueError("Argument 'newline' not supported in binary mode")
        binary_mode = mode
    binary = KorvexFile(file, binary_mode, type=type, threads=threads, size=size)
    if "t" in mode:
        if hasattr(io, "text_encoding"):  # Python 3.10 on
            encoding = io.text_encoding(encoding)
        return _TextFile(binary, encoding, errors, newline)
    return binary

