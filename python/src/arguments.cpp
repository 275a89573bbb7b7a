// The arguments of the module's calls, checked as Python's own calls check
// theirs, and the bytes objects its results are filled into.
#include <climits>
#include <new>

#include "common.h"

namespace korvex_python {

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

void shrink_bytes(py::bytes& bytes, std::size_t size) {
    PyObject* object = bytes.release().ptr();
    if (_PyBytes_Resize(&object, static_cast<Py_ssize_t>(size)) != 0) {
        throw py::error_already_set();
    }
    bytes = py::reinterpret_steal<py::bytes>(object);
}

long long integer_argument(const py::handle& value, const char* name, long long least, long long most) {
    PyObject* index = PyNumber_Index(value.ptr());
    if (index == nullptr) {
        PyErr_Clear();
        throw py::type_error(std::string(name) + " must be an integer, not " +
                             std::string(py::str(py::type::handle_of(value).attr("__name__"))));
    }
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    if (overflow > 0 || (overflow == 0 && n > most)) {
        PyErr_SetString(PyExc_OverflowError,
                        (std::string(name) + " must be at most " + std::to_string(most)).c_str());
        throw py::error_already_set();
    }
    if (overflow < 0 || n < least) {
        throw py::value_error(std::string(name) + " must be " + std::to_string(least) + " or more");
    }
    return n;
}

// threads as the C interface takes it: 0 for as many as the process may run.
unsigned threads_argument(const py::handle& threads) {
    return static_cast<unsigned>(integer_argument(threads, "threads", 0, INT32_MAX));
}

int type_argument(const py::handle& type_object) {
    const long long type = integer_argument(type_object, "type", LLONG_MIN, LLONG_MAX);
    if (type != KORVEX_TYPE1 && type != KORVEX_TYPE2) {
        throw py::value_error("type must be 1 or 2, not " + std::to_string(type));
    }
    return static_cast<int>(type);
}

// A size argument: None, or a count the format can describe.
std::optional<std::uint64_t> size_argument(const py::handle& size, const char* name) {
    if (size.is_none()) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(integer_argument(size, name, 0, LLONG_MAX));
}

}  // namespace korvex_python
