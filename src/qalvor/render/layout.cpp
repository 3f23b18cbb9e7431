// qalvor.render.layout: `Layout`, a holder for a model with its input and output
// objects. It writes nothing into its envelope and sends nothing of its own.
#include "module.hpp"
#include "pyclass.hpp"

namespace py = pybind11;

namespace qalvor::render::layout {

void init(py::object self, py::object, py::object model, py::object inputs, py::object outputs) {
    self.attr("model") = model;
    self.attr("inputs") = inputs;
    self.attr("outputs") = outputs;
}

}  // namespace qalvor::render::layout

QALVOR_MODULE(m) {
    using namespace qalvor::render::layout;
    auto none = py::none();
    qalvor::SceneClass(m, "Layout", "Layout", nullptr, "Holds a model together with its input and output objects.")
        .init(&init, py::arg("nsocket"), py::arg("model") = none, py::arg("inputs") = none,
             py::arg("outputs") = none);
}
