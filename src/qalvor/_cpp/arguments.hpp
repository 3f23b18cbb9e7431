// Converting a caller's argument to a C++ value, naming the argument when it
// is wrong: a wrong type is a TypeError, a number out of range a ValueError,
// OverflowError or IndexError, a string that C would cut at a NUL byte a
// ValueError. Also the checks a run makes, before it starts, of the model it
// drives (a Keras model, a PyTorch module) and of the device it moves to.
//
//   const std::string host = qalvor::arg::c_text(host_arg, "host");
//   const int port = qalvor::arg::integer<int>(port_arg, "port", 1, 65535);
//   const double p = qalvor::arg::number(perplexity, "perplexity");
//   const double wait = qalvor::arg::seconds(timeout, "timeout");
//   const std::string path = qalvor::arg::c_string(joined_path, "the file path");
//   py::str folder = qalvor::arg::path(result_dir, "result_dir");
//   qalvor::arg::keras_model(model, "keras_training: model", {"fit", "predict"});
//   qalvor::arg::torch_device(device);
//
// An argument taken as `py::object` and converted in the function body goes
// through these, never through a bare `.cast<T>()`: pybind11's own cast error
// knows neither the argument nor, in a release build, the wanted type. What
// still escapes as such an error is turned into a TypeError (or an
// OverflowError for an integer too large) in plain words by
// `set_cast_error`, which every module's start-up installs (module.hpp).
#pragma once

#include <pybind11/pybind11.h>

#include "framework_order.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <limits>
#include <string>
#include <type_traits>

namespace qalvor {

// The name of a value's type, for error messages ("got list").
inline std::string type_name(const pybind11::handle &value) {
    return pybind11::str(pybind11::type::of(value).attr("__name__")).cast<std::string>();
}

}  // namespace qalvor

namespace qalvor::arg {
namespace py = pybind11;

namespace detail {

inline std::string type_name(const py::handle &value) { return value.is_none() ? "None" : qalvor::type_name(value); }

inline std::string repr(const py::handle &value) { return py::repr(value).cast<std::string>(); }

[[noreturn]] inline void raise(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

// A C++ string for a message, with NUL bytes and other control bytes shown
// as escapes.
inline std::string shown(const std::string &s) {
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f) {
            static const char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Strings

// A string that reaches C, which reads it up to its first NUL byte: one
// holding a NUL byte is refused, never cut short. `what` names it.
inline const std::string &c_string(const std::string &s, const std::string &what) {
    if (s.find('\0') != std::string::npos)
        throw py::value_error(what + " holds a NUL byte ('" + detail::shown(s) +
                              "'): a host, path or name cannot contain one");
    return s;
}

// The same check for a Python str (or bytes) already in hand; returns it.
template <typename S>
S c_string(S s, const std::string &what) {
    if (PyUnicode_Check(s.ptr())) {
        const Py_ssize_t at = PyUnicode_FindChar(s.ptr(), 0, 0, PyUnicode_GET_LENGTH(s.ptr()), 1);
        if (at == -2) throw py::error_already_set();
        if (at >= 0)
            throw py::value_error(what + " holds a NUL byte (" + detail::repr(s) +
                                  "): a host, path or name cannot contain one");
    } else if (PyBytes_Check(s.ptr())) {
        c_string(std::string(PyBytes_AS_STRING(s.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(s.ptr()))), what);
    }
    return s;
}

// A text argument: a str (bytes and bytearray are taken as they are, as
// pybind11 takes them), as UTF-8.
inline std::string text(const py::handle &value, const std::string &name) {
    if (PyUnicode_Check(value.ptr())) {
        Py_ssize_t size = 0;
        const char *data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
        if (!data) throw py::error_already_set();
        return std::string(data, static_cast<size_t>(size));
    }
    if (PyBytes_Check(value.ptr()))
        return std::string(PyBytes_AS_STRING(value.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(value.ptr())));
    if (PyByteArray_Check(value.ptr()))
        return std::string(PyByteArray_AS_STRING(value.ptr()), static_cast<size_t>(PyByteArray_GET_SIZE(value.ptr())));
    throw py::type_error(name + " must be a str, not " + detail::type_name(value));
}

// A text argument that reaches C (a host, a file name): NUL bytes refused.
inline std::string c_text(const py::handle &value, const std::string &name) {
    std::string s = text(value, name);
    c_string(s, name);
    return s;
}

// A path argument: a str, or an os.PathLike whose path is a str; as a str.
// Anything else, bytes included, is a TypeError naming the argument (a bytes
// path would travel as its repr), and a NUL byte a ValueError.
inline py::str path(const py::handle &value, const std::string &name) {
    py::object p;
    if (PyUnicode_Check(value.ptr())) {
        p = py::reinterpret_borrow<py::object>(value);
    } else if (!PyBytes_Check(value.ptr()) && !PyByteArray_Check(value.ptr())) {
        PyObject *fs = PyOS_FSPath(value.ptr());  // os.fspath(value)
        if (fs) {
            p = py::reinterpret_steal<py::object>(fs);
        } else if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
        } else {
            throw py::error_already_set();
        }
    }
    if (!p || !PyUnicode_Check(p.ptr()))
        throw py::type_error(name + " must be a str or os.PathLike, not " + detail::type_name(value));
    return c_string(py::str(p), name);
}

// ---------------------------------------------------------------------------
// Numbers

// One number, as the interpreter's float() takes it: floats, ints, bools and
// numpy scalars; strings, bytes and None are refused.
inline double number(const py::handle &value, const std::string &name) {
    if (PyFloat_CheckExact(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
    if (!PyUnicode_Check(value.ptr()) && !PyBytes_Check(value.ptr()) && !PyByteArray_Check(value.ptr())) {
        const double v = PyFloat_AsDouble(value.ptr());
        if (!(v == -1.0 && PyErr_Occurred())) return v;
        // A number too large for a double is out of range; anything else is no number.
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            detail::raise(PyExc_OverflowError, name + " is too large for a float");
        }
        PyErr_Clear();
    }
    throw py::type_error(name + " must be a number, not " + detail::type_name(value));
}

// A span of time in seconds: a number greater than 0 and at most what the
// interpreter's waits take (threading.TIMEOUT_MAX); NaN and infinity are refused.
inline double seconds(const py::handle &value, const std::string &name) {
    const double v = number(value, name);
    const double most = py::module_::import("threading").attr("TIMEOUT_MAX").cast<double>();
    if (!(v > 0 && v <= most))
        throw py::value_error(name + " must be a number of seconds greater than 0 and at most " +
                              detail::repr(py::float_(most)) + ", got " + detail::repr(value));
    return v;
}

namespace detail {

// An integer argument (int or anything with __index__, such as numpy's
// integers; bool is no integer) as a Python int.
inline py::object as_int(const py::handle &value, const std::string &name) {
    if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr()))
        throw py::type_error(name + " must be an integer, not " + type_name(value));
    PyObject *n = PyNumber_Index(value.ptr());
    if (!n) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(n);
}

// The int in `n` when it lies within [lo, hi] of T; false otherwise.
template <typename T>
bool fits(const py::object &n, T lo, T hi, T &out) {
    if constexpr (std::is_signed_v<T>) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow || v < static_cast<long long>(lo) || v > static_cast<long long>(hi)) return false;
        out = static_cast<T>(v);
    } else {
        const int negative = PyObject_RichCompareBool(n.ptr(), py::int_(0).ptr(), Py_LT);
        if (negative < 0) throw py::error_already_set();
        if (negative) return false;
        const unsigned long long v = PyLong_AsUnsignedLongLong(n.ptr());
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
            PyErr_Clear();
            return false;
        }
        if (v < static_cast<unsigned long long>(lo) || v > static_cast<unsigned long long>(hi)) return false;
        out = static_cast<T>(v);
    }
    return true;
}

}  // namespace detail

// An integer argument that must lie within [lo, hi]: TypeError when it is no
// integer, `error` (ValueError unless given) when it lies outside, however
// large: "port must be 1 to 65535, got 9223372036854775808".
template <typename T>
T integer(const py::handle &value, const std::string &name, T lo, T hi, PyObject *error = PyExc_ValueError) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>, "integer<T>: T is an integer type");
    py::object n = detail::as_int(value, name);
    T out{};
    if (!detail::fits<T>(n, lo, hi, out))
        detail::raise(error, name + " must be " + std::to_string(lo) + " to " + std::to_string(hi) + ", got " +
                                 detail::repr(n));
    return out;
}

// An integer argument held in a T: TypeError when it is no integer,
// `out_of_range` (OverflowError unless given; IndexError for an index) when T
// cannot hold it.
template <typename T>
T integer(const py::handle &value, const std::string &name, PyObject *out_of_range = PyExc_OverflowError) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>, "integer<T>: T is an integer type");
    constexpr T lo = std::numeric_limits<T>::min(), hi = std::numeric_limits<T>::max();
    py::object n = detail::as_int(value, name);
    T out{};
    if (!detail::fits<T>(n, lo, hi, out))
        detail::raise(out_of_range, name + " " + detail::repr(n) + " is out of range (" + std::to_string(lo) + " to " +
                                        std::to_string(hi) + ")");
    return out;
}

// A class index: what int() takes, as the runs convert it ("3", 3.0 and numpy's
// or torch's scalars pass): "out_class must be a class index (an integer), not str"
// for anything else, such as "x" or None.
inline void class_index(const py::handle &value, const std::string &name) {
    PyObject *n = PyNumber_Long(value.ptr());
    if (!n) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError))
            throw py::error_already_set();
        PyErr_Clear();
        throw py::type_error(name + " must be a class index (an integer), not " + detail::type_name(value));
    }
    Py_DECREF(n);
}

// ---------------------------------------------------------------------------
// Collections

// A sized sequence (a list, tuple, array, range, ...): something len() and
// iteration take. Returns its length; a TypeError naming the argument otherwise.
inline py::ssize_t sized(const py::handle &value, const std::string &name) {
    const Py_ssize_t n = PyObject_Size(value.ptr());
    PyObject *it = n < 0 ? nullptr : PyObject_GetIter(value.ptr());
    if (!it) {
        PyErr_Clear();
        throw py::type_error(name + " must be a sized sequence (a list, tuple or array), not " +
                             detail::type_name(value));
    }
    Py_DECREF(it);
    return n;
}

// ---------------------------------------------------------------------------
// Models and devices
//
// A run checks the model it drives and the device it moves batches to before
// it makes a folder or file, trains or sends anything. The model checks import
// no framework (a model of one was made by a script that has loaded it); the
// device check asks torch, which a PyTorch run has imported already.

namespace detail {

// A type's name with its module, so that a message tells frameworks apart
// ("torch.nn.modules.container.Sequential"); builtins by their plain name.
inline std::string qualified_type_name(const py::handle &value) {
    if (value.is_none()) return "None";
    py::handle type = py::type::of(value);
    const std::string module = py::str(type.attr("__module__")).cast<std::string>();
    const std::string name = py::str(type.attr("__qualname__")).cast<std::string>();
    return module == "builtins" ? name : module + "." + name;
}

// Whether `value`'s class derives from the `Model` class of a Keras package:
// Keras 3 (keras.src.models), tf-keras (tf_keras.src.engine), Keras 2 or the
// copy inside older TensorFlow releases.
inline bool derives_from_keras_model(const py::handle &value) {
    for (py::handle cls : py::type::of(value).attr("__mro__")) {
        if (py::str(cls.attr("__name__")).cast<std::string>() != "Model") continue;
        const std::string module = py::str(cls.attr("__module__")).cast<std::string>();
        const std::string top = module.substr(0, module.find('.'));
        if (top == "keras" || top == "tf_keras" || module.rfind("tensorflow.python.keras.", 0) == 0) return true;
    }
    return false;
}

}  // namespace detail

// A model a Keras call works on: a Keras model, or an object with every
// method of `methods`, the ones the call drives its model through (fit,
// predict). None, a PyTorch module or anything else is a TypeError naming the
// argument: "keras_training: model must be a Keras model, not
// torch.nn.modules.container.Sequential".
inline void keras_model(const py::handle &model, const std::string &name,
                        std::initializer_list<const char *> methods = {}) {
    if (detail::derives_from_keras_model(model)) return;
    bool offers = methods.size() > 0;
    for (const char *method : methods) {
        py::object found = py::getattr(model, method, py::none());
        if (!PyCallable_Check(found.ptr())) offers = false;
    }
    if (!offers) throw py::type_error(name + " must be a Keras model, not " + detail::qualified_type_name(model));
}

// A model a PyTorch call works on: a torch.nn.Module; a TypeError naming the
// argument otherwise. torch is not imported here: nothing can be a module
// before it is loaded.
inline void torch_module(const py::handle &model, const std::string &name) {
    py::object torch = py::module_::import("sys").attr("modules").attr("get")("torch");
    if (!torch.is_none() && py::isinstance(model, torch.attr("nn").attr("Module"))) return;
    throw py::type_error(name + " must be a PyTorch module (torch.nn.Module), not " +
                         detail::qualified_type_name(model));
}

// A device a PyTorch call moves its batches to: None (they stay where they
// are) or what torch.device takes. Anything else raises torch's own error, the
// one moving the first batch would raise: a RuntimeError for a device string
// torch does not know ("x"), a TypeError for a value of another type.
inline void torch_device(const py::handle &device) {
    if (device.is_none()) return;
    framework_order::import("torch").attr("device")(device);
}

// ---------------------------------------------------------------------------
// pybind11's cast error in plain words

namespace detail {

inline bool starts_with(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

template <typename T>
std::string range_of() {
    return "from " + std::to_string(std::numeric_limits<T>::min()) + " to " +
           std::to_string(std::numeric_limits<T>::max());
}

// The integer range of a C++ integer type, by the name pybind11 gives it
// (empty when the name is no integer type).
inline std::string integer_range(const std::string &cpp) {
#define QALVOR_ARG_INTEGER(T) \
    if (cpp == #T) return range_of<T>();
    QALVOR_ARG_INTEGER(signed char)
    QALVOR_ARG_INTEGER(unsigned char)
    QALVOR_ARG_INTEGER(short)
    QALVOR_ARG_INTEGER(unsigned short)
    QALVOR_ARG_INTEGER(int)
    QALVOR_ARG_INTEGER(unsigned int)
    QALVOR_ARG_INTEGER(long)
    QALVOR_ARG_INTEGER(unsigned long)
    QALVOR_ARG_INTEGER(long long)
    QALVOR_ARG_INTEGER(unsigned long long)
#undef QALVOR_ARG_INTEGER
    if (cpp == "char") return range_of<char>();
    return {};
}

// What a C++ type asks of a Python value, in words: "a str", "an integer".
inline std::string wanted(const std::string &cpp) {
    if (cpp == "?" || cpp.empty()) return "a value of another type";
    if (!integer_range(cpp).empty()) return "an integer";
    if (cpp == "bool") return "True or False";
    if (cpp == "float" || cpp == "double" || cpp == "long double") return "a number (int or float)";
    if (cpp.find("basic_string") != std::string::npos || cpp.find("string_view") != std::string::npos ||
        cpp == "char const*" || cpp == "char*" || cpp == "const char*")
        return "a str";
    if (starts_with(cpp, "std::optional<")) return wanted(cpp.substr(14, cpp.rfind('>') - 14)) + " or None";
    for (const char *seq : {"std::vector<", "std::list<", "std::deque<", "std::array<", "std::valarray<"})
        if (starts_with(cpp, seq)) return "a sequence (list or tuple)";
    for (const char *set : {"std::set<", "std::unordered_set<"})
        if (starts_with(cpp, set)) return "a set";
    for (const char *map : {"std::map<", "std::unordered_map<"})
        if (starts_with(cpp, map)) return "a dict";
    if (starts_with(cpp, "std::tuple<") || starts_with(cpp, "std::pair<")) return "a tuple";
    // A class: its own name, without namespaces or template arguments.
    std::string name = cpp.substr(0, cpp.find('<'));
    const size_t colon = name.rfind("::");
    if (colon != std::string::npos) name = name.substr(colon + 2);
    return "a " + name + " object";
}

}  // namespace detail

// Sets, in plain words, the Python error for pybind11's cast error
// "Unable to cast Python instance of type <class 'X'> to C++ type 'T'": a
// TypeError naming the value's type and the wanted kind of value, or an
// OverflowError for an integer the C++ integer cannot hold. Returns false,
// setting nothing, for a message of another form.
inline bool set_cast_error(const std::string &message) {
    static const std::string head = "Unable to cast Python instance of type ";
    static const std::string middle = " to C++ type '";
    if (!detail::starts_with(message, head.c_str())) return false;
    const size_t to = message.find(middle, head.size());
    if (to == std::string::npos) return false;
    std::string given = message.substr(head.size(), to - head.size());  // "<class 'int'>"
    const size_t q1 = given.find('\''), q2 = given.rfind('\'');
    if (q1 != std::string::npos && q2 > q1) given = given.substr(q1 + 1, q2 - q1 - 1);
    if (given == "NoneType") given = "None";
    const size_t start = to + middle.size();
    const size_t end = message.find('\'', start);
    const std::string cpp = message.substr(start, end == std::string::npos ? std::string::npos : end - start);

    const std::string range = detail::integer_range(cpp);
    const bool integer_given = given == "int" || detail::starts_with(given, "numpy.int") ||
                               detail::starts_with(given, "numpy.uint");
    if (!range.empty() && integer_given)
        PyErr_SetString(PyExc_OverflowError, ("integer out of range: a value " + range + " is wanted").c_str());
    else
        PyErr_SetString(PyExc_TypeError, ("expected " + detail::wanted(cpp) + ", got " + given).c_str());
    return true;
}

// Installs the translation above for every function of the calling module;
// errors other than pybind11's cast error pass on unchanged.
inline void translate_cast_errors() {
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const py::cast_error &e) {
            if (!set_cast_error(e.what())) throw;
        }
    });
}

}  // namespace qalvor::arg
