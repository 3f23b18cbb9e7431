// qalvor.explain.tsne: `tsne.tsne(dataset, ...)`, scikit-learn's TSNE with
// every option as an argument, and one timing line on standard output.
#include "module.hpp"
#include "pyclass.hpp"
#include "tsne_samples.hpp"

namespace py = pybind11;

namespace qalvor::explain::tsne {

// Every argument but dataset is passed through as a raw Python object, so scikit-learn checks
// types and values; dataset_channels is accepted and never used.
py::object run(py::object dataset, py::object /*dataset_channels*/, py::object n_components, py::object perplexity,
               py::object early_exaggeration, py::object learning_rate, py::object n_iter,
               py::object n_iter_without_progress, py::object min_grad_norm, py::object metric, py::object init,
               py::object verbose, py::object random_state, py::object method, py::object angle, py::object n_jobs) {
    // The check runs before the clock is first read, so its cost is left out of the printed time,
    // and an exception from it stops the call before any estimator is built.
    qalvor::tsne_samples::check(dataset, perplexity);
    // time.time returns wall-clock seconds as a float; the same callable is read again after
    // fitting.
    py::object clock = import_attr("time", "time");
    const double start = clock().cast<double>();
    // scikit-learn calls the iteration count max_iter.
    py::object estimator = import_attr("sklearn.manifold", "TSNE")(
        py::arg("n_components") = n_components, py::arg("perplexity") = perplexity,
        py::arg("early_exaggeration") = early_exaggeration, py::arg("learning_rate") = learning_rate,
        py::arg("max_iter") = n_iter, py::arg("n_iter_without_progress") = n_iter_without_progress,
        py::arg("min_grad_norm") = min_grad_norm, py::arg("metric") = metric, py::arg("init") = init,
        py::arg("verbose") = verbose, py::arg("random_state") = random_state, py::arg("method") = method,
        py::arg("angle") = angle, py::arg("n_jobs") = n_jobs);
    // fit_transform fits the estimator and returns the embedding in one call; an exception here
    // propagates to the caller and no timing line is printed.
    py::object results = estimator.attr("fit_transform")(dataset);
    // The timed span covers building the estimator and fitting it, e.g. start 100.0 and end 112.5
    // give 12.5.
    const double elapsed = clock().cast<double>() - start;
    py::print(py::str("t-SNE done! Time elapsed: {} seconds").format(elapsed));
    // Only the embedding is returned; the fitted estimator is dropped when this function ends.
    return results;
}

}  // namespace qalvor::explain::tsne

QALVOR_MODULE(m) {
    // tsne is bound as a static method, so Python calls it on the class with no instance; omitted
    // arguments take these defaults, and None for random_state and n_jobs is passed on to TSNE
    // unchanged.
    qalvor::PyClass(m, "tsne", py::none(), "t-SNE embeddings with scikit-learn; call tsne.tsne(dataset, ...).")
        .def_static("tsne", &qalvor::explain::tsne::run, py::arg("dataset"), py::arg("dataset_channels") = 3,
                    py::arg("n_components") = 2, py::arg("perplexity") = 30, py::arg("early_exaggeration") = 12.0,
                    py::arg("learning_rate") = 200.0, py::arg("n_iter") = 1000,
                    py::arg("n_iter_without_progress") = 300, py::arg("min_grad_norm") = 1e-07,
                    py::arg("metric") = "euclidean", py::arg("init") = "random", py::arg("verbose") = 0,
                    py::arg("random_state") = py::none(), py::arg("method") = "barnes_hut", py::arg("angle") = 0.5,
                    py::arg("n_jobs") = py::none(),
                    "Embeds a dataset with t-SNE and prints the time taken.\n\n"
                    "dataset: array of shape (n_samples, n_features); it needs more samples than perplexity, and "
                    "at least two distinct ones.\n"
                    "dataset_channels: number of channels of each image (default 3); the dataset is not "
                    "reshaped.\n"
                    "The other arguments are those of sklearn.manifold.TSNE (n_iter is its max_iter).\n\n"
                    "Returns tsne_results, an array of shape (n_samples, n_components).");
}
