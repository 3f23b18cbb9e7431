// qalvor.load: `Load`, the command that has the engine load a `.qvr` scene file,
// optionally into a panel, and that holds the scene objects made for what the
// engine loaded.
//
// The command goes out as a request. The engine answers with one envelope per
// object it loaded (its id, type string and unique name), or refuses the file,
// which the base raises as RuntimeError. `objects_from_answers` turns those
// answers into scene objects that address the engine's objects.
#include "module.hpp"
#include "pyclass.hpp"

#include <string>
#include <unordered_map>
#include <utility>

namespace py = pybind11;

namespace qalvor::load {

void init(py::object self, py::object nsocket, py::object filepath, py::object panel_location,
          py::object send_absolute_path) {
    import_attr("qalvor.render.qobj", "Qobj").attr("__init__")(self, nsocket, self.attr("get_type")());
    // A path relative to the engine (one of its own assets) travels unchanged when asked.
    py::object path = py::bool_(send_absolute_path) ? import_attr("os.path", "abspath")(filepath) : filepath;
    self.attr("proto").attr("filepath").attr("append")(path);
    self.attr("_objects") = py::dict();
    if (!panel_location.is_none()) self.attr("send_to")(panel_location);
}

// Tags name objects of the file that the load is to update; the message library
// stores a copy and refuses anything but a LoadTag. Does not chain.
void add_tag(py::object self, py::object tag) { self.attr("proto").attr("load").attr("load_tag").attr("append")(tag); }

py::list sorted_by_name(py::object self) {
    py::object key = py::cpp_function([](py::object obj) { return obj.attr("get_name")(); });
    py::list values(py::dict(self.attr("_objects")).attr("values")());
    values.attr("sort")(py::arg("key") = key);  // stable: equal names keep the dict's order
    return values;
}

void clear_data(py::object self) {
    // Clearing selects the member: a load sent without tags carries an empty
    // `load` from its second send on, which the engine treats as no tags.
    self.attr("proto").attr("load").attr("ClearField")("load_tag");
}

// The class of each type string the engine may name; types without a class of
// their own become plain scene objects.
const std::pair<const char *, std::pair<const char *, const char *>> kClasses[] = {
    {"Panel", {"qalvor.render.panel", "Panel"}},
    {"Text", {"qalvor.render.text", "Text"}},
    {"Image", {"qalvor.render.image", "Image"}},
    {"Numpy", {"qalvor.render.numpy", "Numpy"}},
    {"Vector", {"qalvor.render.vector", "Vector"}},
    {"Chart", {"qalvor.render.chart", "Chart"}},
    {"Table", {"qalvor.render.table", "Table"}},
    {"Plot3D", {"qalvor.render.plot3D", "Plot3D"}},
    {"Particles", {"qalvor.render.particles", "Particles"}},
    {"Mesh", {"qalvor.render.mesh", "Mesh"}},
    {"LegacyChart", {"qalvor.render.legacychart", "LegacyChart"}},
    {"Wedges", {"qalvor.render.wedges", "Wedges"}},
    {"Form", {"qalvor.render.form", "Form"}},
    {"Onnx", {"qalvor.render.model", "Model"}},
};

// The class for a type string, imported on first use; the base when the type
// has no class or its module cannot be imported.
py::object class_for(const std::string &type, const py::object &base) {
    for (const auto &entry : kClasses) {
        if (type != entry.first) continue;
        try {
            return import_attr(entry.second.first, entry.second.second);
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_ImportError) || e.matches(PyExc_AttributeError)) return base;
            throw;
        }
    }
    return base;
}

// One scene object per answer envelope, entered into `load._objects` under its
// unique name. The objects are made without their class's constructor (which
// would write and possibly send a payload): only the base's state is set up,
// with the engine's id and name, so that later updates and deletes reach the
// object the engine loaded.
py::dict objects_from_answers(py::object load, py::iterable answers, py::object nsocket) {
    py::object base = import_attr("qalvor.render.qobj", "Qobj");
    py::dict objects = load.attr("_objects");
    std::unordered_map<std::string, py::object> classes;
    for (py::handle answer : answers) {
        std::string type = answer.attr("type").cast<std::string>();
        auto found = classes.find(type);
        if (found == classes.end()) found = classes.emplace(type, class_for(type, base)).first;
        py::object cls = found->second;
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
    py::object base = qalvor::import_attr("qalvor.render.qobj", "Qobj");
    py::module_::import("os");
    qalvor::PyClass(m, "Load", base,
                    "Has the engine load a .qvr scene file, optionally into a panel; holds the objects loaded.")
        .type_string("Load")
        .def("__init__", &init, py::arg("nsocket"), py::arg("filepath"), py::arg("panel_location") = py::none(),
             py::arg("send_absolute_path") = true)
        .def("add_tag", &add_tag, py::arg("tag"))
        .def("objects", [](py::object self) { return self.attr("_objects"); })
        .def("get_objects_sorted_by_name", &sorted_by_name)
        .def("_clear_data", &clear_data)
        .attr("_reply_wanted", py::bool_(true));
    m.def("objects_from_answers", &objects_from_answers, py::arg("load"), py::arg("answers"), py::arg("nsocket"),
          "Enters into load._objects one scene object per answer envelope of the engine (id, type, name), "
          "of the class its type names; returns load._objects.");
}
