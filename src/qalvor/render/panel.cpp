// qalvor.render.panel: `Panel`, an area of the screen (or of a parent panel)
// holding a 2-D or 3-D space of its own, to which other scene objects attach.
//
// Setters write the payload `panel` (and keep a few values on the object); the
// whole payload is cleared after each send, which carries only what was set since.
#include "module.hpp"
#include "pyclass.hpp"

#include <string>
#include <utility>

namespace py = pybind11;

namespace qalvor::render::panel {

// Colours and camera vectors are plain tuples: a list, a named tuple or any
// other subclass is refused before anything is written.
void require_exact(const py::handle &value, PyTypeObject *type, const char *method, const char *arg) {
    if (value.is_none() || Py_TYPE(value.ptr()) == type) return;
    std::string expected = type->tp_name;
    std::string msg = std::string(method) + ": " + arg + " must be a " + expected + " or None, not " + qalvor::type_name(value);
    if (PyObject_TypeCheck(value.ptr(), type))
        msg += " (a subclass of " + expected + "; only " + expected + " itself is accepted)";
    throw py::type_error(msg);
}

// x, y, z from items 0, 1, 2, one after the other; a short value raises
// IndexError after the components before the missing one.
void put_xyz(py::object vec, const py::object &items) {
    vec.attr("x") = items[py::int_(0)];
    vec.attr("y") = items[py::int_(1)];
    vec.attr("z") = items[py::int_(2)];
}

// `value < bound` (or `value > bound`) as the interpreter compares, with an
// error naming the setter and the argument when the value is no number.
bool compare(const py::object &value, double bound, int op, const char *method, const char *arg) {
    int r = PyObject_RichCompareBool(value.ptr(), py::float_(bound).ptr(), op);
    if (r < 0) {
        py::error_already_set err;
        if (!err.matches(PyExc_TypeError)) throw err;
        throw py::type_error(std::string(method) + ": " + arg + " must be a number, not " + qalvor::type_name(value));
    }
    return r == 1;
}

// Opacity: first the lower bound, then the upper one.
py::object clamp_unit(py::object value, const char *method) {
    if (compare(value, 0.0, Py_LT, method, "alpha")) value = py::float_(0.0);
    if (compare(value, 1.0, Py_GT, method, "alpha")) value = py::float_(1.0);
    return value;
}

// Width and height: only a value below 0 is replaced (by 0.0); above 1 passes.
void set_size(py::object self, py::object value, const char *method, const char *field) {
    self.attr(field) = value;
    if (compare(value, 0.0, Py_LT, method, field)) value = py::float_(0.0);
    payload_of(self).attr(field).attr("value") = value;
}

void init(py::object self, py::object, py::object name, py::object width, py::object height, py::object screen_x,
          py::object screen_y, py::object navigation, py::object depth_priority, py::object is_dynamic,
          py::object has_border, py::object light) {
    self.attr("set_panel_name")(name);
    self.attr("set_width")(width);
    self.attr("set_height")(height);
    self.attr("set_screen_X")(screen_x);
    self.attr("set_screen_Y")(screen_y);
    self.attr("set_navigation_mode")(navigation);
    self.attr("set_depth_order")(depth_priority);
    self.attr("dynamic")(is_dynamic);
    if (py::bool_(has_border)) self.attr("border")(1.0);
    self.attr("content_brightness")(light);
    self.attr("set_camera")(py::make_tuple(0, 0, 10));
}

void set_panel_name(py::object self, py::object name) {
    self.attr("name") = name;
    payload_of(self).attr("name") = name;
}

void set_screen(py::object self, py::object value, const char *attr, const char *field) {
    self.attr(attr) = value;
    payload_of(self).attr(field).attr("value") = value;
}

void set_navigation_mode(py::object self, py::object mode) {
    require_exact(mode, &PyUnicode_Type, "set_navigation_mode", "mode");
    if (mode.is_none()) return;
    self.attr("navigation_mode") = mode;
    payload_of(self).attr("navigation").attr("value") = mode;
}

void set_depth_order(py::object self, py::object priority) {
    self.attr("depth_priority") = priority;
    payload_of(self).attr("depth_priority").attr("value") = priority;
}

void set_background_color(py::object self, py::object rgb) {
    require_exact(rgb, &PyTuple_Type, "set_background_color", "rgb");
    if (rgb.is_none()) return;
    self.attr("bg_color") = rgb;
    put_xyz(payload_of(self).attr("bg_color"), rgb);
}

void set_background_gradient(py::object self, py::object top_left, py::object top_right, py::object bottom_left,
                             py::object bottom_right) {
    const std::pair<const char *, py::object> corners[] = {
        {"top_left", top_left}, {"top_right", top_right}, {"bottom_left", bottom_left}, {"bottom_right", bottom_right}};
    for (const auto &c : corners) require_exact(c.second, &PyTuple_Type, "set_background_gradient", c.first);
    for (const auto &c : corners)
        if (!c.second.is_none()) put_xyz(payload_of(self).attr("bg_gradient").attr(c.first), c.second);
}

// The engine opens the picture, so the path goes out absolute like every other
// path of the user's; the object keeps the path as given.
void set_background_image(py::object self, py::object image_path) {
    require_exact(image_path, &PyUnicode_Type, "set_background_image", "image_path");
    if (image_path.is_none()) return;
    if (py::len(image_path) == 0) throw py::value_error("set_background_image: image_path is empty; give the path of a picture file");
    py::object absolute = import_attr("os.path", "abspath")(arg::c_string(py::str(image_path), "set_background_image: image_path"));
    self.attr("bg_image") = image_path;
    payload_of(self).attr("bg_image").attr("value") = absolute;
}

void set_background_alpha(py::object self, py::object alpha) {
    PyObject *converted = PyNumber_Float(alpha.ptr());  // float(alpha)
    if (!converted) {
        py::error_already_set err;
        if (!err.matches(PyExc_TypeError) && !err.matches(PyExc_ValueError)) throw err;
        throw py::type_error("set_background_alpha: alpha must be a number from 0 to 1, not " +
                             py::repr(alpha).cast<std::string>());
    }
    py::object value = clamp_unit(py::reinterpret_steal<py::object>(converted), "set_background_alpha");
    self.attr("bg_alpha") = value;
    payload_of(self).attr("bg_alpha").attr("value") = value;
}

void border(py::object self, py::object pixels) {
    if (pixels.is_none()) return;
    self.attr("border_thickness") = pixels;
    payload_of(self).attr("border_thickness").attr("value") = pixels;
}

void set_border_color(py::object self, py::object rgb) {
    if (rgb.is_none()) return;
    self.attr("border_color") = rgb;
    put_xyz(payload_of(self).attr("border_color"), rgb);
}

// Clamped by comparison only: a value within the range is written as given.
void set_border_alpha(py::object self, py::object alpha) {
    alpha = clamp_unit(alpha, "set_border_alpha");
    self.attr("border_alpha") = alpha;
    payload_of(self).attr("border_alpha").attr("value") = alpha;
}

void set_camera(py::object self, py::object position, py::object aim) {
    require_exact(position, &PyTuple_Type, "set_camera", "position");
    require_exact(aim, &PyTuple_Type, "set_camera", "aim");
    if (!position.is_none()) put_xyz(payload_of(self).attr("camera").attr("position"), position);
    if (!aim.is_none()) put_xyz(payload_of(self).attr("camera").attr("aim"), aim);
}

// A setter that writes its argument unchanged into one wrapper field.
auto wrapper_setter(const char *field) {
    return [field](py::object self, py::object value) { payload_of(self).attr(field).attr("value") = value; };
}

}  // namespace qalvor::render::panel

QALVOR_MODULE(m) {
    using namespace qalvor::render::panel;
    auto none = py::none();
    qalvor::SceneClass(m, "Panel", "Panel", "panel",
                       "An area of the screen, or of a parent panel, holding a navigable 2-D or 3-D space of its own.")
        .init(&init, py::arg("nsocket"), py::arg("name"), py::arg("width"), py::arg("height"),
             py::arg("screen_x"), py::arg("screen_y"), py::arg("navigation"), py::arg("depth_priority"),
             py::arg("is_dynamic") = true, py::arg("has_border") = true, py::arg("light") = 1.0)
        .chained("set_panel_name", &set_panel_name, py::arg("name"))
        .chained("set_width", [](py::object self, py::object w) { set_size(self, w, "set_width", "width"); },
                 py::arg("width"))
        .chained("set_height", [](py::object self, py::object h) { set_size(self, h, "set_height", "height"); },
                 py::arg("height"))
        .chained("set_screen_X", [](py::object self, py::object x) { set_screen(self, x, "screen_X", "screen_x"); },
                 py::arg("screen_x") = 0.0)
        .chained("set_screen_Y", [](py::object self, py::object y) { set_screen(self, y, "screen_Y", "screen_y"); },
                 py::arg("screen_y") = 0.0)
        .chained("set_navigation_mode", &set_navigation_mode, py::arg("mode") = none)
        .chained("set_depth_order", &set_depth_order, py::arg("priority") = 0)
        .chained("dynamic", wrapper_setter("dynamic"), py::arg("is_dynamic") = true)
        .chained("movable", wrapper_setter("movable"), py::arg("movable") = false)
        .chained("maximizable", wrapper_setter("maximizable"), py::arg("maximizable") = false)
        .chained("set_background_color", &set_background_color, py::arg("rgb") = none)
        .chained("set_background_gradient", &set_background_gradient, py::arg("top_left") = none,
                 py::arg("top_right") = none, py::arg("bottom_left") = none, py::arg("bottom_right") = none)
        .chained("set_background_image", &set_background_image, py::arg("image_path") = none)
        .chained("set_background_alpha", &set_background_alpha, py::arg("alpha") = 1.0)
        .chained("remove_background", [](py::object self) { qalvor::payload_of(self).attr("bg_removed").attr("value") = true; })
        .chained("border", &border, py::arg("pixels") = 1.0)
        .chained("set_border_color", &set_border_color, py::arg("rgb") = none)
        .chained("set_border_alpha", &set_border_alpha, py::arg("alpha") = 1.0)
        .chained("set_camera", &set_camera, py::arg("position") = none, py::arg("aim") = none)
        .chained("content_brightness", wrapper_setter("light_intensity"), py::arg("intensity") = 1.0)
        .chained("update", [](py::object self, py::object debug) { qalvor::send(self, debug); }, py::arg("debug") = false,
                 "Sends the panel; returns the panel.")
        .clears_payload();
}
