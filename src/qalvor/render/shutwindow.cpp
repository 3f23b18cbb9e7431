// qalvor.render.shutwindow: the window-close command.
#include "module.hpp"
#include "pyclass.hpp"

namespace py = pybind11;

namespace qalvor::render::shutwindow {

// Sent while it is made: the engine closes its window.
void init(py::object self, py::object) {
    qalvor::payload_of(self).attr("close") = true;
    qalvor::send(self);
}

}  // namespace qalvor::render::shutwindow

QALVOR_MODULE(m) {
    using namespace qalvor::render::shutwindow;
    qalvor::SceneClass(m, "ShutWindow", "ShutWindow", "shutwindow", "Closes the engine's window; sent when made.")
        .init(&init, py::arg("nsocket"))
        .clears_payload();
}
