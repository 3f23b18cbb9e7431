// qalvor.explain.keras.attribution_methods: one function per attribution method
// for Keras image classifiers. Each checks its result directory, model and
// class, makes sure the result directory exists, runs one explainer of
// qalvor.explain.keras.algorithms and returns what it gives (element 0, the
// map, for the single-map methods). Also a loader of centred images and a
// colour-first show_image.
#include "explain.hpp"
#include "module.hpp"
#include "pyclass.hpp"
#include "truth.hpp"

#include <string>

namespace py = pybind11;
namespace ex = qalvor::explain;

namespace {

// Prefix of every explainer module. explainer joins it with a relative name, so
// "tf_explain.smoothgrad" becomes qalvor.explain.keras.algorithms.tf_explain.smoothgrad.
const char *const kAlgorithms = "qalvor.explain.keras.algorithms.";
constexpr long kIntegratedSteps = 10;  // keras_integrated_grad: points on the path from black

// Returns the class itself, not an instance. Each caller constructs it, some with arguments such
// as the model.
py::object explainer(const char *module, const char *cls) {
    return py::module_::import((std::string(kAlgorithms) + module).c_str()).attr(cls);
}

// The start of every function: what it can tell about its arguments is checked
// before anything is made (the result folder must be a path, the model a
// Keras model, the class, for a function that takes one, an integer), then
// the result folder is made, one level, when nothing of that name exists.
// Returns the folder as a str.
py::str ensure_dir(const py::object &result_dir, const py::object &model, const py::handle &cls = py::handle(),
                   const char *cls_name = "out_class") {
    py::str folder = qalvor::arg::path(result_dir, "result_dir");
    qalvor::arg::keras_model(model, "model");
    // The class is checked only when a handle is passed. keras_visual_back_prop and
    // keras_superpixels take no class, so they skip this check.
    if (cls) qalvor::arg::class_index(cls, cls_name);
    py::module_ os = py::module_::import("os");
    // os.mkdir makes one level only: if the parent folder is missing it raises. If a file of that
    // name already exists, nothing is made and no error is raised here.
    if (!os.attr("path").attr("exists")(folder).cast<bool>()) os.attr("mkdir")(folder);
    return folder;
}

// The single-map explainers return a tuple whose element 0 is the H×W map; the rest of the tuple
// is dropped.
py::object first(const py::object &result) { return result[py::int_(0)]; }

// The guided flag goes through positionally as VanillaGradients' use_guided_grads, so the argument
// order must match that explain signature.
py::object vanilla(py::object model, py::object img, py::object result_dir, py::object out_class, py::object loss,
                   bool guided) {
    ensure_dir(result_dir, model, out_class);
    py::object e = explainer("tf_explain.vanilla_gradients", "VanillaGradients")();
    return first(e.attr("explain")(img, model, out_class, guided, loss));
}

py::object gradcam(py::object model, py::object img, py::object result_dir, py::object out_class, py::object loss,
                   bool guided) {
    ensure_dir(result_dir, model, out_class);
    py::object e = explainer("tf_explain.grad_cam", "GradCAM")();
    // layer_name None is passed explicitly, leaving the choice of layers to GradCAM.
    return e.attr("explain")(img, model, out_class, py::arg("layer_name") = py::none(),
                             py::arg("use_guided_grads") = guided, py::arg("loss") = loss);
}

}  // namespace

// Importing this module imports every explainer module listed below as well.
QALVOR_MODULE(m) {
    // Every explainer module is loaded with this one; none of them loads
    // TensorFlow before it is used.
    qalvor::preload({"qalvor.explain.keras.algorithms.keras_gradcam",
                     "qalvor.explain.keras.algorithms.keras_superpixels",
                     "qalvor.explain.keras.algorithms.keras_saliency",
                     "qalvor.explain.keras.algorithms.keras_integrated_gradients",
                     "qalvor.explain.keras.algorithms.keras_backprop_maps",
                     "qalvor.explain.keras.algorithms.tf_explain.grad_cam",
                     "qalvor.explain.keras.algorithms.tf_explain.vanilla_gradients",
                     "qalvor.explain.keras.algorithms.tf_explain.gradients_inputs",
                     "qalvor.explain.keras.algorithms.tf_explain.smoothgrad",
                     "qalvor.explain.keras.algorithms.tf_explain.occlusion_sensitivity",
                     "qalvor.explain.keras.algorithms.tf_explain.integrated_gradients"});

    m.def("keras_vanilla_backprop",
          [](py::object model, py::object img, py::object result_dir, py::object out_class, py::object loss) {
              return vanilla(model, img, result_dir, out_class, loss, false);
          },
          py::arg("model"), py::arg("img"), py::arg("result_dir"), py::arg("out_class"), py::arg("loss") = py::none(),
          "Vanilla gradients: the H×W map (0..1).");
    m.def("keras_guided_backprop",
          [](py::object model, py::object img, py::object result_dir, py::object out_class, py::object loss) {
              return vanilla(model, img, result_dir, out_class, loss, true);
          },
          py::arg("model"), py::arg("img"), py::arg("result_dir"), py::arg("out_class"), py::arg("loss") = py::none(),
          "Guided backpropagation: the H×W map (0..1).");
    m.def("keras_integrated_grad",
          [](py::object model, py::object img, py::object result_dir, py::object out_class, py::object loss) {
              ensure_dir(result_dir, model, out_class);
              py::object e = explainer("tf_explain.integrated_gradients", "IntegratedGradients")();
              // Only kIntegratedSteps (10) path points are used, a coarse approximation of the
              // integral traded for speed.
              return first(e.attr("explain")(img, model, out_class, py::arg("n_steps") = kIntegratedSteps,
                                             py::arg("loss") = loss));
          },
          py::arg("model"), py::arg("img"), py::arg("result_dir"), py::arg("out_class"), py::arg("loss") = py::none(),
          "Integrated gradients over 10 steps: the H×W map (0..1).");
    m.def("keras_smoothgrad",
          [](py::object model, py::object img, py::object result_dir, py::object out_class, py::object num_samples,
             py::object noise, py::object loss) {
              ensure_dir(result_dir, model, out_class);
              py::object e = explainer("tf_explain.smoothgrad", "SmoothGrad")();
              // num_samples and noise go through positionally. batch_size and seed keep
              // SmoothGrad's defaults (32 and None), so the noise is not seeded from here.
              return first(e.attr("explain")(img, model, out_class, num_samples, noise, py::arg("loss") = loss));
          },
          py::arg("model"), py::arg("img"), py::arg("result_dir"), py::arg("out_class"), py::arg("num_samples") = 5,
          py::arg("noise") = 1.0, py::arg("loss") = py::none(), "SmoothGrad: the H×W map (0..1).");
    m.def("keras_gradximage",
          [](py::object model, py::object img, py::object result_dir, py::object out_class,
             py::object use_guided_grads, py::object loss) {
              ensure_dir(result_dir, model, out_class);
              py::object e = explainer("tf_explain.gradients_inputs", "GradientsInputs")();
              // use_guided_grads and loss are forwarded positionally to GradientsInputs.explain,
              // and only the map is kept.
              return first(e.attr("explain")(img, model, out_class, use_guided_grads, loss));
          },
          py::arg("model"), py::arg("img"), py::arg("result_dir"), py::arg("out_class"),
          py::arg("use_guided_grads") = false, py::arg("loss") = py::none(), "Gradients × inputs: the H×W map (0..1).");
    m.def("keras_gradcam",
          [](py::object model, py::object img, py::object result_dir, py::object out_class, py::object loss) {
              // Unlike the single-map methods, the Grad-CAM result is returned whole rather than
              // its element 0.
              return gradcam(model, img, result_dir, out_class, loss, false);
          },
          py::arg("model"), py::arg("img"), py::arg("result_dir"), py::arg("out_class"), py::arg("loss") = py::none(),
          "Grad-CAM: a list of maps, one per convolution layer in layer order.");
    m.def("keras_guided_gradcam",
          [](py::object model, py::object img, py::object result_dir, py::object out_class, py::object loss) {
              // Only the guided flag differs from keras_gradcam; the folder and class checks are
              // shared through gradcam.
              return gradcam(model, img, result_dir, out_class, loss, true);
          },
          py::arg("model"), py::arg("img"), py::arg("result_dir"), py::arg("out_class"), py::arg("loss") = py::none(),
          "Guided Grad-CAM: a list of H×W maps, one per convolution layer in layer order.");
    m.def("keras_occlusion_sensitivity",
          [](py::object model, py::object img, py::object result_dir, py::object out_class, py::object patch_size,
             py::object postprocess_fn) {
              ensure_dir(result_dir, model, out_class);
              py::object e = explainer("tf_explain.occlusion_sensitivity", "OcclusionSensitivity")();
              // batch_size and fill keep OcclusionSensitivity's defaults (32, and the image's
              // mean). Element 0 is the pixel map; the patch grid is dropped.
              return first(e.attr("explain")(img, model, out_class, patch_size, postprocess_fn));
          },
          py::arg("model"), py::arg("img"), py::arg("result_dir"), py::arg("out_class"), py::arg("patch_size") = 16,
          py::arg("postprocess_fn") = py::none(),
          "Occlusion sensitivity: the H×W map of probability drops.");
    m.def("keras_visual_back_prop",
          [](py::object model, py::object x, py::object result_dir, py::object smoothing) {
              // VisualBackprop takes no class, so only the result folder and the model are
              // checked.
              ensure_dir(result_dir, model);
              py::object vbp = explainer("keras_backprop_maps", "VisualBackprop")(model);
              // Only element 0 of the batch x is explained; any further images are ignored.
              py::object image = x[py::int_(0)];
              // smoothing is read as a truth value; true selects the mask averaged over noisy
              // copies, false the plain one.
              return qalvor::truth(smoothing, "smoothing") ? vbp.attr("get_smoothed_mask")(image)
                                                           : vbp.attr("get_mask")(image);
          },
          py::arg("model"), py::arg("x"), py::arg("result_dir"), py::arg("smoothing") = false,
          "VisualBackprop mask (h×w×1) of element 0 of the batch x; smoothing: averaged over noisy copies.");
    m.def("keras_gradcam_gb",
          [](py::object model, py::object img_path, py::object layer_name, py::object result_dir, py::object cls,
             py::object save) {
              // The class is checked under the name "cls", matching this function's parameter.
              // result_dir is replaced by its str form before it is passed on.
              result_dir = ensure_dir(result_dir, model, cls, "cls");
              py::object e = explainer("keras_gradcam", "Keras_gradcam")(py::arg("model") = model);
              // The guided model is built first because compute_saliency needs both it and the
              // plain model.
              py::object guided_model = e.attr("build_guided_model")();
              py::object result = e.attr("compute_saliency")(model, guided_model, img_path,
                                                             py::arg("layer_name") = layer_name,
                                                             py::arg("result_dir") = result_dir, py::arg("cls") = cls,
                                                             py::arg("save") = save);
              py::tuple three = py::tuple(result);
              // Anything other than exactly three values is an error that reports the count
              // actually received, rather than a failure later during unpacking.
              if (py::len(three) != 3) throw py::value_error("compute_saliency gave " + std::to_string(py::len(three)) + " values, not 3");
              return py::make_tuple(three[0], three[1], three[2]);
          },
          py::arg("model"), py::arg("img_path"), py::arg("layer_name"), py::arg("result_dir"), py::arg("cls") = -1,
          py::arg("save") = true, "(gradcam, guided backprop, guided Grad-CAM) of one layer.");
    m.def("keras_superpixels",
          [](py::object model, py::object img_path, py::object result_dir, py::object visualize,
             py::object input_scale) {
              result_dir = ensure_dir(result_dir, model);
              py::object lime = explainer("keras_superpixels", "Lime")();
              // input_scale tells LIME the pixel scale the model expects. With the default 255.0
              // the pixels are passed on a 0..255 scale.
              py::tuple two = py::tuple(lime.attr("lime_image")(img_path, py::arg("model") = model,
                                                                py::arg("result_dir") = result_dir,
                                                                py::arg("visualize") = visualize,
                                                                py::arg("input_scale") = input_scale));
              // Anything other than exactly two values (temp, mask) is reported with its count.
              if (py::len(two) != 2) throw py::value_error("lime_image gave " + std::to_string(py::len(two)) + " values, not 2");
              return py::make_tuple(two[0], two[1]);
          },
          py::arg("model"), py::arg("img_path"), py::arg("result_dir"), py::arg("visualize") = false,
          py::arg("input_scale") = 255.0,
          "LIME: (temp, mask) for the model's most probable class; input_scale is the pixel scale the model takes.");

    m.def("load_image",
          [](py::object file_path) {
              py::object a = ex::numpy().attr("asarray")(py::module_::import("PIL.Image").attr("open")(file_path));
              // Pixels are centred by subtracting kPixelCentre: 255 becomes 127.5 and 0 becomes
              // -127.5. There is no RGB conversion, so a grayscale file gives H×W and an RGB file
              // gives H×W×3.
              return a - py::float_(ex::kPixelCentre);
          },
          py::arg("file_path"), "The image's pixels in its own mode, as floats centred by subtracting 127.5.");
    // The default here is colour (grayscale False), while keras_imaging.show_image defaults to
    // gray. The call forwards every argument and returns None.
    m.def("show_image",
          [](py::object image, py::object result_dir, py::object grayscale, py::object ax, py::object title) {
              py::module_::import("qalvor.explain.keras.keras_imaging")
                  .attr("show_image")(image, result_dir, grayscale, ax, title);
          },
          py::arg("image"), py::arg("result_dir"), py::arg("grayscale") = false, py::arg("ax") = py::none(),
          py::arg("title") = "", "keras_imaging.show_image, drawing in colour unless grayscale is True.");
}
