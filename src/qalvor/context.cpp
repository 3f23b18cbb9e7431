// qalvor.context: `Context`, the link to one engine (the arguments, else QALVOR_ENGINE "host:port", else
// 127.0.0.1:7391) and the factory of scene objects, which come back unsent and are kept in `objects`.
#include "module.hpp"
#include "pyclass.hpp"

#include <string>
#include <utility>

namespace py = pybind11;

namespace qalvor::context {

// Caps how long launch() keeps polling a child it started. With kLaunchPoll between tries, that is
// at most about 600 rounds (30 / 0.05), plus the time each connect attempt itself takes.
constexpr double kLaunchWait = 30.0;   // seconds a started engine has to answer
constexpr double kLaunchPoll = 0.05;   // seconds between two tries
constexpr const char *kEnvVar = "QALVOR_ENGINE";

std::string repr_str(const py::handle &v) { return py::repr(v).cast<std::string>(); }

// QALVOR_ENGINE as (host or None, port or None).
std::pair<py::object, py::object> from_environment() {
    // os.environ is read on every call, so a QALVOR_ENGINE set from Python before a Context is
    // built takes effect. An unset or blank value gives neither host nor port.
    py::object value = import_attr("os", "environ").attr("get")(kEnvVar);
    if (value.is_none()) return {py::none(), py::none()};
    std::string text = py::str(value).attr("strip")().cast<std::string>();
    if (text.empty()) return {py::none(), py::none()};
    std::string host = text, port;
    // Splits at the last colon only when it is the port separator. Unbracketed, it must be the
    // only colon, so '::1' is taken whole as the host; bracketed, it must follow the first ']'.
    // Examples: 'box:7391' gives ('box', 7391), '[::1]:7391' gives ('::1', 7391), '[::1]' gives
    // ('::1', None).
    size_t colon = text.rfind(':');
    const bool bracketed = !text.empty() && text[0] == '[';
    if (colon != std::string::npos && (!bracketed || colon > text.find(']')) &&
        (bracketed || text.find(':') == colon)) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    // A leading '[' requires the host part to end in ']', so '[::1' or '[::1]x:80' raise
    // ValueError; otherwise the brackets are dropped.
    if (bracketed) {
        if (host.size() < 2 || host.back() != ']') throw py::value_error(std::string(kEnvVar) + " must be host:port, got '" + text + "'");
        host = host.substr(1, host.size() - 2);
    }
    py::object port_obj = py::none();
    if (!port.empty()) {
        // The five-digit limit keeps std::stol from overflowing and rejects signs, spaces and hex.
        // The range check then refuses '0' and '65536'. An empty port, as in 'box:', is no error
        // and leaves the port to the default.
        bool digits = port.find_first_not_of("0123456789") == std::string::npos && port.size() <= 5;
        long n = digits ? std::stol(port) : 0;
        if (!digits || n < 1 || n > 65535)
            throw py::value_error(std::string(kEnvVar) + " must be host:port with a port from 1 to 65535, got '" + text + "'");
        port_obj = py::int_(n);
    }
    // An empty host, as in ':7391', becomes None, so init falls back to the default host while
    // still taking the port.
    return {host.empty() ? py::object(py::none()) : py::object(py::str(host)), port_obj};
}

void init(py::object self, py::object host, py::object port, py::object timeout, py::object remote) {
    // Host and port are filled separately, each with this priority: a given argument, then
    // QALVOR_ENGINE, then qalvor.socket's defaults. The environment is not read at all when both
    // arguments are given.
    if (host.is_none() || port.is_none()) {
        auto env = from_environment();
        if (host.is_none()) host = env.first;
        if (port.is_none()) port = env.second;
    }
    py::module_ link = py::module_::import("qalvor.socket");
    if (host.is_none()) host = link.attr("DEFAULT_HOST");
    if (port.is_none()) port = link.attr("DEFAULT_PORT");
    self.attr("host") = host;
    self.attr("port") = port;
    self.attr("socket") = link.attr("Socket")(host, port, timeout, remote);
    // `objects` maps each kept object's get_id() to the object and starts empty. engine_process
    // stays None until launch() starts a child that answers.
    self.attr("objects") = py::dict();
    self.attr("engine_process") = py::none();
}

// A new object of the scene-object class registered for `type`, on the context's link.
template <typename... Args>
py::object make(const py::object &self, const char *type, Args &&...args) {
    // A None from scene_class for the type name becomes ImportError. The class receives the
    // context's socket first, then the caller's arguments as given.
    py::object cls = scene_class(type);
    if (cls.is_none()) throw py::import_error(std::string("no scene-object class has the type '") + type + "'");
    return cls(self.attr("socket"), std::forward<Args>(args)...);
}

// The same, kept in `objects`.
template <typename... Args>
py::object keep(const py::object &self, const char *type, Args &&...args) {
    py::object obj = make(self, type, std::forward<Args>(args)...);
    // py::dict of an object that already is a dict refers to that same dict, so the entry lands in
    // `objects`. An object whose get_id() repeats an earlier id replaces that entry.
    py::dict(self.attr("objects"))[obj.attr("get_id")()] = obj;
    return obj;
}

std::string address(const py::object &self) { return self.attr("socket").attr("address").cast<std::string>(); }

// Tries to connect; false when nothing listens at the address.
bool answers(const py::object &self) {
    // Only ConnectionRefusedError counts as nothing listening; any other Python error from connect
    // propagates to the caller of launch().
    try {
        self.attr("socket").attr("connect")();
        return true;
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_ConnectionRefusedError)) return false;
        throw;
    }
}

std::string read_all(py::object file) {
    // The child writes through its own descriptor, so the file is flushed and rewound before it is
    // read from the start. Invalid UTF-8 is replaced rather than raising, so building the error
    // message never fails on the child's output.
    file.attr("flush")();
    file.attr("seek")(0);
    py::bytes raw = file.attr("read")();
    std::string text = py::str(raw.attr("decode")("utf-8", "replace")).attr("strip")().cast<std::string>();
    return text.empty() ? std::string("(it printed nothing)") : text;
}

// Ends the child we started and reaps it.
void stop_child(py::object proc) {
    // Any Python error from kill or wait, such as TimeoutExpired after 10 seconds, is swallowed,
    // so launch() still raises its own TimeoutError afterwards.
    try {
        proc.attr("kill")();
        proc.attr("wait")(py::arg("timeout") = 10);
    } catch (py::error_already_set &) {
    }
}

py::object launch(py::object self, double wait) {
    // Written as !(wait > 0) so that NaN is refused along with zero and negatives. When an engine
    // already answers, nothing is started and engine_process is left as it was.
    if (!(wait > 0)) throw py::value_error("launch() needs a positive wait, got " + std::to_string(wait));
    if (answers(self)) return self;

    py::module_ os = py::module_::import("os");
    py::module_ sys = py::module_::import("sys");
    py::module_ subprocess = py::module_::import("subprocess");
    py::module_ time = py::module_::import("time");
    std::string host = py::str(self.attr("host")).cast<std::string>();
    std::string port = py::str(self.attr("port")).cast<std::string>();
    // The arguments are appended first and the interpreter is inserted at index 0. This gives
    // [sys.executable, '-m', 'qalvor.headless', '--host', H, '--port', P, '--quiet'], with H and P
    // as str() of the context's host and port.
    py::list cmd;
    for (const std::string &a : {std::string("-m"), std::string("qalvor.headless"), std::string("--host"), host,
                                 std::string("--port"), port, std::string("--quiet")})
        cmd.append(a);
    cmd.insert(0, sys.attr("executable"));

    // The child imports the same qalvor as this process.
    py::dict env(os.attr("environ").attr("copy")());
    py::object path_mod = os.attr("path");
    // Two dirname calls climb from the package file to the directory holding the package:
    // /w/src/qalvor/__init__.py gives /w/src. That path goes before any existing PYTHONPATH,
    // joined with os.pathsep, or is used alone when PYTHONPATH is unset or empty.
    py::object root = path_mod.attr("dirname")(path_mod.attr("dirname")(
        path_mod.attr("abspath")(py::module_::import("qalvor").attr("__file__"))));
    py::object previous = env.attr("get")("PYTHONPATH");
    env["PYTHONPATH"] = previous.is_none() || py::len(previous) == 0
                            ? root
                            : py::object(py::str(os.attr("pathsep")).attr("join")(py::make_tuple(root, previous)));

    // Its error output goes to an unnamed temporary file, read when it fails.
    py::object errors = import_attr("tempfile", "TemporaryFile")();
    py::object proc;
    try {
        // start_new_session puts the child in its own session, so signals sent to this process's
        // terminal group do not reach it. stdin and stdout are discarded; only stderr is kept. If
        // Popen raises, the temporary file is closed before the error goes on.
        proc = subprocess.attr("Popen")(cmd, py::arg("stdin") = subprocess.attr("DEVNULL"),
                                        py::arg("stdout") = subprocess.attr("DEVNULL"), py::arg("stderr") = errors,
                                        py::arg("env") = env, py::arg("start_new_session") = true,
                                        py::arg("close_fds") = true);
    } catch (py::error_already_set &) {
        errors.attr("close")();
        throw;
    }
    // Each round checks, in order, whether the child has exited, whether it answers, and whether
    // the deadline has passed. A child that dies early is therefore reported with its exit status
    // and error output rather than as a timeout. Rounds are kLaunchPoll apart.
    double deadline = time.attr("monotonic")().cast<double>() + wait;
    for (;;) {
        py::object status = proc.attr("poll")();
        if (!status.is_none()) {
            std::string text = read_all(errors);
            errors.attr("close")();
            // pybind11 translates std::runtime_error into RuntimeError on the Python side.
            throw std::runtime_error("the headless engine started for " + address(self) + " exited with status " +
                                     py::str(status).cast<std::string>() + " before answering: " + text);
        }
        if (answers(self)) break;
        // On timeout the child is killed and reaped before its error output is read, so the
        // TimeoutError carries everything it wrote.
        if (time.attr("monotonic")().cast<double>() > deadline) {
            stop_child(proc);
            std::string text = read_all(errors);
            errors.attr("close")();
            PyErr_SetString(PyExc_TimeoutError, ("the headless engine started for " + address(self) +
                                                 " did not answer within " + py::str(py::float_(wait)).cast<std::string>() +
                                                 " s; its error output: " + text).c_str());
            throw py::error_already_set();
        }
        time.attr("sleep")(kLaunchPoll);
    }
    errors.attr("close")();
    // A child is kept only once it has answered. Neither disconnect nor __exit__ stops it; they
    // only close the socket.
    self.attr("engine_process") = proc;
    return self;
}

py::object panel(py::object self, py::object name, py::object width, py::object height, py::object screen_x,
                 py::object screen_y, py::object navigation, py::object has_border, py::object depth_priority,
                 py::object is_dynamic, py::object light) {
    // After the socket, Panel gets name, width, height, screen_x, screen_y, navigation and
    // depth_priority positionally, in that order. has_border, is_dynamic and light go by keyword.
    // Reordering the positional values changes which constructor parameter each one fills.
    return keep(self, "Panel", name, width, height, screen_x, screen_y, navigation, depth_priority,
                py::arg("is_dynamic") = is_dynamic, py::arg("has_border") = has_border, py::arg("light") = light);
}

py::object chart(py::object self, py::object name, py::object domain, py::object range) {
    // A domain or range left as None becomes (0.0, 1.0); any other value is passed through
    // unchecked.
    auto pair = [](py::object v) { return v.is_none() ? py::object(py::make_tuple(0.0, 1.0)) : v; };
    return keep(self, "Chart", name, pair(domain), pair(range));
}

py::object load(py::object self, py::object filepath, py::object panel, py::object /*parse_api_tags*/,
                py::object resolve_absolute_path) {
    py::module_ mod = py::module_::import("qalvor.load");
    // The Load command is not added to `objects`. update() returns the engine's answers, from
    // which objects_from_answers builds the loaded objects. The local `answers` hides the function
    // of that name within this body, and parse_api_tags is never read.
    py::object command = mod.attr("Load")(self.attr("socket"), filepath, panel,
                                          py::arg("send_absolute_path") = resolve_absolute_path);
    py::object answers = command.attr("update")();
    mod.attr("objects_from_answers")(command, answers, self.attr("socket"));
    return command;
}

py::object snapshot(py::object self, py::object filepath) {
    py::object snap = import_attr("qalvor.snapshot", "Snapshot")(self.attr("socket"));
    // capture receives the `objects` dict itself. Objects made through make() alone, such as
    // forms, are not in it, and nothing made before the last wipe_scene is.
    snap.attr("capture")(self.attr("objects"));
    if (!filepath.is_none()) {
        // As Snapshot.serialize reads its name: a bytes path is decoded, never shown as its repr.
        std::string name = py::str(import_attr("os", "fsdecode")(filepath)).cast<std::string>();
        // A trailing '.qvrx' is cut before serialize gets the name: 'scene.qvrx' becomes 'scene',
        // while 'scene' stays as it is. The size check leaves a name that is exactly '.qvrx'
        // whole.
        const std::string ext = ".qvrx";
        if (name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0)
            name.resize(name.size() - ext.size());
        snap.attr("serialize")(name);
    }
    return snap;
}

}  // namespace qalvor::context

QALVOR_MODULE(m) {
    using namespace qalvor::context;
    using qalvor::import_attr;
    qalvor::preload({"qalvor.socket"});
    auto sock = [](py::object self) { return self.attr("socket"); };

    qalvor::PyClass(m, "Context", py::none(),
                    "The link to one Qalvor Engine and the factory of scene objects. Objects come back unsent and "
                    "are kept in `objects` (id -> object) for snapshot().")
        .def("__init__", &init, py::arg("host") = py::none(), py::arg("port") = py::none(),
             py::arg("timeout") = 60.0, py::arg("remote") = py::none(),
             "host/port: where the engine is (else QALVOR_ENGINE, else 127.0.0.1:7391); timeout: seconds to wait "
             "for the engine; remote: force the engine's remoteness (None: ask the engine). Connects on first use.")
        .def("launch", &launch, py::arg("wait") = kLaunchWait,
             "Makes sure an engine answers at the context's address: when none does, starts the headless engine "
             "there (`python -m qalvor.headless --host H --port P --quiet`, a detached process, kept in "
             "`engine_process`) and waits up to `wait` seconds for it. Returns the context.")
        .def("panel", &panel, py::arg("name"), py::arg("width") = 1.0, py::arg("height") = 1.0,
             py::arg("screen_x") = 0.0, py::arg("screen_y") = 0.0, py::arg("navigation") = py::none(),
             py::arg("has_border") = true, py::arg("depth_priority") = 0.0, py::arg("is_dynamic") = true,
             py::arg("light") = 1.0,
             "A new Panel; left out: the full parent (width = height = 1 at 0, 0), the engine's navigation, a "
             "border, depth 0, dynamic, brightness 1.")
        .def("text",
             [](py::object self, py::object value) { return keep(self, "Text", value); },
             py::arg("value") = "", "A new Text showing `value` (a string or a number).")
        .def("image",
             [](py::object self, py::object data) { return keep(self, "Image", data); },
             py::arg("data") = py::none(), "A new Image, holding the picture `data` (an array) when given.")
        .def("numpy",
             [](py::object self, py::object data, py::object filepath) { return keep(self, "Numpy", data, filepath); },
             py::arg("data") = py::none(), py::arg("filepath") = py::none(),
             "A new Numpy array object holding `data` or the paths `filepath`.")
        .def("chart", &chart, py::arg("name") = "", py::arg("domain") = py::none(), py::arg("range") = py::none(),
             "A new Chart titled `name` with data domain and range [min, max] (default [0.0, 1.0] each).")
        .def("model", [](py::object self) { return keep(self, "Onnx"); },
             "A new, empty Model.")
        .def("load", &load, py::arg("filepath"), py::arg("panel") = py::none(), py::arg("parse_api_tags") = false,
             py::arg("resolve_absolute_path") = false,
             "Has the engine load a .qvr file into `panel` and returns the Load command, whose objects() are the "
             "objects the engine made. The path goes as given (relative: an engine asset) unless "
             "resolve_absolute_path is true. parse_api_tags is accepted and changes nothing: the engine's objects "
             "are always parsed into load.objects().")
        .def("wipe_scene",
             [](py::object self) {
                 // `objects` is emptied as soon as the command is made here, not when the engine
                 // carries it out. The WipeScene command itself is not kept.
                 py::object command = make(self, "WipeScene");
                 py::dict(self.attr("objects")).clear();
                 return command;
             },
             "Clears the engine's whole scene (and the context's objects).")
        .def("shut_window", [](py::object self) { return make(self, "ShutWindow"); },
             "Closes the engine's window.")
        .def("save", [sock](py::object self, py::object filepath) { return import_attr("qalvor.save", "Save")(sock(self), filepath); },
             py::arg("filepath"), "Has the engine write its scene to the .qvr file `filepath` (made absolute).")
        .def("form",
             [](py::object self, py::object type, py::object get_child_data) {
                 // Like WipeScene and ShutWindow, forms go through make() and are never added to
                 // `objects`, so snapshot() leaves them out.
                 return make(self, "Form", type, get_child_data);
             },
             py::arg("type") = "", py::arg("get_child_data") = false,
             "A new, unsent form query for the form type `type`.")
        .def("snapshot", &snapshot, py::arg("filepath") = py::none(),
             "A Snapshot of the context's objects; with `filepath`, also written there as a .qvrx file.")
        .def("disconnect", [sock](py::object self) { sock(self).attr("close")(); }, "Closes the link to the engine.")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__",
             [sock](py::object self, py::args) {
                 sock(self).attr("close")();
                 // Returning false lets an exception raised inside the with block propagate. Only
                 // the link is closed; an engine started by launch() keeps running.
                 return false;
             })
        .def("__repr__", [](py::object self) { return "<qalvor.context.Context " + address(self) + ">"; });
}
