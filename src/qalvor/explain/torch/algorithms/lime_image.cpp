// qalvor.explain.torch.algorithms.lime_image: LIME for PyTorch image
// classifiers whose forward pass returns one row of class logits per image.
#include "module.hpp"
#include "torch_lime.hpp"

namespace py = pybind11;

QALVOR_MODULE(m) {
    m.doc() = "LIME explanations of PyTorch image classifiers: lime_img, get_preprocess_transform.";
    m.def("get_preprocess_transform", &qalvor::torch_lime::preprocess_transform,
          "Returns a new transforms.Compose holding one ToTensor(): an H x W x C image becomes a C x H x W float "
          "tensor (8-bit values scaled to 0..1); no normalisation, no resizing.");
    m.def(
        "lime_img",
        [](py::object model, py::object img, py::object out_class, py::object out_dir, py::object min_weight) {
            return qalvor::torch_lime::explain(model, img, out_class, out_dir, min_weight,
                                               [](const py::object &model, const py::object &batch) -> py::object {
                                                   return model(batch);
                                               });
        },
        py::arg("model"), py::arg("img"), py::arg("out_class"), py::arg("out_dir"), py::arg("min_weight"),
        "Explains the model's most probable class for one RGB image with LIME.\n\n"
        "model: a torch.nn.Module mapping an N x 3 x H x W float batch (values 0..1, the image's own size) to N x K "
        "class logits; it is left in evaluation mode.\n"
        "img: an RGB image (a PIL image, or anything numpy.array turns into H x W x 3 values 0..255).\n"
        "out_class: the output class (an int); its text names the file \"<out_class>_LIME.jpg\". A text with path "
        "separators raises ValueError.\n"
        "out_dir: the existing directory to write the JPEG into, or None to write nothing.\n"
        "min_weight: the least weight of a region to be highlighted (above 0: only strongly correlated regions).\n\n"
        "Returns the picture with the region boundaries drawn, a float64 H x W x 3 array of values 0..1.");
}
