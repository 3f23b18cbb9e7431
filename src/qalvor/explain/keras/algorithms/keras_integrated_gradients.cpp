// qalvor.explain.keras.algorithms.keras_integrated_gradients:
// `Keras_IntegratedGradients`: integrated gradients of one sample for a model
// given once, from a reference (black by default).
#include "explain.hpp"
#include "module.hpp"
#include "pyclass.hpp"

namespace py = pybind11;
namespace ex = qalvor::explain;

// The model is given once, to __init__, and each explain call works on one sample and one class.
QALVOR_MODULE(m) {
    qalvor::PyClass(m, "Keras_IntegratedGradients", py::none(),
                    "Integrated gradients of a Keras image classifier given once.")
        .def("__init__", [](py::object self, py::object model) { self.attr("model") = model; }, py::arg("model"))
        .def("explain",
             [](py::object self, py::object sample, py::object outc, py::object reference, long num_steps,
                long batch_size) {
                 // The model is read from self on every call, so reassigning self.model changes
                 // what later calls explain.
                 py::object model = self.attr("model");
                 py::object x = ex::one_image(sample, model, "sample");
                 // reference None leaves the baseline to integrated_gradients. num_steps sets how
                 // many path points are evaluated, and batch_size how many run together.
                 return ex::integrated_gradients(model, x, outc, py::none(), num_steps, reference, batch_size);
             },
             py::arg("sample"), py::arg("outc") = 0, py::arg("reference") = py::none(), py::arg("num_steps") = 50,
             py::arg("batch_size") = 32, "H×W×C attributions of sample for class outc.");
}
