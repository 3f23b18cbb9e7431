// qalvor.render.legacychart: `LegacyChart`, the older chart: one series of
// values drawn as a line graph, a bar graph or a height map.
//
// The values, the `append` flag, the colour and the smoothing are emptied after
// every send; the other display switches, the dimensions, the height-map size
// and the labels stay set and go out again with every later send.
#include "module.hpp"
#include "payload.hpp"
#include "pyclass.hpp"

#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace qalvor::render::legacychart {

// An int32 value: an integer in range; a bool is no number of points.
int32_t int32_of(const py::handle &v, const std::string &what) {
    if (!PyLong_Check(v.ptr()) || PyBool_Check(v.ptr()))
        throw py::type_error(what + " must be an integer, not " + qalvor::type_name(v));
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (overflow || x < INT32_MIN || x > INT32_MAX)
        throw py::value_error(what + " = " + py::repr(v).cast<std::string>() + " is outside the 32-bit range");
    return static_cast<int32_t>(x);
}

// The values replace those set before; None writes nothing, `append` included.
void points(py::object self, py::object values, py::object append) {
    if (values.is_none()) return;
    if (!PyLong_Check(append.ptr()) && qalvor::type_name(append) != "bool")
        throw py::type_error("LegacyChart.points: append must be True or False, not " +
                             qalvor::type_name(append));
    const bool add = py::bool_(append);
    std::vector<float> v = qalvor::payload::floats(values, "LegacyChart.points: points");
    py::object chart = qalvor::payload_of(self);
    qalvor::payload::replace_floats(chart, "points", v);
    chart.attr("append").attr("value") = add;
}

void color(py::object self, py::object r, py::object g, py::object b) {
    const double rgb[] = {qalvor::payload::number(r, "LegacyChart.color: r"),
                          qalvor::payload::number(g, "LegacyChart.color: g"),
                          qalvor::payload::number(b, "LegacyChart.color: b")};
    py::object vec = qalvor::payload_of(self).attr("color");
    vec.attr("x") = rgb[0];
    vec.attr("y") = rgb[1];
    vec.attr("z") = rgb[2];
}

// Label text -> the index at which it is shown. Labels named again get the new
// index; the others stay. Every entry is checked before any is written.
void set_labels_with_indices(py::object self, py::object labels) {
    if (labels.is_none() || !py::hasattr(labels, "keys"))
        throw py::type_error("LegacyChart.set_labels_with_indices: labels_with_indices_dict must be a mapping of "
                             "label to index, not " + qalvor::type_name(labels));
    std::vector<std::pair<py::object, int32_t>> entries;
    for (py::handle key : labels) {
        if (!PyUnicode_Check(key.ptr()))
            throw py::type_error("LegacyChart.set_labels_with_indices: label " + py::repr(key).cast<std::string>() +
                                 " must be a string");
        entries.emplace_back(py::reinterpret_borrow<py::object>(key),
                             int32_of(labels[key], "LegacyChart.set_labels_with_indices: index of '" +
                                                       key.cast<std::string>() + "'"));
    }
    py::object map = qalvor::payload_of(self).attr("labels_with_indices");
    for (const auto &e : entries) map[e.first] = e.second;
}

void dimensions(py::object self, py::object data_domain, py::object data_range) {
    const double domain = qalvor::payload::number(data_domain, "LegacyChart.dimensions: data_domain");
    const double range = qalvor::payload::number(data_range, "LegacyChart.dimensions: data_range");
    py::object chart = qalvor::payload_of(self);
    chart.attr("domain") = domain;
    chart.attr("range") = range;
}

// The plane size is written when both sizes are given (not None, not 0), also
// when the height map is switched off.
void heightmap(py::object self, py::object width, py::object length, py::object on) {
    const bool sized = py::bool_(length) && py::bool_(width);
    int32_t w = 0, l = 0;
    if (sized) {
        w = int32_of(width, "LegacyChart.heightmap: width");
        l = int32_of(length, "LegacyChart.heightmap: length");
    }
    py::object chart = qalvor::payload_of(self);
    qalvor::payload::set(chart, "heightmap", on, "LegacyChart.heightmap: heightmap");
    if (sized) {
        chart.attr("heightmap_width") = w;
        chart.attr("heightmap_length") = l;
    }
}

void init(py::object self, py::object, py::object points, py::object data_domain, py::object data_range) {
    self.attr("points")(points);
    // Dimensions given here are written as dimensions() writes them (the one
    // left out as 1.0); without them the payload stays unset.
    if (!data_domain.is_none() || !data_range.is_none())
        self.attr("dimensions")(data_domain.is_none() ? py::float_(1.0) : data_domain,
                                data_range.is_none() ? py::float_(1.0) : data_range);
}

}  // namespace qalvor::render::legacychart

QALVOR_MODULE(m) {
    using namespace qalvor::render::legacychart;
    qalvor::preload({"os", "numbers"});

    // One bool field written from one argument.
    auto flag = [](const char *field, const char *method) {
        return [field, method](py::object self, py::object value) {
            qalvor::payload::set(qalvor::payload_of(self), field, value, std::string("LegacyChart.") + method);
        };
    };
    qalvor::SceneClass(m, "LegacyChart", "LegacyChart", "legacychart",
                       "The older chart: one series of values drawn as a line graph, a bar graph or a height map.")
        .init(&init, py::arg("nsocket"), py::arg("points") = py::none(), py::arg("data_domain") = py::none(),
             py::arg("data_range") = py::none())
        .chained("points", &points, py::arg("points") = py::none(), py::arg("append") = false,
                 "The values (a one-dimensional sequence), replacing those set before; append=True tells the "
                 "engine to add them to the values it shows.")
        .chained("color", &color, py::arg("r") = 0.0, py::arg("g") = 0.0, py::arg("b") = 0.0)
        .chained("compress", flag("compress", "compress"), py::arg("compress") = true,
                 "Keeps the rendered points within a fixed span along the X axis.")
        .chained("set_labels_with_indices", &set_labels_with_indices, py::arg("labels_with_indices_dict") = py::none(),
                 "Labels shown next to the data, each at its index.")
        .chained("dimensions", &dimensions, py::arg("data_domain"), py::arg("data_range"))
        .chained("smooth", flag("smooth", "smooth"), py::arg("smooth") = true, "Joins the points by a curved spline.")
        .chained("as_bar_graph", flag("bar_graph", "as_bar_graph"), py::arg("enable_as_bar_graph") = true)
        .chained("color_floor", flag("color_floor", "color_floor"), py::arg("enable_color_floor") = true,
                 "Colours each whole bar by its point's value.")
        .chained("add_border", flag("add_border", "add_border"), py::arg("enable_border") = true)
        .chained("filled", flag("filled", "filled"), py::arg("enable_filled") = true,
                 "Fills the space under the line with a colour gradient.")
        .chained("heightmap", &heightmap, py::arg("width"), py::arg("length"), py::arg("heightmap") = true,
                 "Draws the values as a height map on a width x length plane (the engine picks the size when "
                 "either is 0 or None).")
        .chained("wireframe", flag("wireframe", "wireframe"), py::arg("wireframe") = true,
                 "Draws the height map as a wireframe.")
        .clone()
        .clears({"points", "append", "color", "smooth"});
}
