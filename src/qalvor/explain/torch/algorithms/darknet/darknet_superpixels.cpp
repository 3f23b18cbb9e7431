// qalvor.explain.torch.algorithms.darknet.darknet_superpixels: LIME for
// PyTorch Darknet object detectors. Class scores are the K columns after the
// five leading ones of the detection tensor (element 0 of the model's
// result, N x B x (5+K)), summed over the B candidate rows of each image.
#include "module.hpp"
#include "torch_lime.hpp"

namespace py = pybind11;

QALVOR_MODULE(m) {
    m.doc() = "LIME explanations of PyTorch Darknet detectors: lime_img_darknet, get_preprocess_transform.";
    m.def("get_preprocess_transform", &qalvor::torch_lime::preprocess_transform,
          "Returns a new transforms.Compose holding one ToTensor(): an H x W x C image becomes a C x H x W float "
          "tensor (8-bit values scaled to 0..1); no normalisation, no resizing.");
    m.def(
        "lime_img_darknet",
        [](py::object model, py::object img, py::object out_class, py::object out_dir, py::object min_weight) {
            return qalvor::torch_lime::explain(
                model, img, out_class, out_dir, min_weight, [](const py::object &model, const py::object &batch) -> py::object {
                    py::object detections = model(batch)[py::int_(0)];
                    py::object summed = py::module_::import("torch").attr("sum")(detections, 1);
                    py::object columns = py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                                        py::slice(py::int_(5), py::none(), py::none()));
                    return summed[columns];
                });
        },
        py::arg("model"), py::arg("img"), py::arg("out_class"), py::arg("out_dir"), py::arg("min_weight"),
        "Explains a Darknet detector's most probable class for one RGB image with LIME.\n\n"
        "model: a torch.nn.Module whose result's element 0 is an N x B x (5+K) detection tensor (B candidate rows "
        "of five leading values and K class scores); the class scores are summed over the rows before the "
        "softmax. It is left in evaluation mode.\n"
        "img: an RGB image (a PIL image, or anything numpy.array turns into H x W x 3 values 0..255).\n"
        "out_class: the output class (an int); its text names the file \"<out_class>_LIME.jpg\". A text with path "
        "separators raises ValueError.\n"
        "out_dir: the existing directory to write the JPEG into, or None to write nothing.\n"
        "min_weight: the least weight of a region to be highlighted (above 0: only strongly correlated regions).\n\n"
        "Returns the picture with the region boundaries drawn, a float64 H x W x 3 array of values 0..1.");
}
