// qalvor.load: `Load`, the request that has the engine load a `.qvr` scene file; `objects_from_answers`
// makes one scene object per envelope the engine answers with, addressing the object it loaded.
#include "arguments.hpp"
#include "module.hpp"
#include "pyclass.hpp"

#include <string>

namespace py = pybind11;

namespace qalvor::load {

void init(py::object self, py::object, py::object filepath, py::object panel_location, py::object send_absolute_path) {
    // A path relative to the engine (one of its own assets) travels unchanged when asked.
    py::object path = arg::path(filepath, "Load: filepath");
    if (py::bool_(send_absolute_path)) path = import_attr("os.path", "abspath")(path);
    self.attr("proto").attr("filepath").attr("append")(path);
    self.attr("_objects") = py::dict();
    if (!panel_location.is_none()) self.attr("send_to")(panel_location);
}

// Tags name objects of the file that the load is to update; the message library
// stores a copy and refuses anything but a LoadTag. Does not chain.
void add_tag(py::object self, py::object tag) { payload_of(self).attr("load_tag").attr("append")(tag); }

py::list sorted_by_name(py::object self) {
    py::object key = py::cpp_function([](py::object obj) { return obj.attr("get_name")(); });
    py::list values(py::dict(self.attr("_objects")).attr("values")());
    values.attr("sort")(py::arg("key") = key);  // stable: equal names keep the dict's order
    return values;
}

// One object per answer, of the class registered for its type (else the base), under its unique name in
// `load._objects`; only the base's state is set up (id and name the engine's), no class constructor runs.
py::dict objects_from_answers(py::object load, py::iterable answers, py::object nsocket) {
    py::object base = scene_base();
    py::dict objects = load.attr("_objects");
    for (py::handle answer : answers) {
        std::string type = answer.attr("type").cast<std::string>();
        py::object cls = scene_class(type);
        if (cls.is_none()) cls = base;
        py::object obj = cls.attr("__new__")(cls);
        base.attr("__init__")(obj, nsocket, py::str(type));
        if (answer.attr("id").cast<uint64_t>() != 0) obj.attr("_qobj_id") = answer.attr("id");
        py::str name = answer.attr("name");
        if (py::len(name) != 0) obj.attr("_qobj_name") = name;
        objects[obj.attr("get_name")()] = obj;
    }
    return objects;
}

}  // namespace qalvor::load

QALVOR_MODULE(m) {
    using namespace qalvor::load;
    qalvor::preload({"os"});
    qalvor::SceneClass(m, "Load", "Load", "load",
                       "Has the engine load a .qvr scene file, optionally into a panel; holds the objects loaded.")
        .init(&init, py::arg("nsocket"), py::arg("filepath"), py::arg("panel_location") = py::none(),
             py::arg("send_absolute_path") = true)
        .def("add_tag", &add_tag, py::arg("tag"))
        .def("objects", [](py::object self) { return self.attr("_objects"); })
        .def("get_objects_sorted_by_name", &sorted_by_name)
        // Clearing selects the member: a load sent without tags carries an empty
        // `load` from its second send on, which the engine treats as no tags.
        .clears_payload()
        .attr("_reply_wanted", py::bool_(true));
    m.def("objects_from_answers", &objects_from_answers, py::arg("load"), py::arg("answers"), py::arg("nsocket"),
          "Enters into load._objects one scene object per answer envelope of the engine (id, type, name), "
          "of the class its type names; returns load._objects.");
}
