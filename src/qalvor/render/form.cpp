// qalvor.render.form: `Form`, a query about the engine's scene tree, sent as a request; the answer
// (an envelope with a `form` payload) is kept in `received` and read through the getters.
#include "module.hpp"
#include "pyclass.hpp"

namespace py = pybind11;

namespace qalvor::render::form {

// Refuses anything but a string before touching the payload, so a bad value leaves the message as
// it was; it is registered as `_type` and called by init only for a non-empty type.
void set_type(py::object self, py::object type) {
    if (!py::isinstance<py::str>(type)) throw py::type_error("type needs to be a string");
    payload_of(self).attr("type") = type;
}

// The value goes straight into has_subform_data with no check here, so the message field's own
// conversion decides what is accepted.
void set_children_data(py::object self, py::object get_data) { payload_of(self).attr("has_subform_data") = get_data; }

// With the default empty type the payload's type stays unset; received starts as None so every
// getter raises until an answer has arrived.
void init(py::object self, py::object, py::object type, py::object get_child_data) {
    if (!type.equal(py::str(""))) self.attr("_type")(type);
    self.attr("_get_children_data")(get_child_data);
    self.attr("received") = py::none();
}

// An envelope without a form payload sets received back to None, so an answer of another kind also
// drops an earlier form answer.
void receive(py::object self, py::object qobj) {
    self.attr("received") = py::bool_(qobj.attr("HasField")("form")) ? qobj : py::none();
}

// The answer's payload; the answer's own containers are handed out, not copies.
py::object answer(const py::object &self, const char *what) {
    py::object received = self.attr("received");
    if (received.is_none()) {
        // The error is set in the Python error state and rethrown, so the caller sees an
        // AttributeError with this text rather than a generic exception.
        PyErr_SetString(PyExc_AttributeError,
                        (std::string("the form has no answer from the engine, so no ") + what +
                         "; send it with update() and test has_received() first")
                            .c_str());
        throw py::error_already_set();
    }
    return received.attr("form");
}

}  // namespace qalvor::render::form

QALVOR_MODULE(m) {
    using namespace qalvor::render::form;
    qalvor::preload({"qalvor.array_codec"});
    // Besides the listed fields, the clear callback also resets received, so has_received() turns
    // false together with them.
    qalvor::SceneClass(m, "Form", "Form", "form", "A query about the engine's scene tree; keeps the engine's answer.")
        .init(&init, py::arg("nsocket"), py::arg("type") = "", py::arg("get_child_data") = false)
        .clears({"values", "words", "subforms", "parent_name"}, [](py::object self) { self.attr("received") = py::none(); })
        .def("_receive", &receive, py::arg("qobj"))
        .def("has_received", [](py::object self) { return !self.attr("received").is_none(); })
        .def("get_received_data", [](py::object self) { return self.attr("received"); })
        .def("get_values", [](py::object self) { return answer(self, "values").attr("values"); })
        .def("get_words", [](py::object self) { return answer(self, "words").attr("words"); })
        .def("get_subforms", [](py::object self) { return answer(self, "subforms").attr("subforms"); })
        .def("get_parent", [](py::object self) { return answer(self, "parent").attr("parent_name"); })
        .def("_type", &set_type, py::arg("type"))
        .def("_get_children_data", &set_children_data, py::arg("get_data") = false)
        .attr("_reply_wanted", py::bool_(true));
}
