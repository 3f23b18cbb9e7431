// `with manager:` from C++.
//
//   with_block(torch.attr("no_grad")(), [&] { ... });
//
// with_block enters the manager, runs the body and exits the manager however
// the body ends, as the interpreter's `with` statement does: after a normal
// end __exit__(None, None, None); after an interpreter error __exit__ gets
// that error's type, value and traceback; after a C++ exception (one that
// becomes an interpreter error only later, such as py::value_error) it gets
// three Nones, since there is no interpreter error yet to pass. The error then
// always reaches the caller: a true result of __exit__ does not swallow it.
// The body's result is with_block's result.
//
// `With` is the scope form, for code that cannot be put into a body: it enters
// on construction and exits with three Nones when the scope ends, also when an
// exception leaves it; it suits only managers whose exit does not depend on
// the error (catch_warnings, no_grad, redirect_stderr, as_default).
#pragma once

#include <pybind11/pybind11.h>

#include <type_traits>
#include <utility>

namespace qalvor {
namespace py = pybind11;

template <typename F>
auto with_block(const py::object &manager, F &&body) -> decltype(body()) {
    manager.attr("__enter__")();
    try {
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            manager.attr("__exit__")(py::none(), py::none(), py::none());
        } else {
            auto result = body();
            manager.attr("__exit__")(py::none(), py::none(), py::none());
            return result;
        }
    } catch (py::error_already_set &e) {
        manager.attr("__exit__")(e.type(), e.value(), e.trace());
        throw;
    } catch (...) {
        manager.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
}

class With {
  public:
    explicit With(py::object manager) : manager_(std::move(manager)) { manager_.attr("__enter__")(); }
    ~With() {
        try {
            manager_.attr("__exit__")(py::none(), py::none(), py::none());
        } catch (...) {
        }
    }
    With(const With &) = delete;
    With &operator=(const With &) = delete;

  private:
    py::object manager_;
};

}  // namespace qalvor
