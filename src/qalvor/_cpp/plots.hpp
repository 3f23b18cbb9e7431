// Plot pictures: matplotlib's pyplot on the Agg backend (pictures only, never a
// window), and figures and images saved as PNG files written whole (rendered in
// memory, then a temporary file renamed over the target), so that a failure
// leaves an older file as it was.
#pragma once

#include <pybind11/pybind11.h>

#include "atomic_file.hpp"
#include "pyclass.hpp"

#include <string>

namespace qalvor::plots {
namespace py = pybind11;

// pyplot, with the Agg backend chosen before pyplot first loads.
inline py::module_ pyplot() {
    py::module_ mpl = py::module_::import("matplotlib");
    if (py::module_::import("sys").attr("modules").attr("get")("matplotlib.pyplot").is_none()) mpl.attr("use")("Agg");
    return py::module_::import("matplotlib.pyplot");
}

// The PNG bytes of `figure`, rendered with savefig's `options` (dpi,
// bbox_inches, ...).
inline py::bytes png_bytes(const py::object &figure, py::dict options) {
    py::object buffer = import_attr("io", "BytesIO")();
    options["format"] = "png";
    figure.attr("savefig")(buffer, **options);
    return buffer.attr("getvalue")();
}

// Saves `figure` as a PNG at `path`, whole or not at all.
inline void save_figure(const py::object &figure, const std::string &path, py::dict options) {
    write_file_atomically(path, png_bytes(figure, std::move(options)));
}

// Saves pyplot's current figure as a PNG at `path`, whole or not at all.
inline void save_current_figure(const std::string &path, py::dict options) {
    save_figure(pyplot().attr("gcf")(), path, std::move(options));
}

// Saves an H×W×3 uint8 array (or a Pillow image) as a PNG at `path`, whole or
// not at all.
inline void save_image(const std::string &path, const py::object &picture) {
    py::object image_type = import_attr("PIL.Image", "Image");
    py::object image = py::isinstance(picture, image_type) ? picture : import_attr("PIL.Image", "fromarray")(picture);
    py::object buffer = import_attr("io", "BytesIO")();
    image.attr("save")(buffer, py::arg("format") = "PNG");
    write_file_atomically(path, buffer.attr("getvalue")());
}

}  // namespace qalvor::plots
