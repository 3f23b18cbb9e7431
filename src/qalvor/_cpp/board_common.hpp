// What the two classification dashboards share: the training dashboard
// (qalvor.dashboard: `Metric`, `Dashboard`) and the inference dashboard
// (qalvor.predict_board: `Metric`, `Predict_Board`).
//
// One source for:
//   - the module-local base class `Metric` and its constructor (sets the
//     environment variable TF_KERAS to "1", then runs the next initialiser of
//     the object's class hierarchy with no arguments);
//   - the score helpers `softmax`, `postprocess` and `image_map`;
//   - `pytorch_test_loss`, the average loss and top-1 accuracy over a loader,
//     with its "Validation set: ..." line;
//   - small pieces both dashboards' runs need: the array a model object sends
//     to the engine (cast to the converted graph's element type, the caller's
//     array untouched), the ranking of one PyTorch output, the top-k class
//     names and the text of one rank ("name: probability", or blank past the
//     number of classes, so that a model with fewer than five classes shows
//     what it has).
//
// How a module binds them, each in one line:
//
//   #include "board_common.hpp"
//   namespace board = qalvor::board;
//
//   QALVOR_MODULE(m) {
//       qalvor::PyClass metric = board::metric_class(m, "doc string of Metric");
//       metric.def("metric_initialization", &my_metric_initialization);
//       qalvor::PyClass cls(m, "Dashboard", metric.type(), "doc string");
//       cls.def("__init__", ...);
//       board::shared_method(cls, "image_map");          // image_map(classes, image_table, N=1)
//       board::shared_method(cls, "softmax");            // softmax(x)
//       board::shared_method(cls, "postprocess");        // postprocess(scores)
//       board::shared_method(cls, "pytorch_test_loss");  // pytorch_test_loss(device, test_loader, loss_criteria)
//   }
//
// shared_method binds under the method's own name, argument names, defaults
// and documentation, at the point of the call (so a class keeps its order of
// definition). Inside a module's own C++ code the same behaviour is reached
// through the instance (`self.attr("softmax")(x)`), so that a subclass that
// overrides a method is honoured, or directly through the functions below.
//
// Errors name what was wrong; the error types are those a caller of the
// numerical libraries would get (ValueError for an empty score array,
// IndexError for a class index without a name, ZeroDivisionError for a loader
// without a batch).
#pragma once

#include <pybind11/pybind11.h>

#include "framework_order.hpp"
#include "pyclass.hpp"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <type_traits>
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

// `a == b` as the interpreter evaluates it (a tensor or an array for tensors
// and arrays).
inline py::object equal(const py::handle &a, const py::handle &b) {
    PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// `first, second = pair` with the interpreter's own unpacking errors.
inline std::pair<py::object, py::object> unpack2(const py::handle &pair) {
    py::object items[3];
    std::size_t n = 0;
    for (py::handle item : pair) {
        if (n == 2) throw py::value_error("too many values to unpack (expected 2)");
        items[n++] = py::reinterpret_borrow<py::object>(item);
    }
    if (n < 2)
        throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
    return {items[0], items[1]};
}

// Runs `body` inside `with manager:`; the manager is exited however the body
// ends (an interpreter error reaches its __exit__), and the error then reaches
// the caller.
template <typename F>
auto within(py::object manager, F &&body) -> decltype(body()) {
    manager.attr("__enter__")();
    try {
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            manager.attr("__exit__")(py::none(), py::none(), py::none());
        } else {
            auto result = body();
            manager.attr("__exit__")(py::none(), py::none(), py::none());
            return result;
        }
    } catch (py::error_already_set &e) {
        manager.attr("__exit__")(e.type(), e.value(), e.trace());
        throw;
    } catch (...) {
        // A C++ exception (py::value_error, ...) becomes a Python one only
        // later; the manager must still be left (no_grad() restores grad mode).
        manager.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
}

// ---------------------------------------------------------------------------
// the base class `Metric`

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

// The text of rank k (from 0): the name of top_k[k], ": " and probability k,
// each in its default text form; "" when there is no rank k (fewer classes).
inline py::str rank_text(const py::list &top_k, const py::object &probabilities, std::size_t k) {
    if (k >= top_k.size()) return py::str("");
    return py::str(py::list(top_k[k])[0]) + py::str(kRankSeparator) + py::str(probabilities[py::int_(k)]);
}

// ---------------------------------------------------------------------------
// model inputs for the engine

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
// empty line after it. Leaves the model in evaluation mode.
inline py::tuple pytorch_test_loss(const py::object &self, const py::object &device, const py::object &test_loader,
                                   const py::object &loss_criteria) {
    py::module_ torch = qalvor::framework_order::import("torch");
    qalvor::framework_order::import("torch.nn.functional");
    py::object model = self.attr("model");
    model.attr("eval")();
    double test_loss = 0.0;
    py::object correct = py::int_(0);
    long long batches = 0;
    within(torch.attr("no_grad")(), [&] {
        py::object max = torch.attr("max");
        py::object sum = torch.attr("sum");
        for (py::handle batch : test_loader) {
            ++batches;
            auto [inputs, target] = unpack2(batch);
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

// Binds the shared method `name` ("image_map", "softmax", "postprocess" or
// "pytorch_test_loss") onto `cls` with its argument names and defaults.
inline PyClass &shared_method(PyClass &cls, const std::string &name) {
    if (name == "image_map")
        return cls.def(
            "image_map",
            [](py::object, py::object classes, py::object image_table, py::object N) {
                return image_map(classes, image_table, N);
            },
            py::arg("classes"), py::arg("image_table"), py::arg("N") = 1,
            "The names of the N most probable classes: for i < N, the key of image_table (in its iteration "
            "order) at index classes[i].");
    if (name == "softmax")
        return cls.def("softmax", [](py::object, py::object x) { return softmax(x); }, py::arg("x"),
                       "All elements of x as one distribution: a one-dimensional array summing to 1.");
    if (name == "postprocess")
        return cls.def("postprocess", &postprocess, py::arg("scores"),
                       "(classes, probability) of one sample's scores, over all classes, most probable first.");
    if (name == "pytorch_test_loss")
        return cls.def("pytorch_test_loss", &pytorch_test_loss, py::arg("device"), py::arg("test_loader"),
                       py::arg("loss_criteria"), kTestLossDoc);
    throw std::invalid_argument("qalvor::board::shared_method: no shared method named " + name);
}

}  // namespace qalvor::board

// ---------------------------------------------------------------------------
// unpacking N values; rank texts with another separator

#include <array>

namespace qalvor::board {

// `a, b, ... = values` for exactly N values, with the interpreter's unpacking
// errors prefixed by `what` (the value's origin).
template <std::size_t N>
inline std::array<py::object, N> unpack(const py::handle &values, const std::string &what) {
    std::array<py::object, N> items;
    std::size_t n = 0;
    for (py::handle item : values) {
        if (n == N)
            throw py::value_error(what + ": too many values to unpack (expected " + std::to_string(N) + ")");
        items[n++] = py::reinterpret_borrow<py::object>(item);
    }
    if (n < N)
        throw py::value_error(what + ": not enough values to unpack (expected " + std::to_string(N) + ", got " +
                              std::to_string(n) + ")");
    return items;
}

// rank_text with another separator between the name and the probability (the
// PyTorch inference run writes "name:probability").
inline py::str rank_text(const py::list &top_k, const py::object &probabilities, std::size_t k,
                         const char *separator) {
    if (k >= top_k.size()) return py::str("");
    return py::str(py::list(top_k[k])[0]) + py::str(separator) + py::str(probabilities[py::int_(k)]);
}

}  // namespace qalvor::board

// ---------------------------------------------------------------------------
// one PyTorch training pass

namespace qalvor::board {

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
        auto [inputs, target] = unpack2(batch);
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
