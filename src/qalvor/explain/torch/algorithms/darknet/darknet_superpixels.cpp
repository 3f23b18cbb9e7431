// qalvor.explain.torch.algorithms.darknet.darknet_superpixels: LIME for
// PyTorch Darknet object detectors. Class scores are the K columns after the
// five leading ones of the detection tensor (element 0 of the model's
// result, N x B x (5+K)), summed over the B candidate rows of each image.
#include "framework_order.hpp"
#include "module.hpp"
#include "torch_lime.hpp"

namespace py = pybind11;

// Each candidate row: box x, y, w, h and objectness, then the class scores.
constexpr int kBoxValues = 5;

QALVOR_MODULE(m) {
    m.doc() = "LIME explanations of PyTorch Darknet detectors: lime_img_darknet, get_preprocess_transform.";
    qalvor::torch_lime::define_module(
        m, "lime_img_darknet",
        "element 0 of its result is an N x B x (5+K) detection tensor (B candidate rows of five leading values and "
        "K class scores); the class scores are summed over the rows before the softmax.",
        [](const py::object &model, const py::object &batch) -> py::object {
            py::object detections = model(batch)[py::int_(0)];
            py::object summed = qalvor::framework_order::import("torch").attr("sum")(detections, 1);
            py::object columns = py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                                py::slice(py::int_(kBoxValues), py::none(), py::none()));
            return summed[columns];
        });
}
