// qalvor.explain.keras.algorithms.tf_explain.gradients_inputs: `GradientsInputs`,
// gradients times inputs: each pixel's gradient of the class score multiplied
// by the pixel's value.
#include "explain.hpp"
#include "module.hpp"
#include "pyclass.hpp"

namespace py = pybind11;
namespace ex = qalvor::explain;

namespace {

py::tuple explain(py::object self, py::object img, py::object model, py::object class_index, bool use_guided_grads,
                  py::object loss) {
    py::object x = ex::one_image(img, model, "img");
    py::object grads = ex::input_gradients(model, x, class_index, loss, use_guided_grads, 1).grads;
    py::object attributions = (grads * x)[py::int_(0)];
    return py::make_tuple(ex::grayscale_map(attributions), attributions);
}

}  // namespace

QALVOR_MODULE(m) {
    qalvor::PyClass(m, "GradientsInputs", py::none(),
                    "Gradients times inputs; with use_guided_grads, guided gradients times inputs.")
        .def("__init__", [](py::object) {})
        .def("explain", &explain, py::arg("img"), py::arg("model"), py::arg("class_index"),
             py::arg("use_guided_grads") = false, py::arg("loss") = py::none(),
             "Returns (map H×W scaled to 0..1, attributions H×W×C) for the first image of img.");
}
