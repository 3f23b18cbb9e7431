// qalvor.explain.EmbeddingPlot: `EmbeddingPlot`, a t-SNE embedding of a stored
// feature matrix drawn as a 2-D scatter figure (coloured by ground-truth
// labels when there are any), written to "tsne.png" or returned as RGB pixels.
//
// The figure is drawn with pyplot on the Agg backend and stays open in pyplot
// after the call.
#include "module.hpp"
#include "plots.hpp"
#include "pyclass.hpp"
#include "tsne_samples.hpp"

namespace py = pybind11;

namespace qalvor::explain::embedding_plot {

// The perplexity of scikit-learn's TSNE, which the fit keeps: X needs more rows.
constexpr double kPerplexity = 30.0;

py::object tsne_transform(py::object self) {
    py::object X = self.attr("X");
    qalvor::tsne_samples::check(X, py::float_(kPerplexity));
    py::object tsne = import_attr("sklearn.manifold", "TSNE")(py::arg("n_components") = self.attr("n_components"));
    return tsne.attr("fit_transform")(X);
}

py::object tsne_fig(py::object self, py::object mode) {
    py::object gt_label = self.attr("gt_label");
    py::object embedding = tsne_transform(self);
    py::module_ plt = qalvor::plots::pyplot();
    py::object fig = plt.attr("figure")();
    py::object ax = fig.attr("add_subplot")(111);
    py::slice all{py::none(), py::none(), py::none()};
    py::object xs = embedding[py::make_tuple(all, 0)];
    py::object ys = embedding[py::make_tuple(all, 1)];
    if (py::len(gt_label) != 0) {
        py::object scatter = plt.attr("scatter")(xs, ys, py::arg("c") = gt_label, py::arg("norm") = py::none());
        py::tuple handles_labels = scatter.attr("legend_elements")();
        plt.attr("legend")(handles_labels[0], handles_labels[1], py::arg("title") = "Classes");
    } else {
        plt.attr("scatter")(xs, ys, py::arg("norm") = py::none());
    }
    ax.attr("set_xlabel")("Dimension 1");
    ax.attr("set_ylabel")("Dimension 2");
    py::object spines = ax.attr("spines");
    spines["bottom"].attr("set_color")("white");
    spines["top"].attr("set_color")("white");
    ax.attr("xaxis").attr("label").attr("set_color")("white");
    ax.attr("tick_params")(py::arg("axis") = "x", py::arg("colors") = "white");
    spines["left"].attr("set_color")("white");
    spines["right"].attr("set_color")("white");
    ax.attr("yaxis").attr("label").attr("set_color")("white");
    ax.attr("tick_params")(py::arg("axis") = "y", py::arg("colors") = "white");
    if (mode.equal(py::int_(1))) {
        // Written whole or not at all: an earlier "tsne.png" survives a failed save.
        qalvor::plots::save_current_figure("tsne.png", py::dict());
        return py::none();
    }
    if (mode.equal(py::int_(2))) {
        py::object canvas = fig.attr("canvas");
        canvas.attr("draw")();
        py::tuple size = canvas.attr("get_width_height")();
        py::module_ np = py::module_::import("numpy");
        // The canvas's RGBA pixels (height x width x 4), alpha dropped.
        py::object rgba = np.attr("asarray")(canvas.attr("buffer_rgba")());
        py::object rgb = np.attr("ascontiguousarray")(rgba[py::make_tuple(all, all, py::slice(0, 3, 1))],
                                                      py::arg("dtype") = np.attr("uint8"));
        return rgb.attr("reshape")(size[1], size[0], 3);
    }
    py::print("Invalid mode");
    return py::none();
}

void init(py::object self, py::object X, py::object gt_label, py::object n_components) {
    self.attr("X") = X;
    self.attr("gt_label") = gt_label;
    self.attr("n_components") = n_components;
}

}  // namespace qalvor::explain::embedding_plot

QALVOR_MODULE(m) {
    using namespace qalvor::explain::embedding_plot;
    // The default labels: one empty list shared by every instance made without labels.
    py::list no_labels;
    qalvor::PyClass(m, "EmbeddingPlot", py::none(),
                    "t-SNE embedding plot. Methods: tsne_transform() and tsne_fig(mode=1).\n\n"
                    "X: input array, one row per sample, one column per feature.\n"
                    "gt_label: ground-truth labels, one per row of X, used as colours (empty: unlabelled).\n"
                    "n_components: dimension of the embedded space.\n"
                    "mode: 1 saves the figure as \"tsne.png\", 2 returns it as an RGB uint8 array.")
        .def("__init__", &init, py::arg("X"), py::arg("gt_label") = no_labels, py::arg("n_components") = 2)
        .def("tsne_transform", &tsne_transform,
             "Returns the t-SNE embedding of X, an array (rows of X, n_components). Every call runs a new fit.")
        .def("tsne_fig", &tsne_fig, py::arg("mode") = 1,
             "Computes the embedding and draws it as a scatter figure (first two dimensions). mode 1: writes "
             "\"tsne.png\" in the working directory and returns None; mode 2: returns the canvas's RGB pixels as a "
             "uint8 array (height, width, 3); anything else prints \"Invalid mode\" and returns None.");
}
