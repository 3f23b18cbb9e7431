// qalvor.render.particles: `Particles`, a point cloud the engine loads from a
// file (LAS, LAZ, XML, OBJ, glTF/GLB, PLY).
//
// The object never reads the file: obj() appends the file's absolute path to
// the envelope and the setters write a few display settings into the payload.
// On/off settings travel as 1.0 and 0.0. The payload is emptied after every
// send; the paths are the base's to clear.
#include "module.hpp"
#include "payload.hpp"
#include "pyclass.hpp"

#include <string>

namespace py = pybind11;

namespace qalvor::render::particles {

void obj(py::object self, py::object filepath) { payload::add_file(self, filepath, "Particles.obj: filepath"); }

void init(py::object self, py::object, py::object filepath) {
    if (!filepath.is_none()) self.attr("obj")(filepath);
}

void set_texture(py::object self, const char *field, py::object filepath) {
    py::object path = payload::absolute_file(filepath, std::string("Particles.") + field + ": filepath");
    payload_of(self).attr(field).attr("value") = path;
}

// A size above 0 is kept; anything else becomes 0.1.
void point_size(py::object self, py::object size) {
    const int above = PyObject_RichCompareBool(size.ptr(), py::int_(0).ptr(), Py_GT);
    if (above < 0) {
        py::error_already_set err;
        if (!err.matches(PyExc_TypeError)) throw err;
        throw py::type_error("Particles.point_size: size must be a number, not " + qalvor::type_name(size));
    }
    payload::set(payload_of(self).attr("point_size"), "value", above ? size : py::object(py::float_(0.1)),
                 "Particles.point_size: size");
}

}  // namespace qalvor::render::particles

QALVOR_MODULE(m) {
    using namespace qalvor::render::particles;
    qalvor::preload({"os"});
    qalvor::SceneClass(m, "Particles", "Particles", "particles",
                       "A point cloud loaded by the engine from a file (LAS, LAZ, XML, OBJ, glTF/GLB or PLY), "
                       "with textures, point shape, shading and size.")
        .init(&init, py::arg("nsocket"), py::arg("filepath") = py::none())
        .chained("obj", &obj, py::arg("filepath") = "", "Adds the point-cloud file, sent by its absolute path.")
        .chained("elevation_texture",
                 [](py::object self, py::object filepath) { set_texture(self, "elevation_texture", filepath); },
                 py::arg("filepath") = "",
                 "A vertical texture: each point takes its colour at the row given by the point's height.")
        .chained("particle_texture",
                 [](py::object self, py::object filepath) { set_texture(self, "particle_texture", filepath); },
                 py::arg("filepath") = "", "An image drawn in place of each point.")
        .chained("point_is_circle", qalvor::payload::switch_setter("point_is_circle"), py::arg("is_circle") = false,
                 "Points drawn as circles (else squares).")
        .chained("point_is_deep", qalvor::payload::switch_setter("point_is_deep"), py::arg("is_deep") = false,
                 "Each point shaded (else flat).")
        .chained("point_size", &point_size, py::arg("size") = 0.1, "Size of each point; 0.1 unless above 0.")
        .clone(true)
        .clears_payload();
}
