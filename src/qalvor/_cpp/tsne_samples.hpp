// What t-SNE needs of its samples, checked before any work: more samples than
// its perplexity (scikit-learn's own refusal comes deep inside the fit), and
// at least two distinct ones (scikit-learn's Barnes-Hut t-SNE crashes the
// interpreter when every sample is the same).
#pragma once

#include <pybind11/pybind11.h>

#include "arguments.hpp"
#include "pyclass.hpp"

#include <string>

namespace qalvor::tsne_samples {
namespace py = pybind11;

namespace detail {

inline py::ssize_t count(const py::object &dataset) {
    return py::hasattr(dataset, "shape") ? dataset.attr("shape")[py::int_(0)].cast<py::ssize_t>()
                                         : static_cast<py::ssize_t>(py::len(dataset));
}

// Whether any two samples differ: some feature's largest value is not its
// smallest. NaN counts as a difference (scikit-learn refuses it itself). A
// dataset numpy cannot reduce is left to scikit-learn, which refuses it.
inline bool differ(const py::object &dataset, py::ssize_t samples) {
    if (samples < 2) return false;
    try {
        if (import_attr("scipy.sparse", "issparse")(dataset).cast<bool>()) {
            py::object spread = dataset.attr("max")(py::arg("axis") = 0) - dataset.attr("min")(py::arg("axis") = 0);
            return spread.attr("count_nonzero")().cast<py::ssize_t>() > 0;
        }
        py::module_ np = py::module_::import("numpy");
        py::object rows = np.attr("asarray")(dataset).attr("reshape")(samples, -1);
        // Column by column reductions: no copy of the samples is made.
        py::object highest = rows.attr("max")(py::arg("axis") = 0), lowest = rows.attr("min")(py::arg("axis") = 0);
        return np.attr("any")(highest.attr("__ne__")(lowest)).cast<bool>();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        return true;
    }
}

}  // namespace detail

inline void check(const py::object &dataset, const py::object &perplexity) {
    const py::ssize_t samples = detail::count(dataset);
    const double p = arg::number(perplexity, "perplexity");
    if (!(p < static_cast<double>(samples)))
        throw py::value_error("t-SNE needs more samples than its perplexity: got " + std::to_string(samples) +
                              " samples for perplexity " + py::str(perplexity).cast<std::string>() +
                              "; give more samples or a perplexity below " + std::to_string(samples));
    if (!detail::differ(dataset, samples))
        throw py::value_error("t-SNE needs at least two distinct samples: " +
                              (samples < 2 ? "got " + std::to_string(samples) + " sample" + (samples == 1 ? "" : "s")
                                           : "all " + std::to_string(samples) + " samples are the same"));
}

}  // namespace qalvor::tsne_samples
