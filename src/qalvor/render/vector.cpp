// qalvor.render.vector: the vector scene object `Vector`.
//
// A `Numpy` that sets or replaces 1-D data in the engine without overwriting
// whole objects: sent with visualisation off and marked to be read as 1-D,
// under its own type string and a fresh unique name. Everything but the
// constructor is Numpy's.
#include "module.hpp"
#include "pyclass.hpp"

namespace py = pybind11;

namespace qalvor::render::vector {

void init(py::object self, py::object nsocket, py::object data, py::object filepath) {
    import_attr("qalvor.render.numpy", "Numpy").attr("__init__")(self, nsocket, data, filepath);
    py::object type = import_attr("qalvor.render.vector", "Vector").attr("get_type")();
    self.attr("type") = type;
    self.attr("proto").attr("type") = type;  // the base stamps it again at each send
    self.attr("set_random_unique_name")();
    self.attr("visualize")(false);
    self.attr("read_as_1d_data")(true);
}

}  // namespace qalvor::render::vector

QALVOR_MODULE(m) {
    using namespace qalvor::render::vector;
    py::object base = qalvor::import_attr("qalvor.render.numpy", "Numpy");
    qalvor::import_attr("qalvor.render.qobj", "Qobj");
    qalvor::PyClass(m, "Vector", base,
                    "1-D data for the engine: a Numpy sent with visualisation off, read as 1-D, under its own "
                    "type and a fresh unique name. Nothing is sent before update().")
        .type_string("Vector")
        .def("__init__", &init, py::arg("nsocket"), py::arg("data") = py::none(), py::arg("filepath") = py::none(),
             "As Numpy's constructor, then: type \"Vector\", a new unique name, visualize(False), "
             "read_as_1d_data(True). Sends nothing.");
}
