"""korvex as an fsspec compression: "korvex", inferred from the extension kvx.

`import korvex` registers it when fsspec is installed, so that

    fsspec.open("memory://notes.txt.kvx", "wt", compression="infer")

writes a korvex file (through korvex.open, which keeps the stream of an
output that cannot seek until close) and reads it back, on every file
system fsspec knows.

A dask worker is a process of its own that may never import korvex, and
fsspec's name of a compression, travelling with a task, means nothing
there without it: the installed package's `dask.sizeof` entry point
(_korvex_dask) imports korvex in every process dask starts.
"""

import fsspec.compression
import fsspec.utils

from ._file import open as korvex_open

__all__ = ["EXTENSION", "NAME", "register"]

NAME = "korvex"
EXTENSION = "kvx"


def _open_korvex(infile, mode="rb", **kwargs):
    # fsspec gives the mode's first letter; its text layer lies above this.
    return korvex_open(infile, mode if "b" in mode else mode + "b", **kwargs)


def register():
    """Makes "korvex" known to fsspec; a second call changes nothing. The
    extension stays with whoever had it first, and the name with a
    registration of the user's own."""
    if NAME in fsspec.compression.compr:
        return
    extensions = [] if EXTENSION in fsspec.utils.compressions else [EXTENSION]
    fsspec.compression.register_compression(NAME, _open_korvex, extensions)


register()
