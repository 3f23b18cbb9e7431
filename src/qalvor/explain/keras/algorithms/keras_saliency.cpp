// qalvor.explain.keras.algorithms.keras_saliency: `SaliencyMask`, the base of
// saliency-mask explainers (a mask of one image from get_mask, and its
// smoothed form averaged over noisy copies), and `GradientSaliency`, the mask
// of input gradients.
#include "explain.hpp"
#include "module.hpp"
#include "pyclass.hpp"

namespace py = pybind11;
namespace ex = qalvor::explain;

namespace {

// output_index is stored for subclasses. GradientSaliency uses it as the class whose score it
// differentiates.
void init(py::object self, py::object model, py::object output_index) {
    self.attr("model") = model;
    self.attr("output_index") = output_index;
}

// SmoothGrad over any get_mask: the masks of noisy copies of the image,
// averaged. The noise's standard deviation is stdev_spread times the image's
// value range.
py::object get_smoothed_mask(py::object self, py::object input_image, double stdev_spread, long nsamples,
                             py::object seed) {
    py::module_ np = ex::numpy();
    py::object image = np.attr("asarray")(input_image, py::arg("dtype") = "float32");
    // span is the image's value range. For pixels 0..255 and stdev_spread 0.2, the noise has
    // standard deviation 0.2 × 255 = 51. A constant image gives span 0, and then every copy is
    // noise-free.
    const double span = (image.attr("max")() - image.attr("min")()).cast<double>();
    // A batch axis is added before nsamples noisy copies are drawn; seed is passed through so a
    // run can be repeated.
    py::object samples = ex::noisy_copies(image[py::make_tuple(py::none(), py::ellipsis())], nsamples,
                                          stdev_spread * span, seed);
    py::object total = py::none();
    for (py::handle sample : samples) {
        // get_mask is looked up on self, so the subclass's mask is averaged. On the base class
        // itself, the call raises TypeError.
        py::object mask = np.attr("asarray")(self.attr("get_mask")(sample), py::arg("dtype") = "float32");
        // The sum starts from the first mask, so the total takes that mask's shape and float32
        // type.
        total = total.is_none() ? mask : total + mask;
    }
    // The mean is the sum divided by nsamples. For example, 50 masks are summed and the total is
    // divided by 50.
    return total / py::float_(static_cast<double>(nsamples));
}

py::object gradient_mask(py::object self, py::object input_image) {
    py::object model = self.attr("model");
    // The image becomes float32 with a leading batch axis (1×H×W×C), the form input_gradients is
    // given.
    py::object x = ex::numpy().attr("expand_dims")(
        ex::numpy().attr("asarray")(input_image, py::arg("dtype") = "float32"), 0);
    // grads[0] drops the batch axis, so the mask has the image's H×W×C shape.
    return ex::input_gradients(model, x, self.attr("output_index"), py::none(), false, 1).grads[py::int_(0)];
}

}  // namespace

QALVOR_MODULE(m) {
    // The base is registered first because its type becomes GradientSaliency's base below. Other
    // modules import it by the name SaliencyMask.
    qalvor::PyClass base(m, "SaliencyMask", py::none(),
                         "Base of saliency masks: get_mask(image) gives one image's mask, get_smoothed_mask(image) its "
                         "average over noisy copies.");
    base.def("__init__", &init, py::arg("model"), py::arg("output_index") = 0)
        .def("get_mask",
             [](py::object self, py::object /*input_image*/) -> py::object {
                 // The base get_mask only raises, naming the instance's actual class. A subclass
                 // must override it.
                 throw py::type_error(qalvor::type_name(self) + " does not define get_mask");
             },
             py::arg("input_image"), "The mask of one image (no batch axis); defined by each explainer.")
        .def("get_smoothed_mask", &get_smoothed_mask, py::arg("input_image"), py::arg("stdev_spread") = 0.2,
             py::arg("nsamples") = 50, py::arg("seed") = py::none(),
             "The mean of get_mask over nsamples copies of the image with normal noise of standard deviation "
             "stdev_spread × (max - min) of the image.");
    // GradientSaliency keeps the base's __init__ and get_smoothed_mask and overrides only
    // get_mask.
    qalvor::PyClass(m, "GradientSaliency", base.type(),
                    "The gradient of the class output_index's score with respect to the image.")
        .def("get_mask", &gradient_mask, py::arg("input_image"), "H×W×C gradients of one image (no batch axis).");
}
