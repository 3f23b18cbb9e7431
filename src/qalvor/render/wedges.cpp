// qalvor.render.wedges: `Wedges`, the pie chart: a circle divided into one
// sector per label, each sized by its label's value.
//
// Labels set with pielabels() add up until the next send, which carries them
// and empties the map again.
#include "module.hpp"
#include "payload.hpp"
#include "pyclass.hpp"

#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace qalvor::render::wedges {

// Every entry is checked before any is written: a bad one leaves the map as
// it was.
void pielabels(py::object self, py::object labels) {
    if (labels.is_none() || !py::hasattr(labels, "keys"))
        throw py::type_error("Wedges.pielabels: pielabels must be a mapping of label to value, not " +
                             qalvor::type_name(labels));
    std::vector<std::pair<py::object, double>> entries;
    for (py::handle key : labels) {
        if (!PyUnicode_Check(key.ptr()))
            throw py::type_error("Wedges.pielabels: label " + py::repr(key).cast<std::string>() + " must be a string");
        entries.emplace_back(py::reinterpret_borrow<py::object>(key),
                             qalvor::payload::number(labels[key], "Wedges.pielabels: value of '" +
                                                                      key.cast<std::string>() + "'"));
    }
    py::object map = qalvor::payload_of(self).attr("pielabels");
    for (const auto &e : entries) map[e.first] = e.second;
}

}  // namespace qalvor::render::wedges

QALVOR_MODULE(m) {
    using namespace qalvor::render::wedges;
    qalvor::preload({"os", "numbers"});
    m.attr("pie_msg") = py::module_::import("qalvor.proto.pie_msg");
    qalvor::SceneClass(m, "Wedges", "Wedges", "pie",
                       "A pie chart: one sector per label, sized by the label's value. Labels add up until the "
                       "next update(), which sends them.")
        .init([](py::object, py::object) {}, py::arg("nsocket"))
        .chained("pielabels", &pielabels, py::arg("pielabels") = py::none(), "Sets label -> value entries.")
        .clone()
        .clears_payload();
}
