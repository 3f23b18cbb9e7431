// The truth value of a flag argument, as `if value:` tests it.
//
// Flags are taken as Python objects and tested here rather than typed `bool`
// in C++: pybind11 accepts only True and False for a `bool` parameter, so a
// numpy bool, 1 or "yes" would fail with "incompatible function arguments".
//
//   if (qalvor::truth(overwrite, "overwrite")) ...
//
// A value without a truth value (a numpy array of several elements) raises its
// own error again, of the same type, with the argument's name in front.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace qalvor {
namespace py = pybind11;

inline bool truth(const py::handle &value, const char *what) {
    const int result = PyObject_IsTrue(value.ptr());
    if (result >= 0) return result != 0;
    py::error_already_set error;
    const std::string message = std::string(what) + ": " + py::str(error.value()).cast<std::string>();
    py::raise_from(error, error.type().ptr(), message.c_str());
    throw py::error_already_set();
}

}  // namespace qalvor
