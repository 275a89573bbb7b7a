// The korvex Python module: compress and decompress over any contiguous
// buffer, with the codec compiled in. Inputs are read in place; the GIL is
// released while the codec runs, so Python threads compress in parallel.
#include <pybind11/pybind11.h>
#include <pybind11/operators.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>

#include <korvex/korvex.h>

#include "codec/format.h"
#include "lib/parallel.h"

namespace py = pybind11;

namespace {

// A borrowed, read-only view of a C-contiguous buffer, in memory order
// whatever its item type. While the view is held the exporter cannot resize
// or free the memory (a bytearray refuses to grow, an mmap to close).
class InputView {
public:
    // pybind11 has already refused, with a TypeError, objects without a buffer.
    explicit InputView(const py::buffer& object) {
        // Without PyBUF_FORMAT every exporter hands out its bytes, and asking
        // for C order makes the non-contiguous ones refuse.
        if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_C_CONTIGUOUS) != 0) {
            PyErr_Clear();
            throw py::type_error("the buffer is not C-contiguous");
        }
    }
    InputView(const InputView&) = delete;
    InputView& operator=(const InputView&) = delete;
    ~InputView() { PyBuffer_Release(&view_); }

    std::span<const std::uint8_t> bytes() const {
        return {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
    }

private:
    Py_buffer view_{};
};

// A bytes object of `size` bytes to be filled in place; raises MemoryError
// when it cannot be had.
py::bytes new_bytes(std::size_t size) {
    if (size > static_cast<std::size_t>(PY_SSIZE_T_MAX)) {
        throw std::bad_alloc();
    }
    PyObject* object = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (object == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::bytes>(object);
}

void* bytes_data(const py::bytes& bytes) { return PyBytes_AS_STRING(bytes.ptr()); }

// Gives up the unused tail of a bytes object that nothing else refers to yet.
void shrink_bytes(py::bytes& bytes, std::size_t size) {
    PyObject* object = bytes.release().ptr();
    if (_PyBytes_Resize(&object, static_cast<Py_ssize_t>(size)) != 0) {
        throw py::error_already_set();
    }
    bytes = py::reinterpret_steal<py::bytes>(object);
}

const char input_too_large[] = "input of 4 GiB or more: a korvex file cannot describe it";

// Raises the Python exception for a C interface error.
[[noreturn]] void raise_error(int code) {
    switch (code) {
        case KORVEX_ERROR_NO_MEMORY:
            throw std::bad_alloc();
        case KORVEX_ERROR_INPUT_TOO_LARGE:
            throw py::value_error(input_too_large);
        default:
            throw std::runtime_error(std::string("korvex: unexpected ") + korvex_error_name(code));
    }
}

// korvex.Error, korvex.NotKorvexError and korvex.DamagedError; the module
// holds them for the life of the process.
PyObject* error_base = nullptr;
PyObject* not_korvex_error = nullptr;
PyObject* damaged_error = nullptr;

[[noreturn]] void raise_not_korvex(const std::string& message) {
    PyErr_SetString(not_korvex_error, message.c_str());
    throw py::error_already_set();
}

// Why the header at the start of `file` is refused.
[[noreturn]] void raise_bad_header(std::span<const std::uint8_t> file) {
    if (file.size() < KORVEX_HEADER_SIZE) {
        raise_not_korvex("not a korvex file: shorter than its " + std::to_string(KORVEX_HEADER_SIZE) +
                         "-byte header");
    }
    raise_not_korvex("not a korvex file: unknown compression type " + std::to_string(file[0]));
}

std::uint32_t checked_size(std::span<const std::uint8_t> file) {
    std::uint32_t size = 0;
    if (korvex_uncompressed_size(file.data(), file.size(), &size) != KORVEX_OK) {
        raise_bad_header(file);
    }
    return size;
}

// What a decode saw, as Python sees it.
struct Findings {
    bool ended_early = false;
    bool trailing_bytes = false;
    bool cut_token = false;

    static Findings of(unsigned bits) {
        return {(bits & KORVEX_FOUND_ENDED_EARLY) != 0, (bits & KORVEX_FOUND_TRAILING_BYTES) != 0,
                (bits & KORVEX_FOUND_CUT_TOKEN) != 0};
    }
    bool damaged() const { return ended_early || trailing_bytes || cut_token; }
    bool operator==(const Findings&) const = default;
};

[[noreturn]] void raise_damaged(unsigned bits) {
    const Findings found = Findings::of(bits);
    std::string message = "damaged korvex file:";
    message += found.ended_early ? " the tokens end before the output is full;" : "";
    message += found.trailing_bytes ? " bytes are left after the output is full or an end token;" : "";
    message += found.cut_token ? " a token is cut short;" : "";
    message.back() = '.';
    py::object error = py::handle(damaged_error)(message);
    error.attr("ended_early") = found.ended_early;
    error.attr("trailing_bytes") = found.trailing_bytes;
    error.attr("cut_token") = found.cut_token;
    PyErr_SetObject(damaged_error, error.ptr());
    throw py::error_already_set();
}

// An integer argument of the streaming and file calls as a count:
// ValueError below 0, OverflowError naming the argument past `most`.
std::uint64_t count_argument(const py::int_& value, const char* name, std::uint64_t most) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow < 0 || (overflow == 0 && n < 0)) {
        throw py::value_error(std::string(name) + " must not be negative");
    }
    if (overflow > 0 || static_cast<unsigned long long>(n) > most) {
        PyErr_SetString(PyExc_OverflowError, (std::string(name) + " is too large").c_str());
        throw py::error_already_set();
    }
    return static_cast<std::uint64_t>(n);
}

// threads: 0 for as many as the process may run.
unsigned threads_argument(const py::int_& value) {
    return static_cast<unsigned>(count_argument(value, "threads", UINT_MAX));
}

int type_argument(int type) {
    if (type != KORVEX_TYPE1 && type != KORVEX_TYPE2) {
        throw py::value_error("type must be 1 or 2, not " + std::to_string(type));
    }
    return type;
}

// Compresses `input` into `file`, which holds korvex_compress_bound bytes,
// and returns the file's size. The GIL is released meanwhile.
std::size_t compress_alone(int type, std::span<const std::uint8_t> input, void* file, std::size_t bound) {
    std::size_t file_size = 0;
    int rc = KORVEX_OK;
    {
        const py::gil_scoped_release unlocked;
        rc = korvex_compress(static_cast<korvex_type>(type), input.data(), input.size(), file, bound,
                             &file_size);
    }
    if (rc != KORVEX_OK) {
        raise_error(rc);
    }
    return file_size;
}

// The same on `threads` threads, with the same bytes.
std::size_t compress_parallel(int type, std::span<const std::uint8_t> input, void* file, std::size_t bound,
                              unsigned threads) {
    const auto compression_type = static_cast<korvex::CompressionType>(type);
    // The bound is the header and stream_bound's room for the stream.
    const std::span<std::uint8_t> out(static_cast<std::uint8_t*>(file), bound);
    std::optional<std::size_t> stream_size;
    {
        const py::gil_scoped_release unlocked;
        korvex::write_header({compression_type, static_cast<std::uint32_t>(input.size())},
                             out.first<korvex::header_size>());
        stream_size = korvex::encode_stream_parallel(compression_type, input,
                                                     out.subspan(korvex::header_size), threads);
    }
    if (!stream_size) {
        throw std::bad_alloc();
    }
    return korvex::header_size + *stream_size;
}

py::bytes compress(const py::buffer& data, int type, int threads) {
    if (type != KORVEX_TYPE1 && type != KORVEX_TYPE2) {
        throw py::value_error("type must be 1 or 2, not " + std::to_string(type));
    }
    if (threads < 1) {
        throw py::value_error("threads must be 1 or more");
    }
    const InputView view(data);
    const std::span<const std::uint8_t> input = view.bytes();
    if (input.size() > KORVEX_MAX_INPUT_SIZE) {
        throw py::value_error(input_too_large);
    }
    const std::size_t bound = korvex_compress_bound(input.size());
    py::bytes file = new_bytes(bound);
    const unsigned used = korvex::threads_worth(input.size(), static_cast<unsigned>(threads));
    const std::size_t file_size = used == 1 ? compress_alone(type, input, bytes_data(file), bound)
                                            : compress_parallel(type, input, bytes_data(file), bound, used);
    shrink_bytes(file, file_size);
    return file;
}

py::bytes decompress(const py::buffer& data, bool strict, std::optional<long long> max_output) {
    if (max_output && *max_output < 0) {
        throw py::value_error("max_output must not be negative");
    }
    const InputView view(data);
    const std::span<const std::uint8_t> file = view.bytes();
    // Read once: the buffer may change under a call, and the output's size
    // must be the one it was allocated with.
    const std::uint32_t size = checked_size(file);
    if (max_output && size > static_cast<unsigned long long>(*max_output)) {
        throw py::value_error("the header claims " + std::to_string(size) + " bytes, more than max_output (" +
                              std::to_string(*max_output) + ")");
    }
    py::bytes output = new_bytes(size);
    std::size_t output_size = 0;
    unsigned findings = 0;
    int rc = KORVEX_OK;
    {
        const py::gil_scoped_release unlocked;
        rc = korvex_decompress(file.data(), file.size(), bytes_data(output), size, &output_size, &findings);
    }
    if (rc == KORVEX_ERROR_NOT_KORVEX || rc == KORVEX_ERROR_DST_TOO_SMALL) {
        // Only a header changed by another thread since it was read.
        throw py::value_error("the korvex file changed during the call");
    }
    if (rc != KORVEX_OK) {
        raise_error(rc);
    }
    if (strict && findings != 0) {
        raise_damaged(findings);
    }
    shrink_bytes(output, output_size);
    return output;
}

std::uint32_t uncompressed_size(const py::buffer& data) {
    const InputView view(data);
    return checked_size(view.bytes());
}

std::size_t compress_bound(std::size_t n) {
    if (n > KORVEX_MAX_INPUT_SIZE) {
        throw py::value_error(input_too_large);
    }
    return korvex_compress_bound(n);
}

}  // namespace

PYBIND11_MODULE(_korvex, m) {
    m.doc() = "korvex files in memory: the codec behind the korvex tool";

    m.def("compress", &compress, py::arg("data"), py::arg("type") = 1, py::kw_only(), py::arg("threads") = 1,
          "Compresses the bytes of `data` (any C-contiguous buffer) into a whole korvex file of "
          "`type` 1 or 2, on up to `threads` threads (at most the CPUs the process may use); "
          "every count gives the same bytes.");
    m.def("decompress", &decompress, py::arg("data"), py::kw_only(), py::arg("strict") = false,
          py::arg("max_output") = py::none(),
          "Restores the bytes of the korvex file `data`. A damaged stream decodes as the korvex "
          "tool decodes it, unless `strict` is set: then it raises DamagedError.");
    m.def("uncompressed_size", &uncompressed_size, py::arg("data"),
          "The uncompressed size that the header of the korvex file `data` claims.");
    m.def("compress_bound", &compress_bound, py::arg("n"),
          "The largest korvex file that compress() can make of `n` input bytes.");
    m.attr("__version__") = korvex_version_string();

    error_base = PyErr_NewExceptionWithDoc(
        "korvex.Error",
        "A korvex file that is no korvex file (NotKorvexError) or that a strict decode found damaged "
        "(DamagedError). A ValueError.",
        PyExc_ValueError, nullptr);
    if (error_base == nullptr) {
        throw py::error_already_set();
    }
    m.attr("Error") = py::handle(error_base);
    not_korvex_error = PyErr_NewExceptionWithDoc(
        "korvex.NotKorvexError",
        "Data that is no korvex file: shorter than the five-byte header, or of an unknown compression "
        "type.",
        error_base, nullptr);
    if (not_korvex_error == nullptr) {
        throw py::error_already_set();
    }
    m.attr("NotKorvexError") = py::handle(not_korvex_error);
    // Class-level defaults, so that an instance made by hand has them too.
    py::dict findings;
    for (const char* name : {"ended_early", "trailing_bytes", "cut_token"}) {
        findings[name] = false;
    }
    damaged_error = PyErr_NewExceptionWithDoc(
        "korvex.DamagedError",
        "A damaged korvex file, found by a strict decode. The attributes ended_early, "
        "trailing_bytes and cut_token tell what was seen.",
        error_base, findings.ptr());
    if (damaged_error == nullptr) {
        throw py::error_already_set();
    }
    m.attr("DamagedError") = py::handle(damaged_error);

    py::class_<Findings>(m, "Findings",
                         "What a decode saw in a korvex stream; all False for a file as the encoder writes "
                         "them, and then False as a bool. The format has no checksum: these see a stream "
                         "cut short, bytes left over and broken tokens, never changed bytes.")
        .def(py::init([](bool ended_early, bool trailing_bytes, bool cut_token) {
                 return Findings{ended_early, trailing_bytes, cut_token};
             }),
             py::kw_only(), py::arg("ended_early") = false, py::arg("trailing_bytes") = false,
             py::arg("cut_token") = false)
        .def_readonly("ended_early", &Findings::ended_early,
                      "The tokens ended (the stream's end or an end token) before the output was full.")
        .def_readonly("trailing_bytes", &Findings::trailing_bytes,
                      "Bytes were left after the output was full or after an end token.")
        .def_readonly("cut_token", &Findings::cut_token,
                      "A token was cut short by the stream's end or the output's.")
        .def_property_readonly("damaged", &Findings::damaged, "Whether anything was found.")
        .def("__bool__", &Findings::damaged)
        .def(py::self == py::self)
        .def("__hash__",
             [](const Findings& f) {
                 return static_cast<int>(f.ended_early) | static_cast<int>(f.trailing_bytes) << 1 |
                        static_cast<int>(f.cut_token) << 2;
             })
        .def("__repr__", [](const Findings& f) {
            const auto flag = [](bool b) { return b ? "True" : "False"; };
            return std::string("korvex.Findings(ended_early=") + flag(f.ended_early) +
                   ", trailing_bytes=" + flag(f.trailing_bytes) + ", cut_token=" + flag(f.cut_token) + ")";
        });
}
