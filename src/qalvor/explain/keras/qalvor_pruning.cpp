// qalvor.explain.keras.qalvor_pruning: `qalvor_pruning`, magnitude pruning of
// a Keras classification model while it trains (TensorFlow Model
// Optimization's low-magnitude pruning under a polynomial-decay schedule).
//
// Loading the module imports nothing; TensorFlow (as tf-keras) and TensorFlow
// Model Optimization are imported by each pruning_model call. The schedule's
// steps are checked before any work, and the directory of pruning summaries
// that a call makes is removed when the call ends.
#include "arguments.hpp"
#include "framework_order.hpp"
#include "module.hpp"
#include "pyclass.hpp"

#include <cstdlib>
#include <string>

namespace py = pybind11;

namespace qalvor::explain::keras::pruning {

// Removes the summaries directory when the call ends, also on failure.
class TemporaryDirectory {
  public:
    TemporaryDirectory() : path_(import_attr("tempfile", "mkdtemp")()) {}
    ~TemporaryDirectory() {
        try {
            import_attr("shutil", "rmtree")(path_, py::arg("ignore_errors") = true);
        } catch (...) {
        }
    }
    TemporaryDirectory(const TemporaryDirectory &) = delete;
    TemporaryDirectory &operator=(const TemporaryDirectory &) = delete;
    const py::object &path() const { return path_; }

  private:
    py::object path_;
};

std::string text(const py::handle &value) { return py::repr(value).cast<std::string>(); }

void check_arguments(const py::object &train_data, const py::object &begin_step, const py::object &end_step) {
    const py::ssize_t samples = py::hasattr(train_data, "shape")
                                    ? train_data.attr("shape")[py::int_(0)].cast<py::ssize_t>()
                                    : static_cast<py::ssize_t>(py::len(train_data));
    if (samples == 0) throw py::value_error("pruning_model: train_data is empty: there is nothing to train on");
    if (!(arg::integer<long long>(end_step, "end_step") > arg::integer<long long>(begin_step, "begin_step")))
        throw py::value_error("pruning_model: end_step (" + text(end_step) + ") must be greater than begin_step (" +
                              text(begin_step) +
                              "): the sparsity rises from initial_sparsity to final_sparsity between these "
                              "training steps (batches)");
}

// TensorFlow writes the pruning summaries through TensorBoard, which it no
// longer installs itself. Without it tfmot fails only after the first epoch, so
// it is asked for before any work.
void require_tensorboard() {
    try {
        py::module_::import("tensorboard");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        throw py::import_error(
            "pruning_model: TensorBoard is not installed; pruning writes its summaries through it. "
            "Install the extras this module needs: pip install \"qalvor[keras,explain]\"");
    }
}

py::object pruning_model(py::object self, py::object train_data, py::object train_labels, py::object batch_size,
                         py::object epochs, py::object validation_split, py::object initial_sparsity,
                         py::object final_sparsity, py::object begin_step, py::object end_step) {
    check_arguments(train_data, begin_step, end_step);
    require_tensorboard();
    // TensorFlow Model Optimization works on tf-keras models: framework_order
    // selects them before TensorFlow is first imported.
    py::module_ tf = qalvor::framework_order::import("tensorflow");
    py::module_ tfmot = qalvor::framework_order::import("tensorflow_model_optimization");
    py::object sparsity = tfmot.attr("sparsity").attr("keras");
    py::dict pruning_params;
    pruning_params["pruning_schedule"] = sparsity.attr("PolynomialDecay")(
        py::arg("initial_sparsity") = initial_sparsity, py::arg("final_sparsity") = final_sparsity,
        py::arg("begin_step") = begin_step, py::arg("end_step") = end_step);
    py::object model_for_pruning = sparsity.attr("prune_low_magnitude")(self.attr("model"), **pruning_params);
    py::list metrics;
    metrics.append("accuracy");
    model_for_pruning.attr("compile")(
        py::arg("optimizer") = "adam",
        py::arg("loss") = tf.attr("keras").attr("losses").attr("SparseCategoricalCrossentropy")(
            py::arg("from_logits") = true),
        py::arg("metrics") = metrics);
    TemporaryDirectory logdir;
    py::list callbacks;
    callbacks.append(sparsity.attr("UpdatePruningStep")());
    callbacks.append(sparsity.attr("PruningSummaries")(py::arg("log_dir") = logdir.path()));
    model_for_pruning.attr("fit")(train_data, train_labels, py::arg("batch_size") = batch_size,
                                  py::arg("epochs") = epochs, py::arg("validation_split") = validation_split,
                                  py::arg("callbacks") = callbacks);
    return model_for_pruning;
}

}  // namespace qalvor::explain::keras::pruning

QALVOR_MODULE(m) {
    using namespace qalvor::explain::keras::pruning;
    qalvor::PyClass(m, "qalvor_pruning", py::none(),
                    "Magnitude pruning for classification models: given the model and its training data, prunes the "
                    "weights of least magnitude while training, to make models smaller. Works on pre-trained, newly "
                    "defined and untrained models.")
        .def(
            "__init__", [](py::object self, py::object model) { self.attr("model") = model; },
            py::arg("model") = py::none())
        .def("pruning_model", &pruning_model, py::arg("train_data"), py::arg("train_labels"),
             py::arg("batch_size") = 128, py::arg("epochs") = 2, py::arg("validation_split") = 0.1,
             py::arg("initial_sparsity") = 0.5, py::arg("final_sparsity") = 0.8, py::arg("begin_step") = 0,
             py::arg("end_step") = 0,
             "Wraps the model with low-magnitude pruning under a PolynomialDecay schedule (initial_sparsity -> "
             "final_sparsity between the training steps begin_step and end_step; end_step must be greater than "
             "begin_step), compiles it (adam, sparse categorical cross-entropy on logits, accuracy) and trains it "
             "on train_data / train_labels (class indices) with fit(batch_size, epochs, validation_split).\n\n"
             "Returns the pruned, trained model; the stored model is not replaced.");
}
