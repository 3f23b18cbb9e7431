// LIME over superpixels for one RGB image and a PyTorch model: the one routine
// behind lime_img (classifiers) and lime_img_darknet (Darknet detectors). The
// two differ only in how class scores are read from the model's result, which
// the caller passes as `scores(model, batch)` returning an N x K tensor.
//
// The most probable class is explained (top_labels 1, 1000 samples, regions
// switched off filled with 0), the ten strongest regions of either sign are
// outlined with scikit-image's mark_boundaries, and the picture comes back as
// a float64 H x W x 3 array of multiples of 1/255. With a directory, the
// picture is also written as "<out_class>_LIME.jpg" there (whole file or
// nothing); a class text that would lead outside the directory is refused
// before any work.
#pragma once

#include "framework_order.hpp"
#include "atomic_file.hpp"
#include "pyclass.hpp"
#include "saved_attributes.hpp"
#include "with.hpp"

#include <pybind11/pybind11.h>

#include <functional>
#include <string>

namespace qalvor::torch_lime {
namespace py = pybind11;

using ScoreReader = std::function<py::object(const py::object &model, const py::object &batch)>;

constexpr int kSamples = 1000;  // perturbed images the model classifies
constexpr int kRegions = 10;    // the strongest superpixels, outlined

// A new transforms.Compose holding one ToTensor: H x W x C array -> C x H x W
// float tensor (8-bit values scaled to 0..1), no normalisation, no resizing.
inline py::object preprocess_transform() {
    py::module_ transforms = qalvor::framework_order::import("torchvision.transforms");
    py::list steps;
    steps.append(transforms.attr("ToTensor")());
    return transforms.attr("Compose")(steps);
}

// The output file's name: the class text without trailing newlines, then
// "_LIME.jpg". It must be a plain file name inside the directory.
inline std::string output_name(const py::object &out_class) {
    std::string text = py::str(out_class).cast<std::string>();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const std::string name = text + "_LIME.jpg";
    py::module_ os = py::module_::import("os");
    py::object altsep = os.attr("altsep");
    const bool separator = name.find('/') != std::string::npos ||
                           name.find(os.attr("sep").cast<std::string>()) != std::string::npos ||
                           (!altsep.is_none() && name.find(altsep.cast<std::string>()) != std::string::npos);
    if (separator || name.find('\0') != std::string::npos)
        throw py::value_error("out_class " + py::repr(out_class).cast<std::string>() +
                              " would name a file outside out_dir: the class text must not contain path "
                              "separators or NUL characters");
    return name;
}

inline py::object explain(const py::object &model, const py::object &img, const py::object &out_class,
                          const py::object &out_dir, const py::object &min_weight, ScoreReader scores) {
    py::module_ np = py::module_::import("numpy");
    py::module_ os = py::module_::import("os");
    std::string path;
    if (!out_dir.is_none())
        path = os.attr("path").attr("join")(out_dir, output_name(out_class)).cast<std::string>();

    py::module_ torch = qalvor::framework_order::import("torch");
    py::object softmax = import_attr("torch.nn.functional", "softmax");
    py::object transform = preprocess_transform();
    auto batch_predict = [model, transform, torch, softmax, scores](py::object images) -> py::object {
        model.attr("eval")();
        py::list tensors;
        for (py::handle image : images) tensors.append(transform(image));
        py::object batch = torch.attr("stack")(py::tuple(tensors), 0);
        py::object device = py::iter(model.attr("parameters")()).attr("__next__")().attr("device");
        batch = batch.attr("to")(device);
        py::object logits = scores(model, batch);
        return softmax(logits, py::arg("dim") = 1).attr("detach")().attr("cpu")().attr("numpy")();
    };

    py::object explainer = import_attr("lime.lime_image", "LimeImageExplainer")();
    py::object processed = np.attr("array")(img);
    SavedAttributes modes;  // put back when the explanation fails; a finished one leaves evaluation mode
    save_training_modes(modes, model);
    // lime draws a progress bar on standard error; these functions print nothing.
    py::object explanation =
        with_block(import_attr("contextlib", "redirect_stderr")(import_attr("io", "StringIO")()), [&] {
            return explainer.attr("explain_instance")(processed, py::cpp_function(batch_predict),
                                                      py::arg("top_labels") = 1, py::arg("hide_color") = 0,
                                                      py::arg("num_samples") = kSamples);
        });
    py::tuple temp_mask = explanation.attr("get_image_and_mask")(
        explanation.attr("top_labels")[py::int_(0)], py::arg("positive_only") = false,
        py::arg("num_features") = kRegions, py::arg("hide_rest") = false, py::arg("min_weight") = min_weight);
    py::object mark_boundaries = import_attr("skimage.segmentation", "mark_boundaries");
    py::object boundary = mark_boundaries(py::object(temp_mask[0]) / py::float_(255.0), temp_mask[1]);
    py::object out_img = (boundary * py::int_(255)).attr("astype")(np.attr("uint8"));
    if (!out_dir.is_none()) {
        py::object buffer = import_attr("io", "BytesIO")();
        import_attr("PIL.Image", "fromarray")(out_img).attr("save")(buffer, py::arg("format") = "JPEG");
        write_file_atomically(path, buffer.attr("getvalue")());
    }
    modes.keep();
    return out_img / py::int_(255);
}

// Defines get_preprocess_transform and the entry point `entry` of a LIME
// module; `model_doc` says what the model returns, `scores` reads it.
inline void define_module(py::module_ &m, const char *entry, const std::string &model_doc, ScoreReader scores) {
    m.def("get_preprocess_transform", &preprocess_transform,
          "Returns a new transforms.Compose holding one ToTensor(): an H x W x C image becomes a C x H x W float "
          "tensor (8-bit values scaled to 0..1); no normalisation, no resizing.");
    const std::string doc =
        "Explains the model's most probable class for one RGB image with LIME.\n\n"
        "model: a torch.nn.Module taking an N x 3 x H x W float batch (values 0..1, the image's own size); " +
        model_doc +
        " It is left in evaluation mode.\n"
        "img: an RGB image (a PIL image, or anything numpy.array turns into H x W x 3 values 0..255).\n"
        "out_class: the output class (an int); its text names the file \"<out_class>_LIME.jpg\". A text with path "
        "separators raises ValueError.\n"
        "out_dir: the existing directory to write the JPEG into, or None to write nothing.\n"
        "min_weight: the least weight of a region to be highlighted (above 0: only strongly correlated regions).\n\n"
        "Returns the picture with the region boundaries drawn, a float64 H x W x 3 array of values 0..1.";
    m.def(
        entry,
        [scores](py::object model, py::object img, py::object out_class, py::object out_dir, py::object min_weight) {
            return explain(model, img, out_class, out_dir, min_weight, scores);
        },
        py::arg("model"), py::arg("img"), py::arg("out_class"), py::arg("out_dir"), py::arg("min_weight"),
        doc.c_str());
}

}  // namespace qalvor::torch_lime
