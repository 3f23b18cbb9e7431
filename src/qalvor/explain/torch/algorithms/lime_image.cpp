// qalvor.explain.torch.algorithms.lime_image: LIME for PyTorch image
// classifiers whose forward pass returns one row of class logits per image.
#include "module.hpp"
#include "torch_lime.hpp"

namespace py = pybind11;

QALVOR_MODULE(m) {
    m.doc() = "LIME explanations of PyTorch image classifiers: lime_img, get_preprocess_transform.";
    qalvor::torch_lime::define_module(
        m, "lime_img", "it returns N x K class logits.",
        [](const py::object &model, const py::object &batch) -> py::object { return model(batch); });
}
