// qalvor.explain.keras.algorithms.keras_backprop_maps: `VisualBackprop`: which
// pixels feed the strongest activations of the convolution layers. Each layer's
// channel mean is scaled to 0..1 and the maps are multiplied from the deepest
// layer to the shallowest, the running product brought up to the next layer's
// size by a stride-2 transposed convolution with a kernel of ones. Maps of
// 1×1 (convolutions on pooled features) are left out.
#include "explain.hpp"
#include "module.hpp"
#include "pyclass.hpp"

#include <string>

namespace py = pybind11;
namespace ex = qalvor::explain;

namespace {

std::string shape_text(const py::object &a) { return py::str(a.attr("shape")).cast<std::string>(); }

void init(py::object self, py::object model, py::object /*output_index*/) {
    // Every convolution layer's output for one image, by layer name, in one
    // forward pass.
    self.attr("forward_pass") = ex::layer_outputs_model(model, ex::conv_layers(model), false);
    self.attr("model") = model;
}

// 1×h×w×1 -> 1×2h×2w×1: every value added into the 3×3 window that a stride-2
// "same" transposed convolution gives it.
py::object deconv(py::object /*self*/, py::object feature_map) {
    py::module_ tf = ex::tensorflow();
    py::object fm = tf.attr("convert_to_tensor")(feature_map, py::arg("dtype") = "float32");
    py::tuple shape = fm.attr("shape");
    py::object out_shape = py::make_tuple(shape[0], py::int_(shape[1]) * py::int_(2), py::int_(shape[2]) * py::int_(2), 1);
    py::object kernel = tf.attr("ones")(py::make_tuple(3, 3, 1, 1));
    return tf.attr("nn").attr("conv2d_transpose")(fm, kernel, out_shape, 2, py::arg("padding") = "SAME").attr("numpy")();
}

// A map with spatial extent: more than one position of height × width. A
// convolution on pooled features (the squeeze-and-excitation convolutions of
// EfficientNet or MobileNetV3, after a global pooling) gives 1×1×1×c, which is
// no feature map of the image: it stays out of the product.
bool has_extent(const py::object &map) { return ex::dim(map, 1) * ex::dim(map, 2) > 1; }

py::object get_mask(py::object self, py::object input_image) {
    py::module_ np = ex::numpy();
    py::object x = np.attr("expand_dims")(np.attr("asarray")(input_image, py::arg("dtype") = "float32"), 0);
    py::object outs = self.attr("forward_pass")(x, py::arg("training") = false);
    py::list layers = ex::conv_layers(self.attr("model"));
    py::object product = py::none();
    for (py::ssize_t i = static_cast<py::ssize_t>(py::len(layers)) - 1; i >= 0; --i) {
        py::object name = layers[i].attr("name");
        py::object map = np.attr("asarray")(outs[name]);
        if (!has_extent(map)) continue;
        py::object mean = np.attr("mean")(map, py::arg("axis") = 3, py::arg("keepdims") = true);
        py::object layer = ex::normalize_map(mean);
        if (product.is_none()) {
            product = layer;
            continue;
        }
        if (!product.attr("shape").equal(layer.attr("shape"))) product = deconv(self, product);
        if (!product.attr("shape").equal(layer.attr("shape")))
            throw py::value_error("VisualBackprop: the map of layer '" + py::str(name).cast<std::string>() + "' is " +
                                  shape_text(layer) + " but the deeper product upsamples to " + shape_text(product) +
                                  "; each layer's map must be the same size as or twice the next deeper one's");
        product = product * layer;
    }
    if (product.is_none())
        throw py::value_error("VisualBackprop: no convolution layer of the model gives a map larger than 1×1 for this "
                              "image; a larger image keeps some spatial extent");
    return product[py::int_(0)];
}

}  // namespace

QALVOR_MODULE(m) {
    py::object base = qalvor::import_attr("qalvor.explain.keras.algorithms.keras_saliency", "SaliencyMask");
    qalvor::PyClass(m, "VisualBackprop", base, "A SaliencyMask class that computes saliency masks with VisualBackprop")
        .def("__init__", &init, py::arg("model"), py::arg("output_index") = 0,
             "Builds the forward pass over the model's convolution layers; output_index is accepted and not used.")
        .def("get_mask", &get_mask, py::arg("input_image"),
             "The h0×w0×1 mask of one image (no batch axis), h0×w0 the size of the shallowest convolution map.")
        .def("_deconv", &deconv, py::arg("feature_map"), "1×h×w×1 -> 1×2h×2w×1, kernel of ones, stride 2.");
}
