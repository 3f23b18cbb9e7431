// Plot pictures: matplotlib's pyplot on the Agg backend (pictures only, never a
// window); figures and images saved as PNG files written whole (rendered in
// memory, then a temporary file renamed over the target), so that a failure
// leaves an older file as it was; and figures kept between calls by the object
// that draws them (one drawn again each epoch is updated, not made anew).
#pragma once

#include <pybind11/pybind11.h>

#include "atomic_file.hpp"
#include "pyclass.hpp"

#include <cstdint>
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

// A figure outside pyplot (pyplot neither counts nor shows it) on an Agg canvas,
// made as pyplot would make it: `options` as for matplotlib's Figure.
inline py::object agg_figure(py::dict options) {
    pyplot();  // the backend is settled before any figure exists
    py::object figure = import_attr("matplotlib.figure", "Figure")(**options);
    import_attr("matplotlib.backends.backend_agg", "FigureCanvasAgg")(figure);
    return figure;
}

// Puts the subplot parameters of `figure` back to those of a new figure (and
// its subplots where a new one has them), so that a reused figure is laid out
// by tight_layout from the same start as a new one.
inline void reset_subplot_params(const py::object &figure) {
    py::object rc = import_attr("matplotlib", "rcParams");
    py::dict params;
    for (const char *key : {"left", "bottom", "right", "top", "wspace", "hspace"})
        params[key] = rc[py::str(std::string("figure.subplot.") + key)];
    figure.attr("subplots_adjust")(**params);
}

// matplotlib's settings now: a kept figure was made under them, and is made
// anew when they changed (a new figure takes its fonts, sizes and colours from
// them).
inline py::dict settings() { return py::dict(import_attr("matplotlib", "rcParams")); }

namespace detail {
// owner address -> (weak reference to the owner, what it keeps); never freed,
// so that it outlives every owner even while the interpreter shuts down.
inline py::dict &kept_store() {
    static py::dict *store = new py::dict();
    return *store;
}
}  // namespace detail

// What `owner` keeps between calls (figures and their artists, by name): a dict,
// empty at first, dropped when the owner is. An owner that cannot be weakly
// referenced keeps nothing: it gets a new empty dict on every call.
inline py::dict kept(const py::object &owner) {
    py::dict &store = detail::kept_store();
    py::int_ key(reinterpret_cast<std::uintptr_t>(owner.ptr()));
    if (store.contains(key)) {
        py::tuple entry = store[key];
        if (entry[0]().is(owner)) return entry[1];
    }
    py::dict figures;
    py::object ref;
    try {
        ref = import_attr("weakref", "ref")(owner, py::cpp_function([key](py::handle) {
            detail::kept_store().attr("pop")(key, py::none());
        }));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        return figures;
    }
    store[key] = py::make_tuple(ref, figures);
    return figures;
}

}  // namespace qalvor::plots
