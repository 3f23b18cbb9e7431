// The one way to define a scene-object class.
//
// A scene-object class is an ordinary Python class (subclassable, copyable with
// copy.copy, instance attributes in its __dict__) whose methods are C++
// functions. A module names the class, its base and its methods; PyClass does
// the rest:
//
//   qalvor::PyClass(m, "Panel", qalvor::import_attr("qalvor.render.qobj", "Qobj"))
//       .type_string("Panel")
//       .def("__init__", &init, py::arg("nsocket"), ...)
//       .chained("set_width", [](py::object self, double w) { ... }, py::arg("w"))
//       .def("_clear_data", &clear);
//
// Every method's C++ function takes the object (`py::object self`) first; the
// argument annotations name only the arguments after it.
//
// `chained` methods return the object whatever their body returns, so setters
// chain; `def` methods return what their body returns.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace qalvor {
namespace py = pybind11;

// `from <module> import <name>` through the interpreter.
inline py::object import_attr(const char *module, const char *name) {
    return py::module_::import(module).attr(name);
}

// The name of a value's type, for error messages ("got list").
inline std::string type_name(const py::handle &value) {
    return py::str(py::type::of(value).attr("__name__")).cast<std::string>();
}

// `copy.copy(obj)`; with `new_name`, under a new random unique name (the
// `clone()` of scene objects whose copies must not share a name in the engine).
inline py::object copy_of(const py::object &obj, bool new_name = false) {
    py::object copy = py::module_::import("copy").attr("copy")(obj);
    if (new_name) copy.attr("set_random_unique_name")();
    return copy;
}

namespace detail {
template <typename F>
struct fn_traits : fn_traits<decltype(&std::decay_t<F>::operator())> {};
template <typename C, typename R, typename... A>
struct fn_traits<R (C::*)(A...) const> {
    using args = std::tuple<A...>;
};
template <typename C, typename R, typename... A>
struct fn_traits<R (C::*)(A...)> {
    using args = std::tuple<A...>;
};
template <typename R, typename... A>
struct fn_traits<R (*)(A...)> {
    using args = std::tuple<A...>;
};

template <typename F, typename Self, typename... Rest>
auto returning_self(F f, std::tuple<Self, Rest...> *) {
    return [f = std::move(f)](py::object self, Rest... rest) -> py::object {
        f(self, std::forward<Rest>(rest)...);
        return self;
    };
}
}  // namespace detail

class PyClass {
  public:
    PyClass(py::module_ &m, const char *name, py::object base = py::none(),
            const char *doc = nullptr) {
        py::object bases = py::make_tuple(base.is_none() ? py::module_::import("builtins").attr("object") : base);
        py::object meta = base.is_none() ? py::module_::import("builtins").attr("type")
                                         : py::object(py::type::of(base));
        py::dict ns;
        ns["__module__"] = m.attr("__name__");
        ns["__qualname__"] = name;
        if (doc) ns["__doc__"] = doc;
        cls_ = meta(name, bases, ns);
        m.attr(name) = cls_;
    }

    // A method whose result is returned as it is.
    template <typename F, typename... Extra>
    PyClass &def(const char *name, F &&f, const Extra &...extra) {
        // pybind11 takes a function named __init__ or __setstate__ for the
        // constructor of one of its own classes; these classes are plain ones.
        const bool ctor = std::string(name) == "__init__" || std::string(name) == "__setstate__";
        py::cpp_function fn(std::forward<F>(f), py::name(ctor ? name + 2 : name), py::is_method(cls_),
                            py::sibling(cls_.attr("__dict__").attr("get")(name)), extra...);
        py::setattr(cls_, name, fn);
        return *this;
    }

    // A setter: the call returns the object, so calls chain.
    template <typename F, typename... Extra>
    PyClass &chained(const char *name, F f, const Extra &...extra) {
        using args = typename detail::fn_traits<F>::args;
        return def(name, detail::returning_self(std::move(f), static_cast<args *>(nullptr)), extra...);
    }

    // A method called on the class: f(cls, ...).
    template <typename F, typename... Extra>
    PyClass &def_classmethod(const char *name, F &&f, const Extra &...extra) {
        py::cpp_function fn(std::forward<F>(f), py::name(name), extra...);
        py::setattr(cls_, name, py::reinterpret_steal<py::object>(PyClassMethod_New(fn.ptr())));
        return *this;
    }

    template <typename F, typename... Extra>
    PyClass &def_static(const char *name, F &&f, const Extra &...extra) {
        py::cpp_function fn(std::forward<F>(f), py::name(name), extra...);
        py::setattr(cls_, name, py::reinterpret_steal<py::object>(PyStaticMethod_New(fn.ptr())));
        return *this;
    }

    // A read-only attribute computed on access.
    template <typename F>
    PyClass &property(const char *name, F &&getter, const char *doc = nullptr) {
        py::cpp_function fget(std::forward<F>(getter), py::name(name), py::is_method(cls_));
        py::object prop = py::module_::import("builtins").attr("property")(
            fget, py::none(), py::none(), doc ? py::object(py::str(doc)) : py::object(py::none()));
        py::setattr(cls_, name, prop);
        return *this;
    }

    // get_type() of the class: its type string on the wire.
    PyClass &type_string(const std::string &type) {
        return def_static("get_type", [type]() { return type; });
    }

    PyClass &attr(const char *name, py::object value) {
        py::setattr(cls_, name, std::move(value));
        return *this;
    }

    py::object type() const { return cls_; }

  private:
    py::object cls_;
};

}  // namespace qalvor
