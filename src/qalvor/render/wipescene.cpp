// qalvor.render.wipescene: the scene-wipe command.
#include "module.hpp"
#include "pyclass.hpp"

namespace py = pybind11;

namespace qalvor::render::wipescene {

// Sent while it is made: the engine empties its whole scene.
void init(py::object self, py::object) {
    qalvor::payload_of(self).attr("clear") = true;
    qalvor::send(self);
}

}  // namespace qalvor::render::wipescene

QALVOR_MODULE(m) {
    using namespace qalvor::render::wipescene;
    qalvor::SceneClass(m, "WipeScene", "WipeScene", "wipescene", "Clears the engine's whole scene; sent when made.")
        .init(&init, py::arg("nsocket"))
        .clears_payload();
}
