// What the dashboards share: the training dashboard (qalvor.dashboard:
// `Metric`, `Dashboard`), the inference dashboard (qalvor.predict_board:
// `Metric`, `Predict_Board`) and, for its status bar, the explainability
// dashboard (qalvor.insight_board: `InsightBoard`).
//
// One source for:
//   - the module-local base class `Metric` and its constructor (sets the
//     environment variable TF_KERAS to "1", then runs the next initialiser of
//     the object's class hierarchy with no arguments), and the dashboard class
//     derived from it;
//   - the score helpers `softmax`, `postprocess` and `image_map`;
//   - `pytorch_test_loss`, the average loss and top-1 accuracy over a loader,
//     with its "Validation set: ..." line, and one PyTorch training pass;
//   - the argument lists of `keras_training` and `pytorch_train`, which both
//     classification dashboards take alike;
//   - the status bar at the top of the screen with its border animation;
//   - the prediction texts (a title, five ranks, the target and its title),
//     their styles and how a ranking is written into them ("name: probability",
//     or blank past the number of classes, so that a model with fewer than
//     five classes shows what it has);
//   - small pieces the runs need: the array a model object sends to the engine
//     (cast to the converted graph's element type, the caller's array
//     untouched), the Keras input signature, the check of a Keras batch's rank
//     against the model's input, the ranking of one PyTorch output, the top-k
//     class names and the check of the model type.
//
// How a module binds them:
//
//   #include "board_common.hpp"
//   namespace board = qalvor::board;
//
//   QALVOR_MODULE(m) {
//       qalvor::PyClass cls = board::dashboard_class(m, {"Metric doc", "metric_initialization",
//                                                        &my_metric_initialization, "its doc"},
//                                                    "Dashboard", "doc string");
//       cls.def("__init__", ...);
//       board::shared_method(cls, "image_map");          // image_map(classes, image_table, N=1)
//       board::shared_method(cls, "softmax");            // softmax(x)
//       board::shared_method(cls, "postprocess");        // postprocess(scores)
//       board::def_keras_training(cls, &keras_training, "doc");
//       board::def_pytorch_train(cls, &pytorch_train, "doc");
//       board::shared_method(cls, "pytorch_test_loss");  // pytorch_test_loss(device, test_loader, loss_criteria)
//   }
//
// Every binding is made at the point of the call (so a class keeps its order
// of definition) under the method's own name, argument names, defaults and
// documentation. Inside a module's own C++ code the same behaviour is reached
// through the instance (`self.attr("softmax")(x)`), so that a subclass that
// overrides a method is honoured, or directly through the functions below.
//
// Errors name what was wrong; the error types are those a caller of the
// numerical libraries would get (ValueError for an empty score array,
// IndexError for a class index without a name, ZeroDivisionError for a loader
// without a batch). Counts and indices given to the dashboards are checked with
// qalvor::arg::integer (arguments.hpp), so every one of them must be an integer.
#pragma once

#include <pybind11/pybind11.h>

#include "arguments.hpp"
#include "framework_order.hpp"
#include "pyclass.hpp"
#include "saved_attributes.hpp"
#include "with.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

namespace qalvor::board {
namespace py = pybind11;

// The environment variable that the dashboards' constructors set, and its value.
constexpr const char *kTfKerasVar = "TF_KERAS";
constexpr const char *kTfKerasValue = "1";

// The number of prediction texts a dashboard shows for one sample.
constexpr std::size_t kRanks = 5;

// The separator between a class name and its probability in a prediction text.
constexpr const char *kRankSeparator = ": ";

// ---------------------------------------------------------------------------
// small interpreter helpers

using Rgb = std::array<double, 3>;
inline py::tuple rgb(const Rgb &c) { return py::make_tuple(c[0], c[1], c[2]); }
inline py::tuple rgb(double r, double g, double b) { return py::make_tuple(r, g, b); }

// `a == b` as the interpreter evaluates it (a tensor or an array for tensors
// and arrays).
inline py::object equal(const py::handle &a, const py::handle &b) {
    PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// `a, b, ... = values` for exactly N values, with the interpreter's unpacking
// errors, prefixed by `what` (the value's origin) when it is given.
template <std::size_t N>
inline std::array<py::object, N> unpack(const py::handle &values, const std::string &what = "") {
    const std::string prefix = what.empty() ? "" : what + ": ";
    std::array<py::object, N> items;
    std::size_t n = 0;
    for (py::handle item : values) {
        if (n == N)
            throw py::value_error(prefix + "too many values to unpack (expected " + std::to_string(N) + ")");
        items[n++] = py::reinterpret_borrow<py::object>(item);
    }
    if (n < N)
        throw py::value_error(prefix + "not enough values to unpack (expected " + std::to_string(N) + ", got " +
                              std::to_string(n) + ")");
    return items;
}

// Whether a run's `model_type` is "classification", in any case: the only type
// the dashboards handle.
inline bool is_classification(const py::object &model_type) {
    return model_type.attr("upper")().equal(py::str("CLASSIFICATION"));
}

// ---------------------------------------------------------------------------
// the base class `Metric` and the dashboard class

// Metric.__init__ of the class `metric_cls`: TF_KERAS = "1", then
// super(metric_cls, self).__init__().
inline void metric_init(const py::object &metric_cls, const py::object &self) {
    import_attr("os", "environ")[kTfKerasVar] = kTfKerasValue;
    import_attr("builtins", "super")(metric_cls, self).attr("__init__")();
}

// The module-local class `Metric` (no base of its own) with its constructor;
// the module adds its own members to the returned class.
inline PyClass metric_class(py::module_ &m, const char *doc) {
    PyClass cls(m, "Metric", py::none(), doc);
    py::object type = cls.type();
    // The class is reached through a weak reference: the method lives in the
    // class, which must not hold itself alive through its own method.
    py::object ref = import_attr("weakref", "ref")(type);
    cls.def("__init__", [ref](py::object self) { metric_init(ref(), self); },
            "Sets the environment variable TF_KERAS to \"1\".");
    return cls;
}

// The module's element-making method of `Metric` and its documentation.
struct MetricMethod {
    const char *class_doc;  // documentation of `Metric`
    const char *name;       // "metric_initialization", ...
    py::tuple (*make)(py::object self);
    const char *doc;
};

// The module's `Metric` with its method, and the dashboard class `name`
// derived from it, to which the module adds its members.
inline PyClass dashboard_class(py::module_ &m, const MetricMethod &method, const char *name, const char *doc) {
    PyClass metric = metric_class(m, method.class_doc);
    metric.def(method.name, method.make, method.doc);
    return PyClass(m, name, metric.type(), doc);
}

// ---------------------------------------------------------------------------
// scores

// softmax(x): every element of `x`, whatever its shape, as one distribution:
// a one-dimensional array exp(x - max) / sum, of the array's own floating type.
inline py::object softmax(const py::object &x) {
    py::module_ np = py::module_::import("numpy");
    py::object flat = (py::hasattr(x, "reshape") ? x : np.attr("asarray")(x)).attr("reshape")(-1);
    if (py::len(flat) == 0) throw py::value_error("softmax: the score array is empty: there is nothing to normalise");
    py::object e_x = np.attr("exp")(flat - flat.attr("max")());
    return e_x / e_x.attr("sum")(py::arg("axis") = 0);
}

// The classes of a probability array from the most to the least probable and
// the probabilities in that order: the exact reverse of the ascending sorts,
// so ties come out in the reverse of the ascending index order.
inline py::tuple descending(py::object prob) {
    py::module_ np = py::module_::import("numpy");
    prob = np.attr("squeeze")(prob);
    if (prob.attr("ndim").cast<int>() == 0) prob = prob.attr("reshape")(1);  // one class
    py::object reverse = py::slice(py::none(), py::none(), py::int_(-1));
    py::object probability = np.attr("sort")(prob)[reverse];
    py::object classes = np.attr("argsort")(prob)[reverse];
    return py::make_tuple(classes, probability);
}

// postprocess(scores) on `self`: (classes, probability) over all classes, most
// probable first; the softmax is the instance's own.
inline py::tuple postprocess(const py::object &self, const py::object &scores) {
    return descending(self.attr("softmax")(scores));
}

// image_map(classes, image_table, N): the names (keys of `image_table`, in its
// iteration order) of the first N classes of `classes`.
inline py::list image_map(const py::object &classes, const py::object &image_table, const py::object &N) {
    py::list keys(image_table);
    const py::ssize_t count = py::int_(N).cast<py::ssize_t>();
    py::list images;
    for (py::ssize_t i = 0; i < count; ++i) {
        py::object index;
        try {
            index = classes[py::int_(i)];
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_IndexError)) throw;
            throw py::index_error("image_map: N is " + std::to_string(count) + " but only " +
                                  std::to_string(i) + " ranked classes were given");
        }
        PyObject *name = PyObject_GetItem(keys.ptr(), index.ptr());
        if (!name) {
            if (!PyErr_ExceptionMatches(PyExc_IndexError)) throw py::error_already_set();
            PyErr_Clear();
            throw py::index_error("image_map: class index " + py::repr(index).cast<std::string>() +
                                  " has no name: image_table has " + std::to_string(keys.size()) + " keys");
        }
        images.append(py::reinterpret_steal<py::object>(name));
    }
    return images;
}

// The probabilities of a PyTorch output for one sample (softmax over the class
// dimension, on the CPU, as an array) ranked: (class_label, class_prob), most
// probable first.
inline py::tuple torch_ranking(const py::object &output) {
    py::object softmax = import_attr("torch.nn.functional", "softmax");
    py::object prob = softmax(output, py::arg("dim") = 1).attr("cpu")().attr("numpy")();
    return descending(prob);
}

// ---------------------------------------------------------------------------
// prediction texts

// The number of ranks a dashboard shows: as many as there are classes, at most `slots`.
inline std::size_t shown_ranks(std::size_t classes, std::size_t slots = kRanks) { return std::min(classes, slots); }

// top_k: the one-name lists of image_map for the first min(`slots`,
// len(ranked)) ranked classes, best first (the instance's own image_map).
inline py::list top_names(const py::object &self, const py::object &ranked, const py::object &image_table,
                          std::size_t slots = kRanks) {
    py::object image_map = self.attr("image_map");
    py::list top_k;
    const std::size_t n = shown_ranks(py::len(ranked), slots);
    for (std::size_t k = 0; k < n; ++k) top_k.append(image_map(py::make_tuple(ranked[py::int_(k)]), image_table));
    return top_k;
}

// The text of rank k (from 0): the name of top_k[k], the separator and
// probability k, each in its default text form; "" when there is no rank k
// (fewer classes).
inline py::str rank_text(const py::list &top_k, const py::object &probabilities, std::size_t k,
                         const char *separator = kRankSeparator) {
    if (k >= top_k.size()) return py::str("");
    return py::str(py::list(top_k[k])[0]) + py::str(separator) + py::str(probabilities[py::int_(k)]);
}

// The prediction texts of one sample, in the order they are made: the five
// ranks, the target, the title above the ranks and the title above the target.
enum PredictionText : std::size_t { kTargetText = kRanks, kPredictedTitle, kTargetTitle, kPredictionTexts };
using PredictionTexts = std::array<py::object, kPredictionTexts>;

constexpr double kPredictionFontSize = 0.18;
constexpr double kPredictionTextDepth = 4;  // z of every prediction text
// Colours (channel values over 255): the first rank, the others, the target, the titles.
constexpr Rgb kTopColour = {150 / 255.0, 180 / 255.0, 60 / 255.0};
constexpr Rgb kOtherColour = {120 / 255.0, 110 / 255.0, 100 / 255.0};
constexpr Rgb kTargetColour = {130 / 255.0, 130 / 255.0, 80 / 255.0};
constexpr Rgb kTitleColour = {90 / 255.0, 90 / 255.0, 100 / 255.0};
// The first rank's colour once shown: it matches the target, or not.
constexpr Rgb kMatchColour = {0.6, 0.7, 0.24};
constexpr Rgb kMismatchColour = {0.9, 0.3, 0.3};

struct TextStyle {
    double x, y;
    const char *font;
    Rgb colour;
};
constexpr TextStyle kPredictionTextStyles[kPredictionTexts] = {
    {-3.5, 1.5, "roboto-mono-bold", kTopColour},   {-3.5, 1.0, "roboto-mono", kOtherColour},
    {-3.5, 0.5, "roboto-mono", kOtherColour},      {-3.5, 0.0, "roboto-mono", kOtherColour},
    {-3.5, -0.5, "roboto-mono", kOtherColour},     {2, 1.5, "roboto-mono-bold", kTargetColour},
    {-3.5, 2, "roboto-mono-bold", kTitleColour},   {2, 2, "roboto-mono-bold", kTitleColour},
};

// The prediction texts, empty and styled; not attached, not sent.
inline PredictionTexts make_prediction_texts(const py::object &context) {
    PredictionTexts texts;
    for (std::size_t k = 0; k < kPredictionTexts; ++k) {
        const TextStyle &s = kPredictionTextStyles[k];
        texts[k] = context.attr("text")("")
                       .attr("position")(s.x, s.y, kPredictionTextDepth)
                       .attr("font")(s.font)
                       .attr("font_size")(kPredictionFontSize)
                       .attr("color")(rgb(s.colour));
    }
    return texts;
}

// The colour of the first rank: whether the top prediction's name is the target's.
inline const Rgb &top_colour(const py::str &top_prediction, const py::object &expected_target) {
    return top_prediction.not_equal(expected_target) ? kMismatchColour : kMatchColour;
}

// Writes one sample's ranking into its texts, each updated in turn: the title
// "PREDICTED", the ranks (the first in `first_colour`), the title "TARGET"
// and the target.
inline void show_ranking(const PredictionTexts &texts, const py::list &top_k, const py::object &probabilities,
                         const char *separator, const Rgb &first_colour, const py::object &target) {
    texts[kPredictedTitle].attr("text")("PREDICTED").attr("update")();
    for (std::size_t k = 0; k < kRanks; ++k) {
        py::object rank = texts[k].attr("text")(rank_text(top_k, probabilities, k, separator));
        if (k == 0) rank.attr("color")(rgb(first_colour));
        rank.attr("update")();
    }
    texts[kTargetTitle].attr("text")("TARGET").attr("update")();
    texts[kTargetText].attr("text")(target).attr("update")();
}

// ---------------------------------------------------------------------------
// the status bar

// The status bar: a translucent panel at the top middle of the screen with a
// dark border and one centred line of text.
constexpr Rgb kStatusBackground = {0.04, 0.04, 0.06};
constexpr Rgb kStatusBorder = {0.01, 0.01, 0.02};
constexpr Rgb kStatusText = {0.7, 0.7, 0.8};
// What the engine loads into the bar to start and to stop its border animation.
constexpr const char *kAnimateBorder = "forms/components/panel/animate_border.qvr";
constexpr const char *kStopAnimateBorder = "forms/components/panel/stop_animate_border.qvr";

// Where a dashboard keeps its status bar: the attributes of the panel and of
// the text, and the panel's name in the engine.
struct StatusBar {
    const char *panel_attr, *text_attr, *panel_name;
};

// Makes and sends the bar reading `text`, kept in the attributes of `bar`.
inline void make_status_bar(const py::object &self, const StatusBar &bar, const char *text) {
    py::object context = self.attr("qcontext");
    py::object panel = context.attr("panel")(bar.panel_name, py::arg("width") = 0.265, py::arg("height") = 0.0347,
                                             py::arg("screen_x") = 0.4, py::arg("screen_y") = 0.95,
                                             py::arg("has_border") = false, py::arg("navigation") = "");
    py::setattr(self, bar.panel_attr, panel);
    panel.attr("set_background_color")(rgb(kStatusBackground))
        .attr("set_background_alpha")(0.5)
        .attr("border")(2)
        .attr("set_border_color")(rgb(kStatusBorder));
    panel.attr("update")();
    py::object line = context.attr("text")(text)
                          .attr("align")("center")
                          .attr("font")("roboto-mono")
                          .attr("font_size")(2)
                          .attr("color")(rgb(kStatusText));
    py::setattr(self, bar.text_attr, line);
    line.attr("send_to")(panel).attr("update")();
}

// Loads `asset` (kAnimateBorder, kStopAnimateBorder) into the bar's panel.
inline void load_into_status_bar(const py::object &self, const StatusBar &bar, const char *asset) {
    self.attr("qcontext").attr("load")(asset, self.attr(bar.panel_attr), py::arg("parse_api_tags") = false,
                                       py::arg("resolve_absolute_path") = false);
}

// ---------------------------------------------------------------------------
// model inputs for the engine

// (TensorSpec((None, d1, d2, ...), float32, name="input"),): the input
// signature of a Keras model converted for the engine, from a batch of samples.
inline py::tuple keras_input_signature(const py::object &batch) {
    py::module_ tf = framework_order::import("tensorflow");
    py::list shape = py::list(py::tuple(batch.attr("shape")));
    if (shape.size() < 2)
        throw py::value_error("the Keras input must be a batch of samples: an array with at least two axes");
    shape[0] = py::none();
    return py::make_tuple(tf.attr("TensorSpec")(py::tuple(shape), py::arg("dtype") = tf.attr("float32"),
                                                py::arg("name") = "input"));
}

// The shape of a Keras model's (first) input as a tuple, e.g. (None, 8, 8, 1):
// `model.inputs[0].shape`, else `model.input_shape`; None when the model has no
// known input shape yet (a subclassed model, a Sequential model without an
// Input that was never built) or is no Keras model at all.
inline py::object keras_model_input_shape(const py::object &model) {
    try {
        py::object inputs = py::getattr(model, "inputs", py::none());
        py::object shape;
        if (!inputs.is_none() && py::len(inputs) > 0) {
            shape = inputs[py::int_(0)].attr("shape");
        } else {
            shape = model.attr("input_shape");
            if (py::isinstance<py::list>(shape) && py::len(shape) > 0) shape = shape[py::int_(0)];  // one per input
        }
        return py::tuple(shape);  // a shape of unknown rank cannot be iterated
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

// What a Keras run takes as its data: a batch only, or also one sample (one
// axis fewer), which the run makes a batch of one.
enum class KerasData { batch, batch_or_sample };

// Refuses data of shape `shape`, given as the argument `what`, whose rank is
// not that of the model's input, with a ValueError naming both shapes: TensorFlow
// must never see such a batch (Keras relaxes its traced functions after one
// odd rank, and the kernels then get tensors of the wrong rank, some of which
// abort the process). Only the rank is compared: other sizes are left to
// Keras, which refuses them itself before any kernel runs, or runs them on a
// model without an input spec (nested inputs, a spec removed) where the layers
// allow it (a fully convolutional model). Models with no known input shape are
// left to Keras too. Returns the rank of the model's input, 0 when it is not
// known.
inline std::size_t check_keras_rank(const py::object &model, const py::tuple &data_shape, const std::string &what,
                                    KerasData accepts = KerasData::batch) {
    py::object model_shape = keras_model_input_shape(model);
    if (model_shape.is_none()) return 0;
    const std::size_t rank = py::len(model_shape), data_rank = data_shape.size();
    if (data_rank == rank || (accepts == KerasData::batch_or_sample && data_rank + 1 == rank)) return rank;
    std::string message = what + " has shape " + py::str(data_shape).cast<std::string>() +
                          " but the model takes batches of shape " + py::str(model_shape).cast<std::string>();
    if (accepts == KerasData::batch_or_sample)
        message += " or one sample of shape " +
                   py::str(model_shape[py::slice(1, static_cast<py::ssize_t>(rank), 1)]).cast<std::string>();
    throw py::value_error(message);
}

// check_keras_rank for the data a Keras run was given (an array, a tensor, a
// nested list): its shape as numpy reads it. Data without a shape numpy can
// read (a ragged list) is left to the run, which fails on it as it did.
inline std::size_t check_keras_batch(const py::object &model, const py::object &data, const std::string &what,
                                     KerasData accepts = KerasData::batch) {
    py::tuple shape;
    try {
        shape = py::tuple(py::module_::import("numpy").attr("shape")(data));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object model_shape = keras_model_input_shape(model);
        return model_shape.is_none() ? 0 : py::len(model_shape);
    }
    return check_keras_rank(model, shape, what, accepts);
}

// The array a model object sends: `array` as `dtype` (the element type of the
// converted graph's input); a new array when it had another type, so the
// caller's array is never changed.
inline py::object engine_input(const py::object &array, const char *dtype = "float32") {
    py::module_ np = py::module_::import("numpy");
    py::object arr = np.attr("asarray")(array);
    if (py::object(arr.attr("dtype")).equal(np.attr("dtype")(dtype))) return arr;
    return arr.attr("astype")(dtype);
}

// The index of the sample shown in epoch `epoch` among `available` samples:
// the epoch itself while there are that many samples, else wrapped around.
inline py::ssize_t wrapped_index(py::ssize_t epoch, py::ssize_t available, const std::string &what) {
    if (available <= 0) throw py::value_error(what + " holds no sample to send to the engine");
    return epoch % available;
}

// ---------------------------------------------------------------------------
// pytorch_test_loss

// pytorch_test_loss(device, test_loader, loss_criteria) on `self` (reads
// self.model): the mean of the batch losses and the fraction of the loader's
// dataset classified correctly; prints the "Validation set: ..." line and an
// empty line after it. Leaves the model in evaluation mode; a run that fails
// leaves it in the modes it found.
inline py::tuple pytorch_test_loss(const py::object &self, const py::object &device, const py::object &test_loader,
                                   const py::object &loss_criteria) {
    py::module_ torch = qalvor::framework_order::import("torch");
    qalvor::framework_order::import("torch.nn.functional");
    py::object model = self.attr("model");
    SavedAttributes modes;
    save_training_modes(modes, model);
    model.attr("eval")();
    double test_loss = 0.0;
    py::object correct = py::int_(0);
    long long batches = 0;
    with_block(torch.attr("no_grad")(), [&] {
        py::object max = torch.attr("max");
        py::object sum = torch.attr("sum");
        for (py::handle batch : test_loader) {
            ++batches;
            auto [inputs, target] = unpack<2>(batch);
            inputs = inputs.attr("to")(device);
            target = target.attr("to")(device);
            py::object output = model(inputs);
            test_loss += loss_criteria(output, target).attr("item")().cast<double>();
            py::object predicted = py::tuple(max(output.attr("data"), 1))[1];
            correct = correct + sum(equal(target, predicted)).attr("item")();
        }
    });
    if (batches == 0) {
        PyErr_SetString(PyExc_ZeroDivisionError,
                        "pytorch_test_loss: test_loader gave no batch, so there is no average loss");
        throw py::error_already_set();
    }
    const double avg_loss = test_loss / static_cast<double>(batches);
    py::object n = py::int_(py::len(test_loader.attr("dataset")));
    if (n.cast<long long>() == 0) {
        PyErr_SetString(PyExc_ZeroDivisionError,
                        "pytorch_test_loss: test_loader.dataset is empty, so there is no accuracy");
        throw py::error_already_set();
    }
    py::object test_acc = correct / n;  // true division
    py::print(py::str("Validation set: Average loss: {:.6f}, Accuracy: {}/{} ({:.0f}%)\n")
                  .format(avg_loss, correct, n, py::float_(100.0) * correct / n));
    modes.keep();
    return py::make_tuple(avg_loss, test_acc);
}

// Documentation of pytorch_test_loss on both dashboards.
constexpr const char *kTestLossDoc =
    "This function is used to generate the test loss for the model\n"
    "\n"
    "Args:\n"
    "    device: where each batch is moved before the forward pass\n"
    "    test_loader: iterable of (inputs, target) batches with a `dataset` that has a length\n"
    "    loss_criteria: the loss function, called as loss_criteria(output, target)\n"
    "\n"
    "Returns:\n"
    "    avg_loss: Returns the average loss\n"
    "    test_acc: Returns the test accuracy\n";

// ---------------------------------------------------------------------------
// binding

// The shared methods, each with its argument names, defaults and documentation.
struct SharedMethod {
    const char *name;
    void (*bind)(PyClass &cls);
};
inline const SharedMethod kSharedMethods[] = {
    {"image_map",
     [](PyClass &cls) {
         cls.def(
             "image_map",
             [](py::object, py::object classes, py::object image_table, py::object N) {
                 return image_map(classes, image_table, N);
             },
             py::arg("classes"), py::arg("image_table"), py::arg("N") = 1,
             "The names of the N most probable classes: for i < N, the key of image_table (in its iteration "
             "order) at index classes[i].");
     }},
    {"softmax",
     [](PyClass &cls) {
         cls.def("softmax", [](py::object, py::object x) { return softmax(x); }, py::arg("x"),
                 "All elements of x as one distribution: a one-dimensional array summing to 1.");
     }},
    {"postprocess",
     [](PyClass &cls) {
         cls.def("postprocess", &postprocess, py::arg("scores"),
                 "(classes, probability) of one sample's scores, over all classes, most probable first.");
     }},
    {"pytorch_test_loss",
     [](PyClass &cls) {
         cls.def("pytorch_test_loss", &pytorch_test_loss, py::arg("device"), py::arg("test_loader"),
                 py::arg("loss_criteria"), kTestLossDoc);
     }},
};

// Binds the shared method `name` ("image_map", "softmax", "postprocess" or
// "pytorch_test_loss") onto `cls`.
inline PyClass &shared_method(PyClass &cls, const std::string &name) {
    for (const SharedMethod &method : kSharedMethods)
        if (name == method.name) {
            method.bind(cls);
            return cls;
        }
    throw std::invalid_argument("qalvor::board::shared_method: no shared method named " + name);
}

// keras_training(data, data_id, classes, model_type="classification",
// model_name="keras_model", validation_split=0.2, batch_size=8, epochs=1, verbose=1).
template <typename F>
inline PyClass &def_keras_training(PyClass &cls, F &&run, const char *doc) {
    return cls.def("keras_training", std::forward<F>(run), py::arg("data"), py::arg("data_id"), py::arg("classes"),
                   py::arg("model_type") = "classification", py::arg("model_name") = "keras_model",
                   py::arg("validation_split") = 0.2, py::arg("batch_size") = 8, py::arg("epochs") = 1,
                   py::arg("verbose") = 1, doc);
}

// pytorch_train(device, train_loader, optimizer, epochs, loss_criteria,
// test_loader, classes, model_name="pytorch_model",
// model_type="classification", opset_version=12).
template <typename F>
inline PyClass &def_pytorch_train(PyClass &cls, F &&run, const char *doc) {
    return cls.def("pytorch_train", std::forward<F>(run), py::arg("device"), py::arg("train_loader"),
                   py::arg("optimizer"), py::arg("epochs"), py::arg("loss_criteria"), py::arg("test_loader"),
                   py::arg("classes"), py::arg("model_name") = "pytorch_model",
                   py::arg("model_type") = "classification", py::arg("opset_version") = 12, doc);
}

// ---------------------------------------------------------------------------
// one PyTorch training pass

// What one pass over a training loader gives: the mean of the batch losses,
// the correct count over the length of the loader's dataset, and the last
// batch's inputs on the device.
struct TrainedPass {
    double avg_loss = 0;
    py::object train_acc, data;
};

// One pass over `train_loader` with `model` in whatever mode the caller set:
// per batch zero_grad, forward, loss, backward, step, then the line
// "\tTraining batch {n} Loss: {loss:.6f}" (n from 1). `each(output, target)`
// sees every batch's output and target after its step (a caller collecting
// predictions). A loader without a batch is a ValueError.
template <typename F>
inline TrainedPass training_pass(const py::object &model, const py::object &device, const py::object &train_loader,
                                 const py::object &optimizer, const py::object &loss_criteria, F &&each) {
    py::module_ torch = qalvor::framework_order::import("torch");
    py::object max = torch.attr("max"), sum = torch.attr("sum");
    double loss_sum = 0;
    py::object correct = py::int_(0);
    long long batches = 0;
    TrainedPass pass;
    for (py::handle batch : train_loader) {
        auto [inputs, target] = unpack<2>(batch);
        pass.data = inputs.attr("to")(device);
        target = target.attr("to")(device);
        optimizer.attr("zero_grad")();
        py::object output = model(pass.data);
        py::object loss = loss_criteria(output, target);
        const double batch_loss = loss.attr("item")().cast<double>();
        loss_sum += batch_loss;
        loss.attr("backward")();
        optimizer.attr("step")();
        each(output, target);
        py::object predicted = py::tuple(max(output.attr("data"), 1))[1];
        correct = correct + sum(equal(target.attr("data"), predicted)).attr("item")();
        ++batches;
        py::print(py::str("\tTraining batch {} Loss: {:.6f}").format(batches, batch_loss));
    }
    if (batches == 0) throw py::value_error("pytorch_train: train_loader gave no batch to train on");
    pass.avg_loss = loss_sum / static_cast<double>(batches);
    pass.train_acc = correct / py::int_(py::len(train_loader.attr("dataset")));
    return pass;
}

}  // namespace qalvor::board
