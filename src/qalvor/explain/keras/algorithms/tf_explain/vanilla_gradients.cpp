// qalvor.explain.keras.algorithms.tf_explain.vanilla_gradients: `VanillaGradients`,
// the saliency map of a class: the gradient of the class score with respect to
// the input pixels; with guided gradients, guided backpropagation.
#include "explain.hpp"
#include "module.hpp"
#include "pyclass.hpp"

namespace py = pybind11;
namespace ex = qalvor::explain;

namespace {

// (map, gradients): the H×W map (absolute gradients summed over channels,
// scaled to 0..1) and the H×W×C gradients of the image explained.
py::tuple explain(py::object /*self*/, py::object img, py::object model, py::object class_index, bool use_guided_grads,
                  py::object loss) {
    py::object x = ex::one_image(img, model, "img");
    py::object grads = ex::input_gradients(model, x, class_index, loss, use_guided_grads, 1).grads[py::int_(0)];
    return py::make_tuple(ex::grayscale_map(grads), grads);
}

}  // namespace

QALVOR_MODULE(m) {
    qalvor::PyClass(m, "VanillaGradients", py::none(),
                    "Vanilla gradients (saliency map); with use_guided_grads, guided backpropagation.")
        .def("__init__", [](py::object) {})
        .def("explain", &explain, py::arg("img"), py::arg("model"), py::arg("class_index"),
             py::arg("use_guided_grads") = false, py::arg("loss") = py::none(),
             "Returns (map H×W scaled to 0..1, gradients H×W×C) for the first image of img.");
}
