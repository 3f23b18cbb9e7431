// qalvor.utils: small helpers for scripts and the package's own modules.
//
// remap(array) turns an image of any numeric type into 8-bit values for
// display, without changing its shape:
//   - the finite values are stretched linearly so that the smallest becomes 0
//     and the largest 255, rounded to the nearest integer;
//   - NaN becomes 0, +inf 255 and -inf 0;
//   - a constant image has no range to stretch and keeps its brightness: a
//     floating-point image whose value lies within 0..1 (the float convention)
//     becomes value * 255, any other value is clipped to 0..255; an image with
//     no finite value at all becomes 0 (and 255 where it is +inf);
//   - booleans map False to 0 and True to 255.
// get_project_root() is the folder of the installed package.
#include "module.hpp"
#include "pyclass.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace py = pybind11;

namespace qalvor::utils {

uint8_t clip_round(double v) {
    if (!(v > 0.0)) return 0;  // NaN too
    if (v >= 255.0) return 255;
    return static_cast<uint8_t>(std::lround(v));
}

py::array remap(py::object image) {
    py::module_ np = py::module_::import("numpy");
    py::object arr = np.attr("asarray")(image);
    const std::string kind = py::str(arr.attr("dtype").attr("kind")).cast<std::string>();
    if (kind != "b" && kind != "i" && kind != "u" && kind != "f")
        throw py::type_error("remap() needs an array of numbers (bool, int or float), got dtype " +
                             py::str(arr.attr("dtype")).cast<std::string>());
    auto values = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(arr);
    if (!values) throw py::error_already_set();
    std::vector<py::ssize_t> shape(values.shape(), values.shape() + values.ndim());
    py::array_t<uint8_t> out(shape);
    const double *src = values.data();
    uint8_t *dst = out.mutable_data();
    const size_t n = static_cast<size_t>(values.size());
    const bool is_float = kind == "f";
    {
        py::gil_scoped_release nogil;
        if (kind == "b") {
            for (size_t i = 0; i < n; ++i) dst[i] = src[i] != 0.0 ? 255 : 0;
        } else {
            double lo = std::numeric_limits<double>::infinity(), hi = -lo;
            for (size_t i = 0; i < n; ++i) {
                const double v = src[i];
                if (std::isfinite(v)) {
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
            }
            const bool any = lo <= hi;
            const bool stretch = any && hi > lo;
            const double scale = stretch ? 255.0 / (hi - lo) : 0.0;
            uint8_t constant = 0;
            if (any && !stretch) constant = (is_float && lo >= 0.0 && lo <= 1.0) ? clip_round(lo * 255.0) : clip_round(lo);
            for (size_t i = 0; i < n; ++i) {
                const double v = src[i];
                if (std::isnan(v)) {
                    dst[i] = 0;
                } else if (std::isinf(v)) {
                    dst[i] = v > 0 ? 255 : 0;
                } else if (stretch) {
                    dst[i] = clip_round((v - lo) * scale);
                } else {
                    dst[i] = constant;
                }
            }
        }
    }
    return out;
}

py::object project_root() {
    py::object qalvor = py::module_::import("qalvor");
    py::object os_path = py::module_::import("os.path");
    py::object folder = os_path.attr("dirname")(os_path.attr("abspath")(qalvor.attr("__file__")));
    return py::module_::import("pathlib").attr("Path")(folder);
}

}  // namespace qalvor::utils

QALVOR_MODULE(m) {
    m.doc() = "Helpers: remap() of an image for display, get_project_root().";
    qalvor::preload({"numpy"});
    m.def("remap", &qalvor::utils::remap, py::arg("array"),
          "An image's values mapped to uint8 0..255 for display, same shape: finite values stretched linearly "
          "from their minimum (0) to their maximum (255); NaN -> 0, +inf -> 255, -inf -> 0; a constant image "
          "keeps its brightness (float in 0..1: value * 255, otherwise clipped to 0..255); bool: 0 / 255.");
    m.def("get_project_root", &qalvor::utils::project_root, "The folder of the installed qalvor package (a pathlib.Path).");
}
