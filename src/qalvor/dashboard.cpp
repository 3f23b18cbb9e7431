// qalvor.dashboard: the training dashboard for image-classification models,
// `Dashboard` and its module-local base `Metric`.
//
// A script makes one Dashboard(model, qcontext, qmodel) for its Keras model or
// PyTorch module. The constructor lays out the dashboard in the engine: a
// strip on the left of the screen with eight metric panels and a status bar
// at the top that reads "Training the model..." while its border animates.
// The training methods (keras_training, pytorch_train) fill the panels with
// dials, a pie chart and plot pictures once per epoch, through one epoch
// results step shared by both frameworks; the evaluation methods
// (keras_inference, pytorch_inference) show each test image with its five
// most probable classes.
//
// Files go into the current working directory: the metric plots
// "<prefix>_Accuracy.png", "<prefix>_Loss.png", "<prefix>_Precision.png",
// "<prefix>_Recall.png" (prefix "keras" or "Pytorch"), "confusion_matrix.png",
// and the ONNX export at `model_name` (no extension added). Every picture is
// written whole or not at all (temporary file, then rename).
//
// numpy, matplotlib (Agg backend, never a window), scikit-learn, TensorFlow
// and PyTorch are imported by the methods that use them, so importing the
// module stays cheap.
#include "framework_order.hpp"
#include "atomic_file.hpp"
#include "board_common.hpp"
#include "payload.hpp"
#include "plots.hpp"
#include "module.hpp"
#include "pyclass.hpp"
#include "saved_attributes.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace py = pybind11;
namespace board = qalvor::board;

namespace qalvor::dashboard {

using board::rgb;
using board::Rgb;
using qalvor::import_attr;
using qalvor::plots::pyplot;
namespace plots = qalvor::plots;

// ---------------------------------------------------------------------------
// constants of the layout

constexpr const char *kConfusionMatrixFile = "confusion_matrix.png";
constexpr const char *kResultsDir = "Pytorch_Results";
constexpr board::StatusBar kStatusBar = {"overfitting_panel", "qtxt_overfitting", "bar_0"};

struct MetricPanel {
    const char *name;  // attribute and panel name
    double width, height, screen_x, screen_y;
};
// In the order in which they are made.
constexpr MetricPanel kMetricPanels[] = {
    {"input_panel", 0.5, 0.15, 0.0, 0.849},      {"output_panel", 0.5, 0.15, 0.5, 0.849},
    {"accuracy_panel", 1, 0.2, 0.0, 0.65},       {"loss_panel", 1, 0.2, 0.0, 0.45},
    {"precision_panel", 0.5, 0.15, 0.0, 0.3},    {"recall_panel", 0.5, 0.15, 0.5, 0.3},
    {"sensitivity_panel", 0.5, 0.3, 0.0, 0.0},   {"confusion_matrix_panel", 0.5, 0.3, 0.5, 0.0},
};
// In the order in which they are attached and sent.
constexpr const char *kSendOrder[] = {"accuracy_panel",    "loss_panel",        "precision_panel", "recall_panel",
                                      "sensitivity_panel", "confusion_matrix_panel", "input_panel", "output_panel"};
constexpr int kPanelBorder = 3;
constexpr double kPanelBorderAlpha = 0.05;
constexpr Rgb kStripBackground = {0.01, 0.005, 0.02};

// The history lists, in the order the constructor sets them, with their first element.
constexpr std::pair<const char *, int> kHistories[] = {
    {"True_positive", 0}, {"False_postive", 0}, {"True_negative", 0},   {"False_negative", 0},
    {"Presicion_score", 0}, {"Recall_score", 0}, {"accuracy", 1},       {"loss", 0},
    {"precision", 0},     {"recall", 0},        {"val_accuracy", 1},    {"val_loss", 0},
};

py::list pair(double a, double b) {
    py::list l;
    l.append(a);
    l.append(b);
    return l;
}

py::list one(const py::object &item) {
    py::list l;
    l.append(item);
    return l;
}

// data[[i]]: one sample, keeping the sample axis.
py::object sample(const py::object &batch, py::ssize_t i) { return batch[one(py::int_(i))]; }

// ---------------------------------------------------------------------------
// construction

void make_overfitting_panel(py::object self) { board::make_status_bar(self, kStatusBar, "Training the model..."); }

void make_metric_panels(const py::object &self, const py::object &qcontext, const py::object &metrics_panel) {
    for (const MetricPanel &p : kMetricPanels) {
        py::object panel = qcontext.attr("panel")(p.name, py::arg("width") = p.width, py::arg("height") = p.height,
                                                  py::arg("screen_x") = p.screen_x, py::arg("screen_y") = p.screen_y,
                                                  py::arg("navigation") = "")
                               .attr("remove_background")()
                               .attr("border")(kPanelBorder)
                               .attr("set_border_alpha")(kPanelBorderAlpha);
        if (std::string(p.name) == "output_panel")
            panel = panel.attr("set_camera")(py::arg("position") = py::make_tuple(0, 0.75, 9),
                                             py::arg("aim") = py::make_tuple(0, 0.75, 0));
        self.attr(p.name) = panel;
    }
    for (const char *name : kSendOrder) self.attr(name).attr("send_to")(metrics_panel).attr("update")();
}

void init(py::object dashboard_ref, py::object self, py::object model, py::object qcontext, py::object qmodel) {
    self.attr("qcontext") = qcontext;
    self.attr("qmodel") = qmodel;
    self.attr("model") = model;
    self.attr("history") = py::list();
    for (const auto &h : kHistories) self.attr(h.first) = one(py::int_(h.second));

    py::object metrics_panel = qcontext.attr("panel")("metrics_panel", 0.3, 1, 0, 0, py::arg("has_border") = false,
                                                      py::arg("navigation") = "")
                                   .attr("set_background_color")(rgb(kStripBackground))
                                   .attr("set_background_alpha")(1)
                                   .attr("update")();
    self.attr("metrics_panel") = metrics_panel;
    make_metric_panels(self, qcontext, metrics_panel);

    self.attr("_make_overfitting_panel")();
    self.attr("_start_overfitting_border_animation")();
    import_attr("builtins", "super")(dashboard_ref(), self).attr("__init__")();
}

// ---------------------------------------------------------------------------
// dials, pie and images

// The colours of the training and of the validation series (also those of the plot lines).
constexpr Rgb kTrainColour = {0.8, 0.0, 0.8};
constexpr Rgb kValColour = {0.8, 0.8, 0};

// The 22 objects of metric_initialization, in the order of its tuple.
enum MetricObject : std::size_t {
    kAccuracyChart, kAccuracySeries, kValAccuracyChart, kValAccuracySeries, kAccuracyImage, kLossImage,
    kLossChart, kLossSeries, kValLossChart, kValLossSeries, kPrecisionImage, kPrecisionChart,
    kPrecisionSeries, kRecallImage, kRecallChart, kRecallSeries, kPieChart, kTruePosSeries,
    kFalsePosSeries, kTrueNegSeries, kFalseNegSeries, kConfusionImage, kMetricObjectCount
};
using MetricObjects = std::array<py::object, kMetricObjectCount>;

// A dial chart with its one series, showing the history list `history`.
struct Dial {
    const char *chart_name, *label, *history;
    double x;
    Rgb colour;
    MetricObject chart, series;
};
// A panel with its picture and its dials (one or two).
struct DialGroup {
    const char *panel;
    MetricObject image;
    std::size_t dial_count;
    Dial dials[2];
};
constexpr DialGroup kDialGroups[] = {
    {"accuracy_panel", kAccuracyImage, 2,
     {{"ACC", "Acc", "accuracy", -8.5, kTrainColour, kAccuracyChart, kAccuracySeries},
      {"VAL_ACC", "Val_Acc", "val_accuracy", -2, kValColour, kValAccuracyChart, kValAccuracySeries}}},
    {"loss_panel", kLossImage, 2,
     {{"Loss", "Loss", "loss", -8.5, kTrainColour, kLossChart, kLossSeries},
      {"VAL_Loss", "Val_Loss", "val_loss", -2, kValColour, kValLossChart, kValLossSeries}}},
    {"precision_panel", kPrecisionImage, 1,
     {{"Precision", "Precision", "Presicion_score", -4.5, kTrainColour, kPrecisionChart, kPrecisionSeries}}},
    {"recall_panel", kRecallImage, 1,
     {{"Recall", "Recall", "Recall_score", -4.5, kTrainColour, kRecallChart, kRecallSeries}}},
};
constexpr double kDialY = -1.7, kDialScale = 2;

// The pie chart's series: label, history list, object.
struct PieSeries {
    const char *label, *history;
    MetricObject series;
};
constexpr PieSeries kPieSeries[] = {{"True positive", "True_positive", kTruePosSeries},
                                    {"False postive", "False_postive", kFalsePosSeries},
                                    {"True negative", "True_negative", kTrueNegSeries},
                                    {"False negative", "False_negative", kFalseNegSeries}};

// Calls `each(chart)` for every chart, in the order they are sent: the dials, then the pie.
template <typename F>
void for_each_chart(const MetricObjects &o, F &&each) {
    for (const DialGroup &g : kDialGroups)
        for (std::size_t d = 0; d < g.dial_count; ++d) each(o[g.dials[d].chart]);
    each(o[kPieChart]);
}

void make_dial(const py::object &self, const Dial &d, MetricObjects &o) {
    py::object chart = self.attr("qcontext").attr("chart")(d.chart_name, py::arg("domain") = pair(0.0, 0.0),
                                                            py::arg("range") = pair(0.0, 1.0));
    py::object series = chart.attr("metric")(py::arg("label") = d.label);
    chart.attr("set_type")("Dial");
    chart.attr("position")(d.x, kDialY, 0).attr("scale")(kDialScale, kDialScale, kDialScale);
    series.attr("append_values")(py::arg("y") = self.attr(d.history));
    series.attr("set_color")(*rgb(d.colour));
    chart.attr("include_metrics")(one(series));
    o[d.chart] = chart;
    o[d.series] = series;
}

void make_pie(const py::object &self, MetricObjects &o) {
    py::object pie = self.attr("qcontext").attr("chart")("", py::arg("domain") = pair(0.0, 0.0),
                                                          py::arg("range") = pair(0.0, 1.0));
    for (const PieSeries &p : kPieSeries) o[p.series] = pie.attr("metric")(py::arg("label") = p.label);
    pie.attr("set_type")("Pie");
    pie.attr("position")(0, 0, 0).attr("scale")(1, 1, 1);
    py::list series;
    for (const PieSeries &p : kPieSeries) {
        o[p.series].attr("append_values")(py::arg("y") = self.attr(p.history));
        series.append(o[p.series]);
    }
    pie.attr("include_metrics")(series);
    o[kPieChart] = pie;
}

py::tuple metric_initialization(py::object self) {
    py::object ctx = self.attr("qcontext");
    MetricObjects o;
    for (const DialGroup &g : kDialGroups) {
        o[g.image] = ctx.attr("image")();
        for (std::size_t d = 0; d < g.dial_count; ++d) make_dial(self, g.dials[d], o);
        py::object panel = self.attr(g.panel);
        for (std::size_t d = 0; d < g.dial_count; ++d) panel.attr("add_qobj")(o[g.dials[d].chart]);
        panel.attr("add_qobj")(o[g.image]);
    }
    make_pie(self, o);
    self.attr("sensitivity_panel").attr("add_qobj")(o[kPieChart]);
    o[kConfusionImage] = ctx.attr("image")();
    self.attr("confusion_matrix_panel").attr("add_qobj")(o[kConfusionImage]);
    for_each_chart(o, [](const py::object &chart) { chart.attr("update")(); });

    py::tuple all(static_cast<py::size_t>(kMetricObjectCount));
    for (std::size_t k = 0; k < kMetricObjectCount; ++k) all[k] = o[k];
    return all;
}

// The 22 objects of a run, as the instance's metric_initialization makes them.
MetricObjects metric_objects(const py::object &self) {
    return board::unpack<kMetricObjectCount>(self.attr("metric_initialization")(), "metric_initialization()");
}

// ---------------------------------------------------------------------------
// plots
//
// A dashboard keeps the figures of its pictures between calls (plots::kept):
// one figure per metric plot title, outside pyplot, and the axes of the
// confusion matrix with its picture, title and class names. A later call
// updates their data and draws them again, which writes the same file as a new
// figure would, without making one.

constexpr const char *kMetricFigures = "metric_plots";
constexpr const char *kConfusionFrame = "confusion_matrix";
// Metric figures kept per dashboard: the four plots of each framework.
constexpr size_t kKeptMetricFigures = 8;
// Above this many classes the cells of the confusion matrix carry no value
// (they would be too small to read, and each text costs time and memory), and
// the class names are thinned to at most kMaxTickLabels per axis.
constexpr py::ssize_t kMaxCellTextClasses = 25;
constexpr py::ssize_t kMaxTickLabels = 25;

// Whether `a` == `b`; a comparison that fails counts as unequal.
bool same(const py::object &a, const py::object &b) {
    try {
        return a.equal(b);
    } catch (py::error_already_set &) {
        return false;
    }
}

// A new metric figure: black, one axes without a frame, at most two major
// ticks per axis, white 15-point tick labels; "lines" holds the drawn series.
py::dict new_metric_figure() {
    py::dict options;
    options["facecolor"] = rgb(0.0, 0.0, 0.0);
    py::object fig = plots::agg_figure(options);
    py::object ax = fig.attr("add_subplot")();
    ax.attr("set_frame_on")(false);
    py::object locator = import_attr("matplotlib.ticker", "MaxNLocator");
    ax.attr("xaxis").attr("set_major_locator")(locator(1));
    ax.attr("yaxis").attr("set_major_locator")(locator(1));
    ax.attr("tick_params")(py::arg("labelcolor") = rgb(1.0, 1.0, 1.0));
    ax.attr("tick_params")(py::arg("axis") = "both", py::arg("which") = "major", py::arg("labelsize") = 15);
    ax.attr("tick_params")(py::arg("axis") = "both", py::arg("which") = "minor", py::arg("labelsize") = 15);
    ax.attr("set_facecolor")("black");
    py::dict figure;
    figure["figure"] = fig;
    figure["axes"] = ax;
    figure["lines"] = py::list();
    figure["settings"] = plots::settings();
    return figure;
}

// The metric figures `self` keeps, by title, the most recently used last.
py::dict metric_figures(const py::object &self) {
    py::dict kept = plots::kept(self);
    if (!kept.contains(kMetricFigures)) kept[kMetricFigures] = py::dict();
    return kept[kMetricFigures];
}

void metric_plots(py::object self, py::object title, py::object metric_1, py::object metric_2) {
    if (!py::isinstance<py::str>(title))
        throw py::type_error("metric_plots: title must be a string (the file name without \".png\"), not " +
                             qalvor::type_name(title));
    // The figure is taken out while it is drawn and put back only when the
    // file is written: a failed call leaves nothing half-drawn behind.
    py::dict figures = metric_figures(self);
    py::object found = figures.attr("pop")(title, py::none());
    py::dict f = found.is_none() || !same(found["settings"], plots::settings()) ? new_metric_figure() : found;
    py::object fig = f["figure"], ax = f["axes"];
    for (py::handle line : py::list(f["lines"])) line.attr("remove")();
    py::list lines = ax.attr("plot")(metric_1, py::arg("color") = rgb(0.8, 0.0, 0.8), py::arg("linewidth") = 3);
    lines.attr("extend")(ax.attr("plot")(metric_2, py::arg("color") = rgb(0.8, 0.8, 0.0), py::arg("linewidth") = 3));
    f["lines"] = lines;
    ax.attr("relim")();  // the data limits of these lines only
    plots::reset_subplot_params(fig);
    fig.attr("tight_layout")();
    py::dict options;
    options["bbox_inches"] = "tight";
    options["facecolor"] = "black";
    options["dpi"] = 150;
    plots::save_figure(fig, title.cast<std::string>() + ".png", options);
    if (py::len(figures) >= kKeptMetricFigures) figures.attr("pop")(*py::iter(figures));
    figures[title] = f;
}

// Draws the frame of the confusion-matrix picture into pyplot's current axes:
// the matrix in colour, the title, the class names as ticks (every one, or
// every k-th for a large matrix) and the axis labels. Returns the image.
py::object confusion_frame(const py::module_ &plt, const py::object &cm, const py::object &classes,
                           py::ssize_t n_classes, bool large, const py::object &title, const py::object &cmap) {
    py::module_ np = py::module_::import("numpy");
    py::object image =
        plt.attr("imshow")(cm, py::arg("interpolation") = "none", py::arg("cmap") = cmap, py::arg("aspect") = "auto");
    plt.attr("title")(title);
    py::object tick_marks = np.attr("arange")(n_classes);
    py::object names = classes;
    if (large) {
        const py::ssize_t step = (n_classes + kMaxTickLabels - 1) / kMaxTickLabels;
        tick_marks = np.attr("arange")(0, n_classes, step);
        py::list thinned;
        for (py::ssize_t i = 0; i < n_classes; i += step) thinned.append(classes[py::int_(i)]);
        names = thinned;
    }
    plt.attr("xticks")(tick_marks, names, py::arg("rotation") = 90);
    plt.attr("yticks")(tick_marks, names);
    plt.attr("ylabel")("True label");
    plt.attr("xlabel")("Predicted label");
    return image;
}

// Writes every cell's value at its centre (white above half the largest value,
// else black) with pyplot's text; with `normalize`, the values are the rows
// divided by their sums. Returns the texts.
py::list cell_texts(const py::module_ &plt, py::object cm, const py::object &normalize) {
    py::module_ np = py::module_::import("numpy");
    if (py::bool_(normalize)) {
        // A class that never occurs has a row of zeros: it stays zeros
        // instead of becoming 0 / 0.
        py::object counts = cm.attr("astype")("float");
        py::object sums = counts.attr("sum")(py::arg("axis") = 1)[py::make_tuple(py::slice(py::none(), py::none(), py::none()), np.attr("newaxis"))];
        cm = np.attr("divide")(counts, sums, py::arg("out") = np.attr("zeros_like")(counts),
                               py::arg("where") = sums.attr("__ne__")(0));
    }
    py::object thresh = cm.attr("max")() / py::float_(2.0);
    py::tuple shape = cm.attr("shape");
    const py::ssize_t rows = shape[0].cast<py::ssize_t>(), cols = shape[1].cast<py::ssize_t>();
    py::object text = plt.attr("text");
    py::list texts;
    for (py::ssize_t i = 0; i < rows; ++i)
        for (py::ssize_t j = 0; j < cols; ++j) {
            py::object value = cm[py::make_tuple(i, j)];
            const bool bright = py::bool_(value > thresh);
            texts.append(text(j, i, value, py::arg("horizontalalignment") = "center",
                              py::arg("color") = bright ? "white" : "black"));
        }
    return texts;
}

py::object checked_matrix(py::object cm, const py::object &classes) {
    cm = py::module_::import("numpy").attr("asarray")(cm);
    py::tuple shape = cm.attr("shape");
    const py::ssize_t n_classes = py::len(classes);
    if (shape.size() != 2 || shape[0].cast<py::ssize_t>() == 0 || shape[1].cast<py::ssize_t>() == 0)
        throw py::value_error("plot_confusion_matrix: cm must be a non-empty two-dimensional matrix, got shape " +
                              py::str(shape).cast<std::string>());
    if (shape[0].cast<py::ssize_t>() != n_classes || shape[1].cast<py::ssize_t>() != n_classes)
        throw py::value_error("plot_confusion_matrix: cm has shape " + py::str(shape).cast<std::string>() + " but " +
                              std::to_string(n_classes) + " class names were given: one row and one column per class");
    return cm;
}

// Draws into pyplot's current figure and clears it afterwards. The frame
// (axes, image, ticks, labels) drawn into an empty current figure is kept and
// put back into the same figure by the next call with the same classes, title
// and colour map; the cell texts are written anew each time.
void plot_confusion_matrix(py::object self, py::object cm, py::object classes, py::object normalize,
                           py::object title, py::object cmap) {
    cm = checked_matrix(cm, classes);
    const py::ssize_t n_classes = py::len(classes);
    const bool large = n_classes > kMaxCellTextClasses;
    py::module_ plt = pyplot();
    py::dict kept = plots::kept(self);
    py::object frame = kept.attr("pop")(kConfusionFrame, py::none());  // (figure, axes, image, key)
    py::object fig = plt.attr("gcf")();
    const bool empty = py::len(fig.attr("axes")) == 0;
    py::tuple key = py::make_tuple(py::list(classes), title, cmap, plots::settings());
    try {
        py::object image;
        if (empty && !frame.is_none() && py::object(frame[py::int_(0)]).is(fig) && same(frame[py::int_(3)], key)) {
            fig.attr("add_axes")(frame[py::int_(1)]);
            fig.attr("subplots_adjust")();  // laid out from the defaults, as a new axes is
            image = frame[py::int_(2)];
            image.attr("set_data")(cm);
            image.attr("autoscale")();
        } else {
            image = confusion_frame(plt, cm, classes, n_classes, large, title, cmap);
        }
        py::list texts = large ? py::list() : cell_texts(plt, cm, normalize);
        plt.attr("tight_layout")();
        py::dict options;
        options["dpi"] = 150;
        options["transparent"] = true;
        options["bbox_inches"] = "tight";
        options["pad_inches"] = 0;
        plots::save_figure(fig, kConfusionMatrixFile, options);
        for (py::handle t : texts) t.attr("remove")();
        if (empty) {
            py::object axes = image.attr("axes");
            fig.attr("delaxes")(axes);
            kept[kConfusionFrame] = py::make_tuple(fig, axes, image, key);
        }
    } catch (...) {
        plt.attr("clf")();  // nothing half-drawn is left for the next picture
        throw;
    }
    plt.attr("clf")();
}

// ---------------------------------------------------------------------------
// the epoch results step, shared by keras_training and pytorch_train

struct EpochFigures {
    py::object true_classes, predicted;  // class indices, one per sample
    py::object classes;                  // class names for the confusion matrix
    std::string prefix;                  // "keras" or "Pytorch"
    py::object acc, val_acc;             // appended before the fitting status
    py::object loss, val_loss;           // appended after the Accuracy plot, when not None
    bool loss_plot_first = false;        // plots in the order Loss, Accuracy (else Accuracy, Loss)
};

// A one-dimensional integer array of class indices, or a ValueError naming `what`.
py::object class_indices(const py::object &values, const char *what) {
    py::module_ np = py::module_::import("numpy");
    py::object arr = np.attr("asarray")(values);
    if (arr.attr("ndim").cast<int>() != 1)
        throw py::value_error(std::string("epoch results: the ") + what +
                              " must be one class index per sample (one-dimensional), got shape " +
                              py::str(arr.attr("shape")).cast<std::string>());
    return arr;
}

// The classes of this epoch, checked before anything changes: as many
// predictions as true classes, at least one, and numbers for the figures.
std::pair<py::object, py::object> checked_classes(const EpochFigures &f) {
    py::object truth = class_indices(f.true_classes, "true classes");
    py::object predicted = class_indices(f.predicted, "predicted classes");
    const py::ssize_t n = py::len(truth);
    if (n == 0) throw py::value_error("epoch results: there are no samples to score");
    if (static_cast<py::ssize_t>(py::len(predicted)) != n)
        throw py::value_error("epoch results: " + std::to_string(n) + " true classes but " +
                              std::to_string(py::len(predicted)) + " predicted classes");
    // The figures of this epoch must be numbers: the fitting status compares them.
    for (const py::object *v : {&f.acc, &f.val_acc, &f.loss, &f.val_loss})
        if (!v->is_none()) qalvor::payload::number(*v, "epoch results: this epoch's accuracy or loss");
    return {truth, predicted};
}

// 1, 2: scores
void scores(const py::object &self, const py::object &truth, const py::object &predicted) {
    py::module_ metrics = py::module_::import("sklearn.metrics");
    py::object precision = metrics.attr("precision_score")(truth, predicted, py::arg("average") = "micro");
    self.attr("Presicion_score").attr("append")(precision);
    py::object recall = metrics.attr("recall_score")(truth, predicted, py::arg("average") = "micro");
    self.attr("Recall_score").attr("append")(recall);
}

// 3: the confusion matrix, one row and column per class even for a class that
// no sample of this epoch has or is given
void confusion_matrix(const py::object &self, const py::object &truth, const py::object &predicted,
                      const py::object &classes) {
    py::module_ np = py::module_::import("numpy");
    const py::ssize_t n_classes = py::len(classes);
    py::object labels = py::none();
    auto within_classes = [&](const py::object &a) {
        return py::bool_(np.attr("all")(np.attr("logical_and")(a.attr("__ge__")(0), a.attr("__lt__")(n_classes))));
    };
    if (n_classes > 0 && within_classes(truth) && within_classes(predicted)) labels = np.attr("arange")(n_classes);
    py::object conf_mat =
        import_attr("sklearn.metrics", "confusion_matrix")(truth, predicted, py::arg("labels") = labels);
    self.attr("plot_confusion_matrix")(conf_mat, py::arg("classes") = classes);
}

// 4: confusion counts; -1 stands for the negative class
void confusion_counts(const py::object &self, const py::object &truth, const py::object &predicted) {
    py::object differs = truth.attr("__ne__")(predicted), same = truth.attr("__eq__")(predicted);
    py::object and_ = import_attr("numpy", "logical_and");
    auto count = [&](const py::object &a, const py::object &b) { return py::int_(and_(a, b).attr("sum")()); };
    py::int_ FP = count(differs, predicted.attr("__ne__")(-1));
    py::int_ FN = count(differs, predicted.attr("__eq__")(-1));
    py::int_ TP = count(same, truth.attr("__ne__")(-1));
    py::int_ TN = count(same, truth.attr("__eq__")(-1));
    self.attr("False_postive").attr("append")(FP);
    self.attr("False_negative").attr("append")(FN);
    self.attr("True_positive").attr("append")(TP);
    self.attr("True_negative").attr("append")(TN);
}

// How far training and validation accuracy may part before the status bar
// calls the model over- or underfitting.
constexpr double kFitMargin = 0.2;
constexpr Rgb kOverfittingColour = {0.35, 0.2, 0.1};
constexpr Rgb kUnderfittingColour = {0.35, 0.1, 0.2};
constexpr Rgb kFittingColour = {0.05, 0.3, 0.2};

// 5: fitting status, from the newest accuracy and validation accuracy
void fitting_status(const py::object &self) {
    const double train_acc = py::float_(self.attr("accuracy")[py::int_(-1)]).cast<double>();
    const double val_acc = py::float_(self.attr("val_accuracy")[py::int_(-1)]).cast<double>();
    const Rgb *colour = &kFittingColour;
    const char *text = "Model is working properly";
    if (train_acc - val_acc > kFitMargin) {
        colour = &kOverfittingColour;
        text = "The model is overfitting";
    } else if (val_acc - train_acc > kFitMargin) {
        colour = &kUnderfittingColour;
        text = "The model is underfitting";
    }
    self.attr("overfitting_panel").attr("set_border_color")(rgb(*colour)).attr("update")();
    self.attr("qtxt_overfitting").attr("text")(text).attr("update")();
}

// 6: plots, drawn by the instance's metric_plots
void draw_plots(const py::object &self, const EpochFigures &f) {
    py::object plot = self.attr("metric_plots");
    auto accuracy_plot = [&] {
        plot(py::arg("title") = f.prefix + "_Accuracy", py::arg("metric_1") = self.attr("accuracy"),
             py::arg("metric_2") = self.attr("val_accuracy"));
    };
    auto loss_plot = [&] {
        plot(py::arg("title") = f.prefix + "_Loss", py::arg("metric_1") = self.attr("loss"),
             py::arg("metric_2") = self.attr("val_loss"));
    };
    if (f.loss_plot_first) {
        loss_plot();
        accuracy_plot();
    } else {
        accuracy_plot();
        if (!f.loss.is_none()) self.attr("loss").attr("append")(f.loss);
        if (!f.val_loss.is_none()) self.attr("val_loss").attr("append")(f.val_loss);
        loss_plot();
    }
    plot(py::arg("title") = f.prefix + "_Precision", py::arg("metric_1") = self.attr("Presicion_score"));
    plot(py::arg("title") = f.prefix + "_Recall", py::arg("metric_1") = self.attr("Recall_score"));
}

// 7: series, each dial's and the pie's grown by the newest figures
void series(const py::object &self, const MetricObjects &o) {
    for (const DialGroup &g : kDialGroups)
        for (std::size_t d = 0; d < g.dial_count; ++d) {
            const Dial &dial = g.dials[d];
            o[dial.series].attr("append_values")(py::arg("y") = self.attr(dial.history));
            o[dial.chart].attr("include_metrics")(one(o[dial.series]));
        }
    py::list pie_series;
    for (const PieSeries &p : kPieSeries) {
        o[p.series].attr("append_values")(py::arg("y") = self.attr(p.history));
        pie_series.append(o[p.series]);
    }
    o[kPieChart].attr("include_metrics")(pie_series);
}

// The plot pictures stand turned a quarter turn about the y axis (radians).
constexpr double kPictureTurn = -1.5708;
struct Picture {
    MetricObject image;
    const char *suffix;  // after the prefix; none: the confusion matrix
    double sx, sy, sz, px, py, pz;
};
constexpr Picture kPictures[] = {
    {kAccuracyImage, "_Accuracy.png", 1, 2.1, 2.2, 3, -7.3, -10},
    {kLossImage, "_Loss.png", 1, 2.1, 2.2, 3, -7.3, -10},
    {kPrecisionImage, "_Precision.png", 1, 2.3, 2.2, -0.3, -8.0, -15},
    {kRecallImage, "_Recall.png", 1, 2.3, 2.2, -0.3, -8.0, -15},
    {kConfusionImage, nullptr, 1, 1, 0.9, -4, -3, -2},
};

// 8: pictures, each image object showing its newly written file
void pictures(const MetricObjects &o, const std::string &prefix) {
    for (const Picture &p : kPictures) {
        std::string file = p.suffix ? prefix + p.suffix : std::string(kConfusionMatrixFile);
        o[p.image]
            .attr("rotation")(0, kPictureTurn, 0)
            .attr("scale")(p.sx, p.sy, p.sz)
            .attr("position")(p.px, p.py, p.pz)
            .attr("update")(py::arg("filepath") = file);
    }
}

// 9: charts
void charts(const MetricObjects &o) {
    for_each_chart(o, [](const py::object &chart) { chart.attr("update")(); });
}

void epoch_results(const py::object &self, const MetricObjects &o, const EpochFigures &f) {
    auto [truth, predicted] = checked_classes(f);
    scores(self, truth, predicted);
    confusion_matrix(self, truth, predicted, f.classes);
    confusion_counts(self, truth, predicted);
    self.attr("accuracy").attr("append")(f.acc);
    self.attr("val_accuracy").attr("append")(f.val_acc);
    fitting_status(self);
    draw_plots(self, f);
    series(self, o);
    pictures(o, f.prefix);
    charts(o);
}

// ---------------------------------------------------------------------------
// prediction texts and the display of one evaluated image

py::tuple qtxt_initialization(py::object self) {
    board::PredictionTexts texts = board::make_prediction_texts(self.attr("qcontext"));
    py::object qimg = self.attr("qcontext").attr("image")();
    py::tuple all(texts.size() + 1);
    for (std::size_t k = 0; k < texts.size(); ++k) all[k] = texts[k];
    all[texts.size()] = qimg;
    return all;
}

// The pictures of the test images are shown this many units high.
constexpr double kFixedImageHeight = 120;

// The texts and the image object of qtxt_initialization, attached to the output panel.
struct Display {
    py::object self;
    board::PredictionTexts texts;
    py::object img;

    explicit Display(py::object dashboard) : self(std::move(dashboard)) {
        py::tuple t = self.attr("qtxt_initialization")();
        for (std::size_t k = 0; k < texts.size(); ++k) texts[k] = t[k];
        img = t[texts.size()];
        py::object panel = self.attr("output_panel");
        for (std::size_t k = board::kRanks; k-- > 0;) texts[k].attr("send_to")(panel);
        for (std::size_t k : {board::kTargetText, board::kPredictedTitle, board::kTargetTitle})
            texts[k].attr("send_to")(panel);
    }

    // The picture of one sample of `batch`.
    void picture(const py::object &batch, const py::object &picture_array) {
        const double img_height = py::tuple(batch.attr("shape"))[2].cast<double>();
        if (img_height == 0) {
            PyErr_SetString(PyExc_ZeroDivisionError, "the test images have size 0 along axis 2: nothing to show");
            throw py::error_already_set();
        }
        const double img_scl = kFixedImageHeight / img_height;
        self.attr("input_panel").attr("add_qobj")(img);
        img.attr("scale")(img_scl, img_scl, img_scl).attr("position")(-3, -5, -10).attr("update")(
            py::arg("data") = picture_array);
    }

    // The texts of the image at `idx`. Ranks past the number of classes are blank.
    void show(py::ssize_t idx, const py::list &top_k, const py::object &probabilities, const py::list &all_top_k,
              const py::list &target_output_list) {
        py::list current = all_top_k[idx];
        py::str top_prediction = current.size() ? py::str(py::list(current[0])[0]) : py::str("");
        py::object expected_target = py::list(target_output_list[idx])[0];
        board::show_ranking(texts, top_k, probabilities, board::kRankSeparator,
                            board::top_colour(top_prediction, expected_target),
                            target_output_list[py::int_(-1)][py::int_(0)]);
    }
};

// ---------------------------------------------------------------------------
// Keras

// Whether a compile-time metric entry is the one the history calls "accuracy".
bool names_accuracy(const py::handle &entry) {
    if (py::isinstance<py::str>(entry)) return entry.cast<std::string>() == "accuracy";
    if (py::isinstance<py::dict>(entry)) {
        py::dict d = py::reinterpret_borrow<py::dict>(entry);
        if (d.contains("config") && py::isinstance<py::dict>(d["config"]) && py::dict(d["config"]).contains("name"))
            return py::str(py::dict(d["config"])["name"]).cast<std::string>() == "accuracy";
        for (auto item : d)
            if (names_accuracy(item.second)) return true;
        return false;
    }
    if (py::isinstance<py::list>(entry) || py::isinstance<py::tuple>(entry)) {
        for (py::handle item : entry)
            if (names_accuracy(item)) return true;
        return false;
    }
    if (py::hasattr(entry, "name")) return py::str(entry.attr("name")).cast<std::string>() == "accuracy";
    return false;
}

// The checks made before a run starts: its arguments, and what would make it
// fail after its first epoch.
void check_keras_run(const py::object &model, const py::object &data, const py::object &data_id,
                     const py::object &classes, const py::object &validation_split, const py::object &epochs) {
    qalvor::arg::integer<long long>(epochs, "keras_training: epochs");
    qalvor::arg::keras_model(model, "keras_training: model", {"fit", "predict"});
    board::check_keras_batch(model, data, "keras_training: data");
    qalvor::arg::sized(classes, "keras_training: classes");
    if (!(py::float_(validation_split).cast<double>() > 0))
        throw py::value_error("keras_training: validation_split is " + py::str(validation_split).cast<std::string>() +
                              ": the dashboard shows validation accuracy and loss (\"val_accuracy\", \"val_loss\"), "
                              "so it needs a validation split above 0");
    py::module_ np = py::module_::import("numpy");
    py::object labels = np.attr("asarray")(data_id);
    if (labels.attr("ndim").cast<int>() != 1)
        throw py::value_error("keras_training: data_id must hold one class index per sample (one-dimensional), got "
                              "shape " + py::str(labels.attr("shape")).cast<std::string>() +
                              " (one-hot rows? pass their argmax)");
    if (py::len(labels) != py::len(data))
        throw py::value_error("keras_training: " + std::to_string(py::len(data)) + " samples in data but " +
                              std::to_string(py::len(labels)) + " labels in data_id");
    if (py::len(data) == 0) throw py::value_error("keras_training: data holds no sample");
    if (!py::hasattr(model, "get_compile_config")) return;
    py::object config;
    try {
        config = model.attr("get_compile_config")();
    } catch (py::error_already_set &) {
        return;  // nothing to read: the history is checked after the first fit
    }
    if (config.is_none()) return;
    py::object metrics = py::dict(config).attr("get")("metrics");
    if (!names_accuracy(metrics.is_none() ? py::list() : metrics))
        throw py::value_error("keras_training: the model was compiled without the metric \"accuracy\" "
                              "(compile(..., metrics=[\"accuracy\"])); the dashboard shows training and "
                              "validation accuracy");
}

py::object first_of(const py::object &hist, const char *key) {
    py::dict history = hist.attr("history");
    if (!history.contains(key)) {
        std::string have;
        for (auto item : history) have += (have.empty() ? "" : ", ") + py::str(item.first).cast<std::string>();
        throw py::value_error(std::string("keras_training: the fit history has no \"") + key +
                              "\" (it has: " + have + "); compile the model with metrics=[\"accuracy\"] and train "
                              "with a validation_split above 0");
    }
    return py::list(history[key])[0];
}

// Scoring the training set after each epoch: the batch holds at most this many
// bytes of input and output (float32), and from 32 (Keras's own default) to
// 1024 samples. Predictions are the same for any batch; larger batches score
// small samples several times faster.
constexpr double kScoringBatchBytes = 4 << 20;
constexpr long long kMinScoringBatch = 32, kMaxScoringBatch = 1024;

// The number of float32 values of one sample of an array or a Keras shape (the
// axes after the first); 0 when a size is unknown.
long long values_per_sample(const py::object &shape) {
    long long n = 1;
    py::tuple axes(shape);
    for (std::size_t a = 1; a < axes.size(); ++a) {
        if (axes[a].is_none()) return 0;
        n *= axes[a].cast<long long>();
    }
    return n;
}

long long scoring_batch(const py::object &model, const py::object &data) {
    long long values = values_per_sample(data.attr("shape"));
    try {
        py::object output_shape = model.attr("output_shape");
        if (py::isinstance<py::tuple>(output_shape)) values += values_per_sample(output_shape);
    } catch (py::error_already_set &) {
        // a model without one output shape: the input alone sizes the batch
    }
    const long long bytes = std::max(1LL, values) * 4;
    return std::clamp(static_cast<long long>(kScoringBatchBytes) / bytes, kMinScoringBatch, kMaxScoringBatch);
}

// Whether `fn` takes every keyword of `names` (or any keyword at all).
bool takes_keywords(const py::object &fn, std::initializer_list<const char *> names) {
    py::object parameters;
    try {
        parameters = import_attr("inspect", "signature")(fn).attr("parameters");
    } catch (py::error_already_set &) {
        return false;  // no signature to read: called with its defaults
    }
    py::object var_keyword = import_attr("inspect", "Parameter").attr("VAR_KEYWORD");
    for (py::handle p : parameters.attr("values")())
        if (py::object(p.attr("kind")).equal(var_keyword)) return true;
    for (const char *name : names)
        if (!parameters.contains(name)) return false;
    return true;
}

// The predicted class of every training sample, scored quietly (no progress
// bar) in batches sized by scoring_batch when the model's predict takes them.
py::object training_predictions(const py::object &model, const py::object &data) {
    py::object predict = model.attr("predict");
    py::kwargs options;
    if (takes_keywords(predict, {"batch_size", "verbose"})) {
        options["batch_size"] = scoring_batch(model, data);
        options["verbose"] = 0;
    }
    return predict(data, **options).attr("argmax")(py::arg("axis") = -1);
}

py::object keras_training(py::object self, py::object data, py::object data_id, py::object classes,
                          py::object model_type, py::object model_name, py::object validation_split,
                          py::object batch_size, py::object epochs, py::object verbose) {
    if (!board::is_classification(model_type)) return py::none();
    py::object model = self.attr("model");
    check_keras_run(model, data, data_id, classes, validation_split, epochs);
    MetricObjects o = metric_objects(self);
    const py::ssize_t n = py::len(data);
    const long long count = py::int_(epochs).cast<long long>();
    for (long long i = 0; i < count; ++i) {
        py::object hist = model.attr("fit")(data, data_id, py::arg("batch_size") = batch_size,
                                            py::arg("verbose") = verbose,
                                            py::arg("validation_split") = validation_split,
                                            py::arg("shuffle") = true);
        self.attr("history").attr("append")(hist);
        EpochFigures f;
        f.acc = first_of(hist, "accuracy");
        f.val_acc = first_of(hist, "val_accuracy");
        f.loss = first_of(hist, "loss");
        f.val_loss = first_of(hist, "val_loss");

        py::object shown = sample(data, board::wrapped_index(i, n, "data"));
        self.attr("qmodel")
            .attr("keras")(model, board::keras_input_signature(data), py::arg("output_path") = model_name)
            .attr("inputs")(board::engine_input(shown))
            .attr("update")();
        self.attr("_stop_overfitting_border_animation")();

        f.predicted = training_predictions(model, data);
        f.true_classes = data_id;
        f.classes = classes;
        f.prefix = "keras";
        epoch_results(self, o, f);
    }
    return model;
}

py::object keras_inference(py::object self, py::object test_data, py::object test_data_id, py::object image_table,
                           py::object model_name, py::object /*verbose*/) {
    py::module_ np = py::module_::import("numpy");
    py::object model = self.attr("model");
    qalvor::arg::keras_model(model, "keras_inference: model", {"predict"});
    board::check_keras_batch(model, test_data, "keras_inference: test_data");
    Display d(self);
    py::object qmodel = self.attr("qmodel");
    qmodel.attr("keras")(model, board::keras_input_signature(test_data), py::arg("output_path") = model_name);
    py::list all_top_k, target_output_list;
    const py::ssize_t n = py::len(test_data);
    for (py::ssize_t i = 0; i < n; ++i) {
        py::object batch = sample(test_data, i);
        qmodel.attr("inputs")(board::engine_input(batch)).attr("update")();
        py::object test = model.attr("predict")(batch);
        py::tuple ranked = self.attr("postprocess")(test);
        py::object target_output = self.attr("image_map")(one(test_data_id[py::int_(i)]), image_table);
        target_output_list.append(target_output);
        d.picture(test_data, np.attr("squeeze")(batch).attr("astype")(np.attr("float32")) / py::float_(255.0));
        py::list top_k = board::top_names(self, ranked[0], image_table);
        all_top_k.append(top_k);
        d.show(i, top_k, ranked[1], all_top_k, target_output_list);
    }
    return model;
}

// ---------------------------------------------------------------------------
// PyTorch

// The dimension torch's softmax picks when none is given.
int implicit_softmax_dim(const py::object &tensor) {
    const int nd = tensor.attr("dim")().cast<int>();
    return (nd == 0 || nd == 1 || nd == 3) ? 0 : 1;
}

// One pass over train_loader (the shared pass, with its batch lines) that also
// collects the predictions (argmax of the softmax) and labels of every batch.
struct TrainingPass {
    board::TrainedPass pass;
    py::object predlist, lbllist;
};

TrainingPass training_pass(const py::object &self, const py::module_ &torch, const py::object &device,
                           const py::object &train_loader, const py::object &optimizer,
                           const py::object &loss_criteria) {
    py::object softmax = import_attr("torch.nn.functional", "softmax");
    py::object max = torch.attr("max"), cat = torch.attr("cat"), zeros = torch.attr("zeros");
    TrainingPass out;
    out.predlist = zeros(0, py::arg("dtype") = torch.attr("long"), py::arg("device") = device);
    out.lbllist = zeros(0, py::arg("dtype") = torch.attr("long"), py::arg("device") = device);
    out.pass = board::training_pass(self.attr("model"), device, train_loader, optimizer, loss_criteria,
                                    [&](py::handle output_h, py::handle target_h) {
        py::object output = py::reinterpret_borrow<py::object>(output_h);
        py::object probabilities = softmax(output, py::arg("dim") = implicit_softmax_dim(output));
        py::object preds = py::tuple(max(probabilities, 1))[1];
        out.predlist = cat(py::make_tuple(out.predlist, preds.attr("view")(-1)));
        out.lbllist = cat(py::make_tuple(out.lbllist, py::reinterpret_borrow<py::object>(target_h).attr("view")(-1)));
    });
    return out;
}

py::object to_numpy(const py::object &tensor) { return tensor.attr("cpu")().attr("numpy")(); }

py::object pytorch_train(py::object self, py::object device, py::object train_loader, py::object optimizer,
                         py::object epochs, py::object loss_criteria, py::object test_loader, py::object classes,
                         py::object model_name, py::object model_type, py::object opset_version) {
    py::module_ torch = qalvor::framework_order::import("torch");
    qalvor::framework_order::import("torch.nn.functional");
    py::object model = self.attr("model");
    if (!board::is_classification(model_type)) return model;
    const long long count = qalvor::arg::integer<long long>(epochs, "pytorch_train: epochs");
    qalvor::arg::torch_module(model, "pytorch_train: model");
    qalvor::arg::torch_device(device);
    qalvor::arg::sized(classes, "pytorch_train: classes");
    qalvor::SavedAttributes modes;  // put back when the run fails
    qalvor::save_training_modes(modes, model);
    model.attr("train")();
    MetricObjects o = metric_objects(self);
    for (long long e = 1; e <= count; ++e) {
        // Every epoch trains: a full pass with the model in training mode.
        model.attr("train")();
        TrainingPass trained = training_pass(self, torch, device, train_loader, optimizer, loss_criteria);
        const board::TrainedPass &pass = trained.pass;
        py::print(py::str("Training set: Average loss: {:.6f}").format(pass.avg_loss));
        py::print(py::str("Training set: Average Accuracy: {:.6f}").format(pass.train_acc));
        if (e == 1) {
            self.attr("_stop_overfitting_border_animation")();
            py::print("Training on", device);
        }
        auto [test_loss, test_acc] = board::unpack<2>(self.attr("pytorch_test_loss")(device, test_loader, loss_criteria));
        self.attr("loss").attr("append")(pass.avg_loss);
        self.attr("val_loss").attr("append")(test_loss);

        // The sample of the last batch whose index is the epoch number (wrapped
        // when the batch is shorter), with the second sample as the example input.
        const py::ssize_t available = py::len(pass.data);
        self.attr("qmodel")
            .attr("torch")(model, py::arg("inputs") = sample(pass.data, board::wrapped_index(1, available, "the last training batch")),
                           py::arg("name") = model_name, py::arg("opset_version") = opset_version)
            .attr("inputs")(to_numpy(sample(pass.data, board::wrapped_index(e, available, "the last training batch"))))
            .attr("update")();

        EpochFigures f;
        f.true_classes = to_numpy(trained.lbllist);
        f.predicted = to_numpy(trained.predlist);
        f.classes = classes;
        f.prefix = "Pytorch";
        f.acc = pass.train_acc;
        f.val_acc = test_acc;
        f.loss = py::none();
        f.val_loss = py::none();
        f.loss_plot_first = true;
        epoch_results(self, o, f);
    }
    modes.keep();
    return model;
}

py::object pytorch_inference(py::object self, py::object device, py::object test_loader, py::object /*loss_criteria*/,
                             py::object image_table, py::object model_name, py::object opset_version) {
    py::module_ torch = qalvor::framework_order::import("torch");
    qalvor::framework_order::import("torch.nn.functional");
    py::object model = self.attr("model");
    qalvor::arg::torch_module(model, "pytorch_inference: model");
    qalvor::arg::torch_device(device);
    qalvor::SavedAttributes modes;  // put back when the run fails; a finished run leaves evaluation mode
    qalvor::save_training_modes(modes, model);
    model.attr("eval")();
    Display d(self);
    py::module_ os = py::module_::import("os");
    if (!py::bool_(os.attr("path").attr("exists")(kResultsDir))) os.attr("makedirs")(kResultsDir, py::arg("exist_ok") = true);
    py::object exists = os.attr("path").attr("exists");
    py::object qmodel = self.attr("qmodel");
    qalvor::with_block(torch.attr("no_grad")(), [&] {
        py::ssize_t b = 0;
        for (py::handle batch : test_loader) {
            auto [inputs, target] = board::unpack<2>(batch);
            inputs = inputs.attr("to")(device);
            target = target.attr("to")(device);
            const py::ssize_t n = py::len(inputs);
            if (n > 0 && !py::bool_(exists(model_name))) {
                py::object first = sample(inputs, board::wrapped_index(b, n, "the test batch"));
                qmodel.attr("torch")(model, py::arg("inputs") = first, py::arg("name") = model_name,
                                     py::arg("opset_version") = opset_version)
                    .attr("inputs")(to_numpy(first))
                    .attr("update")();
            }
            py::list target_output_list, all_top_k;
            py::object targets = to_numpy(target.attr("data"));
            for (py::ssize_t j = 0; j < n; ++j) {
                py::object one_image = sample(inputs, j);
                py::tuple ranked = board::torch_ranking(model(one_image));
                qmodel.attr("inputs")(to_numpy(one_image)).attr("update")();
                d.picture(inputs, to_numpy(inputs[py::int_(j)]).attr("transpose")(1, 2, 0));
                target_output_list.append(self.attr("image_map")(one(targets[py::int_(j)]), image_table));
                py::list top_k = board::top_names(self, ranked[0], image_table);
                all_top_k.append(top_k);
                d.show(j, top_k, ranked[1], all_top_k, target_output_list);
            }
            ++b;
        }
    });
    modes.keep();
    return model;
}

}  // namespace qalvor::dashboard

QALVOR_MODULE(m) {
    using namespace qalvor::dashboard;
    qalvor::preload({"os", "itertools"});

    qalvor::PyClass cls = board::dashboard_class(
        m,
        {"This class is used to initialize panels, dials and pie chart metrics", "metric_initialization",
         &metric_initialization,
         "Makes the dials, the pie chart and the plot images of one training run, puts them into their "
         "panels, sends the charts and returns the 22 objects."},
        "Dashboard",
        "This class is used to create the Dashboard for both keras and pytorch classification models\n"
        "Output -> [0,1,2,3,4,5,6,7,8,9,10] categorical variables\n"
        "Args:\n"
        "    model : defined or saved model used for training and inference");
    py::object ref = qalvor::import_attr("weakref", "ref")(cls.type());
    // The shared defaults of metric_plots: one list each, made once.
    py::list default_metric_1 = one(py::int_(0)), default_metric_2 = one(py::int_(0));

    cls.def("__init__",
            [ref](py::object self, py::object model, py::object qcontext, py::object qmodel) {
                init(ref, self, model, qcontext, qmodel);
            },
            py::arg("model"), py::arg("qcontext"), py::arg("qmodel"),
            "Lays out the dashboard in the engine: the metrics strip with its eight panels and the status bar.")
        .def("_make_overfitting_panel", &make_overfitting_panel)
        .def("_start_overfitting_border_animation",
             [](py::object self) { board::load_into_status_bar(self, kStatusBar, board::kAnimateBorder); })
        .def("_stop_overfitting_border_animation",
             [](py::object self) { board::load_into_status_bar(self, kStatusBar, board::kStopAnimateBorder); })
        .def("qtxt_initialization", &qtxt_initialization,
             "The eight prediction texts and the image object of the evaluation display, styled and unsent.");
    board::shared_method(cls, "image_map");
    cls.def("plot_confusion_matrix", &plot_confusion_matrix, py::arg("cm"), py::arg("classes"),
            py::arg("normalize") = false, py::arg("title") = "Confusion matrix", py::arg("cmap") = "PuOr_r",
            "Draws the matrix with its cell values into the current figure and writes \"confusion_matrix.png\".");
    board::shared_method(cls, "softmax");
    board::shared_method(cls, "postprocess");
    cls.def("metric_plots", &metric_plots, py::arg("title"), py::arg("metric_1") = default_metric_1,
            py::arg("metric_2") = default_metric_2,
            "Draws one or two metric series and writes the picture to title + \".png\".");
    board::def_keras_training(
        cls, &keras_training,
        "Trains the Keras model one epoch per fit call and shows every epoch's results; returns the model.");
    cls.def("keras_inference", &keras_inference, py::arg("test_data"), py::arg("test_data_id"),
            py::arg("image_table"), py::arg("model_name") = "keras_model", py::arg("verbose") = 1,
            "Shows every test image with its five most probable classes; returns the model.");
    board::def_pytorch_train(
        cls, &pytorch_train,
        "Trains the PyTorch model for `epochs` epochs and shows every epoch's results; returns the model.");
    board::shared_method(cls, "pytorch_test_loss");
    cls.def("pytorch_inference", &pytorch_inference, py::arg("device"), py::arg("test_loader"),
            py::arg("loss_criteria"), py::arg("image_table"), py::arg("model_name") = "pytorch_model",
            py::arg("opset_version") = 12,
            "This function is used to test the model, all types of models will be used for this template in future "
            "currently it handles only\nclassification models\n\nArgs:\n    device: where each batch is moved\n"
            "    test_loader: iterable of (inputs, target) batches\n    loss_criteria: the loss function (not used)\n"
            "    image_table: mapping whose keys are the class names\n    model_name: path of the ONNX file\n"
            "    opset_version: ONNX opset of the export\n\nReturns:\n    model: Returns the infered model");
}
