// qalvor.explain.keras.algorithms.tf_explain.gradients_inputs: `GradientsInputs`,
// gradients times inputs: each pixel's gradient of the class score (from
// VanillaGradients, whose subclass this is) multiplied by the pixel's value.
#include "explain.hpp"
#include "module.hpp"
#include "pyclass.hpp"

namespace py = pybind11;
namespace ex = qalvor::explain;

QALVOR_MODULE(m) {
    // The base is imported when this module loads, so the vanilla_gradients module must be
    // importable.
    py::object base =
        qalvor::import_attr("qalvor.explain.keras.algorithms.tf_explain.vanilla_gradients", "VanillaGradients");
    qalvor::PyClass(m, "GradientsInputs", base,
                    "Gradients times inputs; with use_guided_grads, guided gradients times inputs.")
        .def("explain",
             [base](py::object self, py::object img, py::object model, py::object class_index, bool use_guided_grads,
                    py::object loss) {
                 // The base's explain is called directly, with the same arguments, and element 1
                 // of its result is taken as the raw gradients.
                 py::object grads = base.attr("explain")(self, img, model, class_index, use_guided_grads, loss)[py::int_(1)];
                 // Element [0] drops the batch axis, so x lines up with the per-image gradients.
                 py::object x = ex::one_image(img, model, "img")[py::int_(0)];
                 // The product is taken element by element, so a pixel of value 0 contributes 0
                 // whatever its gradient.
                 py::object attributions = grads * x;
                 // Returns the same pair layout as the base: a grayscale map first, then the raw
                 // attributions.
                 return py::make_tuple(ex::grayscale_map(attributions), attributions);
             },
             py::arg("img"), py::arg("model"), py::arg("class_index"), py::arg("use_guided_grads") = false,
             py::arg("loss") = py::none(),
             "Returns (map H×W scaled to 0..1, attributions H×W×C) for the first image of img.");
}
