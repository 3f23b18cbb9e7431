// What the Keras explainers share: TensorFlow with tf-keras, the class score
// and its input gradients in batches, guided ReLUs, the convolution layers of a
// model and a Keras model over their outputs, map scaling, and the checks and
// atomic writes of the pictures they save.
//
// Conventions of every explainer built on this:
//   - the model takes images channels last, a batch axis first, and returns one
//     row of class probabilities per image (softmax);
//   - the score of class c for one image is minus the loss of that image
//     against the one-hot label c; with no loss given, categorical
//     cross-entropy, so the score is log p_c;
//   - a map is float32, scaled to 0..1 by normalize_map (a constant map is all
//     zeros, never NaN).
#pragma once

#include <pybind11/pybind11.h>

#include "framework_order.hpp"
#include "plots.hpp"
#include "pyclass.hpp"
#include "saved_attributes.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace qalvor::explain {
namespace py = pybind11;

// TensorFlow, with tf-keras as its Keras unless the caller chose otherwise
// (framework_order sets that up before TensorFlow is first imported).
inline py::module_ tensorflow() { return qalvor::framework_order::import("tensorflow"); }

inline py::object keras() { return tensorflow().attr("keras"); }

// The Keras package the model was built with (tf_keras, or keras 3 when the
// script imported TensorFlow without the tf-keras setting): new models over
// its layers must come from the same one.
inline py::object keras_of(const py::object &model) {
    const std::string module = py::str(py::type::of(model).attr("__module__")).cast<std::string>();
    const std::string top = module.substr(0, module.find('.'));
    if (top == "tf_keras" || top == "keras") return py::module_::import(top.c_str());
    return keras();
}

inline py::module_ numpy() { return py::module_::import("numpy"); }

// Images read for the Keras explainers are centred on the middle of the 0..255
// scale (load_image); drawing them shifts them back.
constexpr double kPixelCentre = 127.5;

inline int ndim(const py::handle &array) { return array.attr("ndim").cast<int>(); }

inline py::ssize_t dim(const py::handle &array, int axis) {
    return py::tuple(array.attr("shape"))[static_cast<py::ssize_t>(axis < 0 ? ndim(array) + axis : axis)]
        .cast<py::ssize_t>();
}

// The number of axes the model's input takes, batch axis included; 0 when the
// model does not say (a subclassed model that has not been built).
inline int input_rank(const py::object &model) {
    try {
        py::object inputs = model.attr("inputs");
        if (inputs.is_none() || py::len(inputs) == 0) return 0;
        return static_cast<int>(py::len(inputs[py::int_(0)].attr("shape")));
    } catch (py::error_already_set &) {
        return 0;
    }
}

// The image explained, as a float32 batch of one: element 0 of a batch, or a
// single image without its batch axis.
inline py::object one_image(const py::object &img, const py::object &model, const std::string &what) {
    py::object a = numpy().attr("asarray")(img, py::arg("dtype") = "float32");
    const int rank = input_rank(model);
    const int nd = ndim(a);
    if (nd < 2) throw py::value_error(what + " must be an image array, got " + std::to_string(nd) + " axes");
    const bool batched = rank > 0 ? nd == rank : nd == 4;
    if (!batched) return numpy().attr("expand_dims")(a, 0);
    if (dim(a, 0) == 0) throw py::value_error(what + " is an empty batch");
    return a[py::slice(0, 1, 1)];
}

// A map scaled to 0..1 as float32. A map without a range (constant, empty or
// not finite) becomes zeros instead of dividing by zero.
inline py::object normalize_map(const py::object &map) {
    py::module_ np = numpy();
    py::object a = np.attr("asarray")(map, py::arg("dtype") = "float32");
    if (a.attr("size").cast<py::ssize_t>() == 0) return a;
    const double lo = a.attr("min")().cast<double>();
    const double hi = a.attr("max")().cast<double>();
    const double span = hi - lo;
    if (!(span > 0) || !std::isfinite(span)) return np.attr("zeros_like")(a);
    return ((a - py::float_(lo)) / py::float_(span)).attr("astype")("float32");
}

// H×W×C attributions -> H×W map: the absolute values summed over channels, scaled to 0..1.
inline py::object grayscale_map(const py::object &raw) {
    py::module_ np = numpy();
    return normalize_map(np.attr("sum")(np.attr("abs")(raw), py::arg("axis") = -1));
}

// A class index the model's output has.
inline long checked_class(const py::object &out_class, py::ssize_t n_classes, const std::string &what) {
    py::int_ index;
    try {
        index = py::int_(out_class);
    } catch (py::error_already_set &) {
        throw py::type_error(what + " must be a class index (int), not " + type_name(out_class));
    }
    int overflow = 0;
    const long long c = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow || c < 0 || c >= n_classes)
        throw py::value_error(what + " " + py::str(index).cast<std::string>() + " is outside the model's " +
                              std::to_string(n_classes) + " classes");
    return static_cast<long>(c);
}

// The score of class `out_class` for every row of `preds`: minus the loss of
// that row against the one-hot label. A loss that returns one value for the
// batch is taken as a mean over it, so each sample's score keeps its scale.
inline py::object class_score(const py::object &preds, const py::object &out_class, const py::object &loss) {
    py::module_ tf = tensorflow();
    py::object shape = preds.attr("shape");
    const py::ssize_t n = py::int_(shape[py::int_(0)]).cast<py::ssize_t>();
    const py::ssize_t classes = py::int_(shape[py::int_(-1)]).cast<py::ssize_t>();
    const long c = checked_class(out_class, classes, "out_class");
    py::object labels = tf.attr("one_hot")(tf.attr("fill")(py::make_tuple(n), c), classes,
                                           py::arg("dtype") = preds.attr("dtype"));
    py::object value = loss.is_none() ? tf.attr("keras").attr("losses").attr("categorical_crossentropy")(labels, preds)
                                      : loss(labels, preds);
    value = tf.attr("convert_to_tensor")(value);
    const py::ssize_t rank = py::len(value.attr("shape"));
    if (rank == 0) {
        // One value for the batch, taken as the mean: spread over the samples,
        // whose summed gradient then gives each sample its own loss gradient.
        value = tf.attr("fill")(py::make_tuple(n), value);
    } else if (rank > 1) {
        value = tf.attr("reduce_sum")(tf.attr("reshape")(value, py::make_tuple(n, -1)), py::arg("axis") = 1);
    }
    return -value;
}

// The model's output for a batch: probabilities, one row per image. A model
// with several outputs is explained on its first.
inline py::object predictions(const py::object &outputs) {
    if (py::isinstance<py::list>(outputs) || py::isinstance<py::tuple>(outputs)) return outputs[py::int_(0)];
    return outputs;
}

// A gradient tape entered for the life of the object and left on every path.
class Tape {
  public:
    Tape() : tape_(tensorflow().attr("GradientTape")()) { tape_.attr("__enter__")(); }
    ~Tape() { leave(); }
    Tape(const Tape &) = delete;
    Tape &operator=(const Tape &) = delete;
    void watch(const py::object &x) { tape_.attr("watch")(x); }
    py::object gradient(const py::object &target, const py::object &sources) {
        leave();
        return tape_.attr("gradient")(target, sources);
    }

  private:
    void leave() {
        if (open_) {
            open_ = false;
            try {
                tape_.attr("__exit__")(py::none(), py::none(), py::none());
            } catch (py::error_already_set &) {
            }
        }
    }
    py::object tape_;
    bool open_ = true;
};

// The guided-backpropagation gate: the identity forward; backward it passes a
// gradient only where both the gradient and the ReLU's output are positive.
// tf.custom_gradient reads the backward function's signature, so the backward
// step is an object that carries one.
inline py::object guided_gate() {
    py::module_ tf = tensorflow();
    py::module_ inspect = py::module_::import("inspect");
    py::object parameter = inspect.attr("Parameter")("dy", inspect.attr("Parameter").attr("POSITIONAL_OR_KEYWORD"));
    py::dict ns;
    ns["__signature__"] = inspect.attr("Signature")(py::make_tuple(parameter));
    ns["__module__"] = "qalvor.explain";
    py::object backward_cls = py::module_::import("builtins").attr("type")(
        "GuidedReluGradient", py::make_tuple(py::module_::import("builtins").attr("object")), ns);
    py::setattr(backward_cls, "__call__",
                py::cpp_function(
                    [tf](py::object self, py::object dy) {
                        py::object y = self.attr("y");
                        py::object pass = tf.attr("logical_and")(tf.attr("greater")(dy, 0), tf.attr("greater")(y, 0));
                        return tf.attr("where")(pass, dy, tf.attr("zeros_like")(dy));
                    },
                    py::name("__call__"), py::is_method(backward_cls)));
    py::cpp_function forward(
        [tf, backward_cls](py::object y) {
            py::object backward = backward_cls();
            backward.attr("y") = y;
            return py::make_tuple(tf.attr("identity")(y), backward);
        },
        py::name("guided_relu"));
    return tf.attr("custom_gradient")(forward);
}

inline bool is_relu_function(const py::handle &fn) {
    if (fn.is_none() || !py::hasattr(fn, "__name__")) return false;
    const std::string name = py::str(fn.attr("__name__")).cast<std::string>();
    return name == "relu" || name == "relu6";
}

// While alive, every ReLU of the model (ReLU layers, and layers whose
// activation is relu) backpropagates with the guided rule; the model is put
// back as it was when the object goes, also on an error, and also when a layer
// cannot be patched halfway through.
class GuidedRelus {
  public:
    explicit GuidedRelus(const py::object &model) : gate_(guided_gate()) { patch(model); }

  private:
    py::object gated(py::object fn) {
        py::object gate = gate_;
        return py::cpp_function([fn, gate](py::object x, py::kwargs kwargs) { return gate(fn(x, **kwargs)); });
    }

    void patch(const py::object &model) {
        if (!py::hasattr(model, "layers")) return;
        for (py::handle h : model.attr("layers")) {
            py::object layer = py::reinterpret_borrow<py::object>(h);
            if (py::hasattr(layer, "layers")) {  // a model inside the model
                patch(layer);
                continue;
            }
            const std::string cls = py::str(py::type::of(layer).attr("__name__")).cast<std::string>();
            if (cls == "ReLU")
                patched_.set(layer, "call", gated(layer.attr("call")));
            else if (py::hasattr(layer, "activation") && is_relu_function(layer.attr("activation")))
                patched_.set(layer, "activation", gated(layer.attr("activation")));
        }
    }

    py::object gate_;
    SavedAttributes patched_;  // the original call or activation of every patched layer
};

// The model's output for a batch in inference mode; with `guided`, recorded
// with guided ReLUs.
inline py::object forward(const py::object &model, const py::object &x, bool guided) {
    if (!guided) return model(x, py::arg("training") = false);
    GuidedRelus scope(model);
    return model(x, py::arg("training") = false);
}

// Splits n samples into chunks of at most batch_size, as even as possible.
inline std::vector<std::pair<py::ssize_t, py::ssize_t>> chunks(py::ssize_t n, long batch_size) {
    const py::ssize_t bs = std::max<long>(1, batch_size);
    const py::ssize_t count = (n + bs - 1) / bs;
    std::vector<std::pair<py::ssize_t, py::ssize_t>> out;
    if (count == 0) return out;
    const py::ssize_t per = (n + count - 1) / count;
    for (py::ssize_t start = 0; start < n; start += per) out.emplace_back(start, std::min(n, start + per));
    return out;
}

struct Gradients {
    py::object grads;   // numpy, the inputs' shape
    py::object scores;  // numpy, one per sample
};

// The gradient of the class score with respect to every sample of `inputs`
// (a float32 numpy batch): one forward and one backward pass per chunk of at
// most batch_size samples.
inline Gradients input_gradients(const py::object &model, const py::object &inputs, const py::object &out_class,
                                 const py::object &loss, bool guided, long batch_size) {
    py::module_ tf = tensorflow();
    py::module_ np = numpy();
    py::list grads, scores;
    for (auto [start, stop] : chunks(dim(inputs, 0), batch_size)) {
        py::object x = tf.attr("convert_to_tensor")(inputs[py::slice(start, stop, 1)], py::arg("dtype") = "float32");
        Tape tape;
        tape.watch(x);
        py::object score = class_score(predictions(forward(model, x, guided)), out_class, loss);
        py::object g = tape.gradient(score, x);
        grads.append(g.attr("numpy")());
        scores.append(score.attr("numpy")());
    }
    return {np.attr("concatenate")(grads), np.attr("concatenate")(scores)};
}

// `n` copies of a batch of one with normal noise of standard deviation
// `stdev` added, as one float32 batch.
inline py::object noisy_copies(const py::object &x1, long n, double stdev, const py::object &seed) {
    if (n < 1) throw py::value_error("the number of noisy samples must be at least 1, got " + std::to_string(n));
    if (!(stdev >= 0)) throw py::value_error("the noise must be a standard deviation >= 0");
    py::module_ np = numpy();
    py::object rng = np.attr("random").attr("default_rng")(seed);
    py::object shape = py::make_tuple(n) + py::tuple(x1.attr("shape"))[py::slice(1, ndim(x1), 1)];
    py::object noise = rng.attr("normal")(0.0, stdev, shape);
    return (x1 + noise).attr("astype")("float32");
}

// Integrated gradients of one image (batch of one) from `baseline` (None:
// black, all zeros): the path integral of the input gradients, by the midpoint
// rule over n_steps points, evaluated in batches. Returns H×W×C attributions,
// whose sum is close to score(x) - score(baseline).
inline py::object integrated_gradients(const py::object &model, const py::object &x1, const py::object &out_class,
                                       const py::object &loss, long n_steps, const py::object &baseline,
                                       long batch_size) {
    if (n_steps < 1) throw py::value_error("n_steps must be at least 1, got " + std::to_string(n_steps));
    py::module_ np = numpy();
    py::object base = baseline.is_none()
                          ? np.attr("zeros_like")(x1)
                          : np.attr("broadcast_to")(np.attr("asarray")(baseline, py::arg("dtype") = "float32"),
                                                    x1.attr("shape"));
    py::list shape;  // one alpha per sample: (n_steps, 1, 1, 1)
    shape.append(-1);
    for (int i = 1; i < ndim(x1); ++i) shape.append(1);
    py::object alphas = ((np.attr("arange")(n_steps, py::arg("dtype") = "float32") + py::float_(0.5)) /
                         py::float_(static_cast<double>(n_steps)))
                            .attr("reshape")(py::tuple(shape));
    py::object delta = x1 - base;
    py::object path = (base + alphas * delta).attr("astype")("float32");
    Gradients g = input_gradients(model, path, out_class, loss, false, batch_size);
    return (py::object(delta[py::int_(0)]) * np.attr("mean")(g.grads, py::arg("axis") = 0)).attr("astype")("float32");
}

// The layers that count as 2-D convolutions: "Conv2D" in the printed form of
// the layer's type (Conv2D, DepthwiseConv2D, SeparableConv2D, Conv2DTranspose),
// in the order of model.layers.
inline bool is_conv2d(const py::handle &layer) {
    return py::str(py::type::of(layer)).cast<std::string>().find("Conv2D") != std::string::npos;
}

inline py::list conv_layers(const py::object &model) {
    py::list out;
    for (py::handle layer : model.attr("layers"))
        if (is_conv2d(layer)) out.append(layer);
    if (py::len(out) == 0) throw py::value_error("the model has no 2-D convolution layer");
    return out;
}

// A Keras model over the same inputs whose output is {layer name: layer
// output}, or ({...}, model output) with the prediction: every layer's map is
// read by its own name.
inline py::object layer_outputs_model(const py::object &model, const py::list &layers, bool with_prediction) {
    py::dict outs;
    for (py::handle layer : layers) outs[layer.attr("name")] = layer.attr("output");
    py::object outputs = with_prediction ? py::object(py::make_tuple(outs, model.attr("output"))) : py::object(outs);
    return keras_of(model).attr("Model")(py::arg("inputs") = model.attr("input"), py::arg("outputs") = outputs);
}

// Grad-CAM of every layer of `layers` for one image (batch of one), from one
// forward and one backward pass: for each layer, the channels of its output
// weighted by the mean gradient of the class score over the map, summed, and
// kept where positive. Returns the h×w maps (numpy, unscaled) in the order of
// `layers`.
inline py::list grad_cams(const py::object &model, const py::object &x1, const py::object &out_class,
                          const py::object &loss, const py::list &layers) {
    py::module_ tf = tensorflow();
    py::object multi = layer_outputs_model(model, layers, true);
    py::object x = tf.attr("convert_to_tensor")(x1, py::arg("dtype") = "float32");
    Tape tape;
    py::object outs = multi(x, py::arg("training") = false);
    py::object maps = outs[py::int_(0)];
    py::list features;
    for (py::handle layer : layers) features.append(maps[layer.attr("name")]);
    py::object score = class_score(predictions(outs[py::int_(1)]), out_class, loss);
    py::object grads = tape.gradient(score, features);
    py::list cams;
    for (py::ssize_t i = 0; i < static_cast<py::ssize_t>(py::len(features)); ++i) {
        py::object a = features[i];
        py::object g = grads[py::int_(i)];
        if (g.is_none()) g = tf.attr("zeros_like")(a);  // a layer the score does not depend on
        py::object weights =
            tf.attr("reduce_mean")(g, py::arg("axis") = py::make_tuple(1, 2), py::arg("keepdims") = true);
        py::object cam = tf.attr("nn").attr("relu")(tf.attr("reduce_sum")(a * weights, py::arg("axis") = -1));
        cams.append(py::object(cam[py::int_(0)]).attr("numpy")());
    }
    return cams;
}

// A 2-D map resized (bilinear) to height × width.
inline py::object resized(const py::object &map, py::ssize_t height, py::ssize_t width) {
    py::module_ tf = tensorflow();
    py::object m = tf.attr("convert_to_tensor")(map, py::arg("dtype") = "float32");
    py::object r = tf.attr("image").attr("resize")(py::object(m[py::make_tuple(py::none(), py::ellipsis(), py::none())]),
                                                   py::make_tuple(height, width));
    return py::object(r[py::make_tuple(0, py::ellipsis(), 0)]).attr("numpy")();
}

// A map as an 8-bit picture: scaled to 0..255; one channel becomes gray.
inline py::object picture(const py::object &map) {
    py::object a = (normalize_map(map) * py::float_(255.0)).attr("astype")("uint8");
    if (ndim(a) == 3 && dim(a, -1) == 1) a = a[py::make_tuple(py::ellipsis(), 0)];
    return a;
}

// A name used as a file name: one plain name, no directory part.
inline std::string plain_file_name(const py::object &name, const std::string &what) {
    if (!py::isinstance<py::str>(name)) throw py::type_error(what + " must be a string, not " + type_name(name));
    const std::string s = name.cast<std::string>();
    if (s.find('/') != std::string::npos || s.find('\\') != std::string::npos || s.find('\0') != std::string::npos ||
        s == "." || s == "..")
        throw py::value_error(what + " '" + s + "' is not a plain file name (no path separators, not '..')");
    return s;
}

// `result_dir` joined with a plain file name.
inline std::string result_path(const py::object &result_dir, const std::string &file_name) {
    return py::module_::import("os.path").attr("join")(arg::path(result_dir, "result_dir"), file_name).cast<std::string>();
}

using plots::pyplot;

// Saves pyplot's current figure as a PNG at `path` (cropped tight, no margin),
// whole or not at all.
inline void save_current_figure(const std::string &path) {
    py::dict options;
    options["bbox_inches"] = "tight";
    options["pad_inches"] = 0;
    plots::save_current_figure(path, options);
}

// Saves an H×W×3 uint8 array (or a Pillow image) as a PNG at `path`, whole or not at all.
inline void save_png(const std::string &path, const py::object &picture) { plots::save_image(path, picture); }

}  // namespace qalvor::explain
