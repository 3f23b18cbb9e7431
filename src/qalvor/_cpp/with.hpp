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

}  // namespace qalvor
