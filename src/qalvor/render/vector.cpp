// qalvor.render.vector: the vector scene object `Vector`.
//
// A `Numpy` for 1-D data, sent with visualisation off and read as 1-D, under its
// own type string and unique name; everything but the constructor is Numpy's.
#include "module.hpp"
#include "pyclass.hpp"

namespace py = pybind11;

namespace qalvor::render::vector {

void init(py::object self, py::object nsocket, py::object data, py::object filepath) {
    import_attr("qalvor.render.numpy", "Numpy").attr("__init__")(self, nsocket, data, filepath);
    self.attr("visualize")(false);
    self.attr("read_as_1d_data")(true);
}

}  // namespace qalvor::render::vector

QALVOR_MODULE(m) {
    using namespace qalvor::render::vector;
    qalvor::SceneClass(m, "Vector", "Vector", "numpy",
                       "1-D data for the engine: a Numpy sent with visualisation off, read as 1-D, under its own "
                       "type and a fresh unique name. Nothing is sent before update().",
                       qalvor::import_attr("qalvor.render.numpy", "Numpy"))
        .def("__init__", &init, py::arg("nsocket"), py::arg("data") = py::none(), py::arg("filepath") = py::none(),
             "As Numpy's constructor, then: type \"Vector\", a new unique name, visualize(False), "
             "read_as_1d_data(True). Sends nothing.");
}
