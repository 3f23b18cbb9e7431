// qalvor.probe_outputs: rewrites an ONNX model file so that the output of every
// intermediate node becomes a graph output.
//
// ONNX Runtime hands back graph outputs only. probe_outputs() declares each
// node output that is not one yet as a further graph output, without a type
// (or with the type the model records for it), lets ONNX shape inference give
// it its type (a tensor's element type and shape where it can, or a sequence,
// optional or map type), drops the added outputs whose type stays unknown and
// saves the result. When none is left, the model is not touched. The model's
// own outputs stay first, in their order, whatever inference says of them.
//
// The weights never pass through Python objects: a binary model file is split
// at the wire level into a light model, whose large initializers are stubs
// holding only name, type and dims (all that inference needs of them), and the
// initializers' original bytes. The light model is probed and inferred; the
// result is serialised and the original initializer bytes are put back in the
// stubs' places. Serialising tens of megabytes of weights through the protobuf
// runtime costs more than all the rest. A model whose initializers lie in
// external files, or a text-format model, goes the plain way (onnx.load,
// serialise, the format chosen by the file's extension as onnx.save does).
#include "atomic_file.hpp"
#include "module.hpp"
#include "pyclass.hpp"
#include "truth.hpp"
#include "wire.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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

// Whether an ONNX TypeProto is known down to its element types: a tensor (also
// a sparse one) with a defined element type, or a sequence, optional or map of
// such. A type with nothing set is unknown.
bool type_is_known(const py::handle &type, int undefined) {
    py::object kind = type.attr("WhichOneof")("value");
    if (kind.is_none()) return false;
    const std::string k = kind.cast<std::string>();
    py::object inner = type.attr(k.c_str());
    if (k == "tensor_type" || k == "sparse_tensor_type") return inner.attr("elem_type").cast<int>() != undefined;
    if (k == "sequence_type" || k == "optional_type")
        return py::bool_(inner.attr("HasField")("elem_type")) && type_is_known(inner.attr("elem_type"), undefined);
    if (k == "map_type")
        return inner.attr("key_type").cast<int>() != undefined && py::bool_(inner.attr("HasField")("value_type")) &&
               type_is_known(inner.attr("value_type"), undefined);
    return false;  // a kind of type this module does not know
}

// True for a value info whose type is known: a tensor of a defined element type
// and, beyond tensors, a sequence, optional or map of known types.
bool tensor_has_valid_type(py::object tensor_valueproto, py::object verbose) {
    if (type_is_known(tensor_valueproto.attr("type"), undefined_type())) return true;
    if (truth(verbose, "verbose"))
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

// ---------------------------------------------------------------------------
// Splitting a model at the wire level.
namespace onnx_wire {

using wire::Field;
using wire::fields;
using wire::put_varint;
using wire::varint_size;

// Field numbers of onnx.proto, read from onnx's own descriptors.
struct OnnxFields {
    uint32_t model_graph, graph_initializer, tensor_dims, tensor_data_type, tensor_name, tensor_data_location;
    uint64_t external;  // TensorProto.DataLocation.EXTERNAL
};
OnnxFields onnx_fields;

void read_onnx_fields(const py::module_ &onnx) {
    py::object model = onnx.attr("ModelProto"), graph = onnx.attr("GraphProto"), tensor = onnx.attr("TensorProto");
    onnx_fields = {wire::field_number(model, "graph"),           wire::field_number(graph, "initializer"),
                   wire::field_number(tensor, "dims"),           wire::field_number(tensor, "data_type"),
                   wire::field_number(tensor, "name"),           wire::field_number(tensor, "data_location"),
                   tensor.attr("EXTERNAL").cast<uint64_t>()};
}
// Initializers whose encoding is at most this long stay whole in the light
// model: shape tensors, axes, pads and scales, whose values inference reads.
constexpr size_t kStubAbove = 4096;

std::string key(uint32_t number) {
    std::string out;
    put_varint(out, wire::key(number, wire::kLen));
    return out;
}

// A model's graph and its initializer entries.
struct ModelFields {
    std::vector<Field> model;
    size_t graph = 0;  // index of the graph field in `model`
    std::vector<Field> graph_fields;
};

std::optional<ModelFields> model_fields(const uint8_t *p, size_t size) {
    auto model = fields(p, 0, size);
    if (!model) return std::nullopt;
    ModelFields out;
    out.model = std::move(*model);
    size_t graphs = 0;
    for (size_t i = 0; i < out.model.size(); ++i) {
        if (out.model[i].number == onnx_fields.model_graph) {
            if (out.model[i].type != wire::kLen) return std::nullopt;
            out.graph = i;
            ++graphs;
        }
    }
    if (graphs != 1) return std::nullopt;  // several graph fields merge: left to onnx
    const Field &g = out.model[out.graph];
    auto graph = fields(p, g.value, g.end);
    if (!graph) return std::nullopt;
    out.graph_fields = std::move(*graph);
    return out;
}

bool is_initializer(const Field &f) { return f.number == onnx_fields.graph_initializer && f.type == wire::kLen; }

// The bytes of the name field of an encoded tensor ("" when it has none).
std::string tensor_name(const uint8_t *p, const Field &entry) {
    auto tensor = fields(p, entry.value, entry.end);
    if (!tensor) return std::string();
    for (const Field &f : *tensor)
        if (f.number == onnx_fields.tensor_name) return std::string(reinterpret_cast<const char *>(p + f.begin), f.end - f.begin);
    return std::string();
}

// The model with its large initializers reduced to stubs, or nullopt when the
// file is not a model this split handles (it then goes through onnx.load).
std::optional<std::string> light_model(const uint8_t *p, size_t size) {
    auto lay = model_fields(p, size);
    if (!lay) return std::nullopt;
    std::string graph;
    for (const Field &f : lay->graph_fields) {
        if (!is_initializer(f)) {
            graph.append(reinterpret_cast<const char *>(p + f.begin), f.end - f.begin);
            continue;
        }
        auto tensor = fields(p, f.value, f.end);
        if (!tensor) return std::nullopt;
        std::string stub;
        for (const Field &t : *tensor) {
            if (t.number == onnx_fields.tensor_data_location && t.type == wire::kVarint && t.varint == onnx_fields.external)
                return std::nullopt;
            if (t.number == onnx_fields.tensor_dims || t.number == onnx_fields.tensor_data_type ||
                t.number == onnx_fields.tensor_name)
                stub.append(reinterpret_cast<const char *>(p + t.begin), t.end - t.begin);
        }
        if (f.end - f.begin <= kStubAbove) {
            graph.append(reinterpret_cast<const char *>(p + f.begin), f.end - f.begin);
        } else {
            graph += key(onnx_fields.graph_initializer);
            put_varint(graph, stub.size());
            graph += stub;
        }
    }
    std::string out;
    for (size_t i = 0; i < lay->model.size(); ++i) {
        const Field &f = lay->model[i];
        if (i != lay->graph) {
            out.append(reinterpret_cast<const char *>(p + f.begin), f.end - f.begin);
            continue;
        }
        out += key(onnx_fields.model_graph);
        put_varint(out, graph.size());
        out += graph;
    }
    return out;
}

// `light` (a serialised light model) with every initializer entry replaced by
// the entry at the same position of `original`, checked by name.
py::bytes restore_initializers(const std::string &light, const uint8_t *orig, size_t orig_size) {
    const auto *p = reinterpret_cast<const uint8_t *>(light.data());
    auto lay = model_fields(p, light.size());
    auto org = model_fields(orig, orig_size);
    if (!lay || !org) throw std::runtime_error("probe_outputs: the rewritten model could not be put back together");
    std::vector<const Field *> originals;
    for (const Field &f : org->graph_fields)
        if (is_initializer(f)) originals.push_back(&f);

    size_t graph_size = 0, k = 0;
    for (const Field &f : lay->graph_fields) {
        if (!is_initializer(f)) {
            graph_size += f.end - f.begin;
            continue;
        }
        if (k >= originals.size() || tensor_name(p, f) != tensor_name(orig, *originals[k]))
            throw std::runtime_error("probe_outputs: the initializers changed while the model was rewritten");
        graph_size += originals[k]->end - originals[k]->begin;
        ++k;
    }
    if (k != originals.size())
        throw std::runtime_error("probe_outputs: the initializers changed while the model was rewritten");

    const std::string graph_key = key(onnx_fields.model_graph);
    size_t total = 0;
    for (size_t i = 0; i < lay->model.size(); ++i)
        total += i == lay->graph ? graph_key.size() + varint_size(graph_size) + graph_size
                                 : lay->model[i].end - lay->model[i].begin;
    py::bytes result(nullptr, static_cast<py::ssize_t>(total));
    char *out = PyBytes_AS_STRING(result.ptr());
    auto put = [&out](const void *src, size_t n) {
        std::memcpy(out, src, n);
        out += n;
    };
    for (size_t i = 0; i < lay->model.size(); ++i) {
        const Field &f = lay->model[i];
        if (i != lay->graph) {
            put(p + f.begin, f.end - f.begin);
            continue;
        }
        std::string head = graph_key;
        put_varint(head, graph_size);
        put(head.data(), head.size());
        k = 0;
        for (const Field &g : lay->graph_fields) {
            const Field &src = is_initializer(g) ? *originals[k++] : g;
            put((is_initializer(g) ? orig : p) + src.begin, src.end - src.begin);
        }
    }
    return result;
}

}  // namespace onnx_wire

const uint8_t *bytes_data(const py::bytes &b) { return reinterpret_cast<const uint8_t *>(PyBytes_AS_STRING(b.ptr())); }

py::str probe_outputs(py::object model_path, py::object overwrite_flag, py::object run_checker_flag,
                      py::object verbose_flag, py::object overwrite_conv_names_flag) {
    const bool overwrite = truth(overwrite_flag, "overwrite");
    const bool run_checker = truth(run_checker_flag, "run_checker");
    const bool verbose = truth(verbose_flag, "verbose");
    const bool overwrite_conv_names = truth(overwrite_conv_names_flag, "overwrite_conv_names");
    py::module_ onnx = py::module_::import("onnx");
    const std::string path = py::str(import_attr("os", "fsdecode")(model_path)).cast<std::string>();
    const int undefined = undefined_type();

    // The serialisation format that onnx.load and onnx.save take for this file name.
    py::object format = onnx.attr("serialization").attr("registry").attr("get_format_from_file_extension")(
        import_attr("os.path", "splitext")(path)[py::int_(1)]);
    if (format.is_none()) format = py::str("protobuf");
    const bool binary = format.cast<std::string>() == "protobuf";

    py::object model;
    py::bytes original;  // the file as read, when its initializers were split off
    bool split = false;
    if (binary) {
        py::object file = import_attr("builtins", "open")(path, "rb");
        py::bytes data;
        try {
            data = file.attr("read")();
        } catch (...) {
            file.attr("close")();
            throw;
        }
        file.attr("close")();
        onnx_wire::read_onnx_fields(onnx);
        auto light = onnx_wire::light_model(bytes_data(data), static_cast<size_t>(py::len(data)));
        split = light.has_value();
        if (split) original = data;
        // As onnx.load does: external data of the tensors the light model holds
        // in full is read from beside the model file.
        model = onnx.attr("load_model_from_string")(split ? py::bytes(*light) : data);
        onnx.attr("external_data_helper").attr("load_external_data_for_model")(
            model, import_attr("os.path", "dirname")(path));
    } else {
        model = onnx.attr("load")(path);
    }
    py::object graph = model.attr("graph");
    py::object outputs = graph.attr("output");
    const size_t own_outputs = py::len(outputs);
    std::unordered_set<std::string> exposed;
    for (py::handle out : outputs) exposed.insert(out.attr("name").cast<std::string>());

    // Types the model already records for its values; inference fills in the rest.
    std::unordered_map<std::string, py::object> recorded;
    for (py::handle info : graph.attr("value_info")) {
        if (type_is_known(info.attr("type"), undefined))
            recorded.emplace(info.attr("name").cast<std::string>(), py::reinterpret_borrow<py::object>(info));
    }

    // An added output is declared without a type: declared a tensor, it could
    // not take the sequence (or optional, or map) type that inference finds.
    py::object value_info_class = onnx.attr("ValueInfoProto");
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
            py::object info = value_info_class(py::arg("name") = name, py::arg("doc_string") = kDocString);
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
        if (!tensor_has_valid_type(outputs[py::int_(i)], py::bool_(verbose))) outputs.attr("__delitem__")(py::int_(i));
    }
    // Nothing could be exposed after all: the model stays as it is.
    if (py::len(outputs) == own_outputs) return py::str(path);

    py::bytes data;
    if (split) {
        std::string light = model.attr("SerializeToString")().cast<std::string>();
        data = onnx_wire::restore_initializers(light, bytes_data(original), static_cast<size_t>(py::len(original)));
    } else {
        data = onnx.attr("serialization").attr("registry").attr("get")(format).attr("serialize_proto")(model);
    }

    if (run_checker) {
        py::object validation_error = onnx.attr("checker").attr("ValidationError");
        try {
            onnx.attr("checker").attr("check_model")(binary ? py::object(data) : model);
        } catch (py::error_already_set &e) {
            if (!e.matches(validation_error) || !tolerated(py::str(e.value()).cast<std::string>())) throw;
            if (verbose)
                py::print("Warning: Ignoring the following error because it is probably an ONNX Checker error: ",
                          e.value());
        }
    }

    const std::string target = overwrite ? path : exposed_path(path);
    write_file_atomically(target, data);
    return py::str(target);
}

}  // namespace qalvor::probe_outputs

QALVOR_MODULE(m) {
    using namespace qalvor::probe_outputs;
    qalvor::preload({"onnx", "onnx.shape_inference", "onnx.external_data_helper", "onnx.serialization"});
    m.doc() = "Exposes the output of every intermediate node of an ONNX model as a graph output.";
    m.def("probe_outputs", &probe_outputs, py::arg("model_path"), py::arg("overwrite"), py::arg("run_checker") = true,
          py::arg("verbose") = false, py::arg("overwrite_conv_names") = false,
          "Rewrite the ONNX model at model_path so that every intermediate node output with an\n"
          "inferable type is a graph output; returns the path of the model to use from now on\n"
          "(model_path itself when no output could be added or overwrite is true, else the\n"
          "'_exposed_nodes' file beside it). The file is written through a temporary file.");
    m.def("tensor_has_valid_type", &tensor_has_valid_type, py::arg("tensor_valueproto"), py::arg("verbose"),
          "False when the value info's type is not known: a tensor of element type UNDEFINED, or\n"
          "a sequence, optional or map without known element types, or no type at all.");
}
