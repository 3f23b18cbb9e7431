// The one source of every message module. The build compiles it once per
// schema file, with that file's serialized descriptor and import list
// (QALVOR_DESCRIPTOR_INC), and the module does on import what a generated
// protobuf module does: load its imports in order, register the file with the
// default descriptor pool and create the message classes (and enum wrappers)
// in its own namespace.
//
// Written against the plain C API (no pybind11): twenty-four of these are
// built, and each then compiles in about a second.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include QALVOR_DESCRIPTOR_INC

#define QALVOR_CAT_(a, b) a##b
#define QALVOR_CAT(a, b) QALVOR_CAT_(a, b)
#define QALVOR_STR_(a) #a
#define QALVOR_STR(a) QALVOR_STR_(a)

namespace {

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, QALVOR_STR(QALVOR_MODULE_NAME),
                          "Message classes of " QALVOR_SCHEMA_PATH ".", -1, nullptr, nullptr, nullptr, nullptr, nullptr};

// Steps in order; any failure returns with the Python error set, so the
// importer sees the original error (a failed import stays that ImportError)
// and this file is never registered.
bool fill(PyObject *module) {
    PyObject *builder = PyImport_ImportModule("google.protobuf.internal.builder");
    if (!builder) return false;
    PyObject *pool_mod = PyImport_ImportModule("google.protobuf.descriptor_pool");
    PyObject *symdb = pool_mod ? PyImport_ImportModule("google.protobuf.symbol_database") : nullptr;
    Py_XDECREF(symdb);
    PyObject *pool = symdb ? PyObject_CallMethod(pool_mod, "Default", nullptr) : nullptr;
    Py_XDECREF(pool_mod);
    bool ok = pool != nullptr;
    for (const char *const *dep = kImports; ok && *dep; ++dep) {
        PyObject *m = PyImport_ImportModule(*dep);
        ok = m != nullptr;
        Py_XDECREF(m);
    }
    PyObject *descriptor = nullptr;
    if (ok) {
        PyObject *serialized = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(kDescriptor),
                                                         sizeof(kDescriptor));
        descriptor = serialized ? PyObject_CallMethod(pool, "AddSerializedFile", "O", serialized) : nullptr;
        Py_XDECREF(serialized);
        ok = descriptor != nullptr;
    }
    PyObject *globals = PyModule_GetDict(module);  // borrowed
    PyObject *name = ok ? PyModule_GetNameObject(module) : nullptr;
    ok = ok && name && PyDict_SetItemString(globals, "DESCRIPTOR", descriptor) == 0;
    if (ok) {
        PyObject *r = PyObject_CallMethod(builder, "BuildMessageAndEnumDescriptors", "OO", descriptor, globals);
        ok = r != nullptr;
        Py_XDECREF(r);
    }
    if (ok) {
        PyObject *r = PyObject_CallMethod(builder, "BuildTopDescriptorsAndMessages", "OOO", descriptor, name, globals);
        ok = r != nullptr;
        Py_XDECREF(r);
    }
    Py_XDECREF(name);
    Py_XDECREF(descriptor);
    Py_XDECREF(pool);
    Py_DECREF(builder);
    return ok;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject *QALVOR_CAT(PyInit_, QALVOR_MODULE_NAME)() {
    PyObject *module = PyModule_Create(&module_def);
    if (!module) return nullptr;
    if (!fill(module)) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
