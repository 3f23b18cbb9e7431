// qalvor.QalvorViz: one-call model viewers.
//
//   viewer = TorchViz()                     # own context; the engine's scene is wiped
//   viewer.create_torch_model(net, x)       # export to ONNX and send, with x as input
//   viewer.model_inference(x2)              # send new inputs; the engine runs the model
//   viewer.show_input(x2)                   # first sample of the batch as a picture
//   del viewer                              # disconnects
//
// Each method is one short chain on the viewer's context, its image object and
// its model object. The pause after `model_inference` goes through this
// module's `time` attribute (`time.sleep`), looked up at each call.
#include "module.hpp"
#include "pyclass.hpp"

namespace py = pybind11;

namespace qalvor::QalvorViz {

constexpr double kImagePosition[3] = {-10.0, 2.5, 0.0};
constexpr double kImageScale[3] = {0.25, 0.25, 0.0};

py::module_ self_module() { return py::module_::import("qalvor.QalvorViz"); }

py::object placed(py::object image) {
    return image.attr("position")(kImagePosition[0], kImagePosition[1], kImagePosition[2])
        .attr("scale")(kImageScale[0], kImageScale[1], kImageScale[2]);
}

void init(py::object self) {
    py::module_ m = self_module();
    py::object context = m.attr("qvr").attr("Context")();
    self.attr("context") = context;
    self.attr("iimage") = placed(context.attr("image")());
    self.attr("vmodel") = context.attr("model")();
    context.attr("wipe_scene")();
}

// Runs when the viewer goes; a viewer whose construction failed before its
// context existed has nothing to close, and a second call closes nothing.
void finalise(py::object self) {
    py::dict attrs = self.attr("__dict__");
    if (!attrs.contains("context") || attrs.contains("_disconnected")) return;
    attrs["_disconnected"] = true;
    attrs["context"].attr("disconnect")();
}

py::object host_array(const py::object &tensor) { return tensor.attr("detach")().attr("cpu")().attr("numpy")(); }

// A PyTorch tensor; torch is not imported for the test: no value is a tensor
// before torch is loaded.
bool is_torch_tensor(const py::handle &value) {
    py::object torch = py::module_::import("sys").attr("modules").attr("get")("torch");
    return !torch.is_none() && py::bool_(torch.attr("is_tensor")(value));
}

// Every viewer shows a PyTorch tensor (batch, channels, height, width).
void show_input(py::object self, py::object inputs) {
    if (!is_torch_tensor(inputs))
        throw py::type_error("show_input: inputs must be a PyTorch tensor (batch, channels, height, width), not " +
                             qalvor::type_name(inputs));
    py::module_ m = self_module();
    py::object sample = inputs[py::make_tuple(0, py::slice(py::none(), py::none(), py::none()),
                                              py::slice(py::none(), py::none(), py::none()),
                                              py::slice(py::none(), py::none(), py::none()))];
    py::object np_image = m.attr("np").attr("moveaxis")(host_array(sample), 0, -1);
    py::object remapped = m.attr("qutils").attr("remap")(np_image);
    placed(self.attr("iimage")).attr("update")(py::arg("data") = remapped);
}

// Sends the model object with its new inputs, then pauses unless `sleep` is None.
void send_and_pause(const py::object &self, py::object inputs, py::object sleep) {
    self.attr("vmodel").attr("inputs")(inputs).attr("update")();
    if (!sleep.is_none()) self_module().attr("time").attr("sleep")(sleep);
}

void send_debug(const py::object &self, py::object inputs) { self.attr("vmodel").attr("inputs")(inputs).attr("debug")(); }

}  // namespace qalvor::QalvorViz

QALVOR_MODULE(m) {
    using namespace qalvor::QalvorViz;
    m.attr("qvr") = py::module_::import("qalvor");
    m.attr("qutils") = py::module_::import("qalvor.utils");
    m.attr("np") = py::module_::import("numpy");
    m.attr("time") = py::module_::import("time");

    py::object base =
        qalvor::PyClass(m, "QalvorViz", py::none(),
                        "A model viewer: its own context (`context`), an image object for one input sample "
                        "(`iimage`) and a model object (`vmodel`). Making one wipes the engine's scene; dropping "
                        "it disconnects.")
            .def("__init__", &init)
            .def("__del__", &finalise, "Disconnects the viewer's context (once).")
            .def("show_input", &show_input, py::arg("inputs"),
                 "Shows the first sample of a PyTorch tensor (batch, channels, height, width) as a picture; "
                 "anything else raises TypeError.")
            .type();

    qalvor::PyClass(m, "TorchViz", base, "Viewer of a PyTorch module.")
        .def("create_torch_model",
             [](py::object self, py::object model, py::object inputs) {
                 self.attr("vmodel").attr("torch")(model, inputs).attr("update")();
             },
             py::arg("model"), py::arg("inputs"),
             "Exports the module to ONNX with the example `inputs` and sends it with them.")
        .def("model_inference",
             [](py::object self, py::object inputs, py::object sleep) { send_and_pause(self, host_array(inputs), sleep); },
             py::arg("inputs"), py::arg("sleep") = py::none(),
             "Sends the tensor as the model's input, then pauses `sleep` seconds unless it is None.")
        .def("model_debug", [](py::object self, py::object inputs) { send_debug(self, host_array(inputs)); },
             py::arg("inputs"), "Sends the tensor as the model's input in debug mode.");

    // ONNX and Keras viewers take what Model.inputs takes, unchanged.
    auto inference = [](py::object self, py::object inputs, py::object sleep) { send_and_pause(self, inputs, sleep); };
    const char *inference_doc = "Sends `inputs` (an array, a .npy/.npz path or a dict of arrays) as the model's "
                                "input, then pauses `sleep` seconds unless it is None.";
    const char *debug_doc = "Sends `inputs` as the model's input in debug mode.";

    qalvor::PyClass(m, "OnnxViz", base, "Viewer of an ONNX file.")
        .def("create_onnx_model", [](py::object self, py::object path) { self.attr("vmodel").attr("onnx")(path).attr("update")(); },
             py::arg("path"), "Sends the ONNX file at `path`.")
        .def("model_inference", inference, py::arg("inputs"), py::arg("sleep") = 2, inference_doc)
        .def("model_debug", &send_debug, py::arg("inputs"), debug_doc);

    qalvor::PyClass(m, "KerasViz", base, "Viewer of a Keras model.")
        .def("create_keras_model",
             [](py::object self, py::object model, py::object input_spec) {
                 self.attr("vmodel").attr("keras")(model, input_spec).attr("update")();
             },
             py::arg("model"), py::arg("input_spec"),
             "Converts the model to ONNX with its input signature `input_spec` and sends it.")
        .def("model_inference", inference, py::arg("inputs"), py::arg("sleep") = 2, inference_doc)
        .def("model_debug", &send_debug, py::arg("inputs"), debug_doc);
}
