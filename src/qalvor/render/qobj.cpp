// qalvor.render.qobj: the scene-object base `Qobj` and the decorator `chained`.
//
// Every scene object owns one envelope (`proto`, a qalvor.Qobj message). Its
// class writes the payload; the base writes the header at each send (identity,
// type, unique name, placement, panel attachment, debug record), sends the
// envelope over the link, clears what belonged to that one send and hands the
// engine's answers to `_receive()`. The base keeps its own state under names
// starting with `_qobj_`, which no subclass uses.
#include "module.hpp"
#include "pyclass.hpp"

#include <atomic>
#include <cstdio>
#include <random>

namespace py = pybind11;

// An attribute name as an interned string made once per use site: update()
// runs thousands of times a second, and a name made anew for every lookup
// (allocated, decoded and hashed each time) would cost more than the lookup.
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

// The link's message limit (qalvor.socket.MAX_MESSAGE_SIZE), read once when the
// module loads: update() is called thousands of times a second.
uint64_t max_message_size = 0;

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

// Takes (and removes) an instance attribute set for the next send only.
py::object take_once(const py::object &self, py::handle name) {
    py::dict attrs = self.attr(QN("__dict__"));
    PyObject *value = PyDict_GetItemWithError(attrs.ptr(), name.ptr());  // borrowed
    if (value == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    py::object kept = py::reinterpret_borrow<py::object>(value);
    if (PyDict_DelItem(attrs.ptr(), name.ptr()) != 0) throw py::error_already_set();
    return kept;
}

// The number of bytes a bytes-like object holds (not its len(), which counts
// items or rows).
uint64_t buffer_size(const py::handle &part) {
    Py_buffer view{};
    if (PyObject_GetBuffer(part.ptr(), &view, PyBUF_SIMPLE) != 0) {
        PyErr_Clear();
        throw py::type_error("a wire tail part must be contiguous bytes-like data, got " +
                             py::str(py::type::of(part).attr(QN("__name__"))).cast<std::string>());
    }
    const uint64_t n = static_cast<uint64_t>(view.len);
    PyBuffer_Release(&view);
    return n;
}

// After a send of this size the envelope is rebuilt: the message runtime keeps
// the memory of cleared fields until the message itself goes, so an object
// updated again and again with large arrays would otherwise grow without end.
constexpr uint64_t kCompactAfter = 1 << 20;

py::object update(py::object self, bool debug) {
    // debug() asks through this flag, so that subclasses whose update() takes
    // other arguments (arrays, inputs) still send in debug mode.
    if (!take_once(self, QN("_qobj_debug_next")).is_none()) debug = true;
    // `_qobj_wire_tail`: a tuple of bytes-like buffers that a class hands over
    // for this send only. They follow the serialised envelope in the same frame
    // and must be complete records of the envelope (tag, length, value), which
    // a reader merges into it; large arrays go out this way without being
    // copied into the message first.
    py::object tail = take_once(self, QN("_qobj_wire_tail"));
    uint64_t tail_bytes = 0;
    if (!tail.is_none()) {
        tail = py::tuple(tail);
        for (py::handle part : tail) tail_bytes += buffer_size(part);
    }
    py::object link = link_of(self);
    py::object proto = self.attr(QN("proto"));
    stamp(self, proto);
    if (debug) {
        py::object rec = proto.attr(QN("debug"));
        rec.attr(QN("id")) = self.attr(QN("_qobj_id"));
        rec.attr(QN("type")) = self.attr(QN("type"));
        rec.attr(QN("opcode")) = import_attr("qalvor.proto.opcode_msg", "FORWARD");
    }
    const uint64_t limit = max_message_size;
    std::string what = "sending " + describe(self);
    bool request = py::bool_(py::getattr(self, QN("_reply_wanted"), py::bool_(false)));
    py::object answer = py::none();
    py::object data;
    uint64_t own_size = 0;
    try {
        // Serialised once and measured (the message runtime's ByteSize() would
        // encode the whole message too); refused before anything reaches the link.
        data = proto.attr(QN("SerializeToString"))();
        own_size = static_cast<uint64_t>(PyBytes_GET_SIZE(data.ptr()));
        const uint64_t size = own_size + tail_bytes;
        if (size > limit) {
            data = py::none();
            throw py::value_error("cannot send " + describe(self) + ": the message is " + std::to_string(size) +
                                  " bytes, more than the engine link carries (" + std::to_string(limit) + " bytes)");
        }
        if (!tail.is_none()) data = py::make_tuple(data) + py::tuple(tail);
        if (request) {
            answer = link.attr(QN("exchange"))(data, what);
        } else {
            link.attr(QN("send"))(data, what);
        }
    } catch (...) {
        // Not sent: what was set for this send stays for the next one, except
        // the debug mark, which belongs to this call only.
        if (debug) proto.attr(QN("ClearField"))("debug");
        throw;
    }
    data = py::none();
    tail = py::none();
    py::object clear = proto.attr(QN("ClearField"));
    // The placement, attachment and debug fields are written by this base only,
    // which marks the object when it does; unmarked, they are known to be empty.
    if (!take_once(self, QN("_qobj_header_set")).is_none() || debug)
        for (py::handle field : {QN("transformation"), QN("debug"), QN("panel_id"), QN("to_panel")}) clear(field);
    clear(QN("filepath"));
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
        throw std::runtime_error("the engine refused " + describe(self) + ": " + answer[py::int_(1)].cast<std::string>());
    return replies;
}

void place(py::object self, const char *key, py::object x, py::object y, py::object z) {
    // One sequence of three numbers is accepted as well as three numbers.
    if (y.is_none() && z.is_none() && !x.is_none() && py::isinstance<py::sequence>(x) && !py::isinstance<py::str>(x)) {
        py::sequence s = x;
        if (py::len(s) != 3) throw py::value_error(std::string(key) + " takes three numbers (x, y, z)");
        x = s[0], y = s[1], z = s[2];
    }
    self.attr(QN("_qobj_header_set")) = py::bool_(true);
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
    self.attr(QN("_qobj_header_set")) = py::bool_(true);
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
    // The envelope's module loads every payload module; load it with the base.
    py::module_::import("qalvor.proto.qobj_msg");
    max_message_size = qalvor::import_attr("qalvor.socket", "MAX_MESSAGE_SIZE").cast<uint64_t>();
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
        .def("update", &update, py::arg("debug") = false,
             "Sends the envelope, then clears what belonged to this send; returns the engine's answers "
             "for objects that ask for one.")
        .def("_clear_data", [](py::object) {})
        .def("_receive", [](py::object, py::object) {}, py::arg("qobj"))
        .chained("send_to", &send_to, py::arg("panel"))
        .chained("add_qobj", [](py::object self, py::object obj) { send_to(obj, self); }, py::arg("obj"))
        .chained("position", xyz("position", 0.0), py::arg("x") = py::none(), py::arg("y") = py::none(), py::arg("z") = py::none())
        .chained("scale", xyz("scale", 1.0), py::arg("x") = py::none(), py::arg("y") = py::none(), py::arg("z") = py::none())
        .chained("rotation", xyz("rotation", 0.0), py::arg("x") = py::none(), py::arg("y") = py::none(), py::arg("z") = py::none())
        .def("delete", &delete_object, "Removes the object from the engine's scene.")
        .def("debug",
             [](py::object self) {
                 self.attr(QN("_qobj_debug_next")) = true;
                 try {
                     return self.attr(QN("update"))();
                 } catch (...) {
                     take_once(self, QN("_qobj_debug_next"));
                     throw;
                 }
             },
             "Sends the object marked for debugging.")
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
