// PyTorch and TensorFlow in one process.
//
// Triton, which torch imports when it is installed (torch._dynamo asks for it,
// and torchvision.ops and captum load torch._dynamo), brings its own LLVM.
// Loaded after TensorFlow, its library crashes the process (segmentation
// fault); loaded before TensorFlow, both work. `settle()` keeps to that order:
//
//   - TensorFlow not loaded yet: Triton's library is loaded now, when Triton is
//     installed (about 0.3 s, once), so that TensorFlow comes after it;
//   - TensorFlow already loaded (the script imported it first) and Triton not:
//     Triton is marked unavailable for this process, so torch, which asks for
//     it only to compile GPU kernels, goes on without it instead of crashing.
//
// It also sets TF_USE_LEGACY_KERAS=1 unless the caller chose otherwise, since
// tf2onnx needs tf-keras. Call it before any import that may load TensorFlow
// or torch; once the order is settled it costs two dictionary look-ups.
#pragma once

#include <pybind11/pybind11.h>

namespace qalvor::framework_order {
namespace py = pybind11;

inline void settle() {
    py::module_::import("os").attr("environ").attr("setdefault")("TF_USE_LEGACY_KERAS", "1");
    py::dict modules = py::module_::import("sys").attr("modules");
    if (modules.contains("triton")) return;  // loaded, or already marked unavailable
    if (modules.contains("tensorflow")) {
        modules["triton"] = py::none();
        return;
    }
    try {
        if (py::module_::import("importlib.util").attr("find_spec")("triton").is_none()) return;
        py::module_::import("triton._C.libtriton");
    } catch (py::error_already_set &) {
        // A Triton that cannot load cannot crash anything either.
    }
}

// `import name` of a framework module (torch, tensorflow, tf2onnx, ...), the
// order settled first: every import of either framework in the package goes here.
inline py::module_ import(const char *name) {
    settle();
    return py::module_::import(name);
}

}  // namespace qalvor::framework_order
