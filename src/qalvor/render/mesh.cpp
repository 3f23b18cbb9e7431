// qalvor.render.mesh: `Mesh`, a polygon mesh the engine loads from a
// Wavefront OBJ (".obj") file.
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

namespace qalvor::render::mesh {

void obj(py::object self, py::object filepath) { payload::add_file(self, filepath, "Mesh.obj: filepath", "an .obj file"); }

void init(py::object self, py::object, py::object filepath) {
    if (!filepath.is_none()) self.attr("obj")(filepath);
}

// Red, green, blue and strength, unclamped; all four are read before any is
// written.
void highlight(py::object self, py::object r, py::object g, py::object b, py::object a) {
    const double rgba[] = {payload::number(r, "Mesh.highlight: r"), payload::number(g, "Mesh.highlight: g"),
                           payload::number(b, "Mesh.highlight: b"), payload::number(a, "Mesh.highlight: a")};
    py::object vec = payload_of(self).attr("highlight");
    vec.attr("x") = rgba[0];
    vec.attr("y") = rgba[1];
    vec.attr("z") = rgba[2];
    vec.attr("w") = rgba[3];
}

}  // namespace qalvor::render::mesh

QALVOR_MODULE(m) {
    using namespace qalvor::render::mesh;
    qalvor::preload({"os"});
    qalvor::SceneClass(m, "Mesh", "Mesh", "mesh",
                       "A polygon mesh loaded by the engine from a Wavefront OBJ (\".obj\") file, with highlight, "
                       "transparency, back-face culling and wireframe.")
        .init(&init, py::arg("nsocket"), py::arg("filepath") = py::none())
        .chained("obj", &obj, py::arg("filepath") = "", "Adds the mesh file, sent by its absolute path.")
        .chained("highlight", &highlight, py::arg("r") = 0, py::arg("g") = 0, py::arg("b") = 0, py::arg("a") = 0,
                 "A colour laid over the mesh: red, green, blue and its strength, each from 0 to 1.")
        .chained("transparency",
                 [](py::object self, py::object amount) {
                     qalvor::payload_of(self).attr("transparency").attr("value") =
                         qalvor::payload::number(amount, "Mesh.transparency: amount");
                 },
                 py::arg("amount") = 0.0, "0.0 opaque to 1.0 fully transparent.")
        .chained("backface_culling", qalvor::payload::switch_setter("backface_culling"), py::arg("enable") = true,
                 "Back faces culled (else drawn).")
        .chained("wireframe", qalvor::payload::switch_setter("wireframe"), py::arg("show") = true,
                 "Wireframe shown (else hidden).")
        .clone(true)
        .clears_payload();
}
