// qalvor.explain.keras.algorithms.keras_gradcam: `Keras_gradcam`: Grad-CAM,
// guided backpropagation and guided Grad-CAM of one layer for one image, and
// `GuidedModel`, the model with guided ReLUs that build_guided_model() gives.
#include "explain.hpp"
#include "module.hpp"
#include "pyclass.hpp"

#include <string>

namespace py = pybind11;
namespace ex = qalvor::explain;

namespace {

// A path is read at the model's input size, in RGB (gray for a one-channel
// model), pixels 0..255; an array is taken as it is (its first image).
py::object input_batch(const py::object &model, const py::object &img_path) {
    py::module_ np = ex::numpy();
    // Only str and os.PathLike values are read from disk. Any other value, such as a NumPy array,
    // goes to one_image.
    if (!py::isinstance<py::str>(img_path) && !py::isinstance(img_path, py::module_::import("os").attr("PathLike")))
        return ex::one_image(img_path, model, "img_path");
    // The model's first input shape is read as (batch, height, width, channels). Channels picks
    // the colour mode, and height and width pick the resize, so a path works only when the model
    // fixes all three.
    py::tuple shape = model.attr("inputs")[py::int_(0)].attr("shape");
    const long channels = py::int_(shape[3]).cast<long>();
    // A one-channel model gets a grayscale ("L") picture, and any other channel count gets RGB.
    py::object image = py::module_::import("PIL.Image").attr("open")(img_path).attr("convert")(channels == 1 ? "L" : "RGB");
    // PIL's resize takes (width, height), hence shape[2] before shape[1]. For example, an input of
    // height 224 and width 160 gives resize((160, 224)).
    image = image.attr("resize")(py::make_tuple(shape[2], shape[1]));
    py::object a = np.attr("asarray")(image, py::arg("dtype") = "float32");
    // A grayscale image comes back 2-D (H×W), so a trailing channel axis is added and both colour
    // modes end up H×W×C.
    if (ex::ndim(a) == 2) a = a[py::make_tuple(py::ellipsis(), py::none())];
    // A leading batch axis makes the picture a 1×H×W×C batch.
    return a[py::make_tuple(py::none(), py::ellipsis())];
}

// Takes model and guided_model as arguments and never reads self.model. The steps run in order:
// resolve the class, take the Grad-CAM map of one layer, take the input gradients through
// guided_model, and multiply the two.
py::tuple compute_saliency(py::object /*self*/, py::object model, py::object guided_model, py::object img_path,
                           py::object layer_name, py::object result_dir, long cls, bool save) {
    py::module_ np = ex::numpy();
    py::object x = input_batch(model, img_path);
    py::object out_class = py::int_(cls);
    // cls -1 means the most probable class. It costs one extra inference-mode forward pass, then
    // an argmax over the first (only) row of predictions. .item() turns the NumPy integer into a
    // Python int.
    if (cls == -1) {
        py::object probs = np.attr("asarray")(ex::predictions(model(x, py::arg("training") = false)));
        out_class = np.attr("argmax")(probs[py::int_(0)]).attr("item")();
    }
    py::list layers;
    // grad_cams receives a list holding exactly one layer, so element [0] of its result below is
    // that layer's map. With no layer_name, that layer is the last one conv_layers lists.
    layers.append(layer_name.is_none() ? ex::conv_layers(model)[py::int_(-1)] : model.attr("get_layer")(layer_name));
    // h and w come from the 1×H×W×C batch, so they are the image's height and width.
    const py::ssize_t h = ex::dim(x, 1), w = ex::dim(x, 2);
    // The layer's coarse map is resized to the image's H×W before being scaled to 0..1. That
    // resize lets it multiply gb pixel by pixel.
    py::object gradcam = ex::normalize_map(ex::resized(ex::grad_cams(model, x, out_class, py::none(), layers)[0], h, w));
    // grads[0] drops the batch axis, leaving H×W×C gradients of the class score through the guided
    // ReLUs.
    py::object gb = ex::input_gradients(guided_model, x, out_class, py::none(), false, 1).grads[py::int_(0)];
    // The trailing axis turns gradcam H×W into H×W×1, so it broadcasts over every channel of gb.
    py::object guided_gradcam = gb * gradcam[py::make_tuple(py::ellipsis(), py::none())];
    if (save) {
        py::object jet = py::module_::import("matplotlib").attr("colormaps")["jet"];
        // The jet colour map gives RGBA floats in 0..1. Alpha is sliced off, then the values are
        // scaled to 0..255 and cast to uint8 for the PNG.
        py::object heat = (py::object(jet(gradcam)[py::make_tuple(py::ellipsis(), py::slice(0, 3, 1))]) * py::float_(255.0))
                              .attr("astype")("uint8");
        ex::save_png(ex::result_path(result_dir, "gradcam.png"), heat);
        ex::save_png(ex::result_path(result_dir, "guided_backprop.png"), ex::picture(gb));
        ex::save_png(ex::result_path(result_dir, "guided_gradcam.png"), ex::picture(guided_gradcam));
    }
    // The three arrays are returned whether or not save is set.
    return py::make_tuple(gradcam, gb, guided_gradcam);
}

}  // namespace

QALVOR_MODULE(m) {
    // GuidedModel is registered first because build_guided_model below needs its Python type.
    qalvor::PyClass guided(m, "GuidedModel", py::none(),
                           "A Keras model run with guided ReLUs: gradients through it follow guided backpropagation.");
    guided.def("__init__", [](py::object self, py::object model) { self.attr("model") = model; }, py::arg("model"))
        .def("__call__",
             [](py::object self, py::object inputs, bool training) {
                 // training=True raises before the model runs, so the wrapped model is never run
                 // in training mode from here.
                 if (training) throw py::value_error("GuidedModel runs in inference mode only (training=False)");
                 // Runs the same model object stored at construction; the GuidedModel does not
                 // copy it.
                 return ex::forward(self.attr("model"), inputs, true);
             },
             py::arg("inputs"), py::arg("training") = false);
    // The type is captured in the lambda below. Each build_guided_model call wraps self.model as
    // it is at that moment, so a model assigned later is picked up.
    py::object guided_cls = guided.type();
    qalvor::PyClass(m, "Keras_gradcam", py::none(), "Grad-CAM, guided backpropagation and guided Grad-CAM of one layer.")
        .def("__init__", [](py::object self, py::object model) { self.attr("model") = model; },
             py::arg("model") = py::none())
        .def("build_guided_model", [guided_cls](py::object self) { return guided_cls(self.attr("model")); },
             "The model with guided ReLUs (a GuidedModel over the same layers and weights).")
        .def("compute_saliency", &compute_saliency, py::arg("model"), py::arg("guided_model"), py::arg("img_path"),
             py::arg("layer_name") = py::none(), py::arg("result_dir") = ".", py::arg("cls") = -1,
             py::arg("save") = true,
             "Returns (gradcam H×W in 0..1, guided backpropagation H×W×C, guided Grad-CAM H×W×C) for class cls "
             "(-1: the most probable) at layer_name (None: the last convolution layer). With save, writes "
             "gradcam.png, guided_backprop.png and guided_gradcam.png into result_dir.");
}
