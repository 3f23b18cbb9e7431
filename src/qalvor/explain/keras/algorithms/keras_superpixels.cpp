// qalvor.explain.keras.algorithms.keras_superpixels: `Lime`, LIME over
// superpixels for Keras image classifiers (needs the lime package).
//
// The explainer works on the image scaled to 0..1; the model is given the
// perturbed images on the scale it takes, input_scale (255: pixels 0..255, as
// the package's Keras runs feed their models; 1: the 0..1 images themselves).
#include "explain.hpp"
#include "module.hpp"
#include "pyclass.hpp"

#include <utility>

namespace py = pybind11;
namespace ex = qalvor::explain;

namespace {

constexpr int kReadSide = 224;  // an image path is read at this side, square
constexpr int kTopLabels = 5;   // classes lime explains; the most probable one is shown
constexpr int kRegions = 10;    // the strongest superpixels, of either sign, outlined

// Images (each a path, read as RGB at 224×224, or an array whose element 0 is
// one image on the 0..255 scale) -> one float64 batch N×H×W×C on the 0..1 scale.
py::object transform_img_fn(py::object /*self*/, py::object path_list) {
    py::module_ np = ex::numpy();
    py::list out;
    for (py::handle item : path_list) {
        py::object img;
        if (py::isinstance<py::str>(item))
            img = py::module_::import("PIL.Image")
                      .attr("open")(item)
                      .attr("convert")("RGB")
                      .attr("resize")(py::make_tuple(kReadSide, kReadSide));
        else
            img = item[py::int_(0)];
        py::object x = np.attr("asarray")(img, py::arg("dtype") = "float32");
        if (ex::ndim(x) == 2) x = x[py::make_tuple(py::ellipsis(), py::none())];
        x = np.attr("expand_dims")(x, 0) / py::float_(255.0);
        out.append(x.attr("astype")(np.attr("double")));
    }
    return np.attr("vstack")(out);
}

// lime's image explainer draws a progress bar on standard error for every
// explanation; while alive, this object hands it the plain sequence instead.
class QuietProgress {
  public:
    explicit QuietProgress(py::object module) : module_(std::move(module)), saved_(module_.attr("tqdm")) {
        module_.attr("tqdm") = py::cpp_function([](py::object items, py::kwargs) { return items; });
    }
    ~QuietProgress() {
        try {
            module_.attr("tqdm") = saved_;
        } catch (py::error_already_set &) {
        }
    }
    QuietProgress(const QuietProgress &) = delete;
    QuietProgress &operator=(const QuietProgress &) = delete;

  private:
    py::object module_, saved_;
};

py::tuple lime_image(py::object self, py::object img_path, py::object model, py::object result_dir, bool visualize,
                     double input_scale, long num_samples) {
    if (!(input_scale > 0)) throw py::value_error("input_scale must be positive (255 or 1), got " + std::to_string(input_scale));
    py::object lime_image_module = py::module_::import("lime.lime_image");
    py::object explainer = lime_image_module.attr("LimeImageExplainer")();
    py::object images = transform_img_fn(self, py::make_tuple(img_path));
    py::object predict = model.attr("predict_on_batch");
    py::cpp_function classify([predict, input_scale](py::object batch) {
        py::object x = (batch * py::float_(input_scale)).attr("astype")("float32");
        return ex::numpy().attr("asarray")(predict(x));
    });
    QuietProgress quiet(lime_image_module);
    py::object explanation = explainer.attr("explain_instance")(
        images[py::int_(0)], classify, py::arg("top_labels") = kTopLabels, py::arg("hide_color") = 0,
        py::arg("num_samples") = num_samples);
    py::tuple pair = explanation.attr("get_image_and_mask")(explanation.attr("top_labels")[py::int_(0)],
                                                           py::arg("positive_only") = false,
                                                           py::arg("num_features") = kRegions,
                                                           py::arg("hide_rest") = false);
    if (py::len(pair) != 2) throw py::value_error("lime gave " + std::to_string(py::len(pair)) + " values, not 2");
    py::object temp = pair[0], mask = pair[1];
    if (visualize) {
        const std::string path = ex::result_path(result_dir, "Lime_Image.png");
        py::module_ plt = ex::pyplot();
        py::object boundaries = py::module_::import("skimage.segmentation").attr("mark_boundaries")(temp, mask);
        plt.attr("imshow")(boundaries);
        plt.attr("axis")("off");
        ex::save_current_figure(path);
    }
    return py::make_tuple(temp, mask);
}

}  // namespace

QALVOR_MODULE(m) {
    m.doc() = "LIME for Keras image classifiers; needs the lime package (pip install lime).";
    qalvor::PyClass(m, "Lime", py::none(), "LIME over superpixels for a Keras image classifier.")
        .def("__init__", [](py::object) {})
        .def("transform_img_fn", &transform_img_fn, py::arg("path_list"),
             "Paths (read as RGB, 224×224) or arrays whose element 0 is one image on the 0..255 scale -> a float64 "
             "batch on the 0..1 scale, in the given order.")
        .def("lime_image", &lime_image, py::arg("img_path"), py::arg("model"), py::arg("result_dir"),
             py::arg("visualize") = false, py::arg("input_scale") = 255.0, py::arg("num_samples") = 1000,
             "Returns (temp H×W×3 on 0..1, mask H×W) for the model's most probable class. The model is given the "
             "perturbed images times input_scale. With visualize, the boundaries are drawn with pyplot and saved as "
             "result_dir/Lime_Image.png.");
}
