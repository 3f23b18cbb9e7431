// qalvor.render.chart: `Chart`, one or more data series drawn as a line, bar,
// pie, surface or dial chart.
//
// The chart keeps a registry of series (`metrics`: id of the series -> the
// series, in registration order). Title, visual type, domain, range, tags and
// window stay in the payload from send to send; `update()` rebuilds the
// payload's series list from the registry, every series whole with all its
// points so far, sends the chart, and `_clear_data()` empties the list again.
#include "module.hpp"
#include "payload.hpp"
#include "pyclass.hpp"

#include <string>

namespace py = pybind11;

namespace qalvor::render::chart {

py::object payload(const py::object &self) { return self.attr("proto").attr("chart"); }

py::object qobj_class() { return import_attr("qalvor.render.qobj", "Qobj"); }

void init(py::object self, py::object nsocket, py::object title, py::object data_domain, py::object data_range,
          py::object visual_type, py::object metrics) {
    qobj_class().attr("__init__")(self, nsocket, self.attr("get_type")());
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
    payload::set(payload(self), "title", title, "Chart.set_title: chart_title");
    self.attr("title") = title;
}

void set_type(py::object self, py::object type) {
    payload::set(payload(self), "visual_type", type, "Chart.set_type: type");
    self.attr("type") = type;
}

void set_pair(py::object self, const char *field, py::object min, py::object max) {
    const std::string what = std::string("Chart.set_") + field + ": ";
    py::object pair = py::module_::import("qalvor.proto.chart_msg").attr("Min_Max_Pair")();
    payload::set(pair, "min", min, what + "min");
    payload::set(pair, "max", max, what + "max");
    payload(self).attr(field).attr("CopyFrom")(pair);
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
                                 payload::type_name(tags[i]));
    if (clear_attributes.is(py::bool_(true))) payload(self).attr("ClearField")("attributes");
    payload(self).attr("attributes").attr("extend")(tags);
}

void set_window(py::object self, py::object window, py::object sparse) {
    const char *member = nullptr;
    if (sparse.is(py::bool_(true))) member = "sparse_window";
    else if (sparse.is(py::bool_(false))) member = "sequential_window";
    if (!member) return;
    if (PyBool_Check(window.ptr()))
        throw py::type_error("Chart.set_window: window must be a number of points, not a bool");
    payload::set(payload(self).attr(member), "value", window, "Chart.set_window: window");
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
        throw py::type_error("Chart.update: " + who + " is a " + payload::type_name(series) +
                             ", not a series (it has no " + name + ")");
    return series.attr(name);
}

// One Metric_Proto per series, appended to the payload's `metrics`.
void write_series(py::object metrics_field, const py::handle &series, size_t index) {
    const std::string who = series_name(series, index);
    static const char *const axes[][2] = {{"points_X", "points_x"}, {"points_Y", "points_y"}, {"points_Z", "points_z"}};
    std::vector<float> values[3];
    for (int a = 0; a < 3; ++a)
        values[a] = payload::floats(series_attr(series, axes[a][0], who), "Chart.update: " + who + ": " + axes[a][0]);
    py::list tags(series_attr(series, "attributes", who));
    for (size_t i = 0; i < tags.size(); ++i)
        if (!PyUnicode_Check(tags[i].ptr()))
            throw py::type_error("Chart.update: " + who + ": attributes[" + std::to_string(i) +
                                 "] must be a string, not " + payload::type_name(tags[i]));
    py::object label = series_attr(series, "label", who);
    if (!PyUnicode_Check(label.ptr()))
        throw py::type_error("Chart.update: " + who + ": label must be a string, not " + payload::type_name(label));
    const bool colored = series_attr(series, "has_color", who).is(py::bool_(true));
    double rgb[3] = {0, 0, 0};
    if (colored) {
        const char *names[] = {"r", "g", "b"};
        for (int c = 0; c < 3; ++c)
            rgb[c] = payload::number(series_attr(series, names[c], who), "Chart.update: " + who + ": colour " + names[c]);
    }

    py::object msg = metrics_field.attr("add")();
    for (int a = 0; a < 3; ++a) payload::extend_floats(msg, axes[a][1], values[a]);
    msg.attr("attributes").attr("extend")(tags);
    msg.attr("label") = label;
    py::object color = msg.attr("color");
    if (colored) {
        py::object vec = color.attr("vector");
        vec.attr("x") = rgb[0];
        vec.attr("y") = rgb[1];
        vec.attr("z") = rgb[2];
        color.attr("random_color") = false;
    } else {
        color.attr("random_color") = true;
    }
}

// Sends every registered series whole. The series list is emptied before it
// is built and again when building or sending fails, so a failed update never
// leaves series behind to go out twice with the next one.
void update(py::object self) {
    py::object chart = payload(self);
    chart.attr("ClearField")("metrics");
    try {
        py::object field = chart.attr("metrics");
        py::list registered = py::dict(self.attr("metrics")).attr("values")();
        for (size_t i = 0; i < registered.size(); ++i) write_series(field, registered[i], i);
        qobj_class().attr("update")(self);
    } catch (...) {
        chart.attr("ClearField")("metrics");
        throw;
    }
}

}  // namespace qalvor::render::chart

QALVOR_MODULE(m) {
    using namespace qalvor::render::chart;
    py::object base = qalvor::import_attr("qalvor.render.qobj", "Qobj");  // and chained
    py::module_::import("qalvor.socket");
    py::module_::import("qalvor.render.metric");  // Metric
    py::module_::import("qalvor.proto.metric_msg");  // Metric_Proto
    py::module_::import("numbers");

    py::list unit;
    unit.append(0.0);
    unit.append(1.0);
    qalvor::PyClass(m, "Chart", base,
                    "A chart of one or more data series (`Metric`), drawn as a \"Line\", \"Bar\", \"Pie\", \"Surface\" "
                    "or \"Dial\" chart. Every update() sends all registered series with all their points.")
        .type_string("Chart")
        .def("__init__", &init, py::arg("nsocket"), py::arg("title") = "", py::arg("data_domain") = unit,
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
        .chained("update", &update)
        .def("_clear_data", [](py::object self) { payload(self).attr("ClearField")("metrics"); })
        .def("clone", [](py::object self) { return py::module_::import("copy").attr("copy")(self); });
}
