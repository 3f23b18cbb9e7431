// qalvor.explain.keras.algorithms.tf_explain.grad_cam: `GradCAM`: Grad-CAM maps
// of a model's convolution layers, all from one forward and one backward pass;
// with guided gradients, guided Grad-CAM (each map upsampled to the image and
// multiplied by the guided-backpropagation map).
#include "explain.hpp"
#include "module.hpp"
#include "pyclass.hpp"

namespace py = pybind11;
namespace ex = qalvor::explain;

namespace {

py::list explain(py::object /*self*/, py::object img, py::object model, py::object class_index, py::object layer_name,
                 bool use_guided_grads, py::object loss) {
    py::object x = ex::one_image(img, model, "img");
    py::list layers;
    // With no layer_name, every convolution layer is explained in model order. Otherwise only the
    // named layer is, and get_layer raises on an unknown name.
    if (layer_name.is_none())
        layers = ex::conv_layers(model);
    else
        layers.append(model.attr("get_layer")(layer_name));
    // One call gives one map per layer in the list.
    py::list cams = ex::grad_cams(model, x, class_index, loss, layers);
    py::list maps;
    if (!use_guided_grads) {
        // Without guidance, each map keeps its own layer's resolution and is only scaled to 0..1.
        for (py::handle cam : cams) maps.append(ex::normalize_map(py::reinterpret_borrow<py::object>(cam)));
        return maps;
    }
    // The guided gradients are reduced to one grayscale map. They are computed once, before the
    // loop, and shared by every layer.
    py::object gb = ex::grayscale_map(ex::input_gradients(model, x, class_index, loss, true, 1).grads[py::int_(0)]);
    const py::ssize_t h = ex::dim(x, 1), w = ex::dim(x, 2);
    // Each map is resized to the image's H×W, multiplied by gb, and rescaled, so every guided map
    // is image-sized.
    for (py::handle cam : cams)
        maps.append(ex::normalize_map(ex::resized(py::reinterpret_borrow<py::object>(cam), h, w) * gb));
    return maps;
}

}  // namespace

QALVOR_MODULE(m) {
    qalvor::PyClass(m, "GradCAM", py::none(),
                    "Grad-CAM of every 2-D convolution layer (or of the one named); with use_guided_grads, guided "
                    "Grad-CAM.")
        .def("__init__", [](py::object) {})
        .def("explain", &explain, py::arg("img"), py::arg("model"), py::arg("class_index"),
             py::arg("layer_name") = py::none(), py::arg("use_guided_grads") = false, py::arg("loss") = py::none(),
             "Returns a list of maps scaled to 0..1, one per convolution layer in the order of model.layers (or one "
             "for layer_name): at each layer's own resolution for Grad-CAM, at the image's for guided Grad-CAM.");
}
