// qalvor.render.numpy: the array scene object `Numpy`.
//
// Puts numpy arrays (as NPY images in `numpy.np_array`) or the absolute paths of
// array files (.npy, .npz, in the envelope's `filepath`, read by the engine
// itself) into the engine's scene as a tensor object. `visualize` and
// `np_array` belong to one send and are cleared after it; `read_as_1d` stays.
//
// A numpy value is an object whose type's __module__ is "numpy" (ndarray, the
// numpy scalar types); lists, tuples, strings and the interpreter's numbers are
// not. `_data` takes one numpy value or walks one level of a sequence, skipping
// anything else; `_filepath` takes a path or walks one level of a sequence of
// paths, skipping anything else.
//
// update(data=...) sends the arrays it is given without storing them in the
// envelope first: they go out in the same frame right behind the serialised
// envelope, as a second `numpy` record holding only `np_array` entries, which
// every protobuf reader merges into the first (repeated entries are appended in
// order). The engine receives exactly the message it would get had they been
// appended to `np_array`, while the sender holds the array and one NPY image
// at most, not three copies. Should the send fail, the arrays are put into
// `np_array` as usual, so a later update() still carries them.
//
// An array whose data alone is more than the engine link carries is refused
// with ValueError before it is encoded, so that it costs no copy.
#include "module.hpp"
#include "pyclass.hpp"

#include <cstdint>
#include <string>

namespace py = pybind11;

namespace qalvor::render::numpy {

struct Refs {
    py::object sequence, np_to_binary, abspath, fspath, pathlike, max_message;
    py::str numpy_name;
};
Refs *refs = nullptr;  // looked up once; kept for the life of the process

bool is_numpy_value(const py::handle &v) {
    py::object module = py::getattr(py::type::of(v), "__module__", py::none());
    return py::isinstance<py::str>(module) && module.equal(refs->numpy_name);
}

bool is_sequence(const py::handle &v) { return py::isinstance(v, refs->sequence); }

// The numpy values that `_data` accepts from `nparray`, in order.
py::list accepted(const py::object &nparray) {
    py::list values;
    if (is_sequence(nparray)) {
        for (py::handle el : nparray)
            if (is_numpy_value(el)) values.append(el);
    } else if (is_numpy_value(nparray)) {
        values.append(nparray);
    }
    return values;
}

uint64_t raw_bytes(const py::handle &value) {
    py::object n = py::getattr(value, "nbytes", py::int_(0));
    return PyLong_Check(n.ptr()) ? n.cast<uint64_t>() : 0;
}

// Arrays that can never travel are refused before they are encoded (an image
// is at least as large as the array's data), so that a too-large array costs
// no copy. `already`: bytes the envelope holds besides.
void check_fits(const py::object &self, const py::list &values, uint64_t already) {
    const uint64_t limit = refs->max_message.cast<uint64_t>();
    uint64_t total = already;
    for (py::handle v : values) total += raw_bytes(v);
    if (total > limit)
        throw py::value_error("cannot send " + self.attr("type").cast<std::string>() + " '" +
                              self.attr("get_name")().cast<std::string>() + "': its arrays hold " + std::to_string(total) +
                              " bytes, more than the engine link carries (" + std::to_string(limit) + " bytes)");
}

// The NPY images of `values`, in order.
py::list npy_images(const py::list &values) {
    py::list images;
    for (py::handle el : values) images.append(refs->np_to_binary(el).attr("getvalue")());
    return images;
}

void add_data(py::object self, py::object nparray) {
    py::list values = accepted(nparray);
    if (values.size() == 0) return;
    py::object field = self.attr("proto").attr("numpy").attr("np_array");
    for (py::handle el : values) {
        py::list one;
        one.append(el);
        check_fits(self, one, 0);
        field.attr("append")(refs->np_to_binary(el).attr("getvalue")());
    }
}

// A path: a str, or any os.PathLike naming a text path.
bool as_path(const py::handle &v, py::object &out) {
    if (py::isinstance<py::str>(v)) {
        out = refs->abspath(v);
        return true;
    }
    if (py::isinstance(v, refs->pathlike)) {
        py::object p = refs->fspath(v);
        if (py::isinstance<py::str>(p)) {
            out = refs->abspath(p);
            return true;
        }
    }
    return false;
}

void add_filepath(py::object self, py::object filepath) {
    py::object paths = self.attr("proto").attr("filepath");
    py::object abs;
    if (as_path(filepath, abs)) {
        paths.attr("append")(abs);
        return;
    }
    if (is_sequence(filepath)) {
        for (py::handle el : filepath)
            if (as_path(el, abs)) paths.attr("append")(abs);
    }
}

void write_varint(std::string &out, unsigned long long v) {
    while (v >= 0x80) {
        out += static_cast<char>((v & 0x7f) | 0x80);
        v >>= 7;
    }
    out += static_cast<char>(v);
}

size_t varint_size(unsigned long long v) {
    size_t n = 1;
    while (v >= 0x80) v >>= 7, ++n;
    return n;
}

// Wire record `numpy { np_array: image ... }` (envelope field 9, message field 1)
// as a list of buffers: the record's own framing, then per image its tag and
// length followed by the image itself, which is not copied.
py::list numpy_record(const py::list &images) {
    constexpr unsigned char kEnvelopeNumpy = (9 << 3) | 2, kNpArray = (1 << 3) | 2;
    unsigned long long inner = 0;
    for (py::handle img : images) {
        unsigned long long n = static_cast<unsigned long long>(PyBytes_GET_SIZE(img.ptr()));
        inner += 1 + varint_size(n) + n;
    }
    py::list parts;
    std::string head(1, static_cast<char>(kEnvelopeNumpy));
    write_varint(head, inner);
    for (py::handle img : images) {
        head += static_cast<char>(kNpArray);
        write_varint(head, static_cast<unsigned long long>(PyBytes_GET_SIZE(img.ptr())));
        parts.append(py::bytes(head));
        parts.append(img);
        head.clear();
    }
    return parts;
}

void init(py::object self, py::object nsocket, py::object data, py::object filepath) {
    py::object cls = import_attr("qalvor.render.numpy", "Numpy");
    import_attr("qalvor.render.qobj", "Qobj").attr("__init__")(self, nsocket, cls.attr("get_type")());
    self.attr("proto").attr("numpy").attr("visualize") = true;
    if (!filepath.is_none()) {
        add_filepath(self, filepath);
    } else if (!data.is_none()) {
        add_data(self, data);
    }
}

py::object update(py::object self, py::object data, py::object filepath) {
    py::object send = import_attr("qalvor.render.qobj", "Qobj").attr("update");
    if (!filepath.is_none()) {
        add_filepath(self, filepath);
        return send(self);
    }
    if (data.is_none()) return send(self);
    py::list values = accepted(data);
    if (values.size() == 0) return send(self);
    check_fits(self, values, self.attr("proto").attr("ByteSize")().cast<uint64_t>());
    py::list images = npy_images(values);
    self.attr("_qobj_wire_tail") = py::tuple(numpy_record(images));
    try {
        return send(self);
    } catch (...) {
        // Not sent: keep the arrays in the envelope, as a plain append would have.
        if (py::hasattr(self, "_qobj_wire_tail")) py::delattr(self, "_qobj_wire_tail");
        py::object field = self.attr("proto").attr("numpy").attr("np_array");
        for (py::handle img : images) field.attr("append")(img);
        throw;
    }
}

}  // namespace qalvor::render::numpy

QALVOR_MODULE(m) {
    using namespace qalvor::render::numpy;
    using qalvor::import_attr;
    py::module_ np = py::module_::import("numpy");
    py::module_ os = py::module_::import("os");
    py::object base = import_attr("qalvor.render.qobj", "Qobj");
    import_attr("qalvor.render.qobj", "chained");
    py::module_::import("qalvor.socket");
    refs = new Refs{import_attr("collections.abc", "Sequence"), import_attr("qalvor.array_codec", "np_to_binary"),
                    os.attr("path").attr("abspath"), os.attr("fspath"), os.attr("PathLike"),
                    import_attr("qalvor.socket", "MAX_MESSAGE_SIZE"), np.attr("__name__")};

    qalvor::PyClass(m, "Numpy", base,
                    "Numpy arrays, or the paths of .npy/.npz files, as a tensor object in the engine's scene. "
                    "Nothing is sent before update().")
        .type_string("Numpy")
        .def("__init__", &init, py::arg("nsocket"), py::arg("data") = py::none(), py::arg("filepath") = py::none(),
             "Holds `filepath` (a path or a sequence of paths) when given, otherwise `data` (an array or a "
             "sequence of arrays); visualize on; sends nothing.")
        .def("update", &update, py::arg("data") = py::none(), py::arg("filepath") = py::none(),
             "Adds `filepath` when given, otherwise `data`, then sends; returns what the base's update() returns.")
        .chained("visualize", [](py::object self, py::object viz) { self.attr("proto").attr("numpy").attr("visualize") = viz; },
                 py::arg("viz") = true, "Whether the engine shows the tensor (False: raw data only).")
        .chained("read_as_1d_data",
                 [](py::object self, py::object flag) { self.attr("proto").attr("numpy").attr("read_as_1d") = flag; },
                 py::arg("read_as_1d") = false, "Whether the engine reads the array as a 1-D vector; kept over sends.")
        .def("_data", &add_data, py::arg("nparray"), "Appends the NPY image of each numpy value given.")
        .def("_filepath", &add_filepath, py::arg("filepath"), "Appends the absolute path of each path given.")
        .def("_clear_data",
             [](py::object self) {
                 py::object msg = self.attr("proto").attr("numpy");
                 msg.attr("ClearField")("np_array");
                 msg.attr("ClearField")("visualize");
             },
             "Clears np_array and visualize; read_as_1d and the paths stay.");
}
