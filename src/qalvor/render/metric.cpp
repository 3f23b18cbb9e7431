// qalvor.render.metric: `Metric`, one data series of a chart (a plain object, sent whole by every update of
// a chart holding it). Vectors and tags are kept by reference; `append_values` extends the caller's list.
#include "module.hpp"
#include "payload.hpp"
#include "pyclass.hpp"

namespace py = pybind11;

namespace qalvor::render::metric {

const char *const kAxes[] = {"points_X", "points_Y", "points_Z"};

void init(py::object self, py::object x, py::object y, py::object z, py::object label, py::object attributes) {
    self.attr("label") = label;
    // Every series made without tags gets a list of its own.
    self.attr("attributes") = attributes.is_none() ? py::list() : attributes;
    self.attr("init_values")();
    self.attr("set_values")(x, y, z);
    self.attr("set_color")();
}

void init_values(py::object self) {
    for (const char *axis : kAxes) self.attr(axis) = py::list();
}

void set_values(py::object self, py::object x, py::object y, py::object z) {
    const py::object given[] = {x, y, z};
    for (int i = 0; i < 3; ++i)
        if (!given[i].is_none()) self.attr(kAxes[i]) = given[i];
}

void check_appendable(const char *arg, const py::object &values) {
    if (values.is_none()) return;
    const bool scalar_array = payload::is_array(values) && py::int_(values.attr("ndim")).cast<int>() == 0;
    if (scalar_array || PyUnicode_Check(values.ptr()) || PyBytes_Check(values.ptr()) ||
        !py::isinstance<py::iterable>(values))
        throw py::type_error(std::string("append_values: ") + arg + " must be a sequence of numbers, not " +
                             qalvor::type_name(values));
}

// Adds `values` to the end of one vector. A list grows in place (the caller's
// list too, when the series holds it); any other vector (a numpy array, a
// tuple) cannot grow, so it is turned into a list once and that list grows
// from then on. In-place `+=` would add a numpy array element-wise instead.
void append_to(py::object self, const char *axis, const py::object &values) {
    if (values.is_none()) return;
    py::object vec = self.attr(axis);
    if (!PyList_Check(vec.ptr())) {
        py::object as_list = py::hasattr(vec, "tolist") ? vec.attr("tolist")() : py::object(py::list(vec));
        if (!PyList_Check(as_list.ptr())) as_list = py::list(as_list);
        vec = as_list;
        self.attr(axis) = vec;
    }
    // An array's values go in as plain numbers, as they would from a list.
    vec.attr("extend")(payload::is_array(values) ? values.attr("tolist")() : values);
}

void append_values(py::object self, py::object x, py::object y, py::object z) {
    check_appendable("x", x);
    check_appendable("y", y);
    check_appendable("z", z);
    append_to(self, "points_X", x);
    append_to(self, "points_Y", y);
    append_to(self, "points_Z", z);
}

// Coordinates 0, 2, 1 of each point go to X, Y, Z: the array's second and
// third coordinates are exchanged.
void set_3Dpoints(py::object self, py::object points) {
    if (points.is_none()) return;
    std::vector<double> xs, ys, zs;
    payload::split_points<double>(points, "set_3Dpoints: points", [&](double a, double b, double c) {
        xs.push_back(a);
        ys.push_back(c);
        zs.push_back(b);
    });
    auto to_list = [](const std::vector<double> &v) {
        py::list out(v.size());
        for (size_t i = 0; i < v.size(); ++i) PyList_SET_ITEM(out.ptr(), i, PyFloat_FromDouble(v[i]));
        return out;
    };
    self.attr("points_X") = to_list(xs);
    self.attr("points_Y") = to_list(ys);
    self.attr("points_Z") = to_list(zs);
}

void set_attribute(py::object self, py::object attributes, py::object clear_attributes) {
    if (clear_attributes.is(py::bool_(true))) self.attr("attributes") = py::list();
    py::list given(attributes);  // taken whole first: `attributes` may be the series' own list
    self.attr("attributes").attr("extend")(given);
}

void set_color(py::object self, py::object r, py::object g, py::object b) {
    if (r.is_none() && g.is_none() && b.is_none()) {
        self.attr("has_color") = false;
        return;
    }
    self.attr("r") = r.is_none() ? py::float_(0.0) : r;
    self.attr("g") = g.is_none() ? py::float_(0.0) : g;
    self.attr("b") = b.is_none() ? py::float_(0.0) : b;
    self.attr("has_color") = true;
}

}  // namespace qalvor::render::metric

QALVOR_MODULE(m) {
    using namespace qalvor::render::metric;
    qalvor::preload({"qalvor.render.qobj", "qalvor.render.text", "qalvor.socket"});
    qalvor::PyClass(m, "Metric", py::none(),
                    "One data series of a chart: X, Y and Z vectors, a label, attribute tags and a colour "
                    "(random when none is set). Sent with every update of the charts that hold it.")
        .def("__init__", &init, py::arg("x") = py::none(), py::arg("y") = py::none(), py::arg("z") = py::none(),
             py::arg("label") = "", py::arg("attributes") = py::none())
        .chained("init_values", &init_values)
        .chained("set_values", &set_values, py::arg("x") = py::none(), py::arg("y") = py::none(),
                 py::arg("z") = py::none())
        .chained("append_values", &append_values, py::arg("x") = py::none(), py::arg("y") = py::none(),
                 py::arg("z") = py::none())
        .chained("set_3Dpoints", &set_3Dpoints, py::arg("points"))
        .chained("set_label", [](py::object self, py::object label) { self.attr("label") = label; }, py::arg("label"))
        .chained("set_attribute", &set_attribute, py::arg("attributes") = py::list(),
                 py::arg("clear_attributes") = false)
        .chained("set_color", &set_color, py::arg("r") = py::none(), py::arg("g") = py::none(),
                 py::arg("b") = py::none());
}
