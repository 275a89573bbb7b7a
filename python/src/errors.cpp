// The exceptions the module raises for the C interface's errors and for
// what a strict decode finds.
#include <new>
#include <stdexcept>

#include "common.h"

namespace korvex_python {

const char input_too_large[] = "input of 4 GiB or more: a korvex file cannot describe it";

// Null until the module's init fills them in; the raise functions below use them at call time,
// once init has run.
PyObject* error_base = nullptr;
PyObject* not_korvex_error = nullptr;
PyObject* damaged_error = nullptr;
PyObject* output_limit_error = nullptr;

// The C++ exceptions thrown here reach Python through pybind11's translation: std::bad_alloc as
// MemoryError, py::value_error as ValueError and std::runtime_error as RuntimeError. The default
// branch takes every code without a case of its own, so callers sort out the codes that need a
// file name, a header or findings first.
[[noreturn]] void raise_error(int code) {
    switch (code) {
        case KORVEX_ERROR_NO_MEMORY:
            throw std::bad_alloc();
        case KORVEX_ERROR_INPUT_TOO_LARGE:
            throw py::value_error(input_too_large);
        default:
            throw std::runtime_error(std::string("korvex: unexpected ") + korvex_error_name(code) + ": " +
                                     korvex_error_message(code));
    }
}

[[noreturn]] void raise_output_limit(std::uint64_t claimed, std::uint64_t max_output) {
    PyErr_SetString(output_limit_error, ("the header claims " + std::to_string(claimed) +
                                         " bytes, more than max_output (" + std::to_string(max_output) + ")")
                                            .c_str());
    throw py::error_already_set();
}

[[noreturn]] void raise_not_korvex(const std::string& message) {
    PyErr_SetString(not_korvex_error, message.c_str());
    throw py::error_already_set();
}

// Why the header at the start of `file` is refused.
[[noreturn]] void raise_bad_header(std::span<const std::uint8_t> file) {
    // The length is tested first because the other message reads file[0], which an empty span does
    // not have. Three bytes give the "shorter than" message; a full header is taken to have been
    // refused for its type byte.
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

[[noreturn]] void raise_damaged(unsigned bits) {
    const Findings found = Findings::of(bits);
    const std::string message = std::string("damaged korvex file: ") + korvex_findings_text(bits) + ".";
    // An instance is built here, rather than just a message set, so that the three flags can be
    // put on it. They hide the class-level False defaults for this one error.
    py::object error = py::handle(damaged_error)(message);
    error.attr("ended_early") = found.ended_early;
    error.attr("trailing_bytes") = found.trailing_bytes;
    error.attr("cut_token") = found.cut_token;
    PyErr_SetObject(damaged_error, error.ptr());
    throw py::error_already_set();
}

}  // namespace korvex_python
