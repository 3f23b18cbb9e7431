// qalvor.explain.keras.algorithms.tf_explain.smoothgrad: `SmoothGrad`: the
// input gradients averaged over noisy copies of the image.
#include "explain.hpp"
#include "module.hpp"
#include "pyclass.hpp"

namespace py = pybind11;
namespace ex = qalvor::explain;

namespace {

// The gradients of num_samples noisy copies are averaged. This spreads out the sharp, pixel-level
// noise of a single input gradient.
py::tuple explain(py::object /*self*/, py::object img, py::object model, py::object class_index, long num_samples,
                  double noise, py::object loss, long batch_size, py::object seed) {
    py::object x = ex::one_image(img, model, "img");
    py::object samples = ex::noisy_copies(x, num_samples, noise, seed);
    // Guided gradients are off. The noisy copies pass through the model batch_size at a time, and
    // .grads holds one gradient per copy.
    py::object grads = ex::input_gradients(model, samples, class_index, loss, false, batch_size).grads;
    // Averaging over axis 0, the copies, leaves one H×W×C gradient, which is returned beside its
    // map.
    py::object mean = ex::numpy().attr("mean")(grads, py::arg("axis") = 0);
    return py::make_tuple(ex::grayscale_map(mean), mean);
}

}  // namespace

QALVOR_MODULE(m) {
    qalvor::PyClass(m, "SmoothGrad", py::none(), "SmoothGrad: gradients averaged over noisy copies of the image.")
        .def("__init__", [](py::object) {})
        .def("explain", &explain, py::arg("img"), py::arg("model"), py::arg("class_index"),
             py::arg("num_samples") = 5, py::arg("noise") = 1.0, py::arg("loss") = py::none(),
             py::arg("batch_size") = 32, py::arg("seed") = py::none(),
             "Returns (map H×W scaled to 0..1, mean gradients H×W×C) for the first image of img; noise is the "
             "standard deviation of the normal noise, in the image's own units.");
}
