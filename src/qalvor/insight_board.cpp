// qalvor.insight_board: `InsightBoard`, the explainability dashboard.
//
// Given a PyTorch or Keras image classifier and a context, the board lays out
// its panels beside the model in the engine's scene: the input image with its
// label, the top predictions, a 2-D panel of explanation maps and a strip of
// radio buttons with which the engine toggles the per-layer maps drawn on the
// model's convolution nodes. `explain_torch` / `explain_keras` explain one
// image: the image is shown, the model is converted to ONNX in memory and sent
// with its input, the requested algorithms run (the PyTorch ones from
// qalvor.explain.torch, the Keras ones from qalvor.explain.keras), every
// whole-image map becomes a captioned block, the Grad-CAM maps of every layer
// go to the model as previews, and the top-k rows are rewritten. A one-line
// notification bar tells what the board is doing; when a run fails it shows
// "XAI failed ..." before the error reaches the caller.
//
// Loading the module imports numpy, Pillow and the context module only; torch,
// TensorFlow, onnx and the explanation packages are imported by the methods
// that use them, at each call.
#include "board_common.hpp"
#include "explain.hpp"
#include "framework_order.hpp"
#include "module.hpp"
#include "pyclass.hpp"

#include <array>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
namespace board = qalvor::board;
using namespace pybind11::literals;

namespace qalvor::insight_board {

struct Refs {
    py::module_ np, pil_image, qvr;
    py::object always_true, torch_nodes, keras_nodes;
};
Refs *refs = nullptr;  // made when the module loads; kept for the life of the process

using board::rgb;
using Colour = board::Rgb;

const Colour kPanelBackground = {10 / 255.0, 10 / 255.0, 20 / 255.0};
const Colour kTitle = {163 / 255.0, 162 / 255.0, 172 / 255.0};
const Colour kTopkFresh = {0, 1, 0};
const Colour kTopkTruth = {0.8, 0.1, 0.3};
const Colour kTopkOther = {0, 0.8, 0.2};
const Colour kCaption = {0.7, 0.7, 0.75};

constexpr const char *kRadioButtons = "forms/components/xai_radio_buttons.qvr";
constexpr board::StatusBar kNotificationBar = {"notification_panel", "qtxt_notification", "notification_panel"};
constexpr const char *kKerasResultDir = "test";  // scripts read "test/Lime_Image.png"
constexpr int kKerasFileSide = 224;              // an image file is read at 224 x 224 for a Keras run
// The layout's scale: the input picture is this many units wide; a block of
// explanation maps takes a fraction of it (PyTorch maps and Keras maps).
constexpr int kLayoutScale = 60;
constexpr double kTorchBlockFraction = 0.4, kKerasBlockFraction = 0.45;
// Marks an error whose failure the dispatch has already shown in the bar.
constexpr const char *kShownMark = "_insight_board_shown";

py::object ctx(const py::object &self) { return self.attr("qcontext"); }

// ---------------------------------------------------------------------------
// construction

// A title text: font, size, billboard, colour and place; not attached, not sent.
py::object title(const py::object &self, const char *text, const char *font, py::object size, double x, double y) {
    return ctx(self)
        .attr("text")(text)
        .attr("font")(font)
        .attr("font_size")(size)
        .attr("billboard")(true)
        .attr("color")(rgb(kTitle))
        .attr("position")(x, y, 0);
}

// One of the four inner panels, with the border they share; not sent.
py::object inner_panel(const py::object &self, const char *name, double width, double height, py::object x,
                       py::object y, const char *navigation) {
    return ctx(self).attr("panel")(name, width, height, x, y, "navigation"_a = navigation);
}

py::object framed(py::object panel) { return panel.attr("border")(3).attr("set_border_alpha")(0.05); }

// The input image, its title and label.
void make_input_panel(const py::object &self) {
    py::object xai_panel = self.attr("xai_panel");
    py::object org = inner_panel(self, "org_img_panel", 0.5, 0.35, py::int_(0), py::float_(0.65), "")
                         .attr("set_camera")("position"_a = py::make_tuple(0.5, -0.7, 11),
                                             "aim"_a = py::make_tuple(0.5, -0.7, 0))
                         .attr("remove_background")();
    self.attr("org_img_panel") = framed(org).attr("send_to")(xai_panel).attr("update")();
    self.attr("qtxt_org_title") = title(self, "Input Image", "roboto-mono", py::float_(0.3), -2.72, 3.09).attr("align")("left");
    self.attr("qtxt_org_label") = title(self, "Label: ", "roboto-mono-bold", py::float_(0.25), -2.67, 2.51).attr("align")("left");
    py::object org_panel = self.attr("org_img_panel");
    org_panel.attr("add_qobj")(self.attr("qtxt_org_title"));
    org_panel.attr("add_qobj")(self.attr("qtxt_org_label"));
    self.attr("org_input_image") = ctx(self).attr("image")().attr("position")(-2.7, -3.9, 0);
    org_panel.attr("add_qobj")(self.attr("org_input_image"));
    self.attr("qtxt_org_title").attr("update")();
    self.attr("qtxt_org_label").attr("update")();
}

// The top predictions.
void make_topk_panel(const py::object &self) {
    py::object xai_panel = self.attr("xai_panel");
    py::object topk = framed(inner_panel(self, "topk_panel", 0.5, 0.35, py::float_(0.5), py::float_(0.65), "")
                                 .attr("remove_background")());
    self.attr("topk_panel") = topk.attr("send_to")(xai_panel)
                                  .attr("set_camera")("position"_a = py::make_tuple(0.5, -1.1, 12),
                                                      "aim"_a = py::make_tuple(0.5, -1.1, 0))
                                  .attr("update")();
    self.attr("_set_topk")();
    py::object topk_title = title(self, "Top Predictions", "roboto-mono", py::float_(0.3), -2.3, 3);
    self.attr("topk_panel").attr("add_qobj")(topk_title);
    topk_title.attr("update")();
}

// The whole-image explanation maps.
void make_explain_panel(const py::object &self) {
    py::object xai_panel = self.attr("xai_panel");
    py::object explain = inner_panel(self, "explain_panel", 1.0, 0.525, py::float_(0.0), py::float_(0.125), "2d")
                             .attr("set_camera")(py::make_tuple(2.5, -2.3, 127))
                             .attr("set_background_alpha")(0);
    self.attr("explain_panel") = framed(explain).attr("send_to")(xai_panel).attr("update")();
    py::object explain_title = title(self, "Model Explainability", "roboto-mono", py::float_(0.3), -2.8, 3.1);
    self.attr("explain_panel").attr("add_qobj")(explain_title);
    explain_title.attr("update")();
}

// The radio buttons for the per-layer maps.
void make_radio_panel(const py::object &self) {
    py::object xai_panel = self.attr("xai_panel");
    py::object radio = framed(inner_panel(self, "radio_panel", 1.0, 0.125, py::float_(0.0), py::float_(0.0), "")
                                  .attr("remove_background")());
    self.attr("radio_panel") =
        radio.attr("set_camera")(py::make_tuple(2.26, -3.22, 12.32)).attr("send_to")(xai_panel).attr("update")();
    title(self, "Node Explainability (In-graph Visualization)", "roboto-mono", py::int_(1), -20, 0)
        .attr("send_to")(self.attr("radio_panel"))
        .attr("chars_per_line")(50)
        .attr("update")();
    ctx(self).attr("load")(kRadioButtons, self.attr("radio_panel"), "parse_api_tags"_a = false,
                           "resolve_absolute_path"_a = false);
}

void init(py::object self, py::object model, py::object qcontext) {
    self.attr("model") = model;
    if (qcontext.is_none()) qcontext = refs->qvr.attr("Context")().attr("launch")();
    self.attr("qcontext") = qcontext;
    self.attr("scale_factor") = kLayoutScale;
    self.attr("topk_list") = py::list();
    self.attr("images") = py::dict();
    self.attr("layer_list") = py::list();

    self.attr("xai_panel") = qcontext.attr("panel")("xai_panel", 0.3, 1.0, 0.0, 0.0, "navigation"_a = "",
                                                    "has_border"_a = false)
                                 .attr("set_background_color")(rgb(kPanelBackground))
                                 .attr("set_background_alpha")(1)
                                 .attr("update")();
    self.attr("qmodel") = qcontext.attr("model")();
    make_input_panel(self);
    make_topk_panel(self);
    make_explain_panel(self);
    make_radio_panel(self);

    self.attr("_delete_notification_panel")();
    self.attr("_set_notification_message")("Initializing Insight Board...");
}

// ---------------------------------------------------------------------------
// notification bar

void make_notification_panel(py::object self) {
    if (py::hasattr(self, "qtxt_notification") && py::hasattr(self, "notification_panel")) return;
    self.attr("_delete_notification_panel")();
    board::make_status_bar(self, kNotificationBar, "Loading...");
}

void delete_notification_panel(py::object self) {
    for (const char *name : {"qtxt_notification", "notification_panel"}) {
        if (!py::hasattr(self, name)) continue;
        self.attr(name).attr("delete")();
        py::delattr(self, name);
    }
}

void set_notification_message(py::object self, py::object message) {
    self.attr("_make_notification_panel")();
    self.attr("qtxt_notification").attr("text")(message).attr("update")();
}

void load_into_notification_panel(py::object self, const char *asset) {
    self.attr("_make_notification_panel")();
    board::load_into_status_bar(self, kNotificationBar, asset);
}

// Shows that a run failed, then lets the error go on: `what` names the
// algorithm when the dispatch knows it. A bar that cannot be updated (the
// engine gone, say) does not hide the original error.
void show_failure(const py::object &self, py::error_already_set &error, const std::string &what) {
    py::object value = error.value();
    try {
        if (py::hasattr(value, kShownMark)) return;
        std::string kind = py::str(py::type::of(value).attr("__name__")).cast<std::string>();
        std::string text = what.empty() ? "XAI failed (" + kind + ")" : "XAI failed: " + what + " (" + kind + ")";
        py::setattr(value, kShownMark, py::bool_(true));
        self.attr("_set_notification_message")(text);
    } catch (py::error_already_set &) {
    }
}

// Runs `body`; on an error, shows it in the bar and lets it go on.
template <typename F>
void shown_on_failure(const py::object &self, const std::string &what, F &&body) {
    try {
        body();
    } catch (py::error_already_set &error) {
        show_failure(self, error, what);
        throw;
    } catch (py::builtin_exception &raised) {  // our own checks
        raised.set_error();
        py::error_already_set error;
        show_failure(self, error, what);
        throw error;
    }
}

// ---------------------------------------------------------------------------
// top-k rows, normalisation, softmax

// Min-max to 0..1 over the whole array; a constant array gives zeros.
py::object normalize(py::object, py::object x) {
    x = refs->np.attr("asarray")(x);
    py::object low = x.attr("min")();
    py::object span = x.attr("max")() - low;
    py::object shifted = x - low;
    if (py::bool_(span.equal(py::int_(0)))) return refs->np.attr("zeros_like")(shifted / py::int_(1));
    return shifted / span;
}

// Row-wise softmax, shifted by each row's maximum so that large scores do not
// overflow (the result is the same).
py::object softmax(py::object, py::object x) {
    py::object np = refs->np;
    x = np.attr("asarray")(x);
    py::object e = np.attr("exp")(x - x.attr("max")("axis"_a = 1, "keepdims"_a = true));
    return e / np.attr("sum")(e, "axis"_a = 1, "keepdims"_a = true);
}

void set_topk(py::object self, py::object k) {
    self.attr("topk_list") = py::list();
    py::list rows = self.attr("topk_list");
    py::object panel = self.attr("topk_panel");
    double y = 2;
    const long count = k.cast<long>();
    for (long row = 0; row < count; ++row) {
        auto text_at = [&](double x) {
            return ctx(self)
                .attr("text")("")
                .attr("font")("roboto-mono")
                .attr("font_size")(0.3)
                .attr("billboard")(true)
                .attr("color")(rgb(kTopkFresh))
                .attr("position")(x, y, 0);
        };
        py::object qprob_txt = text_at(-3), qclass_txt = text_at(-1);
        y -= 1.2;
        panel.attr("add_qobj")(qprob_txt);
        panel.attr("add_qobj")(qclass_txt);
        qprob_txt.attr("update")();
        qclass_txt.attr("update")();
        rows.append(py::make_tuple(qprob_txt, qclass_txt));
    }
}

// mapping[key], or "Class <key>" when the lookup fails in any way.
py::object name_of(const py::object &mapping, const py::object &key) {
    try {
        return mapping[key];
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::str("Class ") + py::str(key);
    }
}

void topk(py::object self, py::object outputs, py::object class_dict, py::object label_class) {
    py::object np = refs->np;
    py::object first_sum = np.attr("sum")(outputs, "axis"_a = 1)[py::int_(0)];
    py::object probs = py::bool_(np.attr("isclose")(first_sum, 1)) ? outputs : self.attr("softmax")(outputs);
    py::object first = probs[py::int_(0)];
    py::list rows = self.attr("topk_list");
    py::object ranked = np.attr("argsort")(first)[py::slice(py::none(), py::none(), py::int_(-1))];
    ranked = ranked[py::slice(py::none(), py::int_(py::len(rows)), py::none())];
    const size_t ranked_count = py::len(ranked);
    for (size_t k = 0; k < rows.size(); ++k) {
        py::object qprob_txt = rows[k][py::int_(0)], qclass_txt = rows[k][py::int_(1)];
        if (k >= ranked_count) {  // fewer classes than rows: the rest stay blank
            qprob_txt.attr("text")("").attr("update")();
            qclass_txt.attr("text")("").attr("update")();
            continue;
        }
        py::object idx = ranked[py::int_(k)];
        py::object class_name = name_of(class_dict, idx);
        py::object prob = py::module_::import("builtins").attr("round")(py::float_(first[idx]), 3);
        const bool truth = !label_class.is_none() && py::bool_(idx.equal(label_class));
        py::tuple colour = rgb(truth ? kTopkTruth : kTopkOther);
        qprob_txt.attr("color")(colour);
        qclass_txt.attr("color")(colour);
        qprob_txt.attr("text")(py::str(prob)).attr("update")();
        qclass_txt.attr("text")(class_name).attr("update")();
    }
}

// ---------------------------------------------------------------------------
// explanation blocks

void build_block(py::object self, py::str propname, py::object image, py::object text, py::object scale) {
    const std::string caption_name = propname.cast<std::string>() + "_txt";
    if (py::hasattr(self, propname)) {
        self.attr(propname).attr("data")(image);
        self.attr(caption_name.c_str()).attr("text")(text);
        return;
    }
    py::object qimage = ctx(self).attr("image")(image).attr("scale")(scale, scale, scale).attr("position")(8, -6, 0);
    py::object qcaption = ctx(self)
                              .attr("text")(text)
                              .attr("font")("roboto-mono")
                              .attr("font_size")(0.25)
                              .attr("billboard")(true)
                              .attr("color")(rgb(kCaption))
                              .attr("chars_per_line")(50);
    py::setattr(self, propname, qimage);
    py::setattr(self, caption_name.c_str(), qcaption);
    self.attr("explain_panel").attr("add_qobj")(qcaption);
    self.attr("explain_panel").attr("add_qobj")(qimage);
    py::dict(self.attr("images"))[qcaption] = qimage;
}

// Two columns, rows 3.5 apart, each caption 3.1 above its image.
void layout_xai(py::object self) {
    double caption_y = 5.8, image_y = 2.7;
    size_t i = 0;
    for (auto block : py::dict(self.attr("images"))) {
        double caption_x = 4.0, image_x = 4.0;
        if (i++ % 2 == 0) {
            caption_x = -2.8;
            image_x = -3.0;
            caption_y -= 3.5;
            image_y -= 3.5;
        }
        py::reinterpret_borrow<py::object>(block.first).attr("position")(caption_x, caption_y, 0).attr("update")();
        py::reinterpret_borrow<py::object>(block.second).attr("position")(image_x, image_y, 0).attr("update")();
    }
}

// ---------------------------------------------------------------------------
// algorithm dispatch

// `from <module> import <names...>`, with the interpreter's ImportError for a
// missing name.
std::vector<py::object> import_names(const char *module, std::initializer_list<const char *> names) {
    py::module_ mod = py::module_::import(module);
    std::vector<py::object> out;
    for (const char *name : names) {
        if (!py::hasattr(mod, name)) {
            PyErr_SetString(PyExc_ImportError,
                            ("cannot import name '" + std::string(name) + "' from '" + module + "'").c_str());
            throw py::error_already_set();
        }
        out.push_back(mod.attr(name));
    }
    return out;
}

bool requested(const py::object &algorithms, const char *id) {
    int found = PySequence_Contains(algorithms.ptr(), py::str(id).ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

double block_scale(const py::object &self, const py::object &prep_img, double fraction) {
    py::object w = py::tuple(prep_img.attr("shape"))[2];
    return self.attr("scale_factor").cast<double>() / w.cast<double>() * fraction;
}

// One row of a dispatch table: when `id` is requested, prints its progress
// line (if any) and runs `body`; a failure shows in the bar, naming `what`.
void run_row(const py::object &self, const py::object &algorithms, const char *id, const char *line,
             const char *what, const std::function<void()> &body) {
    if (!requested(algorithms, id)) return;
    if (line) py::print(line);
    shown_on_failure(self, what, body);
}

// The rows of one run: each requested algorithm runs, and its whole-image map
// becomes a block of `scale` (min-max normalised first when `normalized`).
struct Dispatch {
    const py::object &self, &algorithms;
    double scale;
    bool normalized;
    void row(const char *id, const char *line, const char *what, const std::function<void()> &body) const {
        run_row(self, algorithms, id, line, what, body);
    }
    void block(const char *name, py::object map, const char *caption) const {
        if (normalized) map = self.attr("normalize")(map);
        self.attr("_build_block")(name, map, caption, scale);
    }
};

// The functions of an explanation package by name, all looked up at once: a
// missing one is an ImportError before any algorithm runs.
struct Functions {
    std::vector<std::pair<std::string, py::object>> found;
    py::object operator[](const std::string &name) const {
        for (const auto &f : found)
            if (f.first == name) return f.second;
        throw std::logic_error("no function named " + name + " was imported");
    }
};
Functions import_functions(const char *module, std::initializer_list<const char *> names) {
    std::vector<py::object> objects = import_names(module, names);
    Functions fns;
    std::size_t k = 0;
    for (const char *name : names) fns.found.emplace_back(name, objects[k++]);
    return fns;
}

void send_previews(const py::object &self, py::object previews, const char *type) {
    self.attr("qmodel").attr("xai_previews")(previews, type);
    self.attr("qmodel").attr("update")();
}

// -1 × m for each m, or None.
py::object negated(const py::object &values) {
    if (values.is_none()) return py::none();
    py::list out;
    for (py::handle m : values) out.append(py::int_(-1) * py::reinterpret_borrow<py::object>(m));
    return out;
}

// 1 / s for each s, or None.
py::object inverted(const py::object &values) {
    if (values.is_none()) return py::none();
    py::list out;
    for (py::handle s : values) out.append(py::int_(1) / py::reinterpret_borrow<py::object>(s));
    return out;
}

void compute_xai_torch(py::object self, py::object prep_img, py::object algorithms, py::object target_class,
                       py::object class_name, py::object original_image, py::object mean, py::object std,
                       py::object viz_class, py::object regularize, py::object smooth) {
    framework_order::settle();
    const Functions fn = import_functions(
        "qalvor.explain.torch", {"image_generation", "vanilla_backprop", "guided_backprop", "guided_gradcam",
                                 "gradcam", "inverted_representation", "integrated_gradients", "lime_image"});
    const Dispatch d{self, algorithms, block_scale(self, prep_img, kTorchBlockFraction), false};
    py::object layer_list = self.attr("layer_list");
    if (py::len(layer_list) == 0) layer_list = py::none();
    py::object model = self.attr("model");

    d.row("img_gen", nullptr, "Image Generation", [&] {
        d.block("img_gen", fn["image_generation"](model, viz_class, regularize), "Image Generation");
    });
    d.row("lime", "building LIME...", "LIME", [&] {
        d.block("lime", fn["lime_image"](model, original_image, target_class, "min_weight"_a = 0.0), "LIME");
    });
    d.row("vbp", "building vanilla backprop..", "Vanilla Backprop", [&] {
        d.block("vbp",
                fn["vanilla_backprop"](model, prep_img, target_class, class_name, "grad_times_image"_a = false),
                "Vanilla Backprop");
    });
    d.row("gxi", "building grad x..", "Grad X Image", [&] {
        d.block("gxi",
                fn["vanilla_backprop"](model, prep_img, target_class, class_name, "grad_times_image"_a = true),
                "Grad X Image");
    });
    d.row("gbp", "building guided backprop..", "Guided Backprop", [&] {
        d.block("gbp",
                fn["guided_backprop"](model, prep_img, target_class, class_name, "map_type"_a = "default",
                                      "smooth_grad"_a = smooth),
                "Guided Backprop");
    });
    d.row("gcam", "building gradcam..", "Grad-CAM", [&] {
        send_previews(self,
                      fn["gradcam"](model, target_class, class_name, prep_img, original_image,
                                    "layer_list"_a = layer_list, "map_type"_a = "heatmap"),
                      "gradcam");
    });
    d.row("ggcam", "building guided gradcam..", "Guided Grad-CAM", [&] {
        send_previews(self,
                      fn["guided_gradcam"](model, target_class, class_name, prep_img, "layer_list"_a = layer_list,
                                           "map_type"_a = "grayscale"),
                      "guided_gradcam");
    });
    d.row("inv_rep", "building inverted representation..", "Inverted Representation", [&] {
        py::object inverse_mean = negated(mean), inverse_std = inverted(std);
        d.block("inv_rep",
                fn["inverted_representation"](model, prep_img, inverse_mean, inverse_std,
                                              "image_size"_a = py::make_tuple(224, 224), "layer_list"_a = py::none()),
                "Inverted Representation");
    });
    d.row("ig", "building integrated gradients..", "Integrated Gradients", [&] {
        d.block("ig", fn["integrated_gradients"](model, target_class, class_name, prep_img, "steps"_a = 100),
                "Integrated Gradients");
    });
}

// True when `name` is one of the '/'-separated parts of `node`: tf2onnx names
// a layer's nodes after the layer ("sequential/conv2d_1/BiasAdd").
bool names_layer(const std::string &node, const std::string &name) {
    size_t start = 0;
    while (start <= node.size()) {
        size_t end = node.find('/', start);
        if (end == std::string::npos) end = node.size();
        if (node.compare(start, end - start, name) == 0 && end - start == name.size()) return true;
        start = end + 1;
    }
    return false;
}

// The per-layer maps of a Keras Grad-CAM function as node name -> map. Each
// map goes to the node named after its layer; a layer with no such node gets
// no preview. A result that names its layers (a mapping) is taken as it is;
// a sequence is matched with the model's convolution layers in order, and
// when the counts differ nothing is sent, since no map could be told apart.
py::dict keras_layer_previews(const py::object &model, const py::object &maps, const py::object &node_names) {
    std::vector<std::pair<std::string, py::object>> by_layer;
    if (py::isinstance(maps, import_attr("collections.abc", "Mapping"))) {
        for (py::handle item : maps.attr("items")()) {
            py::tuple pair(py::reinterpret_borrow<py::object>(item));
            by_layer.emplace_back(py::str(pair[0]).cast<std::string>(), pair[1]);
        }
    } else {
        // the layers whose maps the Keras Grad-CAM functions return, in order
        py::list layers;
        for (py::handle layer : explain::conv_layers(model)) layers.append(layer.attr("name"));
        py::list sequence(maps);
        if (layers.size() != sequence.size()) {
            py::print("Grad-CAM gave " + std::to_string(sequence.size()) + " maps for " +
                      std::to_string(layers.size()) + " convolution layers; no per-layer previews sent");
            return py::dict();
        }
        for (size_t i = 0; i < layers.size(); ++i) by_layer.emplace_back(layers[i].cast<std::string>(), sequence[i]);
    }
    py::dict previews;
    for (const auto &entry : by_layer) {
        for (py::handle node : node_names) {
            std::string node_name = py::str(node).cast<std::string>();
            if (!names_layer(node_name, entry.first)) continue;
            previews[py::str(node_name)] = entry.second;
            break;
        }
    }
    return previews;
}

// The picture of the Keras LIME run: the first of the (image, mask) pair that
// keras_superpixels gives for the image as 8-bit values.
py::object keras_lime_image(const py::object &superpixels, const py::object &model, const py::object &prep_img) {
    py::object result = superpixels("model"_a = model, "img_path"_a = prep_img.attr("astype")(refs->np.attr("uint8")),
                                    "result_dir"_a = kKerasResultDir, "visualize"_a = true);
    py::object items = py::module_::import("builtins").attr("tuple")(result);
    if (py::len(items) != 2)
        throw py::value_error("keras_superpixels gave " + std::to_string(py::len(items)) + " values, not (image, mask)");
    return items[py::int_(0)];
}

void compute_xai_keras(py::object self, py::object prep_img, py::object algorithms, py::object target_class,
                       py::object layer_list, py::object loss_fn, py::object postprocess_fn) {
    import_attr("os", "environ")["TF_KERAS"] = "1";
    framework_order::settle();
    qalvor::framework_order::import("tensorflow");
    const Functions fn = import_functions(
        "qalvor.explain.keras", {"keras_vanilla_backprop", "keras_guided_backprop", "keras_integrated_grad",
                                 "keras_smoothgrad", "keras_gradximage", "keras_gradcam", "keras_guided_gradcam",
                                 "keras_occlusion_sensitivity", "keras_visual_back_prop", "keras_superpixels"});
    const Dispatch d{self, algorithms, block_scale(self, prep_img, kKerasBlockFraction), true};
    if (layer_list.is_none()) layer_list = self.attr("layer_list");
    py::object model = self.attr("model");
    auto standard = [&]() {
        return py::dict("model"_a = model, "img"_a = prep_img, "result_dir"_a = kKerasResultDir,
                        "out_class"_a = target_class, "loss"_a = loss_fn);
    };
    auto per_layer = [&](py::object maps, const char *type) {
        send_previews(self, keras_layer_previews(model, maps, layer_list), type);
    };

    d.row("vbp", "Building vanilla backprop..", "Vanilla Backprop",
          [&] { d.block("vbp", fn["keras_vanilla_backprop"](**standard()), "Vanilla Backprop"); });
    d.row("visbp", "Building visual backprop..", "Visual Backprop", [&] {
        d.block("visbp",
                fn["keras_visual_back_prop"]("model"_a = model, "x"_a = prep_img, "result_dir"_a = kKerasResultDir,
                                             "smoothing"_a = false),
                "Visual Backprop");
    });
    d.row("ig", "Building integrated gradients..", "Integrated Gradients",
          [&] { d.block("ig", fn["keras_integrated_grad"](**standard()), "Integrated Gradients"); });
    d.row("sg", "Building smoothed gradients..", "SmoothGrad",
          [&] { d.block("sg", fn["keras_smoothgrad"](**standard()), "SmoothGrad"); });
    d.row("gxi", "Building grad x image..", "Grad x Image", [&] {
        py::dict kwargs = standard();
        kwargs["use_guided_grads"] = false;
        d.block("gxi", fn["keras_gradximage"](**kwargs), "Grad x Image");
    });
    d.row("os", "Building occlusion sensitivity..", "Occlusion Sensitivity", [&] {
        d.block("os",
                fn["keras_occlusion_sensitivity"]("model"_a = model, "img"_a = prep_img,
                                                  "result_dir"_a = kKerasResultDir, "out_class"_a = target_class,
                                                  "postprocess_fn"_a = postprocess_fn),
                "Occlusion Sensitivity");
    });
    d.row("lime", "Building LIME..", "LIME", [&] {
        self.attr("_build_block")("lime", keras_lime_image(fn["keras_superpixels"], model, prep_img), "LIME", d.scale);
    });
    d.row("gb", "Building guided backprop..", "Guided Backprop",
          [&] { d.block("gb", fn["keras_guided_backprop"](**standard()), "Guided Backprop"); });
    d.row("gcam", "Building gradcam..", "Grad-CAM",
          [&] { per_layer(fn["keras_gradcam"](**standard()), "gradcam"); });
    d.row("ggcam", "Building guided gradcam..", "Guided Grad-CAM",
          [&] { per_layer(fn["keras_guided_gradcam"](**standard()), "guided_gradcam"); });
}

// ---------------------------------------------------------------------------
// explanation runs

py::object label_text(const py::object &class_dict, const py::object &label_class) {
    return py::str("Label: ") + name_of(class_dict, label_class);
}

// The converted model held by the model object, read before it is sent.
py::object converted_graph(const py::object &self) {
    py::module_ onnx = py::module_::import("onnx");
    py::object payload = self.attr("qmodel").attr("proto").attr("onnx");
    py::str path = payload.attr("onnx_filepath");
    if (py::len(path) > 0) return onnx.attr("load")(path);
    return onnx.attr("load_from_string")(payload.attr("onnx_bytes"));
}

void populate_xai_layer_list(py::object self, py::object predicate) {
    py::object onnx_model = converted_graph(self);
    self.attr("layer_list") = py::list();
    py::list names = self.attr("layer_list");
    // Each link of the chain is held: the graph of an empty model is made anew at
    // each access and lives only as long as a reference to it.
    py::object graph = onnx_model.attr("graph");
    py::object nodes = graph.attr("node");
    for (py::handle node : nodes)
        if (py::bool_(predicate(node))) names.append(node.attr("name"));
}

// Shows the picture, scaled to `scale_factor` / width, and the label line.
void show_input(const py::object &self, const py::object &np_img, double width, const py::object &class_dict,
                const py::object &label_class) {
    const double new_scale = self.attr("scale_factor").cast<double>() / width;
    self.attr("org_input_image").attr("scale")(new_scale, new_scale, new_scale).attr("update")("data"_a = np_img);
    self.attr("qtxt_org_label").attr("text")(label_text(class_dict, label_class)).attr("update")();
}

py::list default_list(std::initializer_list<const char *> ids) {
    py::list out;
    for (const char *id : ids) out.append(id);
    return out;
}

void explain_torch(py::object self, py::object img_data, py::object target_class, py::object label_class,
                   py::object class_dict, py::object algorithms, py::object mean, py::object std,
                   py::object opset_version) {
    framework_order::settle();
    py::object preprocess_image = import_names("qalvor.explain.torch", {"preprocess_image"})[0];
    qalvor::arg::torch_module(self.attr("model"), "explain_torch: model");
    if (!target_class.is_none()) qalvor::arg::class_index(target_class, "explain_torch: target_class");
    self.attr("_set_notification_message")("Executing Torch model...");
    shown_on_failure(self, "", [&] {
        py::module_ torch = qalvor::framework_order::import("torch");
        if (algorithms.is_none()) algorithms = default_list({"vbp", "gxi", "ig", "lime", "gbp", "gcam", "ggcam"});
        py::object model = self.attr("model");
        py::object device = model.attr("parameters")().attr("__next__")().attr("device");

        py::object original_image;
        double qimage_width;
        if (py::isinstance<py::str>(img_data)) {
            original_image = refs->pil_image.attr("open")(img_data).attr("convert")("RGB");
            qimage_width = py::tuple(original_image.attr("size"))[0].cast<double>();
        } else if (py::isinstance(img_data, refs->np.attr("ndarray")) || py::isinstance(img_data, torch.attr("Tensor"))) {
            py::object tensor = py::isinstance(img_data, refs->np.attr("ndarray")) ? torch.attr("from_numpy")(img_data) : img_data;
            py::object array = refs->np.attr("transpose")(tensor.attr("detach")().attr("numpy")(), py::make_tuple(1, 2, 0));
            original_image = refs->pil_image.attr("fromarray")(array.attr("astype")("uint8"), "RGB");
            qimage_width = py::tuple(img_data.attr("shape"))[2].cast<double>();
        } else if (py::isinstance(img_data, refs->pil_image.attr("Image"))) {
            original_image = img_data;
            qimage_width = py::tuple(original_image.attr("size"))[0].cast<double>();
        } else {
            throw py::type_error("explain_torch: img_data must be an image file path (str), a (3, H, W) numpy array "
                                 "or torch tensor, or a Pillow image, not " + qalvor::type_name(img_data));
        }

        py::object prep_img = preprocess_image(original_image, mean, std, "resize_im"_a = false).attr("to")(device);
        py::object np_img = refs->np.attr("asarray")(original_image) / py::int_(255);
        show_input(self, np_img, qimage_width, class_dict, label_class);

        py::object qmodel = self.attr("qmodel");
        qmodel.attr("torch")(model, prep_img, "opset_version"_a = opset_version, "name"_a = py::none());
        self.attr("_populate_xai_layer_list")("predicate"_a = refs->torch_nodes);
        qmodel.attr("position")(0, 4, 0).attr("update")();

        py::object outputs = model(prep_img);
        if (target_class.is_none()) target_class = torch.attr("argmax")(outputs).attr("item")();
        py::object class_name = class_dict.is_none() ? py::object(py::str(target_class)) : py::object(class_dict[target_class]);

        self.attr("_set_notification_message")("Computing XAI algorithms...");
        self.attr("_compute_xai_torch")(prep_img, algorithms, target_class, class_name, original_image, mean, std,
                                        "viz_class"_a = target_class);
        self.attr("_layout_xai")();
        self.attr("_topk")(outputs.attr("cpu")().attr("detach")().attr("numpy")(), class_dict, label_class);
        py::print("done");
        self.attr("_set_notification_message")("XAI done!");
    });
}

// The rank of one image for a Keras run of `model` (an array of that rank is
// explained as a batch of one): one less than the model's input, or 3 for
// (H, W, C) when the model's input shape is not known. Refuses, before anything
// is sent, an image whose rank, as a batch, is not the model's: an image file
// is read as one (224, 224, 3) picture.
std::size_t keras_image_rank(const py::object &model, const py::object &img_data) {
    const std::string what = "explain_keras: img_data";
    std::size_t rank;
    if (py::isinstance<py::str>(img_data))
        rank = board::check_keras_rank(model, py::make_tuple(1, kKerasFileSide, kKerasFileSide, 3),
                                       what + " (an image file, read as a batch of one picture)");
    else
        rank = board::check_keras_batch(model, img_data, what, board::KerasData::batch_or_sample);
    return rank ? rank - 1 : 3;
}

void explain_keras(py::object self, py::object img_data, py::object target_class, py::object label_class,
                   py::object class_dict, py::object algorithms, py::object loss_fn, py::object postprocess_fn) {
    framework_order::settle();
    py::object load_image = import_names("qalvor.explain.keras", {"load_image"})[0];
    qalvor::arg::keras_model(self.attr("model"), "explain_keras: model", {"predict"});
    if (!target_class.is_none()) qalvor::arg::class_index(target_class, "explain_keras: target_class");
    const std::size_t image_rank = keras_image_rank(self.attr("model"), img_data);
    self.attr("_set_notification_message")("Executing Keras model...");
    shown_on_failure(self, "", [&] {
        py::object np = refs->np;
        if (algorithms.is_none())
            algorithms = default_list({"vbp", "ig", "lime", "sg", "gxi", "os", "gb", "gcam", "ggcam"});
        auto batched = [&](py::object array) {
            return array.attr("ndim").cast<std::size_t>() == image_rank ? np.attr("expand_dims")(array, "axis"_a = 0)
                                                                        : array;
        };
        py::object original_image, prep_img;
        if (py::isinstance<py::str>(img_data)) {
            original_image = np.attr("expand_dims")(
                np.attr("array")(refs->pil_image.attr("open")(img_data).attr("convert")("RGB")), "axis"_a = 0);
            prep_img = batched(load_image(img_data, "size"_a = py::make_tuple(kKerasFileSide, kKerasFileSide)));
        } else {
            if (!py::isinstance(img_data, np.attr("ndarray"))) img_data = img_data.attr("numpy")();
            img_data = batched(img_data);
            prep_img = img_data * py::int_(255);
            original_image = np.attr("uint")(img_data * py::int_(255));
        }
        py::tuple shape = prep_img.attr("shape");
        py::object np_img = np.attr("asarray")(original_image[py::int_(0)]) / py::int_(255);
        show_input(self, np_img, shape[1].cast<double>(), class_dict, label_class);

        py::object qmodel = self.attr("qmodel");
        qmodel.attr("visualize_inputs")(false);
        qmodel.attr("keras")(self.attr("model"), py::list(board::keras_input_signature(prep_img)),
                             "output_path"_a = py::none());
        self.attr("_populate_xai_layer_list")("predicate"_a = refs->keras_nodes);
        // The engine runs the converted graph: its input goes in the graph's type.
        qmodel.attr("inputs")(board::engine_input(prep_img)).attr("update")();

        py::object outputs = self.attr("model").attr("predict")(prep_img);
        if (target_class.is_none()) target_class = np.attr("argmax")(outputs);

        self.attr("_set_notification_message")("Computing XAI algorithms...");
        self.attr("_compute_xai_keras")(prep_img, algorithms, target_class, "layer_list"_a = py::none(),
                                        "loss_fn"_a = loss_fn, "postprocess_fn"_a = postprocess_fn);
        self.attr("_layout_xai")();
        if (py::isinstance(outputs, np.attr("ndarray"))) self.attr("_topk")(outputs, class_dict, label_class);
        self.attr("_set_notification_message")("XAI done!");
    });
}

// ---------------------------------------------------------------------------
// node predicates

// Keras runs keep every convolution node: tf2onnx names one after its layer and
// the TensorFlow op it came from (".../conv2d/BiasAdd" in older releases,
// ".../conv2d/Conv2D" now), and the layer name pairs maps with nodes.
bool is_conv(const py::handle &node) { return node.attr("op_type").cast<std::string>() == "Conv"; }

// PyTorch's exporter names a convolution node "Conv" ("/layer1/layer1.0/conv1/Conv").
bool is_torch_conv(const py::handle &node) {
    return is_conv(node) && node.attr("name").cast<std::string>().find("Conv") != std::string::npos;
}

}  // namespace qalvor::insight_board

QALVOR_MODULE(m) {
    using namespace qalvor::insight_board;
    refs = new Refs{py::module_::import("numpy"), py::module_::import("PIL.Image"), py::module_::import("qalvor.context"),
                    py::cpp_function([](py::object) { return true; }, py::name("all_nodes")),
                    py::cpp_function([](py::object node) { return is_torch_conv(node); }, py::name("torch_conv_nodes")),
                    py::cpp_function([](py::object node) { return is_conv(node); }, py::name("keras_conv_nodes"))};
    auto none = py::none();

    qalvor::PyClass(m, "InsightBoard", py::none(),
                    "Explainability dashboard: explains one image of a PyTorch or Keras classifier at a time with "
                    "attribution maps beside the model, per-layer maps on its convolution nodes and the top "
                    "predictions.")
        .def("__init__", &init, py::arg("model"), py::arg("qcontext"),
             "Lays out and sends the board's panels; `qcontext` None launches a context of its own.")
        .def("set_model", [](py::object self, py::object model) { self.attr("model") = model; }, py::arg("model"),
             "The model the next explanation run works on; sends nothing.")
        .def("set_algorithms", [](py::object self, py::object algorithms) { self.attr("algorithms") = algorithms; },
             py::arg("algorithms"), "Keeps a list of algorithm identifiers as `algorithms` (the runs take their own).")
        .def("normalize", &normalize, py::arg("x"), "Min-max normalisation to 0..1 over the whole array; a constant "
                                                     "array gives zeros.")
        .def("_set_topk", &set_topk, py::arg("k") = 5)
        .def("softmax", &softmax, py::arg("x"), "Softmax of each row of a 2-D array.")
        .def("_topk", &topk, py::arg("outputs"), py::arg("class_dict"), py::arg("label_class"))
        .def("_build_block", &build_block, py::arg("propname"), py::arg("image"), py::arg("text") = "",
             py::arg("scale") = 0.11)
        .def("_compute_xai_keras", &compute_xai_keras, py::arg("prep_img"), py::arg("algorithms"),
             py::arg("target_class"), py::arg("layer_list") = none, py::arg("loss_fn") = none,
             py::arg("postprocess_fn") = none,
             "Computes the XAI algorithms for the given image and list of layers using the Keras/TF framework.")
        .def("_compute_xai_torch", &compute_xai_torch, py::arg("prep_img"), py::arg("algorithms"),
             py::arg("target_class") = none, py::arg("class_name") = none, py::arg("original_image") = none,
             py::arg("mean") = none, py::arg("std") = none, py::arg("viz_class") = none, py::arg("regularize") = true,
             py::arg("smooth") = false,
             "Computes the XAI algorithms for the given image and list of layers using the PyTorch framework.")
        .def("_layout_xai", &layout_xai)
        .def("explain_torch", &explain_torch, py::arg("img_data"), py::arg("target_class") = none,
             py::arg("label_class") = none, py::arg("class_dict") = none, py::arg("algorithms") = none,
             py::arg("mean") = none, py::arg("std") = none, py::arg("opset_version") = 12,
             "Explains one image (file path, (3, H, W) array or tensor, or Pillow image) with a PyTorch model.")
        .def("explain_keras", &explain_keras, py::arg("img_data"), py::arg("target_class") = none,
             py::arg("label_class") = none, py::arg("class_dict") = none, py::arg("algorithms") = none,
             py::arg("loss_fn") = none, py::arg("postprocess_fn") = none,
             "Explains one image (file path, or (H, W, C) / (N, H, W, C) array of values 0 to 1) with a Keras model.")
        .def("_set_notification_message", &set_notification_message, py::arg("message"))
        .def("_start_notification_border_animation",
             [](py::object self) { load_into_notification_panel(self, board::kAnimateBorder); })
        .def("_stop_notification_border_animation",
             [](py::object self) { load_into_notification_panel(self, board::kStopAnimateBorder); })
        .def("_delete_notification_panel", &delete_notification_panel)
        .def("_make_notification_panel", &make_notification_panel)
        .def("_populate_xai_layer_list", &populate_xai_layer_list, py::arg("predicate") = refs->always_true);
}
