// qalvor.render.qobj: the scene-object base `Qobj`, the decorator `chained` and the registry of
// scene-object classes by type string.
//
// Every send goes through `_send(debug, tail, keep_tail)`: header, link, `_clear_data()`, answers to
// `_receive()`. A class's `update()` ends in it; `debug()` is `update(debug=True)`. Base state: `_qobj_*`.
#include "module.hpp"
#include "pyclass.hpp"
#include "truth.hpp"
#include "wire.hpp"

#include <atomic>
#include <iterator>
#include <cstdio>
#include <random>

namespace py = pybind11;

// An attribute name interned once per use site: a send runs thousands of times
// a second, and a name made anew for each lookup costs more than the lookup.
#define QN(literal) ([]() -> py::handle { static PyObject *s = PyUnicode_InternFromString(literal); return s; }())

namespace qalvor::render::qobj {

std::mt19937_64 &rng() {
    static std::mt19937_64 gen{std::random_device{}() ^ (static_cast<uint64_t>(std::random_device{}()) << 32)};
    return gen;
}

// Process-unique, non-zero, top bit clear (the engine's own objects set it).
uint64_t next_id() {
    static const uint64_t prefix = (rng()() & 0x7fffffffULL) << 32;
    static std::atomic<uint32_t> counter{0};
    return prefix | (static_cast<uint64_t>(++counter));
}

std::string random_name(const std::string &type) {
    char buf[17];
    std::snprintf(buf, sizeof(buf), "%016llx", static_cast<unsigned long long>(rng()()));
    return (type.empty() ? std::string("qobj") : type) + "-" + std::string(buf, 12);
}

py::object envelope_class() { return import_attr("qalvor.proto.qobj_msg", "Qobj"); }

bool is_message(const py::handle &v) {
    return py::hasattr(v, "DESCRIPTOR") && py::hasattr(v, "CopyFrom") && !py::isinstance<py::type>(v);
}

std::string describe(const py::object &self) {
    return self.attr(QN("type")).cast<std::string>() + " '" + self.attr(QN("_qobj_name")).cast<std::string>() + "'";
}

// Fills the header fields every send carries.
void stamp(const py::object &self, py::object proto) {
    proto.attr(QN("id")) = self.attr(QN("_qobj_id"));
    proto.attr(QN("type")) = self.attr(QN("type"));
    proto.attr(QN("name")) = self.attr(QN("_qobj_name"));
}

py::object link_of(const py::object &self) {
    py::object link = self.attr(QN("socket"));
    if (link.is_none())
        throw py::value_error("cannot send " + describe(self) + ": it was made without an engine link");
    return link;
}

void init(py::object self, py::object nsocket, py::object type) {
    if (!py::isinstance<py::str>(type)) throw py::type_error("type needs to be a string");
    self.attr(QN("socket")) = nsocket;
    self.attr(QN("type")) = type;
    py::object proto = envelope_class()();
    proto.attr(QN("type")) = type;
    self.attr(QN("proto")) = proto;
    self.attr(QN("_qobj_id")) = next_id();
    self.attr(QN("_qobj_name")) = random_name(type.cast<std::string>());
}

// The number of bytes a bytes-like object holds (not its len(), which counts
// items or rows).
uint64_t buffer_size(const py::handle &part) {
    Py_buffer view{};
    if (PyObject_GetBuffer(part.ptr(), &view, PyBUF_SIMPLE) != 0) {
        PyErr_Clear();
        throw py::type_error("a wire tail part must be contiguous bytes-like data, got " + qalvor::type_name(part));
    }
    const uint64_t n = static_cast<uint64_t>(view.len);
    PyBuffer_Release(&view);
    return n;
}

// After a send of this size the envelope is rebuilt: the message runtime keeps
// the memory of cleared fields until the message itself goes.
constexpr uint64_t kCompactAfter = 1 << 20;

// The header fields a send clears, with their numbers in the envelope.
const char *const kHeaderFields[] = {"transformation", "debug", "panel_id", "to_panel", "filepath"};
uint32_t header_numbers[std::size(kHeaderFields)];

// Which header fields the serialised envelope carries (bit i: kHeaderFields[i]); the others are empty.
uint32_t carried_header(const py::object &data) {
    const auto *p = reinterpret_cast<const uint8_t *>(PyBytes_AS_STRING(data.ptr()));
    auto fields = qalvor::wire::fields(p, 0, static_cast<size_t>(PyBytes_GET_SIZE(data.ptr())));
    if (!fields) return ~0u;
    uint32_t carried = 0;
    for (const auto &f : *fields)
        for (size_t i = 0; i < std::size(kHeaderFields); ++i)
            if (f.number == header_numbers[i]) carried |= 1u << i;
    return carried;
}

// The one send. `tail`: buffers behind the envelope in its frame, complete records of it, so large arrays
// go out uncopied. Not sent, what was set stays for the next send; the tail too when `keep_tail`.
py::object send(py::object self, py::object debug_flag, py::tuple tail, bool keep_tail) {
    const bool debug = qalvor::truth(debug_flag, "debug");
    uint64_t tail_bytes = 0;
    for (py::handle part : tail) tail_bytes += buffer_size(part);
    py::object link = link_of(self);
    py::object proto = self.attr(QN("proto"));
    stamp(self, proto);
    if (debug) {
        py::object rec = proto.attr(QN("debug"));
        rec.attr(QN("id")) = self.attr(QN("_qobj_id"));
        rec.attr(QN("type")) = self.attr(QN("type"));
        rec.attr(QN("opcode")) = import_attr("qalvor.proto.opcode_msg", "FORWARD");
    }
    const std::string what = describe(self);
    bool request = py::bool_(py::getattr(self, QN("_reply_wanted"), py::bool_(false)));
    py::object answer = py::none();
    uint64_t own_size = 0;
    uint32_t carried = 0;
    try {
        // Serialised once and measured; refused before anything reaches the link.
        py::object data = proto.attr(QN("SerializeToString"))();
        own_size = static_cast<uint64_t>(PyBytes_GET_SIZE(data.ptr()));
        carried = carried_header(data);
        qalvor::wire::check_size(what, own_size + tail_bytes);
        if (tail.size()) data = py::make_tuple(data) + tail;
        if (request) {
            answer = link.attr(QN("exchange"))(data, "sending " + what);
        } else {
            link.attr(QN("send"))(data, "sending " + what);
        }
    } catch (...) {
        // The debug mark belongs to this call only.
        if (debug) proto.attr(QN("ClearField"))("debug");
        if (keep_tail && tail.size()) {
            py::object joined = py::bytes("").attr("join")(tail);
            proto.attr(QN("MergeFromString"))(joined);
        }
        throw;
    }
    tail = py::tuple();
    py::object clear = proto.attr(QN("ClearField"));
    for (size_t i = 0; i < std::size(kHeaderFields); ++i)
        if (carried & (1u << i)) clear(kHeaderFields[i]);
    self.attr(QN("_clear_data"))();
    if (own_size >= kCompactAfter) {
        py::object fresh = envelope_class()();
        fresh.attr(QN("CopyFrom"))(self.attr(QN("proto")));
        self.attr(QN("proto")) = fresh;
    }
    if (!request) return py::none();
    py::list replies;
    py::object cls = envelope_class();
    for (py::handle raw : py::list(answer[py::int_(0)])) {
        py::object reply = cls.attr(QN("FromString"))(raw);
        replies.append(reply);
        self.attr(QN("_receive"))(reply);
    }
    if (!answer[py::int_(1)].is_none())
        throw std::runtime_error("the engine refused " + what + ": " + answer[py::int_(1)].cast<std::string>());
    return replies;
}

// Scene-object classes by type string, as each class registers its own.
py::dict *classes = nullptr;

void register_class(py::str type, py::object cls) {
    if (classes->contains(type)) {
        py::object held = (*classes)[type];
        if (!held.attr("__qualname__").equal(cls.attr("__qualname__")) ||
            !held.attr("__module__").equal(cls.attr("__module__")))
            throw py::value_error("the type string '" + type.cast<std::string>() + "' is taken by " +
                                  py::str(held).cast<std::string>());
    }
    (*classes)[type] = cls;
}

// The class of a type string; on a miss, once, every module of qalvor.render
// is imported (each registers its classes). None when no class has the type.
py::object scene_class(py::str type) {
    static bool all_loaded = false;
    if (!classes->contains(type) && !all_loaded) {
        all_loaded = true;
        py::object render = py::module_::import("qalvor.render");
        for (py::handle found : py::module_::import("pkgutil").attr("iter_modules")(render.attr("__path__"))) {
            try {
                py::module_::import(("qalvor.render." + found.attr("name").cast<std::string>()).c_str());
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_ImportError)) throw;
            }
        }
    }
    return classes->contains(type) ? py::object((*classes)[type]) : py::object(py::none());
}

void place(py::object self, const char *key, py::object x, py::object y, py::object z) {
    // One sequence of three numbers is accepted as well as three numbers.
    if (y.is_none() && z.is_none() && !x.is_none() && py::isinstance<py::sequence>(x) && !py::isinstance<py::str>(x)) {
        py::sequence s = x;
        if (py::len(s) != 3) throw py::value_error(std::string(key) + " takes three numbers (x, y, z)");
        x = s[0], y = s[1], z = s[2];
    }
    py::object vec = self.attr(QN("proto")).attr(QN("transformation"))[py::str(key)];
    vec.attr(QN("x")) = py::float_(x.is_none() ? py::float_(0.0) : x);
    vec.attr(QN("y")) = py::float_(y.is_none() ? py::float_(0.0) : y);
    vec.attr(QN("z")) = py::float_(z.is_none() ? py::float_(0.0) : z);
    vec.attr(QN("w")) = 0.0;
}

void send_to(py::object self, py::object panel) {
    if (!py::hasattr(panel, "_qobj_id"))
        throw py::type_error("send_to() needs a scene object (a panel), got " +
                             py::str(py::type::of(panel).attr(QN("__name__"))).cast<std::string>());
    py::object proto = self.attr(QN("proto"));
    proto.attr(QN("panel_id")).attr(QN("value")) = panel.attr(QN("_qobj_id"));
    proto.attr(QN("to_panel")) = panel.attr(QN("_qobj_name"));
}

void delete_object(py::object self) {
    py::object env = envelope_class()();
    stamp(self, env);
    env.attr(QN("opcode")) = import_attr("qalvor.proto.opcode_msg", "REMOVE");
    link_of(self).attr(QN("send"))(env.attr(QN("SerializeToString"))(), "deleting " + describe(self));
}

// The envelope as it would be sent now, separate from `proto`.
py::object snapshot_copy(py::object self) {
    py::object env = envelope_class()();
    env.attr(QN("CopyFrom"))(self.attr(QN("proto")));
    stamp(self, env);
    return env;
}

// copy.copy(obj): a scene object of its own. Containers and messages are copied
// one level deep so that setters on the copy never reach the original; the copy
// gets its own identity and keeps the name (subclasses rename where they must).
py::object shallow_copy(py::object self) {
    py::object cls = py::type::of(self);
    py::object copy = cls.attr(QN("__new__"))(cls);
    py::dict dst = copy.attr(QN("__dict__"));
    py::module_ copymod = py::module_::import("copy");
    for (auto item : py::dict(self.attr(QN("__dict__")))) {
        py::object value = py::reinterpret_borrow<py::object>(item.second);
        if (is_message(value)) {
            py::object fresh = py::type::of(value)();
            fresh.attr(QN("CopyFrom"))(value);
            value = fresh;
        } else if (py::isinstance<py::list>(value) || py::isinstance<py::dict>(value) || py::isinstance<py::set>(value)) {
            value = copymod.attr(QN("copy"))(value);
        }
        dst[item.first] = value;
    }
    copy.attr(QN("_qobj_id")) = next_id();
    return copy;
}

// Decorator for setters defined in Python: the call returns the object.
py::object chained(py::object fn) {
    py::cpp_function wrapper(
        [fn](py::args args, py::kwargs kwargs) -> py::object {
            fn(*args, **kwargs);
            return args.size() ? py::reinterpret_borrow<py::object>(args[0]) : py::none();
        },
        py::name(py::str(py::getattr(fn, "__name__", py::str("chained"))).cast<std::string>().c_str()),
        py::doc(py::getattr(fn, "__doc__", py::none()).is_none() ? "" : py::str(fn.attr(QN("__doc__"))).cast<std::string>().c_str()));
    return py::reinterpret_steal<py::object>(PyInstanceMethod_New(wrapper.ptr()));
}

}  // namespace qalvor::render::qobj

QALVOR_MODULE(m) {
    using namespace qalvor::render::qobj;
    // The envelope's module loads every payload module; the link comes with the base.
    qalvor::preload({"qalvor.proto.qobj_msg", "qalvor.socket"});
    py::object envelope = envelope_class();
    for (size_t i = 0; i < std::size(kHeaderFields); ++i)
        header_numbers[i] = qalvor::wire::field_number(envelope, kHeaderFields[i]);
    classes = new py::dict();  // kept for the life of the process
    m.attr("scene_classes") = *classes;
    m.def("_register", &register_class, py::arg("type"), py::arg("cls"));
    m.def("scene_class", &scene_class, py::arg("type"),
          "The scene-object class registered for a type string, or None.");
    m.def("chained", &chained, py::arg("fn"), "Wraps a setter so that calling it returns the object.");

    auto xyz = [](const char *key, double fill) {
        return [key, fill](py::object self, py::object x, py::object y, py::object z) {
            if (x.is_none() && y.is_none() && z.is_none()) x = y = z = py::float_(fill);
            place(self, key, x, y, z);
        };
    };
    qalvor::PyClass(m, "Qobj", py::none(), "Base of every scene object: owns the envelope `proto` and sends it.")
        .type_string("Qobj")
        .def("__init__", &init, py::arg("nsocket"), py::arg("type"))
        .def("_send", &send, py::arg("debug") = false, py::arg("tail") = py::tuple(), py::arg("keep_tail") = false,
             "The one send: sends the envelope (and `tail`, records that follow it), then clears what belonged "
             "to this send; returns the engine's answers for objects that ask for one.")
        .def("update", [](py::object self, py::object debug) { return send(self, debug, py::tuple(), false); },
             py::arg("debug") = false, "Sends the object.")
        .def("_clear_data", [](py::object) {})
        .def("_receive", [](py::object, py::object) {}, py::arg("qobj"))
        .chained("send_to", &send_to, py::arg("panel"))
        .chained("add_qobj", [](py::object self, py::object obj) { send_to(obj, self); }, py::arg("obj"))
        .chained("position", xyz("position", 0.0), py::arg("x") = py::none(), py::arg("y") = py::none(), py::arg("z") = py::none())
        .chained("scale", xyz("scale", 1.0), py::arg("x") = py::none(), py::arg("y") = py::none(), py::arg("z") = py::none())
        .chained("rotation", xyz("rotation", 0.0), py::arg("x") = py::none(), py::arg("y") = py::none(), py::arg("z") = py::none())
        .def("delete", &delete_object, "Removes the object from the engine's scene.")
        .def("debug", [](py::object self) { return self.attr("update")(py::arg("debug") = true); },
             "Sends the object marked for debugging (its update(debug=True)).")
        .def("get_name", [](py::object self) { return self.attr(QN("_qobj_name")); })
        .chained("set_random_unique_name",
                 [](py::object self) { self.attr(QN("_qobj_name")) = random_name(self.attr(QN("type")).cast<std::string>()); })
        .def("get_id", [](py::object self) { return self.attr(QN("_qobj_id")); })
        .property("copy", &snapshot_copy, "A new envelope holding the object's current state.")
        .def("__copy__", &shallow_copy)
        .def("__repr__",
             [](py::object self) {
                 return "<" + py::str(py::type::of(self).attr(QN("__name__"))).cast<std::string>() + " " + describe(self) + ">";
             })
        .attr("_reply_wanted", py::bool_(false));
}
