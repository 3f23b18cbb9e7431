// qalvor.render.table: `Table`, a comma-separated data file shown in the scene
// as an inspectable table.
//
// The table never parses the file: it sends the file's absolute path with a
// few view choices (the header line, replacement column names, the columns and
// the rows to show) and the engine reads the file. The client opens the file
// once, when the table is made, to count its lines.
#include "module.hpp"
#include "payload.hpp"
#include "pyclass.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace py = pybind11;

namespace qalvor::render::table {

bool is_int(const py::handle &v) { return PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()); }

// Lines of a file as text-mode reading with universal newlines sees them: LF,
// CRLF and a lone CR each end a line, and a last line without a line end
// counts. The file is read in binary chunks, so its encoding does not matter
// and a large file is never held whole. Returns -1 with errno set on failure.
long long count_lines(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    std::vector<char> buf(1 << 20);
    long long ends = 0;
    bool pending_cr = false;  // the previous chunk ended with CR
    char last = '\n';
    bool empty = true;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            errno = err;
            return -1;
        }
        if (n == 0) break;
        const char *p = buf.data(), *end = p + n;
        empty = false;
        ends += std::count(p, end, '\n');
        if (pending_cr && p[0] == '\n') --ends;  // CRLF split over two chunks: one line end
        // Each CR ends a line; a CR followed by LF was already counted at the LF.
        for (const char *q = p; (q = static_cast<const char *>(std::memchr(q, '\r', end - q))) != nullptr; ++q) {
            if (q + 1 < end && q[1] == '\n') continue;
            ++ends;
        }
        pending_cr = end[-1] == '\r';
        last = end[-1];
    }
    ::close(fd);
    return ends + ((!empty && last != '\n' && last != '\r') ? 1 : 0);
}

void set_path(py::object self, py::object filepath) {
    py::module_ os = py::module_::import("os");
    py::str abs_path = qalvor::payload::absolute_file(filepath, "Table: the file path", "a CSV file");
    const std::string native = py::bytes(os.attr("fsencode")(abs_path)).cast<std::string>();
    long long lines;
    int err = 0;
    {
        py::gil_scoped_release unlocked;
        lines = count_lines(native);
        if (lines < 0) err = errno;
    }
    if (lines < 0) {
        errno = err;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, abs_path.ptr());
        throw py::error_already_set();
    }
    self.attr("abs_path") = abs_path;
    self.attr("num_rows") = py::int_(lines - 1);
    self.attr("proto").attr("filepath").attr("append")(abs_path);
}

void init(py::object self, py::object, py::object filepath) {
    payload_of(self).attr("header").attr("value") = 0;
    if (!filepath.is_none()) self.attr("_filepath")(filepath);
}

// The header row: None clears it (the engine chooses), any string means 0,
// an integer is the line number. A bool is no line number and is refused like
// any other type: the field is left as it was.
void header(py::object self, py::object header, py::object names) {
    py::object table = payload_of(self);
    if (header.is_none()) {
        table.attr("ClearField")("header");
    } else if (PyUnicode_Check(header.ptr())) {
        table.attr("header").attr("value") = 0;
    } else if (is_int(header)) {
        payload::set(table.attr("header"), "value", header, "Table.header: header");
    } else {
        py::print("TypeError: Header should be a integer or None");
    }
    py::list given(names);
    for (py::handle name : given) {
        if (!PyUnicode_Check(name.ptr())) {
            py::print("TypeError: Names should be a list of strings");
            return;
        }
    }
    table.attr("custom_header").attr("extend")(given);
}

// Columns by position (integers, bools refused) or by name (strings), never
// mixed: a mixed or otherwise wrong selection drops every column selection.
void column(py::object self, py::object usecols) {
    if (!py::bool_(usecols)) return;
    py::list given(usecols);
    py::object table = payload_of(self);
    bool all_str = true, all_int = true;
    for (py::handle c : given) {
        all_str = all_str && PyUnicode_Check(c.ptr());
        all_int = all_int && is_int(c);
    }
    if (all_str) {
        table.attr("custom_column_str").attr("extend")(given);
        return;
    }
    if (all_int) {
        std::vector<int32_t> positions;
        for (size_t i = 0; i < given.size(); ++i) {
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(given[i].ptr(), &overflow);
            if (overflow || v < INT32_MIN || v > INT32_MAX)
                throw py::value_error("Table.column: usecols[" + std::to_string(i) + "] = " +
                                      py::repr(given[i]).cast<std::string>() + " is outside the 32-bit range");
            positions.push_back(static_cast<int32_t>(v));
        }
        payload::extend_int32(table, "custom_column_int", positions);
        return;
    }
    py::print("TypeError: Usecols should be a list of strings or integers exclusively");
    table.attr("ClearField")("custom_column_int");
    table.attr("ClearField")("custom_column_str");
}

// table[item]: rows by numpy's indexing of the positions 0 .. num_rows - 1.
void getitem(py::object self, py::object item) {
    if (!py::hasattr(self, "num_rows"))
        throw py::attribute_error("Table has no rows to select: it was made without a file path");
    py::module_ np = py::module_::import("numpy");
    py::object picked = np.attr("arange")(self.attr("num_rows"))[item];
    std::vector<int32_t> rows;
    if (py::isinstance(picked, np.attr("ndarray"))) {
        payload::ArrayView view(picked, "=i4", "Table row selection");
        const int32_t *p = static_cast<const int32_t *>(view.data());
        rows.assign(p, p + view.size());
    } else {
        rows.push_back(py::int_(picked).cast<int32_t>());
    }
    payload::extend_int32(payload_of(self), "custom_row", rows);
    self.attr("proto").attr("filepath").attr("append")(self.attr("abs_path"));
}

}  // namespace qalvor::render::table

QALVOR_MODULE(m) {
    using namespace qalvor::render::table;
    qalvor::preload({"os", "numpy"});
    qalvor::SceneClass(m, "Table", "Table", "table",
                       "A comma-separated data file shown as a table. The engine reads the file at its absolute "
                       "path; header(), column() and subscripts (table[5:25]) choose what it shows.")
        .init(&init, py::arg("nsocket"), py::arg("filepath") = py::none())
        .def("_filepath", &set_path, py::arg("filepath") = "")
        .chained("header", &header, py::arg("header") = "infer", py::arg("names") = py::list(),
                 "The line holding the column names (an integer; None lets the engine choose; a string means 0) "
                 "and column names to use instead.")
        .chained("column", &column, py::arg("usecols") = py::list(),
                 "Columns to show: all positions (integers) or all names (strings).")
        .def("__getitem__", &getitem, py::arg("item"))
        .clone(true)
        .clears_payload();
}
