// The one source of every message module. The build compiles it once per
// schema file, with that file's serialized descriptor and import list
// (QALVOR_DESCRIPTOR_INC), and the module does on import what a generated
// protobuf module does: load its imports in order, register the file with the
// default descriptor pool and create the message classes (and enum wrappers)
// in its own namespace.
#include "module.hpp"

#include QALVOR_DESCRIPTOR_INC

namespace py = pybind11;

QALVOR_MODULE(m) {
    // An import that fails stops the load here, before this file is
    // registered; the importer sees the original error.
    auto builder = py::module_::import("google.protobuf.internal.builder");
    auto pool = py::module_::import("google.protobuf.descriptor_pool").attr("Default")();
    py::module_::import("google.protobuf.symbol_database");
    for (const char *const *dep = kImports; *dep; ++dep) {
        py::module_::import(*dep);
    }
    py::bytes serialized(reinterpret_cast<const char *>(kDescriptor), sizeof(kDescriptor));
    py::object descriptor = pool.attr("AddSerializedFile")(serialized);
    py::dict globals = m.attr("__dict__");
    globals["DESCRIPTOR"] = descriptor;
    builder.attr("BuildMessageAndEnumDescriptors")(descriptor, globals);
    builder.attr("BuildTopDescriptorsAndMessages")(descriptor, m.attr("__name__"), globals);
}
