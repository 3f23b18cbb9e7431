// qalvor.probe_outputs: rewrites an ONNX model file so that the output of every
// intermediate node becomes a graph output.
//
// ONNX Runtime hands back graph outputs only. probe_outputs() declares each
// node output that is not one yet as a further graph output, lets ONNX shape
// inference give it its element type (and its shape where it can), drops the
// added outputs whose type stays unknown and saves the result. The model's own
// outputs stay first, in their order, whatever inference says of them.
#include "atomic_file.hpp"
#include "module.hpp"
#include "pyclass.hpp"

#include <string>
#include <unordered_map>
#include <unordered_set>

namespace py = pybind11;

namespace qalvor::probe_outputs {

const char *const kDocString = "Added to expose Intermediate Node data";

// The checker's complaint about an output declared without a shape, in the
// wording of current onnx and of older releases. An output whose rank shape
// inference could not find has no shape; a runtime fetches it all the same.
const char *const kToleratedEndings[] = {
    "Field 'shape' of 'type' is required but missing.",
    "Field 'shape' of type is required but missing.",
};

bool tolerated(const std::string &text) {
    for (const char *ending : kToleratedEndings) {
        const std::string e(ending);
        if (text.size() >= e.size() && text.compare(text.size() - e.size(), e.size(), e) == 0) return true;
    }
    return false;
}

int undefined_type() { return import_attr("onnx", "TensorProto").attr("UNDEFINED").cast<int>(); }

bool tensor_has_valid_type(py::object tensor_valueproto, bool verbose) {
    const int elem = tensor_valueproto.attr("type").attr("tensor_type").attr("elem_type").cast<int>();
    if (elem != undefined_type()) return true;
    if (verbose)
        py::print("Type could not be inferred for the following output, it will be not be exposed:\n",
                  tensor_valueproto);
    return false;
}

// models/net.onnx -> models/net_exposed_nodes.onnx; the file name is split at
// its last ".", never a dot of a folder; a name without one gets the suffix.
std::string exposed_path(const std::string &path) {
    py::tuple parts = import_attr("os", "path").attr("split")(path);
    const std::string dir = parts[0].cast<std::string>();
    const std::string name = parts[1].cast<std::string>();
    const size_t dot = name.rfind('.');
    const std::string renamed = dot == std::string::npos
                                    ? name + "_exposed_nodes"
                                    : name.substr(0, dot) + "_exposed_nodes" + name.substr(dot);
    return py::str(import_attr("os", "path").attr("join")(dir, renamed)).cast<std::string>();
}

py::str probe_outputs(py::object model_path, bool overwrite, bool run_checker, bool verbose,
                      bool overwrite_conv_names) {
    py::module_ onnx = py::module_::import("onnx");
    const std::string path = py::str(import_attr("os", "fspath")(model_path)).cast<std::string>();
    const int undefined = undefined_type();

    py::object model = onnx.attr("load")(path);
    py::object graph = model.attr("graph");
    py::object outputs = graph.attr("output");
    const size_t own_outputs = py::len(outputs);
    std::unordered_set<std::string> exposed;
    for (py::handle out : outputs) exposed.insert(out.attr("name").cast<std::string>());

    // Types the model already records for its tensors; inference fills in the rest.
    std::unordered_map<std::string, py::object> recorded;
    for (py::handle info : graph.attr("value_info")) {
        if (info.attr("type").attr("tensor_type").attr("elem_type").cast<int>() != undefined)
            recorded.emplace(info.attr("name").cast<std::string>(), py::reinterpret_borrow<py::object>(info));
    }

    py::object make_value_info = onnx.attr("helper").attr("make_tensor_value_info");
    py::list extended_outputs;
    int conv_count = 0;
    for (py::handle node : graph.attr("node")) {
        if (overwrite_conv_names && node.attr("op_type").cast<std::string>() == "Conv")
            node.attr("name") = "Conv_" + std::to_string(conv_count++);
        for (py::handle out : node.attr("output")) {
            std::string name = out.cast<std::string>();
            // An empty name is an optional output the node does not produce.
            if (name.empty() || !exposed.insert(name).second) continue;
            extended_outputs.append(name);
            py::object info = make_value_info(name, undefined, py::none(), kDocString);
            auto known = recorded.find(name);
            if (known != recorded.end()) info.attr("type").attr("CopyFrom")(known->second.attr("type"));
            outputs.attr("append")(info);
        }
    }

    if (verbose)
        py::print(py::str("The following nodes were exposed as outputs in the {} model:\n {}").format(path, extended_outputs));
    if (py::len(outputs) == own_outputs) {
        if (verbose) py::print("No change required for ONNX model: All nodes already exposed as outputs");
        return py::str(path);
    }

    model = onnx.attr("shape_inference").attr("infer_shapes")(model);
    outputs = model.attr("graph").attr("output");
    for (size_t i = py::len(outputs); i-- > own_outputs;) {
        if (!tensor_has_valid_type(outputs[py::int_(i)], verbose)) outputs.attr("__delitem__")(py::int_(i));
    }

    if (run_checker) {
        py::object validation_error = onnx.attr("checker").attr("ValidationError");
        try {
            onnx.attr("checker").attr("check_model")(model);
        } catch (py::error_already_set &e) {
            if (!e.matches(validation_error) || !tolerated(py::str(e.value()).cast<std::string>())) throw;
            if (verbose)
                py::print("Warning: Ignoring the following error because it is probably an ONNX Checker error: ",
                          e.value());
        }
    }

    const std::string target = overwrite ? path : exposed_path(path);
    write_file_atomically(target, model.attr("SerializeToString")());
    return py::str(target);
}

}  // namespace qalvor::probe_outputs

QALVOR_MODULE(m) {
    using namespace qalvor::probe_outputs;
    py::module_::import("onnx");
    py::module_::import("onnx.shape_inference");
    m.doc() = "Exposes the output of every intermediate node of an ONNX model as a graph output.";
    m.def("probe_outputs", &probe_outputs, py::arg("model_path"), py::arg("overwrite"), py::arg("run_checker") = true,
          py::arg("verbose") = false, py::arg("overwrite_conv_names") = false,
          "Rewrite the ONNX model at model_path so that every intermediate node output with an\n"
          "inferable type is a graph output; returns the path of the model to use from now on\n"
          "(model_path itself when nothing was added or overwrite is true, else the\n"
          "'_exposed_nodes' file beside it). The file is written through a temporary file.");
    m.def("tensor_has_valid_type", &tensor_has_valid_type, py::arg("tensor_valueproto"), py::arg("verbose"),
          "False when the value info's element type is UNDEFINED.");
}
