// qalvor.explain.PCA: `pca_class().pca(dataset, ...)`, a projection with
// scikit-learn's PCA.
#include "module.hpp"
#include "pyclass.hpp"

namespace py = pybind11;

// Registers one class, pca_class, whose pca method builds a fresh sklearn.decomposition.PCA on
// each call. Nothing is stored on the instance, so calls are independent of each other.
QALVOR_MODULE(m) {
    qalvor::PyClass(m, "pca_class", py::none(), "PCA projections with scikit-learn; call pca_class().pca(dataset).")
        .def(
            "pca",
            [](py::object /*self*/, py::object dataset, py::object n_components, py::object copy, py::object whiten,
               py::object svd_solver, py::object tol, py::object iterated_power, py::object random_state) {
                // Every option goes to scikit-learn by keyword exactly as received, and none is
                // checked here. The defaults bound below (n_components None, svd_solver "auto",
                // tol 0.0, ...) are therefore the only ones the caller sees.
                py::object estimator = qalvor::import_attr("sklearn.decomposition", "PCA")(
                    py::arg("n_components") = n_components, py::arg("copy") = copy, py::arg("whiten") = whiten,
                    py::arg("svd_solver") = svd_solver, py::arg("tol") = tol,
                    py::arg("iterated_power") = iterated_power, py::arg("random_state") = random_state);
                // fit_transform fits and projects in one step. With n_components None,
                // scikit-learn keeps min(n_samples, n_features) components, so a 100×5 dataset
                // comes back 100×5.
                return estimator.attr("fit_transform")(dataset);
            },
            py::arg("dataset"), py::arg("n_components") = py::none(), py::arg("copy") = true,
            py::arg("whiten") = false, py::arg("svd_solver") = "auto", py::arg("tol") = 0.0,
            py::arg("iterated_power") = "auto", py::arg("random_state") = py::none(),
            "Projects a dataset with sklearn.decomposition.PCA.\n\n"
            "dataset: array (n_samples, n_features). n_components=None, copy=True, whiten=False, "
            "svd_solver=\"auto\", tol=0.0, iterated_power=\"auto\", random_state=None: the PCA's options.\n\n"
            "Returns the projection, an array (n_samples, n_components).");
}
