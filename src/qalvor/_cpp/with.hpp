// `with manager:` from C++.
//
//   with_block(torch.attr("no_grad")(), [&] { ... });
//
// with_block enters the manager, runs the body and exits the manager however
// the body ends, as the interpreter's `with` statement does: __exit__ is
// looked up before __enter__ runs and is called exactly once; after a normal
// end __exit__(None, None, None); after an interpreter error __exit__ gets
// that error's type, value and traceback (None for a part the error lacks: an
// error raised by C code called straight from C++ has no traceback yet), and
// sees it as the error being handled (sys.exc_info()); after a C++ exception
// (one that becomes an interpreter error only later, such as py::value_error)
// it gets three Nones, since there is no interpreter error yet to pass. The
// error then always reaches the caller, unchanged: a true result of __exit__
// does not swallow it. An error raised by __exit__ itself goes on in its place,
// as in the interpreter, with the body's interpreter error as its __context__.
// The body's result is with_block's result.

#pragma once

#include <pybind11/pybind11.h>

#include <type_traits>
#include <utility>

namespace qalvor {
namespace py = pybind11;

namespace with_detail {

inline py::object or_none(const py::handle &part) {
    return part ? py::reinterpret_borrow<py::object>(part) : py::object(py::none());
}

// The error the interpreter is handling (sys.exc_info()), replaced for the
// life of the object and put back when it goes, as an `except` block does: in
// the current frame's own slot (a generator has one of its own), which is read
// and written as it is. sys.exc_info() looks further up the stack when that
// slot is empty; writing what it found back into the slot would leave the
// caller's error in a generator for as long as the generator lives.
class Handling {
  public:
    explicit Handling(const py::handle &error)
        : slot_(PyThreadState_Get()->exc_info), saved_(slot_->exc_value) {
        slot_->exc_value = Py_NewRef(error.ptr());
    }
    ~Handling() {
        PyObject *handled = slot_->exc_value;
        slot_->exc_value = saved_;
        Py_XDECREF(handled);
    }
    Handling(const Handling &) = delete;
    Handling &operator=(const Handling &) = delete;

  private:
    _PyErr_StackItem *slot_;
    PyObject *saved_;  // owned: the slot's reference, given back on exit
};

// __exit__ after the body raised `error`.
inline void exit_with(const py::object &exit, const py::error_already_set &error) {
    py::object value = or_none(error.value());
    Handling handling(value);
    exit(or_none(error.type()), value, or_none(error.trace()));
}

}  // namespace with_detail

template <typename F>
auto with_block(const py::object &manager, F &&body) -> decltype(body()) {
    using Result = decltype(body());
    py::object exit = manager.attr("__exit__");
    manager.attr("__enter__")();
    // The body alone: an error of __exit__ after a normal end is not the body's.
    auto run = [&]() -> Result {
        try {
            return body();
        } catch (py::error_already_set &e) {
            with_detail::exit_with(exit, e);
            throw;
        } catch (...) {
            exit(py::none(), py::none(), py::none());
            throw;
        }
    };
    if constexpr (std::is_void_v<Result>) {
        run();
        exit(py::none(), py::none(), py::none());
    } else {
        Result result = run();
        exit(py::none(), py::none(), py::none());
        return result;
    }
}

}  // namespace qalvor
