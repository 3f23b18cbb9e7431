// t-SNE needs more samples than its perplexity; scikit-learn's own refusal
// comes deep inside the fit. This check names both numbers before any work.
#pragma once

#include <pybind11/pybind11.h>

#include "arguments.hpp"

#include <string>

namespace qalvor::tsne_samples {
namespace py = pybind11;

inline void check(const py::object &dataset, const py::object &perplexity) {
    const py::ssize_t samples = py::hasattr(dataset, "shape") ? dataset.attr("shape")[py::int_(0)].cast<py::ssize_t>()
                                                               : static_cast<py::ssize_t>(py::len(dataset));
    const double p = arg::number(perplexity, "perplexity");
    if (!(p < static_cast<double>(samples)))
        throw py::value_error("t-SNE needs more samples than its perplexity: got " + std::to_string(samples) +
                              " samples for perplexity " + py::str(perplexity).cast<std::string>() +
                              "; give more samples or a perplexity below " + std::to_string(samples));
}

}  // namespace qalvor::tsne_samples
