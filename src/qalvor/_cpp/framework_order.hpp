// PyTorch and TensorFlow in one process.
//
// Triton, which torch imports when it is installed (torch._dynamo asks for it,
// and torchvision.ops and captum load torch._dynamo), brings its own LLVM.
// Loaded after TensorFlow, its library crashes the process (segmentation
// fault); loaded before TensorFlow, both work. So:
//
//   before_tensorflow()  loads Triton's library first when Triton is installed
//                        and TensorFlow is not loaded yet (about 0.3 s, once);
//                        it also sets TF_USE_LEGACY_KERAS=1 unless the caller
//                        chose otherwise, since tf2onnx needs tf-keras;
//   before_torch()       when TensorFlow is already loaded and Triton is not,
//                        marks Triton as unavailable for this process, so torch
//                        goes on without it (it only serves torch.compile on
//                        GPUs) instead of loading it and crashing.
//
// Call the first before any import that may load TensorFlow, the second before
// any import that may load torch; both are cheap once the order is settled.
#pragma once

#include <pybind11/pybind11.h>

namespace qalvor::framework_order {
namespace py = pybind11;

inline bool loaded(const py::dict &modules, const char *name) { return modules.contains(name); }

inline void before_tensorflow() {
    py::object environ = py::module_::import("os").attr("environ");
    environ.attr("setdefault")("TF_USE_LEGACY_KERAS", "1");
    py::dict modules = py::module_::import("sys").attr("modules");
    if (loaded(modules, "tensorflow") || loaded(modules, "triton._C.libtriton")) return;
    if (modules.contains("triton") && modules["triton"].is_none()) return;  // marked unavailable
    try {
        if (py::module_::import("importlib.util").attr("find_spec")("triton").is_none()) return;
        py::module_::import("triton._C.libtriton");
    } catch (py::error_already_set &) {
        // A Triton that cannot load cannot crash anything either.
    }
}

inline void before_torch() {
    py::dict modules = py::module_::import("sys").attr("modules");
    if (!loaded(modules, "tensorflow") || loaded(modules, "triton")) return;
    modules["triton"] = py::none();
}

}  // namespace qalvor::framework_order
