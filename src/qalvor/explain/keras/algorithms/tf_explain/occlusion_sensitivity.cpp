// qalvor.explain.keras.algorithms.tf_explain.occlusion_sensitivity:
// `OcclusionSensitivity`: how much the class probability drops when a square
// patch of the image is covered, for every patch of a grid; the covered images
// run through the model in batches.
#include "explain.hpp"
#include "module.hpp"
#include "pyclass.hpp"

#include <algorithm>

namespace py = pybind11;
namespace ex = qalvor::explain;

namespace {

// Class probabilities of a batch, as numpy rows.
py::object probabilities(const py::object &model, const py::object &batch, const py::object &postprocess_fn) {
    // training=False runs layers such as dropout and batch normalisation in inference mode, so
    // every batch, the reference image included, is scored the same way.
    py::object outputs = model(batch, py::arg("training") = false);
    // When postprocess_fn is given it replaces ex::predictions entirely; it must turn the raw
    // outputs into one row of class probabilities per image.
    py::object probs = postprocess_fn.is_none() ? ex::predictions(outputs) : postprocess_fn(outputs);
    return ex::numpy().attr("asarray")(probs);
}

py::tuple explain(py::object /*self*/, py::object img, py::object model, py::object class_index, long patch_size,
                  py::object postprocess_fn, long batch_size, py::object fill) {
    // A patch_size below 1 would give a zero or negative grid size and a division by zero in the
    // grid computation below, so it is rejected first.
    if (patch_size < 1) throw py::value_error("patch_size must be at least 1, got " + std::to_string(patch_size));
    py::module_ np = ex::numpy();
    py::object x = ex::one_image(img, model, "img");
    const py::ssize_t h = ex::dim(x, 1), w = ex::dim(x, 2);
    // The grid size is rounded up, so a partial patch at the right or bottom edge still counts: h
    // = 100 with patch_size 16 gives gh = 7, and the last patch row covers only pixel rows 96..99.
    const py::ssize_t gh = (h + patch_size - 1) / patch_size, gw = (w + patch_size - 1) / patch_size;
    // With no fill, x.mean() takes the mean over all pixels and channels, one scalar that replaces
    // every covered value.
    py::object fill_value = fill.is_none() ? x.attr("mean")() : fill;

    py::object reference = probabilities(model, x, postprocess_fn);
    // The class index is checked against the number of columns of the reference probabilities, so
    // it must name a real class of the model's output.
    const long c = ex::checked_class(class_index, ex::dim(reference, -1), "class_index");
    // p0 is the class probability of the uncovered image, the baseline that every drop is measured
    // against.
    const double p0 = reference[py::make_tuple(0, c)].cast<double>();

    // patch number of every pixel, row by row
    py::object rows = np.attr("floor_divide")(np.attr("arange")(h), patch_size);
    py::object cols = np.attr("floor_divide")(np.attr("arange")(w), patch_size);
    // patch_of is h×w and holds each pixel's patch id, row-major over the grid: with patch_size 16
    // and gw = 14, pixel (20, 35) lies in patch row 1 and column 2, so its id is 1*14 + 2 = 16.
    py::object patch_of = py::object(rows[py::make_tuple(py::slice(0, h, 1), py::none())]) * py::int_(gw) +
                          py::object(cols[py::make_tuple(py::none(), py::slice(0, w, 1))]);

    py::list drops;
    // Each (start, stop) pair names patch ids start..stop-1. Each batch holds one covered copy of
    // the image per patch, so at most batch_size images go through the model at a time.
    for (auto [start, stop] : ex::chunks(gh * gw, batch_size)) {
        py::object ids = np.attr("arange")(start, stop);
        // Broadcasting the 1×h×w patch ids against the k×1×1 ids gives a k×h×w mask; image k
        // covers exactly the pixels of patch start + k.
        py::object covered = np.attr("equal")(patch_of[py::make_tuple(py::none(), py::ellipsis())],
                                              ids[py::make_tuple(py::slice(0, stop - start, 1), py::none(), py::none())]);
        // The trailing new axis spreads the mask over the channels, so every channel of a covered
        // pixel takes fill_value. The result is cast to float32 whatever the dtype of x or of
        // fill.
        py::object batch = np.attr("where")(covered[py::make_tuple(py::ellipsis(), py::none())], fill_value, x)
                               .attr("astype")("float32");
        py::object probs = probabilities(model, batch, postprocess_fn);
        // A positive drop means that covering the patch lowered the class probability; a negative
        // drop means that covering it raised it.
        drops.append(py::float_(p0) - py::object(probs[py::make_tuple(py::slice(0, stop - start, 1), c)]));
    }
    // The drops were appended in patch-id order, which is row-major, so reshaping them to gh×gw
    // puts each drop at its patch's grid cell.
    py::object grid = np.attr("concatenate")(drops).attr("reshape")(gh, gw).attr("astype")("float32");
    // Indexing the grid with each pixel's patch row and patch column copies every patch's drop
    // onto all of its pixels, giving an h×w map.
    py::object map = np.attr("take")(np.attr("take")(grid, rows, py::arg("axis") = 0), cols, py::arg("axis") = 1);
    return py::make_tuple(map, grid);
}

}  // namespace

QALVOR_MODULE(m) {
    qalvor::PyClass(m, "OcclusionSensitivity", py::none(),
                    "Occlusion sensitivity: the drop of the class probability when a patch is covered.")
        .def("__init__", [](py::object) {})
        .def("explain", &explain, py::arg("img"), py::arg("model"), py::arg("class_index"),
             py::arg("patch_size") = 16, py::arg("postprocess_fn") = py::none(), py::arg("batch_size") = 32,
             py::arg("fill") = py::none(),
             "Returns (map H×W, grid): for every patch of patch_size×patch_size pixels, p(class | image) minus "
             "p(class | image with the patch covered by fill, default the image's mean), spread over the patch's "
             "pixels in map. postprocess_fn turns the model's outputs into class probabilities.");
}
