// qalvor.render.layout: `Layout`, a holder for a model with its input and output
// objects. It writes nothing into its envelope and sends nothing of its own.
#include "module.hpp"
#include "pyclass.hpp"

namespace py = pybind11;

namespace qalvor::render::layout {

void init(py::object self, py::object nsocket, py::object model, py::object inputs, py::object outputs) {
    import_attr("qalvor.render.qobj", "Qobj").attr("__init__")(self, nsocket, self.attr("get_type")());
    self.attr("model") = model;
    self.attr("inputs") = inputs;
    self.attr("outputs") = outputs;
}

}  // namespace qalvor::render::layout

QALVOR_MODULE(m) {
    using namespace qalvor::render::layout;
    py::object base = qalvor::import_attr("qalvor.render.qobj", "Qobj");
    py::module_::import("qalvor.socket");
    auto none = py::none();
    qalvor::PyClass(m, "Layout", base, "Holds a model together with its input and output objects.")
        .type_string("Layout")
        .def("__init__", &init, py::arg("nsocket"), py::arg("model") = none, py::arg("inputs") = none,
             py::arg("outputs") = none);
}
