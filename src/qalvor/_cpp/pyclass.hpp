// The one way to define a class: `PyClass` for plain classes (a dashboard, a
// data series), `SceneClass` for scene objects.
//
// Either class is an ordinary Python class (subclassable, copyable with
// copy.copy, instance attributes in its __dict__) whose methods are C++
// functions. A module names the class, its base and its methods:
//
//   qalvor::SceneClass(m, "Panel", "Panel", "panel", "An area of the screen ...")
//       .init(&init, py::arg("nsocket"), ...)
//       .chained("set_width", [](py::object self, double w) { ... }, py::arg("w"))
//       .clears_payload();
//
// Every method's C++ function takes the object (`py::object self`) first; the
// argument annotations name only the arguments after it. `chained` methods
// return the object whatever their body returns, so setters chain; `def`
// methods return what their body returns.
//
// A scene-object class derives from the base `Qobj` (qalvor.render.qobj) and
// declares once: its type string (registered, so the loader and the context
// find the class by it), its payload member of the envelope (`payload_of`),
// the fields the base clears after each send, and how `clone()` copies.
// Everything that sends goes through the base's one send (`send` below).
#pragma once

#include <pybind11/pybind11.h>

#include "arguments.hpp"

#include <cstddef>
#include <initializer_list>
#include <stdexcept>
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

template <typename F, typename Self, typename Link, typename... Rest>
auto after_base(F f, void (*init_base)(const py::object &, const py::object &), std::tuple<Self, Link, Rest...> *) {
    return [f = std::move(f), init_base](py::object self, py::object nsocket, Rest... rest) {
        init_base(self, nsocket);
        f(self, nsocket, std::forward<Rest>(rest)...);
    };
}

template <typename F, typename Self, typename... Rest>
auto returning_self(F f, std::tuple<Self, Rest...> *) {
    return [f = std::move(f)](py::object self, Rest... rest) -> py::object {
        f(self, std::forward<Rest>(rest)...);
        return self;
    };
}
}  // namespace detail

// The methods of both builders below; each returns the builder, so calls chain.
template <typename Self>
class ClassBuilder {
  public:
    ClassBuilder(py::module_ &m, const char *name, py::object base, const char *doc) {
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
    Self &def(const char *name, F &&f, const Extra &...extra) {
        // pybind11 takes a function named __init__ or __setstate__ for the
        // constructor of one of its own classes; these classes are plain ones.
        const bool ctor = std::string(name) == "__init__" || std::string(name) == "__setstate__";
        py::cpp_function fn(std::forward<F>(f), py::name(ctor ? name + 2 : name), py::is_method(cls_),
                            py::sibling(cls_.attr("__dict__").attr("get")(name)), extra...);
        py::setattr(cls_, name, fn);
        return self();
    }

    // A setter: the call returns the object, so calls chain.
    template <typename F, typename... Extra>
    Self &chained(const char *name, F f, const Extra &...extra) {
        using args = typename detail::fn_traits<F>::args;
        return def(name, detail::returning_self(std::move(f), static_cast<args *>(nullptr)), extra...);
    }

    // A method called on the class: f(cls, ...).
    template <typename F, typename... Extra>
    Self &def_classmethod(const char *name, F &&f, const Extra &...extra) {
        py::cpp_function fn(std::forward<F>(f), py::name(name), extra...);
        py::setattr(cls_, name, py::reinterpret_steal<py::object>(PyClassMethod_New(fn.ptr())));
        return self();
    }

    template <typename F, typename... Extra>
    Self &def_static(const char *name, F &&f, const Extra &...extra) {
        py::cpp_function fn(std::forward<F>(f), py::name(name), extra...);
        py::setattr(cls_, name, py::reinterpret_steal<py::object>(PyStaticMethod_New(fn.ptr())));
        return self();
    }

    // A read-only attribute computed on access.
    template <typename F>
    Self &property(const char *name, F &&getter, const char *doc = nullptr) {
        py::cpp_function fget(std::forward<F>(getter), py::name(name), py::is_method(cls_));
        py::object prop = py::module_::import("builtins").attr("property")(
            fget, py::none(), py::none(), doc ? py::object(py::str(doc)) : py::object(py::none()));
        py::setattr(cls_, name, prop);
        return self();
    }

    // get_type() of the class: its type string on the wire.
    Self &type_string(const std::string &type) {
        return def_static("get_type", [type]() { return type; });
    }

    Self &attr(const char *name, py::object value) {
        py::setattr(cls_, name, std::move(value));
        return self();
    }

    py::object type() const { return cls_; }

  protected:
    Self &self() { return static_cast<Self &>(*this); }
    py::object cls_;
};

class PyClass : public ClassBuilder<PyClass> {
  public:
    PyClass(py::module_ &m, const char *name, py::object base = py::none(), const char *doc = nullptr)
        : ClassBuilder(m, name, std::move(base), doc) {}
};

// Modules the package loads together with the calling module, as its users
// expect when they import it; the calling module uses none of them itself.
inline void preload(std::initializer_list<const char *> modules) {
    for (const char *name : modules) py::module_::import(name);
}

inline py::object scene_base() { return import_attr("qalvor.render.qobj", "Qobj"); }

// The object's payload: the envelope's member named by its class.
inline py::object payload_of(const py::object &self) {
    static PyObject *proto = PyUnicode_InternFromString("proto"), *member = PyUnicode_InternFromString("_payload");
    return self.attr(proto).attr(self.attr(member));
}

// The base's initialisation, with the type string of the object's class.
inline void init_base(const py::object &self, const py::object &nsocket) {
    scene_base().attr("__init__")(self, nsocket, self.attr("get_type")());
}

// The base's one send. `tail`: buffers that follow the envelope in its frame,
// complete records of it; `keep_tail`: merged into the envelope when not sent.
inline py::object send(const py::object &self, py::object debug = py::bool_(false), py::tuple tail = py::tuple(),
                       bool keep_tail = false) {
    return self.attr("_send")(py::arg("debug") = debug, py::arg("tail") = tail, py::arg("keep_tail") = keep_tail);
}

// The scene-object class registered for a type string, or None.
inline py::object scene_class(const std::string &type) {
    return import_attr("qalvor.render.qobj", "scene_class")(type);
}

class SceneClass : public ClassBuilder<SceneClass> {
  public:
    // `payload`: the envelope member the class writes (nullptr: none); `base`:
    // Qobj unless given.
    SceneClass(py::module_ &m, const char *name, const char *type, const char *payload, const char *doc,
               py::object base = py::none())
        : ClassBuilder(m, name, base.is_none() ? scene_base() : std::move(base), doc), payload_(payload) {
        type_string(type);
        import_attr("qalvor.render.qobj", "_register")(type, cls_);
        if (payload) attr("_payload", py::reinterpret_steal<py::str>(PyUnicode_InternFromString(payload)));
    }

    // The constructor f(self, nsocket, ...), run after the base's initialisation.
    template <typename F, typename... Extra>
    SceneClass &init(F f, const Extra &...extra) {
        using args = typename detail::fn_traits<F>::args;
        return def("__init__", detail::after_base(std::move(f), &init_base, static_cast<args *>(nullptr)), extra...);
    }

    // `_clear_data()`: these fields of the payload are cleared after each send,
    // then `also(self)` runs when given.
    template <typename Also = std::nullptr_t>
    SceneClass &clears(std::initializer_list<const char *> fields, Also also = nullptr) {
        return clears_names(names(fields), also);
    }

    // `_clear_data()` clearing every field of the payload (the payload stays
    // selected), as its message descriptor lists them.
    SceneClass &clears_payload() {
        if (!payload_) throw std::logic_error("clears_payload(): the class names no payload");
        py::object envelope = import_attr("qalvor.proto.qobj_msg", "Qobj");
        // Every link of the chain is held while the last is iterated.
        py::object by_name = envelope.attr("DESCRIPTOR").attr("fields_by_name");
        py::object message_type = by_name[payload_].attr("message_type");
        py::object members = message_type.attr("fields");
        py::list fields;
        for (py::handle field : members) fields.append(field.attr("name"));
        return clears_names(py::tuple(fields), nullptr);
    }

    // clone(): copy.copy(self); with `new_name`, under a new unique name.
    SceneClass &clone(bool new_name = false) {
        return def("clone", [new_name](py::object self) { return copy_of(self, new_name); });
    }

  private:
    static py::tuple names(std::initializer_list<const char *> fields) {
        py::list out;
        for (const char *f : fields) out.append(py::reinterpret_steal<py::str>(PyUnicode_InternFromString(f)));
        return py::tuple(out);
    }

    template <typename Also>
    SceneClass &clears_names(py::tuple fields, Also also) {
        return def("_clear_data", [fields, also](py::object self) {
            py::object clear = payload_of(self).attr("ClearField");
            for (py::handle field : fields) clear(field);
            if constexpr (!std::is_same_v<Also, std::nullptr_t>) also(self);
        });
    }

    const char *payload_;
};

// A command class sent while it is made, whose payload is one flag set true.
inline void flag_command(py::module_ &m, const char *name, const char *payload, const char *flag, const char *doc) {
    SceneClass(m, name, name, payload, doc)
        .init(
            [flag](py::object self, py::object) {
                payload_of(self).attr(flag) = true;
                send(self);
            },
            py::arg("nsocket"))
        .clears_payload();
}

}  // namespace qalvor
