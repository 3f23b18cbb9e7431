// qalvor.save: `Save`, the command that has the engine write its current scene
// to a `.qvr` scene file. Sent while it is made, as a request: an engine that
// cannot write the file answers with its refusal, which the base raises as
// RuntimeError, so a failed save never passes for a done one.
#include "arguments.hpp"
#include "module.hpp"
#include "pyclass.hpp"

namespace py = pybind11;

namespace qalvor::save {

// The path goes out absolute, taken from the script's current directory; the
// caller names the file, extension included.
void init(py::object self, py::object, py::object filepath) {
    py::object path = import_attr("os.path", "abspath")(arg::path(filepath, "Save: filepath"));
    self.attr("proto").attr("filepath").attr("append")(path);
    send(self);
}

}  // namespace qalvor::save

QALVOR_MODULE(m) {
    using namespace qalvor::save;
    qalvor::preload({"os"});
    qalvor::SceneClass(m, "Save", "Save", nullptr, "Has the engine write its current scene to a .qvr file; sent when made.")
        .init(&init, py::arg("nsocket"), py::arg("filepath"))
        .attr("_reply_wanted", py::bool_(true));
}
