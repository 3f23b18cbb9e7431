// qalvor.render.chart: `Chart`, one or more data series drawn as a line, bar,
// pie, surface or dial chart.
//
// The chart keeps a registry of series (`metrics`: id of the series -> the
// series, in registration order). Title, visual type, domain, range, tags and
// window stay in the payload; every `update()` sends all registered series whole,
// written here as a tail record of the payload's `metrics`. Plain numbers read
// from a series' list are cached between updates (`_series_cache`), so an update
// converts only the values added since the last one.
#include "module.hpp"
#include "payload.hpp"
#include "pyclass.hpp"
#include "wire.hpp"

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace qalvor::render::chart {

void init(py::object self, py::object, py::object title, py::object data_domain, py::object data_range,
          py::object visual_type, py::object metrics) {
    self.attr("set_title")(title);
    self.attr("metrics") = py::dict();
    self.attr("include_metrics")(metrics);
    self.attr("set_type")(visual_type);
    self.attr("set_domain")(data_domain[py::int_(0)], data_domain[py::int_(1)]);
    self.attr("set_range")(data_range[py::int_(0)], data_range[py::int_(1)]);
}

// The payload is written first: a value the field refuses leaves the object
// as it was (its `type` attribute is also the envelope's type).
void set_title(py::object self, py::object title) {
    payload::set(payload_of(self), "title", title, "Chart.set_title: chart_title");
    self.attr("title") = title;
}

void set_type(py::object self, py::object type) {
    payload::set(payload_of(self), "visual_type", type, "Chart.set_type: type");
    self.attr("type") = type;
}

void set_pair(py::object self, const char *field, py::object min, py::object max) {
    const std::string what = std::string("Chart.set_") + field + ": ";
    py::object pair = py::module_::import("qalvor.proto.chart_msg").attr("Min_Max_Pair")();
    payload::set(pair, "min", min, what + "min");
    payload::set(pair, "max", max, what + "max");
    payload_of(self).attr(field).attr("CopyFrom")(pair);
    py::list kept;
    kept.append(min);
    kept.append(max);
    self.attr(field) = kept;
}

void set_attribute(py::object self, py::object attributes, py::object clear_attributes) {
    py::list tags(attributes);
    for (size_t i = 0; i < tags.size(); ++i)
        if (!PyUnicode_Check(tags[i].ptr()))
            throw py::type_error("Chart.set_attribute: attributes[" + std::to_string(i) + "] must be a string, not " +
                                 qalvor::type_name(tags[i]));
    if (clear_attributes.is(py::bool_(true))) payload_of(self).attr("ClearField")("attributes");
    payload_of(self).attr("attributes").attr("extend")(tags);
}

void set_window(py::object self, py::object window, py::object sparse) {
    const char *member = nullptr;
    if (sparse.is(py::bool_(true))) member = "sparse_window";
    else if (sparse.is(py::bool_(false))) member = "sequential_window";
    if (!member) return;
    if (PyBool_Check(window.ptr()))
        throw py::type_error("Chart.set_window: window must be a number of points, not a bool");
    payload::set(payload_of(self).attr(member), "value", window, "Chart.set_window: window");
}

void include_metrics(py::object self, py::object metrics, py::object append) {
    py::list given(metrics);  // taken whole first: a failure leaves the registry as it was
    py::dict registry = self.attr("metrics");
    if (!append.is(py::bool_(true))) registry.clear();
    for (py::handle series : given) registry[py::int_(reinterpret_cast<uintptr_t>(series.ptr()))] = series;
}

py::object metric(py::object self, py::object x, py::object y, py::object z, py::object label, py::object attributes) {
    py::object series = import_attr("qalvor.render.metric", "Metric")(
        py::arg("x") = x, py::arg("y") = y, py::arg("z") = z, py::arg("label") = label,
        py::arg("attributes") = attributes);
    py::dict registry = self.attr("metrics");
    registry[py::int_(reinterpret_cast<uintptr_t>(series.ptr()))] = series;
    series.attr("set_label")(label);
    return series;
}

std::string series_name(const py::handle &series, size_t index) {
    std::string name = "series " + std::to_string(index);
    py::object label = py::getattr(series, "label", py::none());
    if (PyUnicode_Check(label.ptr()) && PyUnicode_GetLength(label.ptr()) > 0)
        name += " ('" + label.cast<std::string>() + "')";
    return name;
}

py::object series_attr(const py::handle &series, const char *name, const std::string &who) {
    if (!py::hasattr(series, name))
        throw py::type_error("Chart.update: " + who + " is a " + qalvor::type_name(series) +
                             ", not a series (it has no " + name + ")");
    return series.attr(name);
}

// Field numbers of the messages the series are written as, read from the
// schema when the module loads.
struct Fields {
    uint32_t chart;                  // Qobj.chart
    uint32_t metrics;                // Chart.metrics
    uint32_t points[3];              // Metric_Proto.points_x, points_y, points_z
    uint32_t label, color, attributes;
    uint32_t vector, random_color;   // Color
    uint32_t xyz[3];                 // Vec3.x, y, z
};
Fields fields;

using wire::field_number;
using wire::record_size;
using wire::tag_size;

void load_fields() {
    py::object qobj = import_attr("qalvor.proto.qobj_msg", "Qobj");
    py::object chart = import_attr("qalvor.proto.chart_msg", "Chart");
    py::object metric = import_attr("qalvor.proto.metric_msg", "Metric_Proto");
    py::object color = import_attr("qalvor.proto.metric_msg", "Color");
    py::object vec3 = import_attr("qalvor.proto.types_msg", "Vec3");
    fields.chart = field_number(qobj, "chart");
    fields.metrics = field_number(chart, "metrics");
    const char *axes[] = {"points_x", "points_y", "points_z"}, *xyz[] = {"x", "y", "z"};
    for (int a = 0; a < 3; ++a) {
        fields.points[a] = field_number(metric, axes[a]);
        fields.xyz[a] = field_number(vec3, xyz[a]);
    }
    fields.label = field_number(metric, "label");
    fields.color = field_number(metric, "color");
    fields.attributes = field_number(metric, "attributes");
    fields.vector = field_number(color, "vector");
    fields.random_color = field_number(color, "random_color");
}

// The converted prefix of plain numbers (their values never change) of a list, with references to its
// items; a later update compares item pointers with it and converts only what was added since.
struct AxisCache {
    py::object seq;
    std::vector<PyObject *> items;
    std::vector<float> values;

    void clear() {
        for (PyObject *o : items) Py_DECREF(o);
        items.clear();
        values.clear();
    }
    ~AxisCache() { clear(); }
};

struct SeriesCache {
    AxisCache axes[3];
};

// One vector ready to be written: the cached prefix and the values converted
// now, or (for an array or another iterable) a source read while writing.
struct Axis {
    const float *prefix = nullptr;
    size_t prefix_n = 0;
    std::vector<float> rest;
    std::unique_ptr<payload::FloatSource> source;

    size_t size() const { return source ? source->size() : prefix_n + rest.size(); }
    void write(char *out) const {
        if (source) return source->write(out);
        if (prefix_n) std::memcpy(out, prefix, prefix_n * sizeof(float));
        if (!rest.empty()) std::memcpy(out + prefix_n * sizeof(float), rest.data(), rest.size() * sizeof(float));
    }
};

Axis read_axis(AxisCache &cache, const py::handle &seq, const std::string &what) {
    Axis axis;
    if (!PyList_Check(seq.ptr()) && !PyTuple_Check(seq.ptr())) {
        cache.clear();
        cache.seq = py::none();
        axis.source.reset(new payload::FloatSource(seq, what));
        return axis;
    }
    if (!cache.seq.is(seq)) {
        cache.clear();
        cache.seq = py::reinterpret_borrow<py::object>(seq);
    }
    PyObject *s = seq.ptr();
    const size_t n = static_cast<size_t>(PySequence_Fast_GET_SIZE(s));
    size_t k = cache.items.size();
    if (k > n || (k && std::memcmp(PySequence_Fast_ITEMS(s), cache.items.data(), k * sizeof(PyObject *)) != 0)) {
        cache.clear();
        k = 0;
    }
    size_t i = k;
    for (; i < n; ++i) {  // no interpreter code runs here: the list stays as it is
        PyObject *item = PySequence_Fast_GET_ITEM(s, static_cast<py::ssize_t>(i));
        double v;
        if (PyFloat_Check(item)) {
            v = PyFloat_AS_DOUBLE(item);
        } else if (PyLong_Check(item)) {
            v = PyLong_AsDouble(item);
            if (v == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                throw py::value_error(what + "[" + std::to_string(i) + "] is too large for a float");
            }
        } else {
            break;
        }
        cache.values.push_back(static_cast<float>(v));
        Py_INCREF(item);
        cache.items.push_back(item);
    }
    // Other items (numpy scalars, tensors ...) are converted at every update:
    // their values may change.
    for (; i < n; ++i) {
        if (static_cast<size_t>(PySequence_Fast_GET_SIZE(s)) != n)
            throw std::runtime_error(what + " changed length while it was read");
        py::object item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(s, static_cast<py::ssize_t>(i)));
        axis.rest.push_back(static_cast<float>(payload::number(item, what + "[" + std::to_string(i) + "]")));
    }
    axis.prefix = cache.values.data();
    axis.prefix_n = cache.values.size();
    return axis;
}

// The vector's floats, converted or copied straight into place.
void write_floats(wire::Writer &w, uint32_t field, const Axis &src) {
    const size_t n = src.size();
    if (!n) return;
    w.head(field, n * 4);
    src.write(w.p);
    wire::to_little_endian(w.p, n);
    w.p += n * 4;
}

std::string_view utf8_of(const py::handle &text, const std::string &what) {
    Py_ssize_t n = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!utf8) {
        PyErr_Clear();
        throw py::value_error(what + " cannot be written as UTF-8");
    }
    return {utf8, static_cast<size_t>(n)};
}

// One series, read and checked whole before anything is written; then written
// as the wire encoding of a Metric_Proto: its three vectors, label, colour (the
// chosen one, or a request for a random one) and tags.
struct Series {
    Axis axes[3];
    py::list tags;  // holds the strings the views below point into
    std::vector<std::string_view> tag_text;
    py::object label;
    std::string_view label_text;
    bool colored = false;
    float rgb[3] = {0, 0, 0};

    Series(const py::handle &series, size_t index, SeriesCache &cache) {
        const std::string who = series_name(series, index);
        static const char *const names[] = {"points_X", "points_Y", "points_Z"};
        for (int a = 0; a < 3; ++a)
            axes[a] = read_axis(cache.axes[a], series_attr(series, names[a], who),
                                "Chart.update: " + who + ": " + names[a]);
        tags = py::list(series_attr(series, "attributes", who));
        for (size_t i = 0; i < tags.size(); ++i) {
            const std::string what = "Chart.update: " + who + ": attributes[" + std::to_string(i) + "]";
            if (!PyUnicode_Check(tags[i].ptr()))
                throw py::type_error(what + " must be a string, not " + qalvor::type_name(tags[i]));
            tag_text.push_back(utf8_of(tags[i], what));
        }
        label = series_attr(series, "label", who);
        if (!PyUnicode_Check(label.ptr()))
            throw py::type_error("Chart.update: " + who + ": label must be a string, not " + qalvor::type_name(label));
        label_text = utf8_of(label, "Chart.update: " + who + ": label");
        colored = series_attr(series, "has_color", who).is(py::bool_(true));
        if (colored) {
            const char *rgb_names[] = {"r", "g", "b"};
            for (int c = 0; c < 3; ++c)
                rgb[c] = static_cast<float>(payload::number(series_attr(series, rgb_names[c], who),
                                                            "Chart.update: " + who + ": colour " + rgb_names[c]));
        }
    }

    size_t vector_size() const {
        size_t n = 0;
        for (uint32_t f : fields.xyz) n += tag_size(f) + 4;
        return n;
    }
    size_t color_size() const {
        return colored ? record_size(fields.vector, vector_size()) : tag_size(fields.random_color) + 1;
    }
    size_t body_size() const {
        size_t n = 0;
        for (int a = 0; a < 3; ++a)
            if (axes[a].size()) n += record_size(fields.points[a], axes[a].size() * 4);
        if (!label_text.empty()) n += record_size(fields.label, label_text.size());
        n += record_size(fields.color, color_size());
        for (const auto &t : tag_text) n += record_size(fields.attributes, t.size());  // "" too
        return n;
    }

    void write(wire::Writer &w) const {
        for (int a = 0; a < 3; ++a) write_floats(w, fields.points[a], axes[a]);
        if (!label_text.empty()) {
            w.head(fields.label, label_text.size());
            w.raw(label_text.data(), label_text.size());
        }
        w.head(fields.color, color_size());
        if (colored) {
            w.head(fields.vector, vector_size());
            for (int c = 0; c < 3; ++c) w.fixed32(fields.xyz[c], rgb[c]);
        } else {
            w.tag(fields.random_color, wire::kVarint);
            w.varint(1);
        }
        for (const auto &t : tag_text) {
            w.head(fields.attributes, t.size());
            w.raw(t.data(), t.size());
        }
    }
};

// Sends every registered series whole, encoded in one pass into the tail record
// `chart { metrics {...} ... }`; a series that cannot be read fails the update before anything is sent.
py::capsule new_cache() {
    return py::capsule(new SeriesCache, [](void *p) { delete static_cast<SeriesCache *>(p); });
}

void update(py::object self, py::object debug) {
    // The conversion caches of the registered series (`_series_cache`: the
    // series' id -> its cache), kept for the series still registered.
    py::list registered = py::dict(self.attr("metrics")).attr("items")();  // a snapshot
    py::dict old_caches = py::getattr(self, "_series_cache", py::dict());
    py::dict caches;
    std::vector<Series> all;
    all.reserve(registered.size());
    for (size_t i = 0; i < registered.size(); ++i) {
        py::tuple entry = registered[i];
        py::object cache = old_caches.contains(entry[0]) ? py::object(old_caches[entry[0]]) : new_cache();
        caches[entry[0]] = cache;
        all.emplace_back(entry[1], i, *static_cast<SeriesCache *>(py::capsule(cache).get_pointer()));
    }
    self.attr("_series_cache") = caches;
    py::tuple tail;
    if (!all.empty()) {
        std::vector<size_t> bodies;
        size_t total = 0;
        for (const auto &s : all) {
            bodies.push_back(s.body_size());
            total += record_size(fields.metrics, bodies.back());
        }
        std::string head;
        wire::put_head(head, fields.chart, total);
        py::object record = py::reinterpret_steal<py::object>(
            PyBytes_FromStringAndSize(nullptr, static_cast<py::ssize_t>(total)));
        if (!record) throw py::error_already_set();
        wire::Writer w{PyBytes_AS_STRING(record.ptr())};
        for (size_t i = 0; i < all.size(); ++i) {
            w.head(fields.metrics, bodies[i]);
            all[i].write(w);
        }
        if (w.p != PyBytes_AS_STRING(record.ptr()) + total)
            throw std::logic_error("Chart.update: the series record came out at another size than computed");
        tail = py::make_tuple(py::bytes(head), record);
    }
    send(self, debug, tail);
}

}  // namespace qalvor::render::chart

QALVOR_MODULE(m) {
    using namespace qalvor::render::chart;
    qalvor::preload({"qalvor.render.metric", "qalvor.proto.metric_msg", "numbers"});
    load_fields();

    py::list unit;
    unit.append(0.0);
    unit.append(1.0);
    qalvor::SceneClass(m, "Chart", "Chart", "chart",
                       "A chart of one or more data series (`Metric`), drawn as a \"Line\", \"Bar\", \"Pie\", "
                       "\"Surface\" or \"Dial\" chart. Every update() sends all registered series with all their points.")
        .init(&init, py::arg("nsocket"), py::arg("title") = "", py::arg("data_domain") = unit,
             py::arg("data_range") = unit, py::arg("visual_type") = "Line", py::arg("metrics") = py::list())
        .chained("set_title", &set_title, py::arg("chart_title"))
        .chained("set_type", &set_type, py::arg("type"),
                 "The visual type: \"Line\", \"Bar\", \"Pie\", \"Surface\" or \"Dial\".")
        .chained("set_domain", [](py::object self, py::object min, py::object max) { set_pair(self, "domain", min, max); },
                 py::arg("min"), py::arg("max"))
        .chained("set_range", [](py::object self, py::object min, py::object max) { set_pair(self, "range", min, max); },
                 py::arg("min"), py::arg("max"))
        .chained("set_attribute", &set_attribute, py::arg("attributes") = py::list(),
                 py::arg("clear_attributes") = false,
                 "Chart tags; \"wireframe\" shows the connections between the points of a \"Surface\" chart.")
        .chained("set_window", &set_window, py::arg("window") = 50, py::arg("sparse") = false,
                 "Shows the last `window` points (sequential) or `window` points spread over all (sparse).")
        .chained("include_metrics", &include_metrics, py::arg("metrics"), py::arg("append") = true)
        .def("metric", &metric, py::arg("x") = py::none(), py::arg("y") = py::none(), py::arg("z") = py::none(),
             py::arg("label") = "", py::arg("attributes") = py::none(),
             "Makes a new series, registers it with the chart and returns it.")
        .chained("update", &update, py::arg("debug") = false, "Sends the chart with every registered series.")
        .clears({"metrics"})
        .clone();
}
