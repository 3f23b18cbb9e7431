// qalvor.snapshot: `Snapshot`, the captured state of a script's scene objects,
// written as a .qvrx file that the engine loads later.
//
// A .qvrx file is one serialised qalvor.Snapshot message and nothing else: the
// capture time and one envelope per object. Capturing works on copies of the
// objects' envelopes (their `copy`), so the live objects stay as they were and
// nothing is sent. A model envelope gets the files it names embedded, so that
// the file stands on its own: the ONNX model as the serialised model, an .npy
// input as its NPY image and the arrays of an .npz input as named inputs
// (`dict_inputs`, one entry per array of the archive, under its name).
#include "atomic_file.hpp"
#include "module.hpp"
#include "payload.hpp"
#include "pyclass.hpp"
#include "wire.hpp"

#include <cstdint>
#include <string>

namespace py = pybind11;

namespace qalvor::snapshot {

namespace wire = qalvor::wire;

bool is_file(const py::handle &path) { return py::bool_(import_attr("os.path", "isfile")(path)); }

uint64_t file_size(const py::handle &path) { return import_attr("os.path", "getsize")(path).cast<uint64_t>(); }

// The NPY images of an .npz archive's arrays, by the sizes of its members as
// its directory lists them.
uint64_t archive_size(const py::handle &path) {
    py::object archive = import_attr("zipfile", "ZipFile")(path);
    uint64_t total = 0;
    try {
        py::object members = archive.attr("infolist")();
        for (py::handle member : members) total += member.attr("file_size").cast<uint64_t>();
    } catch (...) {
        archive.attr("close")();
        throw;
    }
    archive.attr("close")();
    return total;
}

// The bytes a model payload holds once capture has embedded its files (see
// embed_inputs and embed_model), from the sizes of the files, which are not
// read: a model file goes in as it is stored, an .npy file is its own NPY image
// and the arrays of an .npz archive are its members.
uint64_t embedded_size(const py::object &onnx) {
    uint64_t model = py::len(onnx.attr("onnx_bytes"));
    py::str model_path = onnx.attr("onnx_filepath");
    if (model == 0 && py::len(model_path) != 0 && is_file(model_path)) model = file_size(model_path);

    uint64_t inputs = py::len(onnx.attr("np_bytes"));
    py::object named = onnx.attr("dict_inputs");
    py::object named_arrays = named.attr("np_array");
    for (py::handle message : named_arrays) {
        py::object images = message.attr("np_array");
        for (py::handle image : images) inputs += py::len(image);
    }
    py::str path = onnx.attr("numpy_filepath");
    if (py::len(onnx.attr("np_bytes")) == 0 && py::len(path) != 0 && is_file(path)) {
        if (!py::bool_(import_attr("zipfile", "is_zipfile")(path)))
            inputs += file_size(path);
        else if (py::len(named.attr("key")) == 0)
            inputs += archive_size(path);
    }
    return model + inputs;
}

std::string describe(const py::handle &obj) {
    return py::str(obj.attr("type")).cast<std::string>() + " '" + py::str(obj.attr("get_name")()).cast<std::string>() + "'";
}

// A snapshot that could never be written or loaded (one message, as the engine
// reads it) is refused before any envelope is copied or any file loaded: by
// what its models will hold, which is most of it.
void check_models_fit(const py::list &objects) {
    uint64_t total = 0;
    for (py::handle obj : objects) {
        // Anything that is no model is left to the capture itself.
        py::object envelope = py::getattr(obj, "proto", py::none());
        if (!py::hasattr(envelope, "onnx") || !py::isinstance<py::str>(envelope.attr("type")) ||
            envelope.attr("type").cast<std::string>() != "Onnx")
            continue;
        const uint64_t size = embedded_size(envelope.attr("onnx"));
        wire::check_size(describe(obj) + " in a snapshot", size, "capture");
        total += size;
    }
    wire::check_size("a snapshot of " + std::to_string(py::len(objects)) + " objects", total, "capture");
}

// The input file of a model envelope, unless its input already travels by value.
void embed_inputs(py::object onnx) {
    py::str path = onnx.attr("numpy_filepath");
    if (py::len(onnx.attr("np_bytes")) != 0 || py::len(path) == 0 || !is_file(path)) return;
    py::object loaded = import_attr("numpy", "load")(path, py::arg("allow_pickle") = false);
    if (!py::isinstance(loaded, import_attr("numpy.lib.npyio", "NpzFile"))) {
        onnx.attr("np_bytes") = payload::npy_image(loaded);
        onnx.attr("ClearField")("numpy_filepath");
        return;
    }
    // An archive of named arrays: its arrays become the named inputs, in the
    // archive's order, unless named inputs were given already.
    py::list keys, images;
    try {
        if (py::len(onnx.attr("dict_inputs").attr("key")) == 0) {
            for (py::handle name : loaded.attr("files")) {
                keys.append(name);
                images.append(payload::npy_image(loaded[name]));
            }
        }
    } catch (...) {
        loaded.attr("close")();
        throw;
    }
    loaded.attr("close")();
    if (py::len(keys) == 0) return;
    py::object named = onnx.attr("dict_inputs");
    py::object numpy_message = import_attr("qalvor.proto.numpy_msg", "Numpy");
    for (size_t i = 0; i < py::len(keys); ++i) {
        py::object message = numpy_message();
        message.attr("np_array").attr("append")(images[i]);
        named.attr("key").attr("append")(keys[i]);
        named.attr("np_array").attr("append")(message);
    }
    onnx.attr("ClearField")("numpy_filepath");
}

// The model file of a model envelope, unless the model already travels by value.
void embed_model(py::object onnx) {
    py::str path = onnx.attr("onnx_filepath");
    if (py::len(onnx.attr("onnx_bytes")) != 0 || py::len(path) == 0) return;
    py::module_ onnx_lib = py::module_::import("onnx");
    if (!is_file(path)) return;
    onnx.attr("onnx_bytes") = onnx_lib.attr("load")(path).attr("SerializeToString")();
    onnx.attr("ClearField")("onnx_filepath");
}

void init(py::object self, py::object nsocket) {
    self.attr("socket") = nsocket;
    self.attr("proto") = import_attr("qalvor.proto.snapshot_msg", "Snapshot")();
}

void append(py::object self, py::object item) { self.attr("proto").attr("qobj_pack").attr("append")(item); }

void capture(py::object self, py::object objects) {
    py::list items(objects.attr("items")());
    py::list values;
    for (py::handle item : items) values.append(item[py::int_(1)]);
    check_models_fit(values);
    self.attr("proto").attr("timestamp").attr("GetCurrentTime")();
    for (py::handle item : items) {
        py::object envelope = item[py::int_(1)].attr("copy");
        if (py::str(envelope.attr("type")).cast<std::string>() == "Onnx") {
            embed_inputs(envelope.attr("onnx"));
            embed_model(envelope.attr("onnx"));
        }
        append(self, envelope);
    }
}

void serialize(py::object self, py::object filename) {
    std::string name = py::str(import_attr("os", "fsdecode")(filename)).cast<std::string>();
    if (name.empty()) {
        py::object nanoseconds = self.attr("proto").attr("timestamp").attr("ToNanoseconds")();
        py::str random = import_attr("uuid", "uuid4")().attr("hex");
        name = py::str(nanoseconds).cast<std::string>() + random.cast<std::string>().substr(0, 8);
    }
    name += ".qvrx";
    py::print("Saving ", name);
    py::object proto = self.attr("proto");
    py::object data;
    try {
        data = proto.attr("SerializeToString")();
    } catch (py::error_already_set &) {
        // The message runtime fails on a message over its limit without saying
        // so: measured envelope by envelope, such a snapshot gets the one error.
        uint64_t size = 0;
        py::object envelopes = proto.attr("qobj_pack");
        for (py::handle envelope : envelopes) size += py::len(envelope.attr("SerializeToString")());
        wire::check_size("a snapshot of " + std::to_string(py::len(envelopes)) + " objects", size, "write");
        throw;
    }
    write_file_atomically(name, data);
}

}  // namespace qalvor::snapshot

QALVOR_MODULE(m) {
    using namespace qalvor::snapshot;
    qalvor::preload({"numpy", "uuid", "os.path", "qalvor.proto.qobj_msg", "qalvor.proto.snapshot_msg",
                     "qalvor.array_codec"});
    qalvor::PyClass(m, "Snapshot", py::none(),
                    "The captured state of scene objects, written as a .qvrx file (one serialised "
                    "qalvor.Snapshot). Never talks to the engine.")
        .def("__init__", &init, py::arg("nsocket"))
        .def("append", &append, py::arg("item"), "Appends a copy of one envelope.")
        .def("capture", &capture, py::arg("objects"),
             "Stamps the time and appends the envelope (`copy`) of every object of the mapping, in its "
             "order; a model envelope gets its model and input files embedded.")
        .def("serialize", &serialize, py::arg("filename") = "",
             "Writes <filename>.qvrx (default: capture time in nanoseconds and 8 random hex digits), "
             "through a temporary file, so a failure leaves no partial file.");
}
