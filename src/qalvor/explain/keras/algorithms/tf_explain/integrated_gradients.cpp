// qalvor.explain.keras.algorithms.tf_explain.integrated_gradients:
// `IntegratedGradients`: the input gradients integrated along the straight path
// from a baseline (black) to the image, times the difference between them.
#include "explain.hpp"
#include "module.hpp"
#include "pyclass.hpp"

namespace py = pybind11;
namespace ex = qalvor::explain;

namespace {

// Stateless: the model, class and path options all arrive per call, and self is unused.
py::tuple explain(py::object /*self*/, py::object img, py::object model, py::object class_index, long n_steps,
                  py::object loss, py::object baseline, long batch_size) {
    py::object x = ex::one_image(img, model, "img");
    // baseline None leaves the black default to integrated_gradients. n_steps sets how many path
    // points are evaluated, and batch_size how many run together.
    py::object attributions = ex::integrated_gradients(model, x, class_index, loss, n_steps, baseline, batch_size);
    // Returns the pair in the same order as GradientsInputs: a grayscale map, then the raw H×W×C
    // attributions.
    return py::make_tuple(ex::grayscale_map(attributions), attributions);
}

}  // namespace

QALVOR_MODULE(m) {
    // The n_steps default here is 10, while Keras_IntegratedGradients.explain defaults num_steps
    // to 50.
    qalvor::PyClass(m, "IntegratedGradients", py::none(), "Integrated gradients from a black (or given) baseline.")
        .def("__init__", [](py::object) {})
        .def("explain", &explain, py::arg("img"), py::arg("model"), py::arg("class_index"), py::arg("n_steps") = 10,
             py::arg("loss") = py::none(), py::arg("baseline") = py::none(), py::arg("batch_size") = 32,
             "Returns (map H×W scaled to 0..1, attributions H×W×C) for the first image of img. The attributions "
             "sum to about score(img) - score(baseline); the n_steps path points run in batches of batch_size.");
}
