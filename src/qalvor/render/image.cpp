// qalvor.render.image: `Image`, a picture from an array (an NPY image in `np_array`) or an image file (its
// absolute path); the picture goes with one send only, the highlight stays.
#include "arguments.hpp"
#include "module.hpp"
#include "payload.hpp"
#include "pyclass.hpp"
#include "wire.hpp"

#include <cmath>
#include <cstdint>
#include <string>

namespace py = pybind11;

namespace qalvor::render::image {

// Numpy and os callables, fetched once in the module's init before the class is created, so every
// method can call them without importing again.
struct Refs {
    py::object ndarray, asarray, abspath, fspath, exists, pathlike;
};
// Never freed and never checked for null: every function below dereferences it and relies on the
// module init having filled it.
Refs *refs = nullptr;  // looked up once; kept for the life of the process


// The picture as an array of shape (height, width) or (height, width, channels)
// with 1 to 4 channels, of a boolean, integer or floating type.
py::object checked_picture(py::object data) {
    // An ndarray is used as it is; anything else goes through numpy.asarray, which raises its own
    // error for input it cannot turn into an array.
    py::object arr = py::isinstance(data, refs->ndarray) ? data : refs->asarray(data);
    const std::string kind = py::str(arr.attr("dtype").attr("kind")).cast<std::string>();
    // Dtype kind letters: "b" bool, "i" signed, "u" unsigned, "f" floating; complex, strings and
    // object arrays are refused.
    if (kind != "b" && kind != "i" && kind != "u" && kind != "f")
        throw py::type_error("image data needs numbers (bool, int or float), got an array of " +
                             py::str(arr.attr("dtype")).cast<std::string>() + " from " + qalvor::type_name(data));
    py::tuple shape = arr.attr("shape");
    const size_t nd = shape.size();
    // Shape (480, 640) or (480, 640, 3) passes; (480, 640, 5), (0, 640), a 1-D or a 4-D shape are
    // refused.
    const bool ok = (nd == 2 || (nd == 3 && shape[2].cast<long long>() >= 1 && shape[2].cast<long long>() <= 4)) &&
                    shape[0].cast<long long>() > 0 && shape[1].cast<long long>() > 0;
    if (!ok)
        throw py::value_error("image data needs the shape (height, width) or (height, width, channels) with 1 to 4 "
                              "channels, got " + py::str(shape).cast<std::string>());
    return arr;
}

void set_picture(py::object self, py::object data) {
    py::object arr = checked_picture(data);
    // A picture that can never travel is refused before it is encoded.
    wire::check_size("image data", arr.attr("nbytes").cast<uint64_t>());
    py::object image = payload::npy_image(arr);
    py::object msg = payload_of(self);
    // np_array is cleared before the append, so it holds one picture at most and a new array
    // replaces the old one.
    msg.attr("ClearField")("np_array");
    msg.attr("np_array").attr("append")(image);
}

std::string picture_path(py::object filepath) {
    // Only str or os.PathLike pass; a PathLike whose fspath yields bytes is caught after
    // conversion.
    if (!py::isinstance<py::str>(filepath) && !py::isinstance(filepath, refs->pathlike))
        throw py::type_error("image filepath needs a path string, got " + qalvor::type_name(filepath));
    py::object path = refs->abspath(refs->fspath(filepath));
    if (!py::isinstance<py::str>(path)) throw py::type_error("image filepath needs a text path, got bytes");
    arg::c_string(py::str(path), "image filepath");
    // exists is bound to os.path.isfile, so a directory counts as no file; the (2, message, path)
    // arguments give the FileNotFoundError its errno, strerror and filename.
    if (!refs->exists(path).cast<bool>()) {
        PyErr_SetObject(PyExc_FileNotFoundError,
                        py::make_tuple(2, py::str("no image file at " + path.cast<std::string>()), path).ptr());
        throw py::error_already_set();
    }
    return path.cast<std::string>();
}

// The file replaces any picture set as an array.
void set_file(py::object self, py::object filepath) {
    std::string path = picture_path(filepath);
    payload_of(self).attr("ClearField")("np_array");
    self.attr("proto").attr("filepath").attr("append")(path);
}

void init(py::object self, py::object, py::object data, py::object filepath) {
    // Marks the image payload as present even when neither data nor filepath is given, so an image
    // without a picture still sends an image payload.
    payload_of(self).attr("SetInParent")();
    // Both arguments are checked before either setter runs, so this error leaves the picture
    // fields untouched.
    if (!data.is_none() && !filepath.is_none()) throw py::value_error("Image takes data or filepath, not both");
    if (!filepath.is_none()) set_file(self, filepath);
    if (!data.is_none()) set_picture(self, data);
}

// Same rule as init: the picture is replaced first, then the envelope is sent and send's result
// returned.
py::object update(py::object self, py::object data, py::object filepath, py::object debug) {
    if (!data.is_none() && !filepath.is_none()) throw py::value_error("Image.update() takes data or filepath, not both");
    if (!filepath.is_none()) set_file(self, filepath);
    if (!data.is_none()) set_picture(self, data);
    return send(self, debug);
}

}  // namespace qalvor::render::image

QALVOR_MODULE(m) {
    using namespace qalvor::render::image;
    using qalvor::import_attr;
    py::module_ np = py::module_::import("numpy");
    py::module_ os = py::module_::import("os");
    qalvor::preload({"qalvor.array_codec"});
    // The exists slot holds os.path.isfile, not os.path.exists.
    refs = new Refs{np.attr("ndarray"), np.attr("asarray"), os.attr("path").attr("abspath"), os.attr("fspath"),
                    os.attr("path").attr("isfile"), os.attr("PathLike")};

    qalvor::SceneClass(m, "Image", "Image", "image",
                       "A picture in the engine's scene, from an array (sent as an NPY image) or from an image file "
                       "(sent as its absolute path). Nothing is sent before update().")
        .init(&init, py::arg("nsocket"), py::arg("data") = py::none(), py::arg("filepath") = py::none(),
             "An image holding the picture `data` (an array) or the file `filepath` when given; sends nothing.")
        .chained("data", &set_picture, py::arg("data"),
                 "Replaces the picture with an array (height, width) or (height, width, channels); sends nothing.")
        .chained("filepath", &set_file, py::arg("filepath"),
                 "Replaces the picture with the image file at `filepath` (sent as an absolute path); sends nothing.")
        .chained("highlight",
                 [](py::object self, py::object rgba) {
                     // A string is a sequence too, so it is refused explicitly; otherwise "red"
                     // would be read as three characters.
                     if (py::isinstance<py::str>(rgba) || !PySequence_Check(rgba.ptr()))
                         throw py::type_error("highlight() needs (r, g, b) or (r, g, b, strength), got " + qalvor::type_name(rgba));
                     py::list items(rgba);
                     if (items.size() < 3 || items.size() > 4)
                         throw py::value_error("highlight() needs 3 or 4 numbers, got " + std::to_string(items.size()));
                     py::object vec = qalvor::payload_of(self).attr("highlight");
                     const char *keys[] = {"x", "y", "z", "w"};
                     for (size_t i = 0; i < 4; ++i) {
                         // For (1, 0.5, 0) the loop writes x=1, y=0.5, z=0 and w=1; a non-finite
                         // value at index 2 raises after x and y were already written.
                         double v = i < items.size() ? py::float_(items[i]).cast<double>() : 1.0;
                         if (!std::isfinite(v)) throw py::value_error("highlight() needs finite numbers");
                         vec.attr(keys[i]) = v;
                     }
                 },
                 py::arg("rgba"), "Highlight colour (r, g, b) or (r, g, b, strength); strength defaults to 1.")
        .def("update", &update, py::arg("data") = py::none(), py::arg("filepath") = py::none(), py::arg("debug") = false,
             "Sets the picture from `data` (an array) or `filepath` (an image file) when given, then sends the image.")
        .clears({"np_array"});  // the picture goes once; the highlight stays
}
