// qalvor.explain.keras.keras_imaging: reading an image file into an RGB array,
// and drawing an image or attribution map into a PNG file.
#include "explain.hpp"
#include "module.hpp"

#include <string>

namespace py = pybind11;
namespace ex = qalvor::explain;

namespace {

constexpr int kGrayTopPercentile = 99;  // gray maps are white from this percentile up

// H×W×3 uint8 RGB (gray, palette and alpha images converted); resized to
// size = (width, height) when given.
py::object load_image(py::object file_path, py::object size) {
    py::object image = py::module_::import("PIL.Image").attr("open")(file_path).attr("convert")("RGB");
    if (!size.is_none()) image = image.attr("resize")(size);
    return ex::numpy().attr("asarray")(image);
}

// Draws `image` with pyplot (a new figure unless ax is given, axes off) and
// saves it as <result_dir>/<title>.png. Two axes, or grayscale == True: gray,
// 3-D arrays first summed as absolute values over channels, white from the 99th
// percentile up. Otherwise colour, the image shifted by +127.5 (the centring of
// attribution_methods.load_image undone), clipped to 0..255 and cast to uint8.
void show_image(py::object image, py::object result_dir, py::object grayscale, py::object ax, py::object title) {
    const std::string name = ex::plain_file_name(title, "title") + ".png";
    const std::string path = ex::result_path(result_dir, name);
    py::module_ np = ex::numpy();
    py::module_ plt = ex::pyplot();
    const int nd = ex::ndim(image);
    if (ax.is_none()) plt.attr("figure")();
    plt.attr("axis")("off");
    if (nd == 2 || grayscale.equal(py::bool_(true))) {
        py::object gray = nd == 3 ? np.attr("sum")(np.attr("abs")(image), py::arg("axis") = 2) : image;
        plt.attr("imshow")(gray, py::arg("cmap") = plt.attr("cm").attr("gray"), py::arg("vmin") = np.attr("min")(gray),
                           py::arg("vmax") = np.attr("percentile")(gray, kGrayTopPercentile));
    } else {
        // clipped, so that a value outside 0..255 saturates instead of wrapping around
        plt.attr("imshow")(np.attr("clip")(image + py::float_(ex::kPixelCentre), 0, 255).attr("astype")("uint8"));
    }
    ex::save_current_figure(path);
}

}  // namespace

QALVOR_MODULE(m) {
    m.def("load_image", &load_image, py::arg("file_path"), py::arg("size") = py::none(),
          "An image file as an H×W×3 uint8 RGB array, resized to size = (width, height) when given.");
    m.def("show_image", &show_image, py::arg("image"), py::arg("result_dir"), py::arg("grayscale") = true,
          py::arg("ax") = py::none(), py::arg("title") = "",
          "Draws an image or map with pyplot and saves it as <result_dir>/<title>.png; title must be a plain file "
          "name. The figure stays open.");
}
