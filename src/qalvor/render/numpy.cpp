// qalvor.render.numpy: the array scene object `Numpy`.
//
// Numpy values (NPY images in `numpy.np_array`) or the absolute paths of .npy
// and .npz files (the envelope's `filepath`) as a tensor object; `visualize` and
// `np_array` are cleared after each send, `read_as_1d` stays. A numpy value is an
// object whose type's __module__ is "numpy"; `_data` and `_filepath` take one
// value or walk one level of a sequence, skipping anything else.
//
// update(data=...) sends its arrays as a tail record `numpy { np_array ... }`
// behind the envelope, which readers merge into it: never copied into the
// message, and put there only if the send fails.
#include "arguments.hpp"
#include "module.hpp"
#include "payload.hpp"
#include "pyclass.hpp"
#include "wire.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace py = pybind11;

namespace qalvor::render::numpy {

struct Refs {
    py::object sequence, abspath, fspath, pathlike;
    py::str numpy_name;
    uint32_t numpy_field, np_array_field;  // Qobj.numpy, Numpy.np_array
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
    uint64_t total = already;
    for (py::handle v : values) total += raw_bytes(v);
    wire::check_size(self.attr("type").cast<std::string>() + " '" + self.attr("get_name")().cast<std::string>() + "'",
                     total);
}

void add_data(py::object self, py::object nparray) {
    py::list values = accepted(nparray);
    if (values.size() == 0) return;
    py::object field = payload_of(self).attr("np_array");
    for (py::handle el : values) {
        py::list one;
        one.append(el);
        check_fits(self, one, 0);
        field.attr("append")(payload::npy_image(el));
    }
}

// A path: a str, or any os.PathLike naming a text path (made absolute; a NUL
// byte in it is refused).
bool as_path(const py::handle &v, py::object &out) {
    if (py::isinstance<py::str>(v)) {
        out = arg::c_string(py::str(refs->abspath(v)), "Numpy filepath");
        return true;
    }
    if (py::isinstance(v, refs->pathlike)) {
        py::object p = refs->fspath(v);
        if (py::isinstance<py::str>(p)) {
            out = arg::c_string(py::str(refs->abspath(p)), "Numpy filepath");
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

// The bytes a bytes-like part holds.
uint64_t part_size(const py::handle &part) {
    Py_buffer view{};
    if (PyObject_GetBuffer(part.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    const uint64_t n = static_cast<uint64_t>(view.len);
    PyBuffer_Release(&view);
    return n;
}

// Each value's NPY image as the buffers that make it: the header and the array
// itself when its memory is the image's data (not copied), else the whole image.
py::list npy_image_parts(const py::list &values) {
    py::object parts_of = import_attr("qalvor.array_codec", "_npy_parts");
    py::list images;
    for (py::handle el : values) {
        py::object parts = parts_of(el);
        images.append(parts.is_none() ? py::make_tuple(payload::npy_image(el)) : parts);
    }
    return images;
}

// The tail record `numpy { np_array: image ... }` as a tuple of buffers: the
// framing, then per image its tag and length and the image's own buffers, not copied.
py::tuple numpy_record(const py::list &images) {
    std::vector<uint64_t> sizes;
    uint64_t inner = 0;
    for (py::handle img : images) {
        uint64_t n = 0;
        for (py::handle part : img) n += part_size(part);
        sizes.push_back(n);
        inner += wire::record_size(refs->np_array_field, n);
    }
    py::list parts;
    std::string head;
    wire::put_head(head, refs->numpy_field, inner);
    size_t i = 0;
    for (py::handle img : images) {
        wire::put_head(head, refs->np_array_field, sizes[i++]);
        parts.append(py::bytes(head));
        for (py::handle part : img) parts.append(part);
        head.clear();
    }
    return py::tuple(parts);
}

void init(py::object self, py::object, py::object data, py::object filepath) {
    payload_of(self).attr("visualize") = true;
    if (!filepath.is_none()) {
        add_filepath(self, filepath);
    } else if (!data.is_none()) {
        add_data(self, data);
    }
}

py::object update(py::object self, py::object data, py::object filepath, py::object debug) {
    if (!filepath.is_none()) {
        add_filepath(self, filepath);
        return send(self, debug);
    }
    py::list values = data.is_none() ? py::list() : accepted(data);
    if (values.size() == 0) return send(self, debug);
    check_fits(self, values, self.attr("proto").attr("ByteSize")().cast<uint64_t>());
    return send(self, debug, numpy_record(npy_image_parts(values)), true);
}
}  // namespace qalvor::render::numpy

QALVOR_MODULE(m) {
    using namespace qalvor::render::numpy;
    using qalvor::import_attr;
    py::module_ np = py::module_::import("numpy");
    py::module_ os = py::module_::import("os");
    qalvor::preload({"qalvor.array_codec"});
    refs = new Refs{import_attr("collections.abc", "Sequence"), os.attr("path").attr("abspath"), os.attr("fspath"),
                    os.attr("PathLike"), np.attr("__name__"),
                    qalvor::wire::field_number(import_attr("qalvor.proto.qobj_msg", "Qobj"), "numpy"),
                    qalvor::wire::field_number(import_attr("qalvor.proto.numpy_msg", "Numpy"), "np_array")};

    qalvor::SceneClass(m, "Numpy", "Numpy", "numpy",
                       "Numpy arrays, or the paths of .npy/.npz files, as a tensor object in the engine's scene. "
                       "Nothing is sent before update().")
        .init(&init, py::arg("nsocket"), py::arg("data") = py::none(), py::arg("filepath") = py::none(),
             "Holds `filepath` (a path or a sequence of paths) when given, otherwise `data` (an array or a "
             "sequence of arrays); visualize on; sends nothing.")
        .def("update", &update, py::arg("data") = py::none(), py::arg("filepath") = py::none(), py::arg("debug") = false,
             "Adds `filepath` when given, otherwise `data`, then sends; returns what the base's update() returns.")
        .chained("visualize", [](py::object self, py::object viz) { qalvor::payload_of(self).attr("visualize") = viz; },
                 py::arg("viz") = true, "Whether the engine shows the tensor (False: raw data only).")
        .chained("read_as_1d_data",
                 [](py::object self, py::object flag) { qalvor::payload_of(self).attr("read_as_1d") = flag; },
                 py::arg("read_as_1d") = false, "Whether the engine reads the array as a 1-D vector; kept over sends.")
        .def("_data", &add_data, py::arg("nparray"), "Appends the NPY image of each numpy value given.")
        .def("_filepath", &add_filepath, py::arg("filepath"), "Appends the absolute path of each path given.")
        .clears({"np_array", "visualize"});  // read_as_1d and the paths stay
}
