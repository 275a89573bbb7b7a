"""Makes fsspec's compression "korvex" known in every dask process.

dask loads its `dask.sizeof` entry points in each process it starts, before
any task, and the installed korvex package names register() below as one:
a worker then knows "korvex" when a task's file names it, without anything
asked of the user. korvex objects have no size of their own to tell dask.

This module lies outside the korvex package, which dask would otherwise
have to import to find it, so that a korvex that cannot be imported (an
interpreter it was not built for) never stops dask from starting: the
import happens in register(), whose errors dask logs and goes on.
"""


def register(sizeof):
    import korvex  # noqa: F401  (which registers the compression)
