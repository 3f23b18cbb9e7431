// qalvor.render.wipescene: the scene-wipe command.
#include "module.hpp"
#include "pyclass.hpp"

namespace py = pybind11;

namespace qalvor::render::wipescene {

// Sent while it is made: the engine empties its whole scene.
void init(py::object self, py::object nsocket) {
    import_attr("qalvor.render.qobj", "Qobj").attr("__init__")(self, nsocket, self.attr("get_type")());
    self.attr("proto").attr("wipescene").attr("clear") = true;
    self.attr("update")();
}

}  // namespace qalvor::render::wipescene

QALVOR_MODULE(m) {
    using namespace qalvor::render::wipescene;
    py::object base = qalvor::import_attr("qalvor.render.qobj", "Qobj");
    py::module_::import("qalvor.socket");
    qalvor::PyClass(m, "WipeScene", base, "Clears the engine's whole scene; sent when made.")
        .type_string("WipeScene")
        .def("__init__", &init, py::arg("nsocket"))
        .def("update", [](py::object self) { return qalvor::import_attr("qalvor.render.qobj", "Qobj").attr("update")(self); })
        .def("_clear_data", [](py::object self) { self.attr("proto").attr("wipescene").attr("ClearField")("clear"); });
}
