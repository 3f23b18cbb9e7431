"""Explanation maps of PyTorch image classifiers (see qalvor.explain.torch.attribution)."""
from .attribution import (gradcam, guided_backprop, guided_gradcam, image_generation, integrated_gradients,
                          inverted_representation, lime_image, preprocess_image, vanilla_backprop)

__all__ = ["preprocess_image", "image_generation", "vanilla_backprop", "guided_backprop", "gradcam",
           "guided_gradcam", "inverted_representation", "integrated_gradients", "lime_image"]
