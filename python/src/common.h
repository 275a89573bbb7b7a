// What the parts of the korvex Python module share: views of Python
// buffers, bytes objects filled in place, the arguments' checks and the
// exceptions. The module calls the C interface only.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <korvex/korvex.h>

namespace korvex_python {

namespace py = pybind11;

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

// A borrowed, writable view of a C-contiguous buffer.
class OutputView {
public:
    explicit OutputView(const py::handle& object) {
        if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) {
            throw py::error_already_set();
        }
    }
    OutputView(const OutputView&) = delete;
    OutputView& operator=(const OutputView&) = delete;
    ~OutputView() { PyBuffer_Release(&view_); }

    std::span<std::uint8_t> bytes() const {
        return {static_cast<std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
    }

private:
    Py_buffer view_{};
};

// A bytes object of `size` bytes to be filled in place; raises MemoryError
// when it cannot be had.
py::bytes new_bytes(std::size_t size);

inline void* bytes_data(const py::bytes& bytes) { return PyBytes_AS_STRING(bytes.ptr()); }

// Gives up the unused tail of a bytes object that nothing else refers to
// yet, or grows it.
void shrink_bytes(py::bytes& bytes, std::size_t size);

// ---- arguments ----------------------------------------------------------

// An integer argument as a number from `least` to `most`: TypeError for an
// object that is no integer, ValueError below `least` and OverflowError above
// `most`, each naming the argument (pybind11's own conversion calls every
// such case an incompatible function argument).
long long integer_argument(const py::handle& value, const char* name, long long least, long long most);
// threads as the C interface takes it: 0 for as many as the process may run.
unsigned threads_argument(const py::handle& threads);
int type_argument(const py::handle& type_object);
// A size argument: None, or a count the format can describe.
std::optional<std::uint64_t> size_argument(const py::handle& size, const char* name);

// ---- errors -------------------------------------------------------------

extern const char input_too_large[];

// korvex.Error and its subclasses; the module holds them for the life of
// the process.
extern PyObject* error_base;
extern PyObject* not_korvex_error;
extern PyObject* damaged_error;
extern PyObject* output_limit_error;

// Raises the Python exception for a C interface error.
[[noreturn]] void raise_error(int code);
// A header claiming more than max_output.
[[noreturn]] void raise_output_limit(std::uint64_t claimed, std::uint64_t max_output);
[[noreturn]] void raise_not_korvex(const std::string& message);
// Why the header at the start of `file` is refused.
[[noreturn]] void raise_bad_header(std::span<const std::uint8_t> file);
// The header's size, or NotKorvexError.
std::uint32_t checked_size(std::span<const std::uint8_t> file);
[[noreturn]] void raise_damaged(unsigned bits);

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
    unsigned bits() const {
        return (ended_early ? KORVEX_FOUND_ENDED_EARLY : 0U) |
               (trailing_bytes ? KORVEX_FOUND_TRAILING_BYTES : 0U) |
               (cut_token ? KORVEX_FOUND_CUT_TOKEN : 0U);
    }
    bool operator==(const Findings&) const = default;
};

// ---- the module's parts -------------------------------------------------

// korvex.check: the findings of a strict decode of `data`, writing nothing.
Findings check(const py::buffer& data);

// Each adds its calls and classes to the module.
void add_whole_buffer_calls(py::module_& m);
void add_streams(py::module_& m);
void add_file_calls(py::module_& m);

}  // namespace korvex_python
