// qalvor.analytics.qanalytics: `Analytics`, usage reports to the Mixpanel
// service: a user profile when the object is made, then named events.
//
// Reporting is off in development builds (a version containing "dev") unless
// overridden, off when the creator asks, and off whenever DO_NOT_TRACK or
// QALVOR_NO_ANALYTICS is set. Nothing here ever raises while reporting: a
// client that cannot be made, and any failure while reporting, pass in silence.
//
// The user id is derived from the machine's 48-bit hardware address: the
// address seeds SplitMix64, whose first four outputs fill the xoshiro256+
// state, and the first xoshiro256+ output, in decimal, is the id. A machine
// without a readable address (multicast bit set) gets one fixed id. The
// address itself is never reported, printed or kept as such.
#include "analytics_settings.hpp"
#include "module.hpp"
#include "pyclass.hpp"

#include <cstdint>
#include <string>

namespace py = pybind11;

namespace qalvor::analytics::qanalytics {

constexpr uint64_t kIncrement = 0x9E3779B97F4A7C15ULL;
constexpr uint64_t kMix1 = 0xBF58476D1CE4E5B9ULL;
constexpr uint64_t kMix2 = 0x94D049BB133111EBULL;

py::object module_attr(const char *name) { return import_attr("qalvor.analytics.qanalytics", name); }

py::object word(uint64_t value) { return import_attr("numpy", "uint64")(py::int_(value)); }
uint64_t value_of(const py::handle &w) { return py::int_(py::reinterpret_borrow<py::object>(w)).cast<uint64_t>(); }

uint64_t rotl_value(uint64_t x, unsigned k) {
    k &= 63U;
    return k == 0 ? x : (x << k) | (x >> (64U - k));
}

// Swallows the failures of a report (not KeyboardInterrupt or SystemExit).
template <typename F>
void quietly(F f) {
    try {
        f();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    } catch (const std::exception &) {
    }
}

bool is_dev(py::object self) {
    std::string version = "dev";
    try {
        version = py::str(import_attr("qalvor.version", "__version__")).cast<std::string>();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    self.attr("version") = version;
    return version.find("dev") != std::string::npos;
}

bool reporting(const py::object &self) {
    return self.attr("enabled").cast<bool>() && !self.attr("mp").is_none() && !opted_out();
}

py::object get_user(py::object self) {
    return py::getattr(self, "m_user_id", py::none());
}

void set_user(py::object self, py::object user_id) { self.attr("m_user_id") = py::str(user_id); }

void track(py::object self, py::object event_name, py::object args) {
    if (!reporting(self)) return;
    quietly([&] {
        py::dict properties = args.is_none() ? py::dict() : py::reinterpret_borrow<py::dict>(args);
        if (!args.is_none() && !py::isinstance<py::dict>(args)) throw py::type_error("args must be a dict");
        properties["version"] = self.attr("version");
        properties["is_dev"] = py::bool_(is_dev(self));
        self.attr("mp").attr("track")(get_user(self), event_name, properties);
    });
}

void people(py::object self, py::object args) {
    if (!reporting(self)) return;
    quietly([&] {
        py::dict properties = args.is_none() ? py::dict() : py::reinterpret_borrow<py::dict>(args);
        if (!args.is_none() && !py::isinstance<py::dict>(args)) throw py::type_error("args must be a dict");
        properties["$hostname"] = py::str(module_attr("socket").attr("gethostname")());
        properties["version"] = self.attr("version");
        properties["is_dev"] = py::bool_(is_dev(self));
        self.attr("mp").attr("people_set")(get_user(self), properties);
    });
}

py::object splitmix64_next(py::object self) {
    const uint64_t seed = value_of(self.attr("splitmix_seed")) + kIncrement;
    self.attr("splitmix_seed") = word(seed);
    uint64_t z = seed;
    z = (z ^ (z >> 30)) * kMix1;
    z = (z ^ (z >> 27)) * kMix2;
    return word(z ^ (z >> 31));
}

void splitmix64_seed(py::object self) {
    py::list s = self.attr("s");
    for (int i = 0; i < 4; ++i) s[i] = splitmix64_next(self);
}

py::object random_next(py::object self) {
    py::list state = self.attr("s");
    uint64_t s[4];
    for (int i = 0; i < 4; ++i) s[i] = value_of(state[i]);
    const uint64_t result = s[0] + s[3];
    const uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl_value(s[3], 45);
    for (int i = 0; i < 4; ++i) state[i] = word(s[i]);
    return word(result);
}

// The id from the hardware address; the address is only read here.
void derive_user(py::object self) {
    const uint64_t node = py::int_(py::module_::import("uuid").attr("getnode")()).cast<uint64_t>();
    if ((node >> 40) & 1U) {
        set_user(self, import_attr("uuid", "UUID")(py::arg("int") = 1234, py::arg("version") = 4));
        return;
    }
    self.attr("splitmix_seed") = word(node);
    py::list s;
    for (int i = 0; i < 4; ++i) s.append(word(0));
    self.attr("s") = s;
    splitmix64_seed(self);
    set_user(self, py::str(py::int_(value_of(random_next(self)))));
}

void init(py::object self, bool enable, bool override) {
    self.attr("mp") = py::none();
    const bool dev = is_dev(self);
    self.attr("enabled") = py::bool_((dev ? (override && enable) : enable) && !opted_out());
    if (!self.attr("enabled").cast<bool>()) return;
    const char *configured = std::getenv(kTokenVariable);
    py::object token = configured != nullptr && *configured != '\0' ? py::object(py::str(configured))
                                                                      : module_attr("PROJECT_TOKEN");
    try {
        self.attr("mp") = module_attr("Mixpanel")(token);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        self.attr("mp") = py::none();
    }
    if (self.attr("mp").is_none()) return;
    derive_user(self);
    people(self, py::none());
}

}  // namespace qalvor::analytics::qanalytics

QALVOR_MODULE(m) {
    using namespace qalvor::analytics::qanalytics;
    m.attr("Mixpanel") = qalvor::import_attr("qalvor.analytics.mixpanel", "Mixpanel");
    m.attr("AsyncBufferedConsumer") = qalvor::import_attr("qalvor.analytics.mixpanel_async", "AsyncBufferedConsumer");
    m.attr("Path") = qalvor::import_attr("pathlib", "Path");
    for (const char *name : {"base64", "uuid", "socket", "re", "copy"}) m.attr(name) = py::module_::import(name);
    // Installed-package metadata (setuptools no longer ships pkg_resources).
    m.attr("metadata") = py::module_::import("importlib.metadata");
    m.attr("np") = py::module_::import("numpy");
    m.attr("get_project_root") = qalvor::import_attr("qalvor.utils", "get_project_root");
    m.attr("__version__") = qalvor::import_attr("qalvor.version", "__version__");
    // The Mixpanel project; the environment variable QALVOR_ANALYTICS_TOKEN replaces it.
    m.attr("PROJECT_TOKEN") = qalvor::analytics::kDefaultToken;
    qalvor::PyClass(m, "Analytics", py::none(),
                    "Usage reports to Mixpanel: a profile (\"$hostname\", \"version\", \"is_dev\") when made, then "
                    "events (\"version\", \"is_dev\") under an id derived from the machine's hardware address. Off "
                    "in development builds unless override=True, and whenever DO_NOT_TRACK or QALVOR_NO_ANALYTICS is "
                    "set. Never raises while reporting.")
        .def("__init__", &init, py::arg("enable") = true, py::arg("override") = false)
        .def("track", &track, py::arg("event_name"), py::arg("args") = py::none(),
             "Reports the event with the properties of `args` (a dict, changed in place) plus \"version\" and "
             "\"is_dev\".")
        .def("people", &people, py::arg("args") = py::none(),
             "Sets the user's profile: the properties of `args` plus \"$hostname\", \"version\" and \"is_dev\".")
        .def("enable", [](py::object self) { self.attr("enabled") = true; })
        .def("disable", [](py::object self) { self.attr("enabled") = false; })
        .def("is_dev", &is_dev, "Re-reads the package version; True for a development build (\"dev\" in it).")
        .def("get_user", &get_user, "The user id text (None before one was derived).")
        .def("set_user", &set_user, py::arg("user_id"), "Stores str(user_id) as the user id.")
        .def("splitmix64_next", &splitmix64_next, "One SplitMix64 step; returns its output (numpy.uint64).")
        .def("splitmix64_seed", &splitmix64_seed, "Fills the xoshiro256+ state s with four SplitMix64 outputs.")
        .def("random_next", &random_next, "One xoshiro256+ step on s; returns its output (numpy.uint64).")
        .def("rotl", [](py::object /*self*/, py::object spmix, py::object shifter) {
                 return word(rotl_value(value_of(spmix), py::int_(shifter).cast<unsigned>()));
             },
             py::arg("spmix"), py::arg("shifter"), "spmix rotated left by shifter bits, in 64 bits.");
}
