// qalvor.render.shutwindow: the window-close command.
#include "module.hpp"
#include "pyclass.hpp"

namespace py = pybind11;

namespace qalvor::render::shutwindow {

// Sent while it is made: the engine closes its window.
void init(py::object self, py::object nsocket) {
    import_attr("qalvor.render.qobj", "Qobj").attr("__init__")(self, nsocket, self.attr("get_type")());
    self.attr("proto").attr("shutwindow").attr("close") = true;
    self.attr("update")();
}

}  // namespace qalvor::render::shutwindow

QALVOR_MODULE(m) {
    using namespace qalvor::render::shutwindow;
    py::object base = qalvor::import_attr("qalvor.render.qobj", "Qobj");
    py::module_::import("qalvor.socket");
    qalvor::PyClass(m, "ShutWindow", base, "Closes the engine's window; sent when made.")
        .type_string("ShutWindow")
        .def("__init__", &init, py::arg("nsocket"))
        .def("update", [](py::object self) { return qalvor::import_attr("qalvor.render.qobj", "Qobj").attr("update")(self); })
        .def("_clear_data", [](py::object self) { self.attr("proto").attr("shutwindow").attr("ClearField")("close"); });
}
