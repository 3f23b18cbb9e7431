// qalvor.render.plot3D: `Plot3D`, points in three dimensions, drawn as single
// points or as a surface through them, optionally as a wireframe.
//
// Each send carries the points set since the previous send; its `append` flag
// tells the engine to add them to the points it shows (true) or to start over
// (false). The display flags stay set from send to send.
#include "module.hpp"
#include "payload.hpp"
#include "pyclass.hpp"

#include <vector>

namespace py = pybind11;

namespace qalvor::render::plot3D {

void write_points(py::object self, const std::vector<float> (&xyz)[3], py::object append) {
    // True or False (an int or a numpy bool as its truth value), checked before
    // anything is written.
    if (!PyLong_Check(append.ptr()) && qalvor::type_name(append) != "bool")
        throw py::type_error("Plot3D: append must be True or False, not " + qalvor::type_name(append));
    const bool add = py::bool_(append);
    py::object plot = payload_of(self);
    payload::replace_floats(plot, "points_X", xyz[0]);
    payload::replace_floats(plot, "points_Y", xyz[1]);
    payload::replace_floats(plot, "points_Z", xyz[2]);
    plot.attr("append").attr("value") = add;
}

// Coordinates 0, 2, 1 of each point go to X, Y, Z: the array's second and
// third coordinates are exchanged. Points come out with the array's first
// axis running fastest (a grid column by column).
void set_3Dpoints(py::object self, py::object points, py::object append) {
    if (points.is_none()) return;
    std::vector<float> xyz[3];
    payload::split_points<float>(points, "Plot3D.set_3Dpoints: points", [&](float a, float b, float c) {
        xyz[0].push_back(a);
        xyz[1].push_back(c);
        xyz[2].push_back(b);
    });
    write_points(self, xyz, append);
}

// Three coordinate sequences, taken in order; all three are read before
// anything is written.
void set_points(py::object self, py::object x, py::object y, py::object z, py::object append) {
    std::vector<float> xyz[3] = {payload::floats(x, "Plot3D.set_points: x"), payload::floats(y, "Plot3D.set_points: y"),
                                 payload::floats(z, "Plot3D.set_points: z")};
    write_points(self, xyz, append);
}

void init(py::object self, py::object, py::object points, py::object x, py::object y, py::object z) {
    if (py::len(points) >= 1)
        self.attr("set_3Dpoints")(points);
    else if (py::len(x) >= 1)
        self.attr("set_points")(x, y, z);
}

void set_flag(py::object self, const char *field, py::object value, const char *what) {
    payload::set(payload_of(self), field, value, what);
}

}  // namespace qalvor::render::plot3D

QALVOR_MODULE(m) {
    using namespace qalvor::render::plot3D;
    qalvor::SceneClass(m, "Plot3D", "Plot3D", "plot3D",
                       "Points in three dimensions, as single points or as a surface. Give them as a numpy array "
                       "of (x, y, z) points or as three coordinate sequences; append=True adds them to those shown.")
        .init(&init, py::arg("nsocket"), py::arg("points") = py::list(), py::arg("x") = py::list(),
             py::arg("y") = py::list(), py::arg("z") = py::list())
        .chained("set_3Dpoints", &set_3Dpoints, py::arg("points") = py::none(), py::arg("append") = false)
        .chained("set_points", &set_points, py::arg("x"), py::arg("y"), py::arg("z"), py::arg("append") = false)
        .chained("as_surface",
                 [](py::object self, py::object surface) { set_flag(self, "as_surface", surface, "Plot3D.as_surface: surface"); },
                 py::arg("surface") = false)
        .chained("wireframe",
                 [](py::object self, py::object on) { set_flag(self, "wireframe", on, "Plot3D.wireframe: enable_wireframe"); },
                 py::arg("enable_wireframe") = true)
        .clone()
        .clears({"points_X", "points_Y", "points_Z", "append"});
}
