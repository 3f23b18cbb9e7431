"""Keras explanation methods: the attribution functions and the image loader.

The names load on first use, so importing the package loads no TensorFlow.
"""
_FUNCTIONS = (
    "keras_vanilla_backprop", "keras_guided_backprop", "keras_integrated_grad",
    "keras_smoothgrad", "keras_gradximage", "keras_gradcam", "keras_guided_gradcam",
    "keras_occlusion_sensitivity", "keras_visual_back_prop", "keras_gradcam_gb",
    "keras_superpixels",
)

__all__ = list(_FUNCTIONS) + ["load_image"]


def __getattr__(name):
    if name in _FUNCTIONS:
        from . import attribution_methods
        return getattr(attribution_methods, name)
    if name == "load_image":
        from .keras_imaging import load_image
        return load_image
    raise AttributeError("module %r has no attribute %r" % (__name__, name))
