// `with manager:` from C++: the manager is entered when the object is made and
// exited (with no exception) when it goes out of scope, also on failure.
//
//   qalvor::With quiet(warnings.attr("catch_warnings")());
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace qalvor {
namespace py = pybind11;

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
