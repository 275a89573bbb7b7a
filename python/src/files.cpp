// The file calls: compress_file, decompress_file and check_file, with the
// korvex tool's file handling, and OSError naming the file that failed.
#include <cerrno>
#include <optional>
#include <string>

#include "common.h"

namespace korvex_python {

namespace {

// A path argument as the file calls take it, and as OSError names it.
struct FilePath {
    // Kept in the form the caller gave, so that the filename attribute of an OSError matches the
    // path passed in rather than its encoded bytes.
    py::object shown;  // os.fspath(path): str or bytes
    py::bytes encoded;

    // Runs Python code (a path-like object's __fspath__) and so needs the GIL. Both conversions
    // return new references, which reinterpret_steal takes over without counting them again.
    explicit FilePath(const py::handle& path) {
        PyObject* shown_object = PyOS_FSPath(path.ptr());
        if (shown_object == nullptr) {
            throw py::error_already_set();
        }
        shown = py::reinterpret_steal<py::object>(shown_object);
        PyObject* encoded_object = nullptr;
        // A str is encoded with the file system encoding and bytes pass through. The converter
        // refuses an embedded null byte, at which the C string from c_str() would otherwise end
        // early.
        if (PyUnicode_FSConverter(shown.ptr(), &encoded_object) == 0) {
            throw py::error_already_set();
        }
        encoded = py::reinterpret_steal<py::bytes>(encoded_object);
    }
    // Points into `encoded`, so the FilePath must outlive every use of the pointer, including the
    // stretch where the GIL is released.
    const char* c_str() const { return PyBytes_AS_STRING(encoded.ptr()); }
};

// Turns a failed file call into its Python exception; needs the GIL. `dst` is null when nothing
// was to be written, and `findings` matters for KORVEX_ERROR_DAMAGED alone.
[[noreturn]] void raise_file_error(int rc, int os_error, const FilePath& src, const FilePath* dst,
                                   unsigned findings) {
    if (rc == KORVEX_ERROR_READ || rc == KORVEX_ERROR_WRITE) {
        // PyErr_SetFromErrnoWithFilenameObject takes the error from errno, which may have changed
        // since the C call, so the saved value is put back. EIO stands in for a zero, which would
        // give an OSError that says no error occurred.
        errno = os_error != 0 ? os_error : EIO;
        // A read error names the source and a write error the destination; without a destination
        // the source is the one path there is to name.
        const FilePath& named = rc == KORVEX_ERROR_READ || dst == nullptr ? src : *dst;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, named.shown.ptr());
        throw py::error_already_set();
    }
    if (rc == KORVEX_ERROR_NOT_KORVEX) {
        raise_not_korvex("not a korvex file: " + py::str(src.shown).cast<std::string>());
    }
    if (rc == KORVEX_ERROR_DAMAGED) {
        raise_damaged(findings);
    }
    raise_error(rc);
}

void compress_file(const py::handle& src, const py::handle& dst, const py::object& type_object,
                   const py::object& threads) {
    // Both numbers are checked before either path is converted, so a bad `type` or `threads` is
    // reported before any file is touched.
    const int type = type_argument(type_object);
    const unsigned count = threads_argument(threads);
    const FilePath from(src);
    const FilePath to(dst);
    int os_error = 0;
    int rc = KORVEX_OK;
    {
        // The paths are already plain C strings here, so the call needs no Python and other
        // threads can run meanwhile. The block ends before the error handling, which needs the GIL
        // again.
        const py::gil_scoped_release unlocked;
        rc = korvex_compress_file(from.c_str(), to.c_str(), static_cast<korvex_type>(type), count, &os_error);
    }
    if (rc != KORVEX_OK) {
        raise_file_error(rc, os_error, from, &to, 0);
    }
}

// Serves both decompress_file and check_file. With `dst` None the C call gets a null output path,
// and the caller is interested in the returned findings. When `strict` is false, damage comes back
// in those findings.
Findings decompress_file(const py::handle& src, const py::handle& dst, bool strict) {
    const FilePath from(src);
    const std::optional<FilePath> to = dst.is_none() ? std::nullopt : std::optional<FilePath>(FilePath(dst));
    int os_error = 0;
    unsigned findings = 0;
    int rc = KORVEX_OK;
    {
        const py::gil_scoped_release unlocked;
        rc = korvex_decompress_file(from.c_str(), to ? to->c_str() : nullptr, strict ? 1 : 0, &findings,
                                    &os_error);
    }
    if (rc != KORVEX_OK) {
        raise_file_error(rc, os_error, from, to ? &*to : nullptr, findings);
    }
    return Findings::of(findings);
}

}  // namespace

void add_file_calls(py::module_& m) {
    m.def("compress_file", &compress_file, py::arg("src"), py::arg("dst"), py::arg("type") = 1, py::kw_only(),
          py::arg("threads") = 1,
          "Compresses the file `src` into `dst` (paths: str, bytes or path-like) with `type` 1 or 2, "
          "as `korvex -c` or `-c2` does, with the same bytes and in its fixed memory: `dst` is "
          "written whole before it takes the place of an existing file, which keeps its mode; a new "
          "one gets mode 0600; `src` and `dst` may be the same file. Runs on up to `threads` "
          "threads (0: as many as the process may run), with the same bytes for any count. Raises "
          "OSError (with errno and filename) where a file cannot be read or written, ValueError for "
          "a file of 4 GiB or more, MemoryError; a failed call leaves both files as they were.");
    // None is refused in the wrapper because the shared function would take it as a request to
    // check the file and write nothing. The wrapper also drops the findings, so the Python call
    // returns None.
    m.def(
        "decompress_file",
        [](const py::handle& src, const py::handle& dst, bool strict) {
            if (dst.is_none()) {
                throw py::type_error("dst must be a path, not None");
            }
            decompress_file(src, dst, strict);
        },
        py::arg("src"), py::arg("dst"), py::kw_only(), py::arg("strict") = false,
        "Restores the korvex file `src` into `dst` as `korvex -d` does, with the same bytes and "
        "file handling as compress_file(). With `strict`, a damaged file raises DamagedError and "
        "`dst` is left as it was. Raises NotKorvexError for a file that is no korvex file, OSError "
        "(with errno and filename) where a file cannot be read or written, MemoryError.");
    // Passes strict as false so that damage comes back as a Findings value instead of being raised
    // as DamagedError.
    m.def(
        "check_file", [](const py::handle& path) { return decompress_file(path, py::none(), false); },
        py::arg("path"),
        "The Findings of a strict decode of the korvex file at `path`, read through once in fixed "
        "memory and written nowhere: a file cut short, bytes left over, a broken token. Never "
        "changed bytes: the format has no checksum. Raises NotKorvexError or OSError.");
}

}  // namespace korvex_python
