// Writing number lists and checked values into payload messages: values are packed in C++ as the wire
// encoding of the repeated field and merged with the message's own MergeFromString, never one by one.
//
//   payload::replace_floats(msg, "points_X", payload::floats(seq, "points_X of series 'loss'"));
//
// Errors name what was wrong: `what` is the caller's description of the value.
#include <pybind11/pybind11.h>

#include "arguments.hpp"
#include "pyclass.hpp"
#include "wire.hpp"

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qalvor::payload {
namespace py = pybind11;

// The absolute path (str) of a file argument: a str, bytes or os.PathLike. An
// empty path is refused: made absolute it would name the working directory, not
// a file, and so is one holding a NUL byte, which no file name can hold. `what`
// names the argument, `hint` the kind of file expected.
inline py::str absolute_file(const py::object &filepath, const std::string &what,
                             const std::string &hint = "a file") {
    py::module_ os = py::module_::import("os");
    py::object path;
    try {
        path = os.attr("fspath")(filepath);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        throw py::type_error(what + " must be a file path (str or os.PathLike), not " + type_name(filepath));
    }
    if (PyBytes_Check(path.ptr())) path = os.attr("fsdecode")(path);
    if (py::len(path) == 0) throw py::value_error(what + " is empty: give the path of " + hint);
    return arg::c_string(py::str(os.attr("path").attr("abspath")(path)), what);
}

// The NPY image of an array (qalvor.array_codec's one encoding), as bytes.
inline py::bytes npy_image(const py::handle &array) {
    return import_attr("qalvor.array_codec", "np_to_binary")(array).attr("getvalue")();
}

// Appends the absolute path of a file argument to the envelope's `filepath`.
inline void add_file(const py::object &self, const py::object &filepath, const std::string &what,
                     const std::string &hint = "a file") {
    self.attr("proto").attr("filepath").attr("append")(absolute_file(filepath, what, hint));
}

// A setter of an on/off setting of the payload, which travels as 1.0 or 0.0.
inline auto switch_setter(const char *field) {
    return [field](py::object self, py::object on) { payload_of(self).attr(field).attr("value") = py::bool_(on) ? 1.0 : 0.0; };
}

// A numpy array (or another object with numpy's array interface and `astype`);
// found without importing numpy.
inline bool is_array(const py::handle &value) {
    return PyObject_CheckBuffer(value.ptr()) && py::hasattr(value, "__array_interface__") &&
           py::hasattr(value, "astype");
}

// A contiguous C-order buffer of `value` as the given numpy dtype ("=f4",
// "=f8", native byte order), made with the array's own astype (no copy when it already is one).
class ArrayView {
  public:
    ArrayView(const py::handle &array, const char *dtype, const std::string &what) {
        try {
            held_ = array.attr("astype")(dtype, py::arg("order") = "C", py::arg("copy") = false);
        } catch (py::error_already_set &e) {
            throw py::type_error(what + ": the array cannot be read as numbers (" + std::string(e.what()) + ")");
        }
        if (PyObject_GetBuffer(held_.ptr(), &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
            PyErr_Clear();
            throw py::type_error(what + ": the array gives no contiguous buffer");
        }
    }
    ~ArrayView() { PyBuffer_Release(&view_); }
    ArrayView(const ArrayView &) = delete;
    ArrayView &operator=(const ArrayView &) = delete;

    int ndim() const { return view_.ndim; }
    py::ssize_t dim(int i) const { return view_.shape ? view_.shape[i] : 0; }
    py::ssize_t size() const { return view_.len / (view_.itemsize ? view_.itemsize : 1); }
    const void *data() const { return view_.buf; }
    std::string shape() const {
        std::string s = "(";
        for (int i = 0; i < view_.ndim; ++i) s += (i ? ", " : "") + std::to_string(view_.shape[i]);
        return s + (view_.ndim == 1 ? ",)" : ")");
    }

  private:
    py::object held_;
    Py_buffer view_{};
};

// One number from an object, as the interpreter's float(): floats, ints, bools
// and numpy scalars; strings and None are refused.
inline double number(const py::handle &value, const std::string &what) { return arg::number(value, what); }

// A one-dimensional sequence of numbers read as 32-bit floats in two steps: the count first, then write()
// into memory the caller provides (a numpy array through its buffer, other sequences item by item in C++).
class FloatSource {
  public:
    FloatSource(const py::handle &seq, std::string what) : what_(std::move(what)) {
        if (seq.is_none() || PyUnicode_Check(seq.ptr()) || PyBytes_Check(seq.ptr()))
            throw py::type_error(what_ + " must be a sequence of numbers, not " + type_name(seq));
        if (is_array(seq)) {
            view_.reset(new ArrayView(seq, "=f4", what_));
            if (view_->ndim() != 1)
                throw py::value_error(what_ + " must be one-dimensional, but the array has shape " + view_->shape());
            n_ = static_cast<size_t>(view_->size());
            return;
        }
        PyObject *fast = PySequence_Fast(seq.ptr(), "");
        if (!fast) {
            PyErr_Clear();
            throw py::type_error(what_ + " must be a sequence of numbers, not " + type_name(seq));
        }
        fast_ = py::reinterpret_steal<py::object>(fast);
        n_ = static_cast<size_t>(PySequence_Fast_GET_SIZE(fast));
    }
    FloatSource(FloatSource &&) = default;
    FloatSource &operator=(FloatSource &&) = default;

    size_t size() const { return n_; }

    // Writes size() floats, in the machine's byte order, to `out` (any
    // alignment); a value that is not a number raises.
    void write(char *out) const {
        if (view_) {
            if (n_) std::memcpy(out, view_->data(), n_ * sizeof(float));
            return;
        }
        PyObject *fast = fast_.ptr();
        for (size_t i = 0; i < n_; ++i) {
            // A list may be changed by an item's own conversion (or by an earlier
            // one): its length is checked before every read.
            if (static_cast<size_t>(PySequence_Fast_GET_SIZE(fast)) != n_)
                throw std::runtime_error(what_ + " changed length while it was read");
            PyObject *item = PySequence_Fast_GET_ITEM(fast, static_cast<py::ssize_t>(i));
            float v;
            if (PyFloat_CheckExact(item)) {
                v = static_cast<float>(PyFloat_AS_DOUBLE(item));
            } else if (PyLong_CheckExact(item)) {
                double d = PyLong_AsDouble(item);
                if (d == -1.0 && PyErr_Occurred()) {
                    PyErr_Clear();
                    throw py::value_error(what_ + "[" + std::to_string(i) + "] is too large for a float");
                }
                v = static_cast<float>(d);
            } else {
                py::object held = py::reinterpret_borrow<py::object>(item);
                v = static_cast<float>(number(held, what_ + "[" + std::to_string(i) + "]"));
            }
            std::memcpy(out + i * sizeof(float), &v, sizeof(float));
        }
    }

  private:
    std::string what_;
    std::unique_ptr<ArrayView> view_;
    py::object fast_;
    size_t n_ = 0;
};

inline std::vector<float> floats(const py::handle &seq, const std::string &what) {
    FloatSource source(seq, what);
    std::vector<float> out(source.size());
    source.write(reinterpret_cast<char *>(out.data()));
    return out;
}

// Appends the values to the repeated float field `field` of `msg`.
inline void extend_floats(const py::handle &msg, const char *field, const float *values, size_t n) {
    if (n == 0) return;
    std::string record;
    record.reserve(n * 4 + 16);
    wire::put_head(record, wire::field_number(msg, field), static_cast<uint64_t>(n) * 4);
    const size_t at = record.size();
    record.resize(at + n * 4);
    std::memcpy(&record[at], values, n * 4);
    wire::to_little_endian(&record[at], n);
    msg.attr("MergeFromString")(py::bytes(record));
}

inline void extend_floats(const py::handle &msg, const char *field, const std::vector<float> &values) {
    extend_floats(msg, field, values.data(), values.size());
}

// Replaces the content of the repeated float field `field` of `msg`.
inline void replace_floats(const py::handle &msg, const char *field, const std::vector<float> &values) {
    msg.attr("ClearField")(field);
    extend_floats(msg, field, values);
}

// Appends the values to the repeated int32 field `field` of `msg`.
inline void extend_int32(const py::handle &msg, const char *field, const std::vector<int32_t> &values) {
    if (values.empty()) return;
    std::string body;
    body.reserve(values.size() * 3);
    for (int32_t v : values) wire::put_varint(body, static_cast<uint64_t>(static_cast<int64_t>(v)));
    std::string record;
    wire::put_head(record, wire::field_number(msg, field), body.size());
    record += body;
    msg.attr("MergeFromString")(py::bytes(record));
}

// `msg.<field> = value`, tried first on a fresh message of the same type: a
// value the runtime refuses is re-raised (same exception type) with `what`
// naming it, and leaves `msg` untouched (a failed write into the live payload
// would still select its oneof member).
inline void set(const py::handle &msg, const char *field, const py::handle &value, const std::string &what) {
    py::object scratch = py::type::of(msg)();
    if (PyObject_SetAttrString(scratch.ptr(), field, value.ptr()) != 0) {
        py::error_already_set err;
        if (err.matches(PyExc_TypeError))
            throw py::type_error(what + ": " + type_name(value) + " " + py::repr(value).cast<std::string>() +
                                 " does not fit the field (" + err.what() + ")");
        if (err.matches(PyExc_ValueError))
            throw py::value_error(what + ": " + py::repr(value).cast<std::string>() + " does not fit the field (" +
                                  err.what() + ")");
        throw err;
    }
    py::setattr(msg, field, value);
}

// Splits an array of points whose last axis holds (x, y, z) into its three
// coordinate lists, in the order numpy gives for array.transpose()[k].flatten():
// the first axis of the points runs fastest. `emit(a, b, c)` gets each point's
// coordinates 0, 1, 2 in that order. Axes after the third coordinate are ignored.
template <typename T, typename Emit>
void split_points(const py::handle &points, const std::string &what, Emit &&emit) {
    // Anything else has no transpose(): refused as the attribute error that
    // calling it would give, with the reason spelled out.
    if (!is_array(points))
        throw py::attribute_error(what + " must be a numpy array whose last axis holds (x, y, z), not " +
                                  type_name(points) + " (it has no array transpose())");
    ArrayView view(points, sizeof(T) == 4 ? "=f4" : "=f8", what);
    const int nd = view.ndim();
    if (nd < 1 || view.dim(nd - 1) < 3)
        throw py::index_error(what + ": the last axis must hold three coordinates (x, y, z), but the array has shape " +
                              view.shape());
    const py::ssize_t k = view.dim(nd - 1);
    const int lead = nd - 1;
    std::vector<py::ssize_t> dims(lead), stride(lead), idx(lead, 0);
    py::ssize_t count = 1, s = k;
    for (int a = lead - 1; a >= 0; --a) {
        dims[a] = view.dim(a);
        stride[a] = s;
        s *= dims[a];
        count *= dims[a];
    }
    const T *base = static_cast<const T *>(view.data());
    py::ssize_t offset = 0;
    for (py::ssize_t i = 0; i < count; ++i) {
        const T *p = base + offset;
        emit(p[0], p[1], p[2]);
        // next point: the first axis runs fastest
        for (int a = 0; a < lead; ++a) {
            if (++idx[a] < dims[a]) {
                offset += stride[a];
                break;
            }
            offset -= stride[a] * (dims[a] - 1);
            idx[a] = 0;
        }
    }
}

}  // namespace qalvor::payload
