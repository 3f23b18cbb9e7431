// qalvor.render.text: the text scene object `Text`.
//
// Every field is a setting the text keeps from send to send (so a copy holds the
// whole text) and nothing is cleared; `prefix(None)` sends an empty prefix.
#include "module.hpp"
#include "pyclass.hpp"

#include <cmath>
#include <string>

namespace py = pybind11;

namespace qalvor::render::text {

// Integers beyond this lose digits in the payload's 32-bit float `num_text`;
// they are shown from their exact decimal digits instead.
constexpr long long kExactFloatInt = 1LL << 24;


// Catches Python's bool and, by type name alone, any other boolean type whose name is "bool" or
// "bool_", such as numpy's. No numpy import is needed for this check.
bool is_bool(const py::handle &v) {
    return py::isinstance<py::bool_>(v) || qalvor::type_name(v) == "bool" || qalvor::type_name(v) == "bool_";
}

// True and False are ints and so count as numbers.Real. Excluding them here keeps every number
// setter from taking a flag as 1 or 0.
bool is_real(const py::handle &v) {
    // kept for the life of the process: never released after the interpreter is gone
    static py::object *real = new py::object(import_attr("numbers", "Real"));
    return !is_bool(v) && py::isinstance(v, *real);
}

// A finite or infinite real number; strings, None and other kinds are refused.
double number(const py::handle &v, const std::string &what) {
    // Any accepted value goes through Python's float(). An int 3 becomes 3.0, and a numpy float32
    // is widened to double.
    if (!is_real(v)) throw py::type_error(what + " needs a number, got " + qalvor::type_name(v));
    return py::float_(py::reinterpret_borrow<py::object>(v)).cast<double>();
}

// NaN and both infinities are refused with ValueError after the type check, so
// finite(float('inf'), ...) names the value in its message.
double finite(const py::handle &v, const std::string &what) {
    double d = number(v, what);
    if (!std::isfinite(d)) throw py::value_error(what + " needs a finite number, got " + py::repr(v).cast<std::string>());
    return d;
}

// A whole number (int, numpy integer) within [lo, 2**31 - 1].
int whole(const py::handle &v, long long lo, const std::string &what) {
    // PyIndex_Check takes ints and integer-like types such as numpy integers, and refuses floats,
    // even 2.0. Bools are indices too, so they are refused by name first.
    if (is_bool(v) || !PyIndex_Check(v.ptr()))
        throw py::type_error(what + " needs a whole number, got " + qalvor::type_name(v));
    py::int_ i = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
    int overflow = 0;
    // The overflow flag covers values past the long long range. The upper bound is the int32
    // maximum the payload holds. For example, whole(2**40, 0, ...) and whole(0, 1, ...) both raise
    // ValueError.
    long long n = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (overflow || n < lo || n > 2147483647LL)
        throw py::value_error(what + " must be from " + std::to_string(lo) + " to 2147483647, got " +
                              py::str(i).cast<std::string>());
    return static_cast<int>(n);
}

// Items of a colour: a tuple, list or array of `min_items` to `max_items` numbers.
py::list colour_items(const py::handle &v, size_t min_items, size_t max_items, const std::string &what) {
    // Strings and bytes pass PySequence_Check, so they are excluded by hand. Otherwise "red" would
    // be read as three one-character items.
    if (py::isinstance<py::str>(v) || py::isinstance<py::bytes>(v) || !PySequence_Check(v.ptr()))
        throw py::type_error(what + " needs a colour: a tuple of " + std::to_string(min_items) +
                             (max_items > min_items ? " or " + std::to_string(max_items) : std::string()) +
                             " numbers, got " + qalvor::type_name(v));
    // The items are copied into a list so the count can be checked. With min 3 and max 4 the
    // messages say "3 or 4"; with 3 and 3 they say just "3".
    py::list items = py::list(py::reinterpret_borrow<py::object>(v));
    if (items.size() < min_items || items.size() > max_items)
        throw py::value_error(what + " needs " + std::to_string(min_items) +
                              (max_items > min_items ? " or " + std::to_string(max_items) : std::string()) +
                              " numbers, got " + std::to_string(items.size()));
    return items;
}

void write_vec(py::object vec, const py::list &items, const char *const *keys, double fill_w, const std::string &what) {
    // Missing trailing items keep these defaults. Callers pass at least three items, so in
    // practice only w falls back to fill_w, as in highlight((1, 0, 0)) giving w = 1.0.
    double values[4] = {0.0, 0.0, 0.0, fill_w};
    // Every item is converted and checked before any field is assigned. A bad item therefore
    // leaves the message vector untouched.
    for (size_t i = 0; i < items.size(); ++i) values[i] = finite(items[i], what);
    for (size_t i = 0; i < 3; ++i) vec.attr(keys[i]) = values[i];
    // A null fourth key means the vector has no w to write, as with kXyz for the plain text
    // colour.
    if (keys[3]) vec.attr(keys[3]) = values[3];
}

// The null entry tells write_vec to stop after z.
const char *const kXyz[] = {"x", "y", "z", nullptr};
const char *const kXyzw[] = {"x", "y", "z", "w"};

std::string str_arg(const py::handle &v, const std::string &what) {
    if (!py::isinstance<py::str>(v)) throw py::type_error(what + " needs a string, got " + qalvor::type_name(v));
    return v.cast<std::string>();
}

// True/False travel as "true"/"false"; a string goes as given (an engine mode).
std::string flag_or_mode(const py::handle &v, const std::string &what) {
    if (is_bool(v)) return py::bool_(py::reinterpret_borrow<py::object>(v)) ? "true" : "false";
    if (py::isinstance<py::str>(v)) return v.cast<std::string>();
    throw py::type_error(what + " needs True, False or a mode string, got " + qalvor::type_name(v));
}

// The quoted list of allowed values is built while matching and is only complete when nothing
// matched. For example, align("up") reports: must be one of "left", "center", "right", got "up".
std::string one_of(const py::handle &v, std::initializer_list<const char *> allowed, const std::string &what) {
    std::string s = str_arg(v, what);
    std::string list;
    for (const char *a : allowed) {
        if (s == a) return s;
        list += (list.empty() ? "\"" : ", \"") + std::string(a) + "\"";
    }
    throw py::value_error(what + " must be one of " + list + ", got \"" + s + "\"");
}

// Strings go to str_text unchanged. Reals go to num_text, except whole numbers outside ±2**24,
// which go to str_text as their exact decimal digits. Bools are refused because is_real excludes
// them.
void set_text(py::object self, py::object value) {
    py::object msg = qalvor::payload_of(self);
    if (py::isinstance<py::str>(value)) {
        msg.attr("str_text") = value;
        return;
    }
    if (!is_real(value)) throw py::type_error("text() needs a string or a number, got " + qalvor::type_name(value));
    // Only integer-like values take this path. A large float such as 1e30 still goes to num_text.
    if (PyIndex_Check(value.ptr())) {
        py::int_ i = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
        // 16777216 (2**24) stays numeric because a float32 holds it exactly. 16777217 is sent as
        // the string "16777217". Ints beyond the long long range set the overflow flag and also go
        // as strings.
        if (overflow || n > kExactFloatInt || n < -kExactFloatInt) {
            msg.attr("str_text") = py::str(i);
            return;
        }
    }
    msg.attr("num_text") = number(value, "text()");
}

// With no value given, nothing but the empty payload is set.
void init(py::object self, py::object, py::object value) {
    // The payload is selected from the start, so even an empty text is a text.
    qalvor::payload_of(self).attr("SetInParent")();
    if (!value.is_none()) set_text(self, value);
}

}  // namespace qalvor::render::text

QALVOR_MODULE(m) {
    using namespace qalvor::render::text;
    using qalvor::import_attr;
    qalvor::preload({"numbers"});

    // Builds a setter that converts the argument with `convert` and writes the result into the
    // field's wrapper `.value`. The `what` text names the call in error messages.
    auto wrapper = [](const char *field, auto convert, const char *what) {
        return [field, convert, what](py::object self, py::object v) {
            qalvor::payload_of(self).attr(field).attr("value") = convert(v, std::string(what));
        };
    };

    qalvor::SceneClass(m, "Text", "Text", "text",
                       "A text in the engine's scene: a string or a number with its font, colours, alignment "
                       "and number formatting. Setters chain; nothing is sent before update().")
        .init(&init, py::arg("nsocket"), py::arg("value") = py::none(),
             "A text showing `value` (a string or a number) when given; sends nothing.")
        .chained("text", &set_text, py::arg("value"),
                 "What the text shows: a string, or a number (formatted by the engine with precision, "
                 "prefix and postfix). Integers beyond 2**24 are shown from their exact digits.")
        .chained("font", wrapper("font", &str_arg, "font()"), py::arg("name"),
                 "Font by the engine's name, e.g. \"roboto-mono\" or \"roboto-mono-bold\".")
        .chained("font_size",
                 [](py::object self, py::object size) {
                     // Zero, negative sizes, NaN and infinities are all refused before the field
                     // changes.
                     double s = finite(size, "font_size()");
                     if (s <= 0) throw py::value_error("font_size() needs a size above 0, got " + py::repr(size).cast<std::string>());
                     qalvor::payload_of(self).attr("font_size").attr("value") = s;
                 },
                 py::arg("size"), "Font size in scene units; above 0.")
        .chained("color",
                 [](py::object self, py::object rgb) {
                     // Exactly three items are required, and w is never written for the text
                     // colour.
                     write_vec(qalvor::payload_of(self).attr("color"), colour_items(rgb, 3, 3, "color()"), kXyz, 0.0, "color()");
                 },
                 py::arg("rgb"), "Text colour (r, g, b), floats from 0 to 1.")
        .chained("highlight",
                 [](py::object self, py::object rgba) {
                     // Three or four items are accepted; a missing strength becomes 1.0.
                     write_vec(qalvor::payload_of(self).attr("highlight"), colour_items(rgba, 3, 4, "highlight()"), kXyzw, 1.0,
                               "highlight()");
                 },
                 py::arg("rgba"), "Highlight colour (r, g, b) or (r, g, b, strength); strength defaults to 1.")
        .chained("gradient",
                 [](py::object self, py::object color_list) {
                     py::list colours;
                     // None leaves the list empty, so gradient() with no argument clears the
                     // gradient.
                     if (!color_list.is_none()) {
                         if (py::isinstance<py::str>(color_list) || !PySequence_Check(color_list.ptr()))
                             throw py::type_error("gradient() needs a sequence of colours, got " + qalvor::type_name(color_list));
                         // Only each colour's shape is checked here. Its numbers are converted by
                         // write_vec as they are written.
                         for (py::handle c : py::list(color_list)) colours.append(colour_items(c, 3, 4, "gradient() colour"));
                     }
                     // Checked in full before the list is replaced.
                     qalvor::payload_of(self).attr("ClearField")("gradient");
                     py::object field = qalvor::payload_of(self).attr("gradient");  // the container after the clear
                     // Each add() appends a new vector to the repeated field, in the given order.
                     for (py::handle c : colours) write_vec(field.attr("add")(), c.cast<py::list>(), kXyzw, 1.0, "gradient()");
                 },
                 py::arg("color_list") = py::none(),
                 "Colour gradient over the text: colours (r, g, b) or (r, g, b, alpha), alpha defaulting to 1; "
                 "replaces the previous list.")
        .chained("prefix",
                 [](py::object self, py::object t) {
                     // None sends an empty prefix rather than clearing the field, so the empty
                     // value is kept from send to send.
                     qalvor::payload_of(self).attr("prefix").attr("value") = t.is_none() ? std::string() : str_arg(t, "prefix()");
                 },
                 py::arg("text"), "Shown before the content; None or \"\" for none.")
        .chained("postfix",
                 [](py::object self, py::object t) {
                     qalvor::payload_of(self).attr("postfix").attr("value") = t.is_none() ? std::string() : str_arg(t, "postfix()");
                 },
                 py::arg("text"), "Shown after the content; None or \"\" for none.")
        .chained("precision", [](py::object self, py::object n) { qalvor::payload_of(self).attr("precision").attr("value") = whole(n, 0, "precision()"); },
                 py::arg("n"), "Digits shown after the decimal point of a number.")
        .chained("chars_per_line",
                 [](py::object self, py::object n) { qalvor::payload_of(self).attr("chars_per_line").attr("value") = whole(n, 1, "chars_per_line()"); },
                 py::arg("n"), "Characters per line before the text wraps; 1 or more.")
        .chained("billboard", wrapper("billboard", &flag_or_mode, "billboard()"), py::arg("flag") = true,
                 "True: the text always faces the camera (sent as \"true\"); False: \"false\"; a string "
                 "names an engine mode and is sent as given.")
        .chained("fixed", wrapper("fixed", &flag_or_mode, "fixed()"), py::arg("value") = true,
                 "The engine's fixed-placement setting: True/False are sent as \"true\"/\"false\", a string as given.")
        .chained("align",
                 [](py::object self, py::object side) {
                     // Anything but the three names raises ValueError and leaves the alignment as
                     // it was.
                     qalvor::payload_of(self).attr("align").attr("value") = one_of(side, {"left", "center", "right"}, "align()");
                 },
                 py::arg("value"), "Horizontal alignment: \"left\", \"center\" or \"right\".")
        .chained("valign",
                 [](py::object self, py::object side) {
                     // Vertical alignment follows the same rule as align, with its own three
                     // names.
                     qalvor::payload_of(self).attr("valign").attr("value") = one_of(side, {"top", "middle", "bottom"}, "valign()");
                 },
                 py::arg("value"), "Vertical alignment: \"top\", \"middle\" or \"bottom\".");
}
