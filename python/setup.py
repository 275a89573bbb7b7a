"""Builds the korvex extension with the codec compiled in from the source tree.

The library's sources live beside this folder (../codec, ../lib, listed in
../lib/sources.txt), so the package is built in place from a checkout: pip
builds a local folder where it lies, and nothing needs to be installed first.
"""

import re
from pathlib import Path

from pybind11.setup_helpers import ParallelCompile, Pybind11Extension, build_ext
from setuptools import setup

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent


def source_tree() -> Path:
    if not (ROOT / "lib" / "sources.txt").is_file():
        raise SystemExit(
            f"korvex: the codec's sources are not beside {HERE}; build the "
            "package from a checkout of the whole tree, e.g. "
            "`pip install --no-build-isolation ./python`"
        )
    return ROOT


def library_sources(root: Path) -> list:
    """Every source in lib/sources.txt, the list CMake builds the library from."""
    sources = []
    for line in (root / "lib" / "sources.txt").read_text(encoding="utf-8").splitlines():
        line = line.strip()
        if line and not line.startswith(("#", "[")):
            sources.append(str(root / line))
    return sources


def project_version(root: Path) -> str:
    text = (root / "CMakeLists.txt").read_text(encoding="utf-8")
    match = re.search(r"project\(\s*korvex\s+VERSION\s+([0-9.]+)", text)
    if not match:
        raise SystemExit("korvex: no project version in CMakeLists.txt")
    return match.group(1)


class build_ext_always(build_ext):
    # setuptools does not follow header changes: a build in place that kept
    # old objects could mix two versions of the codec.
    def finalize_options(self):
        super().finalize_options()
        self.force = True


ParallelCompile("KORVEX_BUILD_JOBS", default=4).install()
root = source_tree()
# Absolute paths keep the object files inside the build folder.
sources = sorted(str(p) for p in (HERE / "src").glob("*.cpp")) + library_sources(root)

extension = Pybind11Extension(
    "korvex._korvex",
    sources,
    include_dirs=[str(root), str(root / "include")],
    cxx_std=20,
    # The flags CMake builds the library with (its Release build), after
    # the interpreter's own -O2 and -fwrapv, so that they win.
    extra_compile_args=[
        "-O3",
        "-fno-wrapv",
        "-DNDEBUG",
        "-fstack-protector-strong",
        "-D_FORTIFY_SOURCE=2",
        "-pthread",
    ],
    extra_link_args=["-pthread"],
)

setup(
    name="korvex",
    version=project_version(root),
    description="In-memory compression to and from korvex files",
    packages=["korvex"],
    py_modules=["_korvex_dask"],
    package_data={"korvex": ["py.typed", "*.pyi"]},
    ext_modules=[extension],
    entry_points=(HERE / "entry_points.txt").read_text(encoding="utf-8"),
    cmdclass={"build_ext": build_ext_always},
    python_requires=">=3.9",
    zip_safe=False,
)
