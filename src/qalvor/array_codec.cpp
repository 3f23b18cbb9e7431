// qalvor.array_codec: the one array encoding of the package, and the grid
// layout of scene objects.
//
// np_to_binary(array) returns an io.BytesIO, positioned at 0, that holds the
// complete image of the .npy file numpy.save(buffer, array, allow_pickle=False)
// writes. For plain numeric, bool, complex and fixed-width string arrays the
// image is written here: header and data go once into one bytes object of the
// final size, which io.BytesIO then shares without copying (large images are
// copied in pieces: see copy_into_fresh_memory). Every other array
// (structured, datetime, void, user dtypes, ndarray subclasses, objects that
// override numpy's functions) goes through numpy.save itself, so the result is
// always numpy's own.
#include "module.hpp"
#include "truth.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace py = pybind11;

namespace {

using npy_api = py::detail::npy_api;

// Objects looked up once at import. Kept for the life of the process on
// purpose: they must not be released after the interpreter is gone.
struct Refs {
    py::object save;        // numpy.save
    py::object asanyarray;  // numpy.asanyarray
    py::object bytes_io;    // io.BytesIO
};
Refs *refs = nullptr;

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr char kNativeOrder = '>';
#else
constexpr char kNativeOrder = '<';
#endif

// NPY format constants (numpy.lib.format).
constexpr char kMagic[] = "\x93NUMPY";      // followed by major, minor version
constexpr std::size_t kMagicLen = 8;        // prefix + 2 version bytes
constexpr std::size_t kLenField10 = 2;      // header length, little-endian uint16 (format 1.0)
constexpr std::size_t kArrayAlign = 64;     // header end is aligned to this
constexpr std::size_t kGrowthDigits = 21;   // room left for the growth axis to grow
constexpr std::size_t kMaxHeader10 = 65535;

constexpr int kNpyHalf = 23;                  // NPY_HALF
constexpr std::uint64_t kItemHasObject = 0x01;  // NPY_ITEM_HASOBJECT

// Copies of this size and above run without the GIL.
constexpr std::size_t kReleaseGilBytes = std::size_t(1) << 20;

// Images of this size and above live in memory that the allocator has just
// mapped from the system (glibc's malloc maps every block above 32 MB afresh
// and unmaps it when freed): none of its pages exists until first written.
constexpr std::size_t kFreshMemoryBytes = std::size_t(32) << 20;
// Large copies go in pieces of this size (see copy_into_fresh_memory).
constexpr std::size_t kCopyPieceBytes = std::size_t(1) << 20;

#if defined(__linux__) && !defined(MADV_POPULATE_WRITE)
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it and nothing changes
#endif

// The memory of an image of kFreshMemoryBytes or more, about to be written for
// the first time, and hints to the kernel about it. Errors of the hints are
// ignored: where one is not known, nothing changes.
class FreshMemory {
  public:
    FreshMemory(char *dest, std::size_t n) {
#if defined(__linux__)
        const long page_size = sysconf(_SC_PAGESIZE);
        if (n < kFreshMemoryBytes || page_size <= 0) {
            return;
        }
        page_ = static_cast<std::uintptr_t>(page_size);
        begin_ = down(reinterpret_cast<std::uintptr_t>(dest) + page_ - 1);
        end_ = std::max(begin_, down(reinterpret_cast<std::uintptr_t>(dest) + n));
#if defined(MADV_HUGEPAGE)
        // One page fault then brings in 2 MB instead of 4 KB.
        advise(begin_, end_, MADV_HUGEPAGE);
#endif
#else
        (void)dest;
        (void)n;
#endif
    }

    // Faults in the whole pages of [from, to) with one call instead of one
    // trap per page. Ranges given in order tile the memory without overlap.
    void populate(const char *from, const char *to) const {
#if defined(__linux__)
        if (page_ != 0) {
            advise(std::max(begin_, down(reinterpret_cast<std::uintptr_t>(from))),
                   std::min(end_, down(reinterpret_cast<std::uintptr_t>(to))), MADV_POPULATE_WRITE);
        }
#else
        (void)from;
        (void)to;
#endif
    }

  private:
    std::uintptr_t down(std::uintptr_t address) const { return address & ~(page_ - 1); }

    static void advise(std::uintptr_t begin, std::uintptr_t end, int advice) {
#if defined(__linux__)
        if (end > begin) {
            madvise(reinterpret_cast<void *>(begin), end - begin, advice);
        }
#else
        (void)begin;
        (void)end;
        (void)advice;
#endif
    }

    std::uintptr_t page_ = 0, begin_ = 0, end_ = 0;
};

// memcpy of an image into its fresh memory in pieces of kCopyPieceBytes,
// each piece's pages faulted in just before it is written. One memcpy of
// hundreds of megabytes pays a trap for every page and switches to stores that
// bypass the cache, although each page the kernel has just zeroed is in it;
// pieces of a megabyte keep the stores cached. A 256 MB image is written about
// six times faster than by one memcpy where transparent huge pages can be had,
// about twice as fast where they cannot.
void copy_into_fresh_memory(char *dest, const char *src, std::size_t n) {
    const FreshMemory memory(dest, n);
    for (std::size_t done = 0; done < n; done += kCopyPieceBytes) {
        const std::size_t piece = std::min(kCopyPieceBytes, n - done);
        memory.populate(dest + done, dest + done + piece);
        std::memcpy(dest + done, src + done, piece);
    }
}

// numpy.save(buffer, value, allow_pickle=False) into a fresh buffer, rewound.
py::object save_with_numpy(py::handle value) {
    py::object buffer = refs->bytes_io();
    refs->save(buffer, value, py::arg("allow_pickle") = false);
    buffer.attr("seek")(0);
    return buffer;
}

bool has_metadata(const py::dtype &dt) {
    if (npy_api::get().PyArray_RUNTIME_VERSION_ >= 0x12) {
        PyObject *md = py::detail::array_descriptor2_proxy(dt.ptr())->metadata;
        return md != nullptr && md != Py_None;
    }
    return !dt.attr("metadata").is_none();
}

// The 'descr' value numpy writes (dtype.str) for the dtypes encoded here:
// bool, the integer, floating and complex types, 'S' and 'U'. Returns false
// for every other dtype, which then goes through numpy.save.
bool plain_descr(const py::dtype &dt, std::string &out) {
    const int num = dt.num();
    const bool plain = (num >= npy_api::NPY_BOOL_ && num <= npy_api::NPY_CLONGDOUBLE_)
                       || num == npy_api::NPY_STRING_ || num == npy_api::NPY_UNICODE_
                       || num == kNpyHalf;
    if (!plain) {
        return false;
    }
    ssize_t size = dt.itemsize();
    if (size <= 0 || (dt.flags() & kItemHasObject) != 0 || dt.has_fields() || has_metadata(dt)) {
        return false;
    }
    char order = dt.byteorder();
    if (order == '=') {
        order = kNativeOrder;
    }
    if (num == npy_api::NPY_UNICODE_) {
        size /= 4;  // counted in UCS4 characters
    }
    out.clear();
    out += order;
    out += dt.kind();
    out += std::to_string(size);
    return true;
}

// Copies a non-contiguous array, in C order, into dest through numpy's own
// copy loop: dest is wrapped as a C-contiguous array of the same dtype and
// shape, so the elements are written exactly once.
void copy_c_order(PyObject *src, const py::dtype &dt, int nd, const Py_intptr_t *dims, char *dest) {
    auto &api = npy_api::get();
    Py_INCREF(dt.ptr());  // stolen by PyArray_NewFromDescr
    PyObject *raw = api.PyArray_NewFromDescr_(api.PyArray_Type_, dt.ptr(), nd, dims, nullptr, dest,
                                              npy_api::NPY_ARRAY_C_CONTIGUOUS_
                                                  | npy_api::NPY_ARRAY_WRITEABLE_,
                                              nullptr);
    if (raw == nullptr) {
        throw py::error_already_set();
    }
    py::object view = py::reinterpret_steal<py::object>(raw);
    if (api.PyArray_CopyInto_(view.ptr(), src) < 0) {
        throw py::error_already_set();
    }
}

// The NPY header (magic to the final newline) of an exact ndarray of a plain
// dtype into `out`, and the bytes of its data into `nbytes`; false when the
// array needs numpy.save.
bool plain_header(PyObject *arr, std::string &out, std::size_t &nbytes) {
    auto *proxy = py::detail::array_proxy(arr);
    py::dtype dt = py::reinterpret_borrow<py::dtype>(proxy->descr);
    if ((dt.flags() & kItemHasObject) != 0) {
        throw py::value_error(
            "np_to_binary: cannot encode an array whose dtype holds Python objects (dtype "
            + py::str(dt.attr("str")).cast<std::string>()
            + "); NPY images are written without pickling (allow_pickle=False)");
    }
    std::string descr;
    if (!plain_descr(dt, descr)) {
        return false;
    }

    const int nd = proxy->nd;
    const Py_intptr_t *dims = proxy->dimensions;
    const bool c_contiguous = (proxy->flags & npy_api::NPY_ARRAY_C_CONTIGUOUS_) != 0;
    const bool f_contiguous = (proxy->flags & npy_api::NPY_ARRAY_F_CONTIGUOUS_) != 0;
    // Checked in this order because a 1-D array is both; anything that is
    // neither is written in C order.
    const bool fortran_order = !c_contiguous && f_contiguous;

    // Header dict as numpy writes it: repr of a dict with sorted keys,
    // followed by room for the growth axis.
    std::string header;
    header.reserve(96 + 22 * static_cast<std::size_t>(nd));
    header += "{'descr': '";
    header += descr;
    header += "', 'fortran_order': ";
    header += fortran_order ? "True" : "False";
    header += ", 'shape': (";
    std::size_t count = 1;
    for (int i = 0; i < nd; ++i) {
        if (i > 0) {
            header += ", ";
        }
        header += std::to_string(dims[i]);
        count *= static_cast<std::size_t>(dims[i]);
    }
    if (nd == 1) {
        header += ',';
    }
    header += "), }";
    if (nd > 0) {
        const std::size_t digits = std::to_string(dims[fortran_order ? nd - 1 : 0]).size();
        if (digits < kGrowthDigits) {
            header.append(kGrowthDigits - digits, ' ');
        }
    }

    // Spaces and a final newline pad magic, length field and header to a
    // multiple of kArrayAlign (a full kArrayAlign when already aligned).
    const std::size_t hlen = header.size() + 1;
    const std::size_t padlen = kArrayAlign - ((kMagicLen + kLenField10 + hlen) % kArrayAlign);
    const std::size_t stored_len = hlen + padlen;
    if (stored_len > kMaxHeader10) {
        // Needs format 2.0, which numpy announces with a warning. A header of
        // at most 64 dimensions never gets here.
        return false;
    }
    out.assign(kMagic, kMagicLen - 2);
    out += static_cast<char>(1);  // format 1.0
    out += static_cast<char>(0);
    out += static_cast<char>(stored_len & 0xff);
    out += static_cast<char>((stored_len >> 8) & 0xff);
    out += header;
    out.append(padlen, ' ');
    out += '\n';
    nbytes = count * static_cast<std::size_t>(dt.itemsize());
    return true;
}

// The NPY image of an exact ndarray of a plain dtype, or a null object when
// the array needs numpy.save.
py::object encode_plain(PyObject *arr) {
    std::string head;
    std::size_t nbytes = 0;
    if (!plain_header(arr, head, nbytes)) {
        return py::object();
    }
    auto *proxy = py::detail::array_proxy(arr);
    py::dtype dt = py::reinterpret_borrow<py::dtype>(proxy->descr);
    const int nd = proxy->nd;
    const Py_intptr_t *dims = proxy->dimensions;
    const bool c_contiguous = (proxy->flags & npy_api::NPY_ARRAY_C_CONTIGUOUS_) != 0;
    const bool f_contiguous = (proxy->flags & npy_api::NPY_ARRAY_F_CONTIGUOUS_) != 0;
    const std::size_t header_total = head.size();

    PyObject *raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(header_total + nbytes));
    if (raw == nullptr) {
        throw py::error_already_set();
    }
    py::object image = py::reinterpret_steal<py::object>(raw);
    char *out = PyBytes_AS_STRING(raw);
    std::memcpy(out, head.data(), header_total);

    char *data = out + header_total;
    if (nbytes > 0) {
        if (c_contiguous || f_contiguous) {
            // Memory order is the order the header names.
            const char *src = proxy->data;
            if (nbytes >= kReleaseGilBytes) {
                py::gil_scoped_release nogil;
                copy_into_fresh_memory(data, src, nbytes);
            } else {
                std::memcpy(data, src, nbytes);
            }
        } else {
            const FreshMemory memory(data, nbytes);
            memory.populate(data, data + nbytes);
            copy_c_order(arr, dt, nd, dims, data);
        }
    }
    return refs->bytes_io(std::move(image));
}

py::object np_to_binary(py::handle value) {
    auto &api = npy_api::get();
    py::object array;
    if (Py_TYPE(value.ptr()) == api.PyArray_Type_) {
        array = py::reinterpret_borrow<py::object>(value);
    } else {
        // numpy.save dispatches on __array_function__: leave such objects
        // (ndarray subclasses, foreign arrays) to it entirely.
        const int overrides
            = PyObject_HasAttrString(reinterpret_cast<PyObject *>(Py_TYPE(value.ptr())),
                                     "__array_function__");
        if (overrides) {
            return save_with_numpy(value);
        }
        // Scalars, 0-d values, lists...: numpy.save's own conversion.
        array = refs->asanyarray(value);
        if (Py_TYPE(array.ptr()) != api.PyArray_Type_) {
            return save_with_numpy(array);
        }
    }
    py::object image = encode_plain(array.ptr());
    if (!image) {
        return save_with_numpy(array);
    }
    return image;
}

// The NPY image of `value` as (header bytes, the array itself) when the array's
// own memory is the image's data (an exact C-contiguous ndarray of a plain
// dtype, not empty), so that it can be sent without a copy; else None.
py::object npy_parts(py::handle value) {
    auto &api = npy_api::get();
    if (Py_TYPE(value.ptr()) != api.PyArray_Type_) {
        return py::none();
    }
    auto *proxy = py::detail::array_proxy(value.ptr());
    if ((proxy->flags & npy_api::NPY_ARRAY_C_CONTIGUOUS_) == 0) {
        return py::none();
    }
    std::string head;
    std::size_t nbytes = 0;
    if (!plain_header(value.ptr(), head, nbytes) || nbytes == 0) {
        return py::none();
    }
    Py_buffer view{};
    if (PyObject_GetBuffer(value.ptr(), &view, PyBUF_SIMPLE) != 0) {
        PyErr_Clear();
        return py::none();
    }
    const bool whole = view.len == static_cast<Py_ssize_t>(nbytes);
    PyBuffer_Release(&view);
    if (!whole) {
        return py::none();
    }
    return py::make_tuple(py::bytes(head), py::reinterpret_borrow<py::object>(value));
}

py::object item_at(py::handle sequence, Py_ssize_t index) {
    py::int_ key(index);
    PyObject *item = PyObject_GetItem(sequence.ptr(), key.ptr());
    if (item == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(item);
}

void grid(py::object items, py::object cell_height, py::object cell_width, py::object num_columns,
          py::object origin, py::object do_update, py::object reverse_y) {
    PyObject *as_int = PyNumber_Long(num_columns.ptr());
    if (as_int == nullptr) {
        throw py::error_already_set();
    }
    py::object truncated = py::reinterpret_steal<py::object>(as_int);
    PyObject *as_abs = PyNumber_Absolute(truncated.ptr());
    if (as_abs == nullptr) {
        throw py::error_already_set();
    }
    py::object columns = py::reinterpret_steal<py::object>(as_abs);
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(columns.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) {
        throw py::error_already_set();
    }
    if (overflow == 0 && n < 1) {
        PyErr_SetString(PyExc_Exception,
                        "Parameter `num_columns` needs to be a positive non-zero integer");
        throw py::error_already_set();
    }

    const Py_ssize_t total = PyObject_Length(items.ptr());
    if (total < 0) {
        throw py::error_already_set();
    }
    // Cells first, then the items. A column count beyond long long puts
    // every item in row 0.
    std::vector<std::pair<long long, long long>> cells;
    cells.reserve(static_cast<std::size_t>(total));
    for (Py_ssize_t i = 0; i < total; ++i) {
        const long long index = static_cast<long long>(i);
        cells.emplace_back(overflow ? index : index % n, overflow ? 0 : index / n);
    }

    for (Py_ssize_t i = 0; i < total; ++i) {
        const long long column = cells[static_cast<std::size_t>(i)].first;
        const long long row = cells[static_cast<std::size_t>(i)].second;
        py::object x = item_at(origin, 0) + cell_width * py::int_(column);
        py::object y = item_at(origin, 1)
                       + cell_height * py::int_(qalvor::truth(reverse_y, "reverse_y") ? -row : row);
        py::object z = item_at(origin, 2);
        py::object item = item_at(items, i);
        item.attr("position")(py::arg("x") = x, py::arg("y") = y, py::arg("z") = z);
        if (qalvor::truth(do_update, "do_update")) {
            item.attr("update")();
        }
    }
}

}  // namespace

QALVOR_MODULE(m) {
    m.doc() = "NPY images of numpy arrays for message fields, and grid layout of scene objects.";

    py::module_ numpy = py::module_::import("numpy");
    py::module_ io = py::module_::import("io");
    npy_api::get();  // numpy's C API, loaded now rather than on first use
    refs = new Refs{numpy.attr("save"), numpy.attr("asanyarray"), io.attr("BytesIO")};

    m.def("np_to_binary", &np_to_binary, py::arg("nparray"),
          "Return an io.BytesIO, positioned at 0, holding the .npy file image that\n"
          "numpy.save(buffer, nparray, allow_pickle=False) writes. Arrays of Python\n"
          "objects raise ValueError.");

    m.def("_npy_parts", &npy_parts, py::arg("nparray"),
          "The NPY image of nparray as (header bytes, nparray) when the array's own\n"
          "memory is the image's data (an ndarray of a plain dtype, C-contiguous, not\n"
          "empty), for sending without a copy; else None. np_to_binary gives the\n"
          "same bytes joined.");

    m.def("grid", &grid, py::arg("items") = py::list(), py::arg("cell_height") = 1,
          py::arg("cell_width") = 1, py::arg("num_columns") = 3,
          py::arg("origin") = py::make_tuple(0, 0, 0), py::arg("do_update") = true,
          py::arg("reverse_y") = true,
          "Place the scene objects of `items` on a grid of `num_columns` columns\n"
          "starting at `origin`: rows fill left to right, x grows by `cell_width`,\n"
          "each further row lies `cell_height` lower (higher when reverse_y is\n"
          "false). Each item gets position(x=, y=, z=) and, when do_update is true,\n"
          "update().");

    // class Bytes(io.BytesIO) whose len() is the number of bytes held.
    py::dict body;
    body["__module__"] = m.attr("__name__");
    body["__qualname__"] = "Bytes";
    body["__doc__"] = "io.BytesIO whose len() is the number of bytes held, whatever the position.";
    py::object bytes_cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type))(
        "Bytes", py::make_tuple(io.attr("BytesIO")), body);
    bytes_cls.attr("__len__") = py::cpp_function(
        [](py::object self) -> Py_ssize_t {
            py::object value = self.attr("getvalue")();
            const Py_ssize_t size = PyObject_Length(value.ptr());
            if (size < 0) {
                throw py::error_already_set();
            }
            return size;
        },
        py::name("__len__"), py::is_method(bytes_cls), "Number of bytes held.");
    m.attr("Bytes") = bytes_cls;
}
