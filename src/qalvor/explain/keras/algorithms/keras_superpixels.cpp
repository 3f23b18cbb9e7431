// qalvor.explain.keras.algorithms.keras_superpixels: `Lime`, LIME over
// superpixels for Keras image classifiers (needs the lime package).
//
// The explainer works on the image scaled to 0..1; the model is given the
// perturbed images on the scale it takes, input_scale (255: pixels 0..255, as
// the package's Keras runs feed their models; 1: the 0..1 images themselves).
#include "explain.hpp"
#include "module.hpp"
#include "pyclass.hpp"
#include "saved_attributes.hpp"

#include <string>
#include <utility>

namespace py = pybind11;
namespace ex = qalvor::explain;

namespace {

// The side of a picture read from a file when the model does not fix its input size.
constexpr long kDefaultSide = 224;
constexpr int kTopLabels = 5;   // classes lime explains; the most probable one is shown
constexpr int kRegions = 10;    // the strongest superpixels, of either sign, outlined

// Images (each a path, read as RGB at `size` (height, width), or an array whose
// element 0 is one image on the 0..255 scale) -> one float64 batch N×H×W×C on
// the 0..1 scale.
py::object transform_img_fn(py::object /*self*/, py::object path_list, py::object size) {
    py::module_ np = ex::numpy();
    py::tuple hw = size;
    if (py::len(hw) != 2) throw py::value_error("size must be (height, width), got " + py::repr(size).cast<std::string>());
    py::list out;
    for (py::handle item : path_list) {
        py::object img;
        if (py::isinstance<py::str>(item))
            img = py::module_::import("PIL.Image")
                      .attr("open")(item)
                      .attr("convert")("RGB")
                      .attr("resize")(py::make_tuple(hw[1], hw[0]));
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
    explicit QuietProgress(const py::object &module) {
        saved_.set(module, "tqdm", py::cpp_function([](py::object items, py::kwargs) { return items; }));
    }

  private:
    qalvor::SavedAttributes saved_;
};

// The (height, width) of the pictures the model takes, when its input fixes
// them; else 224×224.
py::tuple input_size(const py::object &model) {
    py::tuple fallback = py::make_tuple(kDefaultSide, kDefaultSide);
    try {
        py::object inputs = py::getattr(model, "inputs", py::none());
        if (inputs.is_none() || py::len(inputs) != 1) return fallback;
        py::tuple shape(py::object(inputs[py::int_(0)]).attr("shape"));
        if (py::len(shape) != 4 || !py::isinstance<py::int_>(shape[1]) || !py::isinstance<py::int_>(shape[2]))
            return fallback;
        return py::make_tuple(shape[1], shape[2]);
    } catch (py::error_already_set &) {
        return fallback;  // a model that does not describe its input
    }
}

// The image as lime_image explains it: a path, or a batch whose element 0 is
// one H×W×3 picture; a single picture becomes a batch of one.
py::object image_batch(py::object img) {
    if (py::isinstance<py::str>(img)) return img;
    if (py::isinstance(img, qalvor::import_attr("os", "PathLike"))) return qalvor::import_attr("os", "fspath")(img);
    py::module_ np = ex::numpy();
    py::object a = np.attr("asarray")(img);
    py::tuple shape = a.attr("shape");
    const size_t nd = py::len(shape);
    const bool rgb = nd >= 3 && shape[nd - 1].cast<long>() == 3;
    if (nd == 3 && rgb) return np.attr("expand_dims")(a, 0);
    if (nd == 4 && rgb && shape[0].cast<long>() > 0) return a;
    throw py::value_error("img_path must be an image file path, one picture (height, width, 3) or a batch (n, height, "
                          "width, 3) on the 0..255 scale, not an array of shape " +
                          py::str(shape).cast<std::string>());
}

py::tuple lime_image(py::object self, py::object img_path, py::object model, py::object result_dir, bool visualize,
                     double input_scale, long num_samples) {
    if (!(input_scale > 0)) throw py::value_error("input_scale must be positive (255 or 1), got " + std::to_string(input_scale));
    py::object batch = image_batch(img_path);
    py::object lime_image_module = py::module_::import("lime.lime_image");
    py::object explainer = lime_image_module.attr("LimeImageExplainer")();
    py::object images = transform_img_fn(self, py::make_tuple(batch), input_size(model));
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
        .def("transform_img_fn", &transform_img_fn, py::arg("path_list"), py::kw_only(),
             py::arg("size") = py::make_tuple(kDefaultSide, kDefaultSide),
             "Paths (read as RGB at size (height, width), 224×224 unless given) or arrays whose element 0 is one "
             "image on the 0..255 scale -> a float64 batch on the 0..1 scale, in the given order.")
        .def("lime_image", &lime_image, py::arg("img_path"), py::arg("model"), py::arg("result_dir"),
             py::arg("visualize") = false, py::arg("input_scale") = 255.0, py::arg("num_samples") = 1000,
             "img_path: an image file path (read at the model's input size, 224×224 when the model does not fix "
             "it), one picture H×W×3 or a batch whose element 0 is explained, on the 0..255 scale. "
             "Returns (temp H×W×3 on 0..1, mask H×W) for the model's most probable class. The model is given the "
             "perturbed images times input_scale. With visualize, the boundaries are drawn with pyplot and saved as "
             "result_dir/Lime_Image.png.");
}
