// The korvex Python module: compress and decompress over any contiguous
// buffer, with the codec compiled in. Inputs are read in place; the GIL is
// released while the codec runs, so Python threads compress in parallel.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>

#include "codec/korvex.h"

namespace py = pybind11;

namespace {

// A borrowed, read-only view of a C-contiguous buffer, in memory order
// whatever its item type. While the view is held the exporter cannot resize
// or free the memory (a bytearray refuses to grow, an mmap to close).
class InputView {
public:
    explicit InputView(py::handle object) {
        if (PyObject_CheckBuffer(object.ptr()) == 0) {
            throw py::type_error(std::string("a bytes-like object is required, not '") +
                                 Py_TYPE(object.ptr())->tp_name + "'");
        }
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

std::uint8_t* bytes_data(const py::bytes& bytes) {
    return reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes.ptr()));
}

// Gives up the unused tail of a bytes object that nothing else refers to yet.
void shrink_bytes(py::bytes& bytes, std::size_t size) {
    PyObject* object = bytes.release().ptr();
    if (_PyBytes_Resize(&object, static_cast<Py_ssize_t>(size)) != 0) {
        throw py::error_already_set();
    }
    bytes = py::reinterpret_steal<py::bytes>(object);
}

korvex::CompressionType checked_type(int type) {
    if (type != 1 && type != 2) {
        throw py::value_error("type must be 1 or 2, not " + std::to_string(type));
    }
    return static_cast<korvex::CompressionType>(type);
}

korvex::FileHeader checked_header(std::span<const std::uint8_t> file) {
    const std::optional<korvex::FileHeader> header = korvex::read_header(file);
    if (!header) {
        if (file.size() < korvex::header_size) {
            throw py::value_error("not a korvex file: shorter than its " +
                                  std::to_string(korvex::header_size) + "-byte header");
        }
        throw py::value_error("not a korvex file: unknown compression type " + std::to_string(file[0]));
    }
    return *header;
}

py::bytes compress(py::handle data, int type, int threads) {
    const korvex::CompressionType compression_type = checked_type(type);
    if (threads < 1) {
        throw py::value_error("threads must be 1 or more");
    }
    const InputView view(data);
    const std::span<const std::uint8_t> input = view.bytes();
    if (input.size() > korvex::max_input_size) {
        throw py::value_error("input of 4 GiB or more: a korvex file cannot describe it");
    }
    py::bytes file = new_bytes(korvex::header_size + korvex::stream_bound(input.size()));
    const std::unique_ptr<korvex::EncoderWorkspace> workspace(new korvex::EncoderWorkspace);
    std::uint8_t* const out = bytes_data(file);
    std::size_t stream_length = 0;
    {
        const py::gil_scoped_release unlocked;
        korvex::write_header({compression_type, static_cast<std::uint32_t>(input.size())},
                             std::span<std::uint8_t, korvex::header_size>(out, korvex::header_size));
        stream_length = korvex::encode_stream(
            compression_type, input,
            std::span<std::uint8_t>(out + korvex::header_size, korvex::stream_bound(input.size())),
            *workspace);
    }
    shrink_bytes(file, korvex::header_size + stream_length);
    return file;
}

py::bytes decompress(py::handle data, bool strict, std::optional<long long> max_output) {
    if (max_output && *max_output < 0) {
        throw py::value_error("max_output must not be negative");
    }
    const InputView view(data);
    const std::span<const std::uint8_t> file = view.bytes();
    const korvex::FileHeader header = checked_header(file);
    if (max_output && header.uncompressed_size > static_cast<unsigned long long>(*max_output)) {
        throw py::value_error("the header claims " + std::to_string(header.uncompressed_size) +
                              " bytes, more than max_output (" + std::to_string(*max_output) + ")");
    }
    static_cast<void>(strict);
    py::bytes output = new_bytes(header.uncompressed_size);
    std::uint8_t* const out = bytes_data(output);
    {
        const py::gil_scoped_release unlocked;
        std::memset(out, 0, header.uncompressed_size);
        korvex::decode_stream(header.type, file.subspan(korvex::header_size),
                              std::span<std::uint8_t>(out, header.uncompressed_size));
    }
    return output;
}

std::size_t uncompressed_size(py::handle data) {
    const InputView view(data);
    return checked_header(view.bytes()).uncompressed_size;
}

std::size_t compress_bound(std::size_t n) { return korvex::header_size + korvex::stream_bound(n); }

}  // namespace

PYBIND11_MODULE(_korvex, m) {
    m.doc() = "korvex files in memory: the codec behind the korvex tool";

    m.def("compress", &compress, py::arg("data"), py::arg("type") = 1, py::kw_only(), py::arg("threads") = 1,
          "Compresses the bytes of `data` (any C-contiguous buffer) into a whole korvex file.");
    m.def("decompress", &decompress, py::arg("data"), py::kw_only(), py::arg("strict") = false,
          py::arg("max_output") = py::none(),
          "Restores the bytes of the korvex file `data`. A damaged stream decodes as the korvex "
          "tool decodes it, unless `strict` is set: then it raises DamagedError.");
    m.def("uncompressed_size", &uncompressed_size, py::arg("data"),
          "The uncompressed size that the header of the korvex file `data` claims.");
    m.def("compress_bound", &compress_bound, py::arg("n"),
          "The largest korvex file that compress() can make of `n` input bytes.");
    m.attr("__version__") = "0.3.0";
}
