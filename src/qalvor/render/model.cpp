// qalvor.render.model: `Model` (type "Onnx"), a machine-learning model sent as ONNX (by path, else by value)
// with its inputs, previews and run settings; the converters import their framework when called.
#include "arguments.hpp"
#include "framework_order.hpp"
#include "module.hpp"
#include "payload.hpp"
#include "pyclass.hpp"
#include "saved_attributes.hpp"
#include "truth.hpp"
#include "wire.hpp"
#include "with.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace py = pybind11;

namespace qalvor::render::model {

namespace wire = qalvor::wire;

// Each pair is a member name and its value for the Model.Verbosity enum built at module start; the
// value (the second string) is what init and set_verbosity write into the payload's verbosity
// field.
const char *const kVerbosities[][2] = {{"DEFAULT", "default"}, {"TRACE", "trace"},     {"DEBUG", "debug"},
                                       {"INFO", "info"},       {"WARNING", "warning"}, {"ERROR", "error"},
                                       {"FATAL", "fatal"}};


// Picks the path branch in load and set_inputs: a str or any os.PathLike (such as pathlib.Path)
// counts, while bytes, BytesIO and arrays do not.
bool is_path(const py::handle &value) {
    return py::isinstance<py::str>(value) || py::isinstance(value, import_attr("os", "PathLike"));
}

// Resolves against the current working directory at call time, so a later directory change does
// not move the file; for example "m.onnx" loaded from "/w" becomes "/w/m.onnx".
py::str absolute(const py::handle &path) {
    return arg::c_string(py::str(import_attr("os.path", "abspath")(path)), "the model path");
}

// One model per send: the field written last is the one that goes.
void set_model_bytes(const py::object &self, py::bytes data) {
    py::object onnx = payload_of(self);
    onnx.attr("onnx_bytes") = data;
    // ClearField empties onnx_filepath, so a path written by an earlier model() call does not stay
    // in the payload beside these bytes.
    onnx.attr("ClearField")("onnx_filepath");
}

// The mirror of set_model_bytes: the path is written and any bytes left from an earlier call are
// cleared.
void set_model_path(const py::object &self, py::str path) {
    py::object onnx = payload_of(self);
    onnx.attr("onnx_filepath") = path;
    onnx.attr("ClearField")("onnx_bytes");
}

// By value when the object asks for it or the engine cannot read our files.
bool by_value(const py::object &self) {
    // The object's own flag is checked first and wins; otherwise the socket decides, and with no
    // socket (None) the model goes by path.
    if (py::bool_(self.attr("remote"))) return true;
    py::object link = self.attr("socket");
    return !link.is_none() && py::bool_(link.attr("remote")());
}

// Sets the run settings that stay across sends. remote starts False, so by_value leaves the choice
// to the socket until the attribute is changed.
void init(py::object self, py::object, py::object visualize_inputs) {
    py::object onnx = payload_of(self);
    onnx.attr("visualize_inputs") = visualize_inputs;
    onnx.attr("execute_model") = true;
    // The value of DEFAULT, not the member itself, because the payload field holds the enum's
    // value string.
    onnx.attr("verbosity") = self.attr("Verbosity").attr("DEFAULT").attr("value");
    onnx.attr("hierarchical_layout") = true;
    self.attr("set_output_toggle")(true);
    self.attr("remote") = false;
}

// The flags are tested for their truth (a numpy bool or 1 will do), each when it is used.
void load(py::object self, py::object model, py::object run_model_check, py::object expose_onnx_outputs,
          py::object overwrite_onnx, py::object overwrite_conv_names) {
    // Dispatch order: a path, then a BytesIO, then None (which writes nothing and keeps any model
    // set before), then any object with SerializeToString; everything else is only printed.
    if (is_path(model)) {
        py::str filepath = absolute(model);
        // Only on this branch are the flags tested; probe_outputs takes the absolute path and
        // returns the path of the file it produced, and that new path is what gets loaded below.
        if (truth(expose_onnx_outputs, "expose_onnx_outputs"))
            filepath = import_attr("qalvor.probe_outputs", "probe_outputs")(
                filepath, truth(overwrite_onnx, "overwrite_onnx"), truth(run_model_check, "run_model_check"),
                py::arg("overwrite_conv_names") = truth(overwrite_conv_names, "overwrite_conv_names"));
        // For a remote engine the file is read here through onnx.load and sent as its serialized
        // bytes; onnx is imported only at this point.
        if (by_value(self))
            set_model_bytes(self, import_attr("onnx", "load")(filepath).attr("SerializeToString")());
        else
            set_model_path(self, filepath);
    } else if (py::isinstance(model, import_attr("io", "BytesIO"))) {
        // getvalue returns the whole buffer whatever the stream position, so a BytesIO just
        // written by torch.onnx.export needs no seek back to the start.
        set_model_bytes(self, model.attr("getvalue")());
    } else if (model.is_none()) {
    } else if (py::hasattr(model, "SerializeToString")) {
        // An in-memory model such as an onnx ModelProto always goes by value, even for a local
        // engine, since there is no file to name.
        set_model_bytes(self, model.attr("SerializeToString")());
    } else {
        // An unsupported type is reported on stdout and nothing is raised; the payload keeps
        // whatever model it already had.
        py::print(py::str("model type of {} is not supported, must be string (.onnx filepath)").format(py::type::of(model)));
    }
}

// "Onnx 'Onnx-…'", as a send names the object.
std::string describe(const py::object &self) {
    // Used as the label in wire::check_size errors, so a refused input names the object that tried
    // to send it.
    return self.attr("type").cast<std::string>() + " '" + self.attr("get_name")().cast<std::string>() + "'";
}

// Reads the array's nbytes, e.g. 24 for a float32 array of shape (2, 3); a value without an
// integer nbytes, such as a plain list, counts as 0.
uint64_t array_bytes(const py::handle &value) {
    py::object n = py::getattr(value, "nbytes", py::int_(0));
    return PyLong_Check(n.ptr()) ? n.cast<uint64_t>() : 0;
}

// A path, an array or a dict of arrays, each going to its own payload field; None writes nothing,
// and any other type is printed and ignored.
void set_inputs(py::object self, py::object inputs) {
    py::object onnx = payload_of(self);
    if (is_path(inputs)) {
        // Stored as an absolute path so the engine can find the file whatever its own working
        // directory is.
        onnx.attr("numpy_filepath") = absolute(inputs);
    } else if (py::isinstance(inputs, import_attr("numpy", "ndarray"))) {
        // Inputs that can never travel are refused before they are encoded (the
        // image is at least as large as the array's data).
        wire::check_size(describe(self), array_bytes(inputs));
        onnx.attr("np_bytes") = payload::npy_image(inputs);
    } else if (py::isinstance<py::dict>(inputs)) {
        // The total over all arrays is checked once, before any is encoded; for example two
        // float32 arrays of 1000 elements give 8000 bytes.
        uint64_t total = 0;
        for (auto item : py::dict(inputs)) total += array_bytes(item.second);
        wire::check_size(describe(self), total);
        // Every entry is checked and encoded before the first is appended, so a
        // bad one leaves the named inputs as they were.
        py::object numpy_message = import_attr("qalvor.proto.numpy_msg", "Numpy");
        std::vector<std::pair<py::object, py::object>> entries;
        for (auto item : py::dict(inputs)) {
            // A non-string key raises here, inside the first loop, so nothing has been appended to
            // dict_inputs yet.
            if (!py::isinstance<py::str>(item.first))
                throw py::type_error("inputs: the keys of a dict of inputs are input names (strings), not " +
                                     qalvor::type_name(item.first) + " (" + py::repr(item.first).cast<std::string>() + ")");
            // Each named input gets its own Numpy message that holds one encoded image in its
            // np_array list.
            py::object message = numpy_message();
            message.attr("np_array").attr("append")(payload::npy_image(item.second));
            entries.emplace_back(py::reinterpret_borrow<py::object>(item.first), message);
        }
        // dict_inputs keeps two parallel lists; appending the key and the array in the same step
        // keeps entry i of one matched with entry i of the other. A name passed again in a later
        // call is appended again rather than replaced.
        py::object named = onnx.attr("dict_inputs");
        for (auto &entry : entries) {
            named.attr("key").attr("append")(entry.first);
            named.attr("np_array").attr("append")(entry.second);
        }
    } else if (!inputs.is_none()) {
        // Like an unsupported model type, wrong inputs are only reported; the payload stays as it
        // was.
        py::print("inputs must be a string to a numpy file, a numpy array or a dictionary of numpy arrays");
    }
}

// name_preview_pairs is read as a mapping: its iteration yields node names, and indexing by each
// name gives that node's map. xai_type is written unchanged into every preview.
void xai_previews(py::object self, py::object name_preview_pairs, py::object xai_type, py::object /*clearfields*/) {
    py::object xai_dict = import_attr("qalvor.proto.onnx_msg", "Xai_dict");
    py::object flipud = import_attr("numpy", "flipud");
    py::list made;  // all previews are made before any is appended
    for (py::handle name : name_preview_pairs) {
        py::object preview = xai_dict();
        preview.attr("node_name") = name;
        preview.attr("type") = xai_type;
        // flipud reverses the first axis, so row 0 of a 3-row map ends up as row 2, before the map
        // is encoded as an npy image.
        preview.attr("preview_data") = payload::npy_image(flipud(name_preview_pairs[name]));
        made.append(preview);
    }
    // extend adds to previews already queued by earlier calls; clears() empties xai_dict after
    // each send.
    payload_of(self).attr("xai_dict").attr("extend")(made);
}

// Only a member of this class's Verbosity enum is accepted; a plain string such as "debug" raises
// TypeError, even though it equals a member's value.
void set_verbosity(py::object self, py::object verbosity) {
    py::object members = self.attr("Verbosity");
    if (!py::isinstance(verbosity, members))
        throw py::type_error("set_verbosity: verbosity must be a member of Model.Verbosity (Model.Verbosity.TRACE, "
                             "...), not " + qalvor::type_name(verbosity) + " (" + py::repr(verbosity).cast<std::string>() + ")");
    payload_of(self).attr("verbosity") = verbosity.attr("value");
}

// Inputs go through the bound inputs method, so they follow the same dispatch as a direct inputs()
// call; the result is whatever send returns.
py::object update(py::object self, py::object inputs, py::object debug) {
    if (!inputs.is_none()) self.attr("inputs")(inputs);
    return send(self, debug);
}

// All four flags are tested before anything else, so a flag with no truth value raises even when
// the model has no path.
py::str prep_model_for_onnx_runtime(py::object self, py::object overwrite, py::object run_model_validity_checker,
                                    py::object verbose, py::object overwrite_conv_names) {
    const bool flags[] = {truth(overwrite, "overwrite"),
                          truth(run_model_validity_checker, "run_model_validity_checker"),
                          truth(verbose, "verbose"), truth(overwrite_conv_names, "overwrite_conv_names")};
    py::str current = payload_of(self).attr("onnx_filepath");
    // A model set by value has an empty onnx_filepath, so there is no file to probe; "" is
    // returned and nothing changes.
    if (py::len(current) == 0) return py::str("");
    py::str new_path = import_attr("qalvor.probe_outputs", "probe_outputs")(
        current, flags[0], py::arg("run_checker") = flags[1], py::arg("verbose") = flags[2],
        py::arg("overwrite_conv_names") = flags[3]);
    // Reloads through model() with its default flags, so the new file is not probed a second time;
    // by_value then decides whether it travels as a path or as bytes.
    self.attr("model")(new_path);
    return new_path;
}

// ---------------------------------------------------------------------------
// converters

using qalvor::with_block;

// `run_model_check` of the converters goes to model() as it was given.
void from_onnx(py::object self, py::object model, py::object run_model_check) {
    // overwrite_onnx is passed explicitly as False; expose_onnx_outputs keeps its default, so the
    // file is loaded as it is.
    self.attr("model")(model, py::arg("run_model_check") = run_model_check, py::arg("overwrite_onnx") = false);
}

void from_torch(py::object self, py::object model, py::object inputs, py::object name, py::object run_model_check,
                py::object opset_version, py::object input_names, py::object output_names) {
    py::module_ torch = qalvor::framework_order::import("torch");
    // A name means a file on disk (relative names are made absolute later by model()); None
    // exports into a BytesIO, which model() then sends by value.
    py::object target = name.is_none() ? import_attr("io", "BytesIO")() : name;
    // A list of tensors is the model's positional arguments, as a tuple is.
    py::object args = py::isinstance<py::list>(inputs) ? py::object(py::tuple(inputs)) : inputs;
    {
        // The TorchScript exporter, chosen on purpose: the default one of current
        // torch needs onnxscript and opset 18. Its notices that it is the older
        // exporter (one raised inside torch.onnx) are not for our callers.
        py::module_ warnings = py::module_::import("warnings");
        // Taken from builtins so the filter matches the DeprecationWarning class that torch
        // raises.
        py::object deprecation = py::module_::import("builtins").attr("DeprecationWarning");
        // The exporter puts every module back in the model's own mode: each
        // keeps the one it had.
        qalvor::SavedAttributes modes;
        // modes records each submodule's training flag before export and lives until the closing
        // brace of this block, past the export call.
        qalvor::save_training_modes(modes, model);
        // catch_warnings restores the warning filters when the block ends, so the two filters
        // below do not outlast this call.
        with_block(warnings.attr("catch_warnings")(), [&] {
            // Matches the exporter's notice by its message text.
            warnings.attr("filterwarnings")("ignore", py::arg("category") = deprecation,
                                            py::arg("message") = ".*legacy TorchScript-based ONNX export");
            // Matches any DeprecationWarning issued from a module whose name begins with
            // "torch.onnx.".
            warnings.attr("filterwarnings")("ignore", py::arg("category") = deprecation,
                                            py::arg("module") = "torch\\.onnx\\.");
            torch.attr("onnx").attr("export")(model, args, target, py::arg("opset_version") = opset_version,
                                              py::arg("input_names") = input_names,
                                              py::arg("output_names") = output_names, py::arg("dynamo") = false);
        });
    }
    // target is either the path or the BytesIO, and each takes its own branch in load.
    self.attr("model")(py::arg("model") = target, py::arg("run_model_check") = run_model_check);
    // detach drops the autograd graph and cpu copies GPU tensors to the host, both needed before
    // numpy() can be called.
    auto to_numpy = [](py::handle tensor) { return tensor.attr("detach")().attr("cpu")().attr("numpy")(); };
    // Several tensors are sent as a dict keyed by position, e.g. two tensors give {"0": a, "1":
    // b}; input_names plays no part in these keys.
    if (py::isinstance<py::list>(inputs) || py::isinstance<py::tuple>(inputs)) {
        py::dict named;
        size_t i = 0;
        for (py::handle tensor : inputs) named[py::str(std::to_string(i++))] = to_numpy(tensor);
        self.attr("inputs")(named);
    } else {
        self.attr("inputs")(to_numpy(inputs));
    }
}

// tf2onnx wants the input signature as a list or tuple of tf.TensorSpec: a
// single one is wrapped, and an array stands for its own shape and element type.
py::object input_signature_of(const py::module_ &tf, py::object signature) {
    // TensorSpec and ndarray are looked up once, before the lambda captures them.
    py::object tensor_spec = tf.attr("TensorSpec");
    py::object ndarray = import_attr("numpy", "ndarray");
    auto one = [&](py::handle item) -> py::object {
        if (py::isinstance(item, ndarray)) return tensor_spec(item.attr("shape"), item.attr("dtype"));
        return py::reinterpret_borrow<py::object>(item);
    };
    // None passes through unchanged; the Keras 3 path below then fills it in from the model's own
    // inputs.
    if (signature.is_none()) return signature;
    if (py::isinstance<py::list>(signature) || py::isinstance<py::tuple>(signature)) {
        py::list wanted;
        for (py::handle item : signature) wanted.append(one(item));
        // A list or tuple comes back as a tuple; for example [array of shape (1, 28, 28) float32]
        // becomes (TensorSpec((1, 28, 28), float32),).
        return py::tuple(wanted);
    }
    return py::make_tuple(one(signature));
}

// A model of Keras 3 (the `keras` package from version 3 on, which is also
// tf.keras unless TF_USE_LEGACY_KERAS is set); tf-keras models are not.
bool is_keras3(const py::object &model) {
    // Only an already imported keras is consulted, through sys.modules; if keras has not been
    // imported the model is treated as a tf-keras one.
    py::object keras = py::module_::import("sys").attr("modules").attr("get")("keras");
    if (keras.is_none() || !py::hasattr(keras, "__version__")) return false;
    // A version string starting with "2." means Keras 2, which tf2onnx's from_keras handles.
    if (py::str(keras.attr("__version__")).cast<std::string>().compare(0, 2, "2.") == 0) return false;
    return py::isinstance(model, keras.attr("layers").attr("Layer"));
}

void from_keras(py::object self, py::object model, py::object input_signature, py::object opset,
                py::object output_path, py::object run_model_check) {
    py::module_ tf2onnx = qalvor::framework_order::import("tf2onnx");
    py::module_ tf = qalvor::framework_order::import("tensorflow");
    py::object signature = input_signature_of(tf, input_signature);
    py::object convert = tf2onnx.attr("convert");
    py::object converted;
    if (is_keras3(model)) {
        // tf2onnx's Keras path reads tf-keras internals; a Keras 3 model is
        // traced as a tf.function over its input signature instead.
        if (signature.is_none()) {
            // Builds one TensorSpec per model input from that input's shape and dtype.
            py::list wanted;
            for (py::handle input : model.attr("inputs"))
                wanted.append(tf.attr("TensorSpec")(input.attr("shape"), input.attr("dtype")));
            signature = py::tuple(wanted);
        }
        // A model of several inputs takes them as one list.
        py::object traced = py::len(signature) == 1 ? signature : py::object(py::make_tuple(py::list(signature)));
        py::object function = tf.attr("function")(model, py::arg("input_signature") = traced);
        converted = convert.attr("from_function")(function, traced, py::arg("opset") = opset,
                                                  py::arg("output_path") = output_path);
    } else {
        converted = convert.attr("from_keras")(model, signature, py::arg("opset") = opset,
                                               py::arg("output_path") = output_path);
    }
    // The first element of the converter's result is the converted model; having
    // SerializeToString, it is sent by value. run_model_check goes in as the second positional
    // argument.
    self.attr("model")(converted[py::int_(0)], run_model_check);
}

std::string joined(const py::object &names) {
    // A str is iterable character by character, so it is passed through whole before the loop.
    if (py::isinstance<py::str>(names)) return names.cast<std::string>();  // one name
    std::string out;
    // Joins the names with commas as tf2onnx's --inputs and --outputs expect, e.g. ["a:0", "b:0"]
    // gives "a:0,b:0"; an empty sequence gives "".
    for (py::handle name : names) {
        if (!out.empty()) out += ",";
        out += py::str(name).cast<std::string>();
    }
    return out;
}

// The last lines of a converter's log, for an error message.
std::string last_lines(const std::string &text, size_t lines) {
    py::list all = py::str(text).attr("splitlines")();
    const size_t n = py::len(all);
    // With 100 lines and lines = 30 the slice is 70 to 100; with 10 lines it starts at 0 and keeps
    // them all.
    py::list last = all[py::slice(static_cast<py::ssize_t>(n > lines ? n - lines : 0), static_cast<py::ssize_t>(n), 1)];
    return py::str("\n").attr("join")(last).cast<std::string>();
}

void from_tensorflow(py::object self, py::object sess, py::object inputs, py::object outputs, py::object names,
                     py::object run_model_check) {
    // The checkpoint prefix and the ONNX file, checked before anything is written
    // (a str would give its first two characters).
    const bool sequence = py::isinstance<py::list>(names) || py::isinstance<py::tuple>(names);
    // A str of length 2 would pass a plain length test, so being a list or tuple is required
    // first.
    if (!sequence || py::len(names) != 2)
        throw py::type_error("names must be a list or tuple of two paths (the checkpoint and the ONNX file), not " +
                             (sequence ? "a " + qalvor::type_name(names) + " of " + std::to_string(py::len(names))
                                       : qalvor::type_name(names)));
    py::str checkpoint = qalvor::arg::path(names[py::int_(0)], "names[0]");
    py::str onnx_file = qalvor::arg::path(names[py::int_(1)], "names[1]");
    py::module_ tf = qalvor::framework_order::import("tensorflow");
    py::module_ sys = py::module_::import("sys");
    py::module_ os = py::module_::import("os");
    py::object os_path = os.attr("path");
    // The saver of the session's own graph, whichever graph is the default one.
    py::object prefix = with_block(sess.attr("graph").attr("as_default")(), [&] {
        // Saver is built inside as_default so it collects the variables of the session's graph;
        // save returns the checkpoint prefix, and ".meta" is added to it for the command line.
        return tf.attr("compat").attr("v1").attr("train").attr("Saver")().attr("save")(sess, checkpoint);
    });
    const std::string python = py::str(sys.attr("executable")).cast<std::string>();
    // The converter runs as a separate process started with this same interpreter, which needs a
    // real executable path.
    if (python.empty()) throw std::runtime_error("cannot start tf2onnx's converter: sys.executable is empty");

    // The converter writes beside the destination under a name of its own, which
    // replaces the destination only once the conversion has succeeded: a failed
    // run leaves an older file of that name as it was, and it is never loaded.
    py::object destination = os_path.attr("abspath")(onnx_file);
    // The temporary name sits in the destination's own directory, e.g. ".m.onnx.<random>.part"
    // beside "m.onnx", so os.replace below is a rename within one file system.
    py::tuple made = py::module_::import("tempfile").attr("mkstemp")(
        py::arg("suffix") = ".part", py::arg("prefix") = py::str(".") + py::str(os_path.attr("basename")(destination)) + py::str("."),
        py::arg("dir") = os_path.attr("dirname")(destination));
    // mkstemp returns an open descriptor and the file's path; the descriptor is closed at once,
    // since only the name is needed.
    os.attr("close")(made[0]);
    py::object partial = made[1];
    os.attr("unlink")(partial);  // the converter must write it itself
    try {
        py::list command;
        for (const std::string &arg :
             {python, std::string("-m"), std::string("tf2onnx.convert"), std::string("--checkpoint"),
              py::str(prefix).cast<std::string>() + ".meta", std::string("--inputs"), joined(inputs),
              std::string("--outputs"), joined(outputs), std::string("--output"), partial.cast<std::string>()})
            command.append(arg);
        // Output is captured rather than inherited, and no check=True is given, so the exit status
        // is examined below.
        py::object done = py::module_::import("subprocess").attr("run")(command, py::arg("capture_output") = true);
        // Undecodable bytes become replacement characters instead of raising.
        std::string out = done.attr("stdout").attr("decode")("utf-8", "replace").cast<std::string>();
        std::string err = done.attr("stderr").attr("decode")("utf-8", "replace").cast<std::string>();
        // The captured log is written to Python's own streams, so the caller still sees the
        // converter's output.
        sys.attr("stdout").attr("write")(out);
        sys.attr("stderr").attr("write")(err);
        const int status = done.attr("returncode").cast<int>();
        if (status != 0)
            throw std::runtime_error("tf2onnx could not convert the checkpoint " + py::str(prefix).cast<std::string>() +
                                     " (exit status " + std::to_string(status) + "):\n" + last_lines(err, 30));
        // A zero exit status alone is not trusted; a missing or empty file is treated as failure
        // too.
        if (!py::bool_(os_path.attr("isfile")(partial)) || os_path.attr("getsize")(partial).cast<long long>() == 0)
            throw std::runtime_error("tf2onnx ended without writing the model for " +
                                     py::repr(onnx_file).cast<std::string>());
        // os.replace overwrites an existing destination in a single step.
        os.attr("replace")(partial, destination);
    } catch (...) {
        // Cleanup errors from Python are swallowed so that the original exception is the one
        // rethrown.
        try {
            if (py::bool_(os_path.attr("lexists")(partial))) os.attr("unlink")(partial);
        } catch (py::error_already_set &) {
        }
        throw;
    }
    // onnx_file is passed as given; model() makes it absolute and chooses between path and bytes.
    self.attr("model")(onnx_file, py::arg("run_model_check") = run_model_check);
}

}  // namespace qalvor::render::model

QALVOR_MODULE(m) {
    using namespace qalvor::render::model;
    // onnx (and output probing, which loads it) is imported by the methods that use it.
    qalvor::preload({"os", "io", "enum", "numpy", "qalvor.proto.onnx_msg", "qalvor.proto.numpy_msg",
                     "qalvor.array_codec"});

    // Each member becomes a (name, value) tuple for Enum's functional API.
    py::list members;
    for (auto &member : kVerbosities) members.append(py::make_tuple(member[0], member[1]));
    // module and qualname make the enum's repr and pickling refer to Model.Verbosity in this
    // module.
    py::object verbosity = qalvor::import_attr("enum", "Enum")(
        "Verbosity", members, py::arg("module") = m.attr("__name__"), py::arg("qualname") = "Model.Verbosity");
    verbosity.attr("__doc__") = "Levels of the engine's log while it runs the model; the message carries the value.";

    // clears() names the payload fields emptied after each send: the model, its inputs and the
    // previews. The run settings written by the other setters are not on that list.
    qalvor::SceneClass(m, "Model", "Onnx", "onnx",
                       "A machine-learning model in the engine's scene, sent as ONNX (by path, or by value for a "
                       "remote engine or a model in memory) with its inputs, previews and run settings.")
        .attr("Verbosity", verbosity)
        .init(&init, py::arg("nsocket"), py::arg("visualize_inputs") = false)
        .chained("model", &load, py::arg("model") = py::none(), py::arg("run_model_check") = false,
                 py::arg("expose_onnx_outputs") = false, py::arg("overwrite_onnx") = false,
                 py::arg("overwrite_conv_names") = false)
        .chained("inputs", &set_inputs, py::arg("inputs") = py::none())
        .def("xai_previews", &xai_previews, py::arg("name_preview_pairs"), py::arg("xai_type"),
             py::arg("clearfields") = false,
             "Appends one preview per node name, its map flipped upside down; sends nothing, returns None.")
        .chained("execute_model", [](py::object self, py::object v) { qalvor::payload_of(self).attr("execute_model") = v; },
                 py::arg("execute_model") = true)
        .chained("visualize_inputs", [](py::object self, py::object v) { qalvor::payload_of(self).attr("visualize_inputs") = v; },
                 py::arg("visualize") = true)
        .chained("use_hierarchical_layout",
                 [](py::object self, py::object v) { qalvor::payload_of(self).attr("hierarchical_layout") = v; },
                 py::arg("use_hierarchical") = true)
        .chained("set_output_toggle", [](py::object self, py::object v) { qalvor::payload_of(self).attr("set_output_toggle") = v; },
                 py::arg("state") = true)
        .chained("disable_gpu", [](py::object self, py::object v) { qalvor::payload_of(self).attr("disable_gpu") = v; },
                 py::arg("disable") = true)
        .chained("use_deprecated_runtime", [](py::object self, py::object v) { qalvor::payload_of(self).attr("use_deprecated") = v; },
                 py::arg("use_deprecated") = false)
        .chained("run_model_checker", [](py::object self, py::object v) { self.attr("_run_checker") = v; },
                 py::arg("run_checker") = true)
        .chained("set_verbosity", &set_verbosity, py::arg("verbosity") = verbosity.attr("DEFAULT"))
        .def("update", &update, py::arg("inputs") = py::none(), py::arg("debug") = false,
             "Sends the model (with `inputs` given first, when not None); then the model, its inputs and the "
             "previews are cleared and the run settings stay.")
        .def("prep_model_for_onnx_runtime", &prep_model_for_onnx_runtime, py::arg("overwrite") = false,
             py::arg("run_model_validity_checker") = false, py::arg("verbose") = false,
             py::arg("overwrite_conv_names") = false,
             "Exposes every intermediate output of the model at onnx_filepath and loads the result; returns "
             "its path, or \"\" when the model was not given by path.")
        .clears({"onnx_filepath", "numpy_filepath", "onnx_bytes", "np_bytes", "numpy_filepaths", "xai_dict",
                 "dict_inputs"})  // the run settings stay
        .chained("onnx", &from_onnx, py::arg("model"), py::arg("run_model_check") = false)
        .chained("torch", &from_torch, py::arg("model"), py::arg("inputs"), py::arg("name") = "torch_model.onnx",
                 py::arg("run_model_check") = false, py::arg("opset_version") = 12,
                 py::arg("input_names") = py::none(), py::arg("output_names") = py::none())
        .chained("keras", &from_keras, py::arg("model"), py::arg("input_signature"), py::arg("opset") = 13,
                 py::arg("output_path") = "keras_model.onnx", py::arg("run_model_check") = false)
        .chained("tensorflow", &from_tensorflow, py::arg("sess"), py::arg("inputs"), py::arg("outputs"),
                 py::arg("names") = py::make_tuple("saved_model.ckpt", "tensorflow_model.onnx"),
                 py::arg("run_model_check") = false);
}
