// The korvex Python module's table: its calls and classes, its exceptions
// and the Findings they report. Each part lives in a file of its own:
// arguments, errors, the whole-buffer calls, the streams and the file calls.
#include <pybind11/operators.h>
#include <pybind11/pybind11.h>

#include <string>

#include "common.h"

using namespace korvex_python;

PYBIND11_MODULE(_korvex, m) {
    m.doc() = "korvex files in memory: the codec behind the korvex tool";
    m.attr("__version__") = korvex_version_string();

    // The calls are registered before the exceptions exist. That order works because they look up
    // the exception globals when they raise, not when they are registered.
    add_whole_buffer_calls(m);
    add_file_calls(m);
    add_streams(m);

    // The part before the dot becomes the class's __module__, so users see korvex.Error although
    // the extension itself is named _korvex. With ValueError as the base, code that catches
    // ValueError catches the subclasses below too.
    error_base = PyErr_NewExceptionWithDoc(
        "korvex.Error",
        "A korvex file that is no korvex file (NotKorvexError), that a strict decode found damaged "
        "(DamagedError), or that claims more than max_output (OutputLimitError). A ValueError.",
        PyExc_ValueError, nullptr);
    if (error_base == nullptr) {
        throw py::error_already_set();
    }
    // Setting the attribute takes a reference of the module's own. The one from creation stays
    // with the global, so the class remains valid for the raise functions even if the attribute is
    // deleted.
    m.attr("Error") = py::handle(error_base);
    // error_base must be set by now: given a null base, Python would derive the class from
    // Exception, and `except korvex.Error` would miss it.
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
    // The dict becomes the class's namespace. raise_damaged() sets attributes of the same names on
    // the instance, so the names here and there must agree.
    damaged_error = PyErr_NewExceptionWithDoc(
        "korvex.DamagedError",
        "A damaged korvex file, found by a strict decode. The attributes ended_early, "
        "trailing_bytes and cut_token tell what was seen.",
        error_base, findings.ptr());
    if (damaged_error == nullptr) {
        throw py::error_already_set();
    }
    m.attr("DamagedError") = py::handle(damaged_error);
    output_limit_error = PyErr_NewExceptionWithDoc(
        "korvex.OutputLimitError",
        "A korvex file whose header claims more bytes than max_output allows, refused before any "
        "output.",
        error_base, nullptr);
    if (output_limit_error == nullptr) {
        throw py::error_already_set();
    }
    m.attr("OutputLimitError") = py::handle(output_limit_error);

    py::class_<Findings>(m, "Findings",
                         "What a decode saw in a korvex stream; all False for a file as the encoder writes "
                         "them, and then False as a bool. The format has no checksum: these see a stream "
                         "cut short, bytes left over and broken tokens, never changed bytes.")
        .def(py::init([](bool ended_early, bool trailing_bytes, bool cut_token) {
                 // Positional aggregate initialisation: the order must follow the fields' order in
                 // the struct, as all three are bool and a swap would compile unnoticed.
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
                 // Defining == without a hash would make the class unhashable in Python. Each flag
                 // gets a bit of its own, so equal findings hash alike and the eight combinations
                 // differ: ended_early with cut_token gives 1 | 4 = 5.
                 return static_cast<int>(f.ended_early) | static_cast<int>(f.trailing_bytes) << 1 |
                        static_cast<int>(f.cut_token) << 2;
             })
        .def("__repr__", [](const Findings& f) {
            // Spells the flags as Python does, so that the text is a constructor call with the
            // keywords the class accepts.
            const auto flag = [](bool b) { return b ? "True" : "False"; };
            return std::string("korvex.Findings(ended_early=") + flag(f.ended_early) +
                   ", trailing_bytes=" + flag(f.trailing_bytes) + ", cut_token=" + flag(f.cut_token) + ")";
        });
}
