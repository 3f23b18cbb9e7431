"""Per-layer Grad-CAM of every convolution layer against one layer, on
torchvision's resnet18 (random weights, nothing downloaded) and a 224 x 224
image.

Run by hand after building the modules in place:

    PYTHONPATH=src python3 bench/bench_torch_explain.py [--runs 3]

    node names   first call: the model's ONNX export that names the Conv nodes
    one layer    gradcam(..., layer_list=[last conv]): the backward pass stops there
    first layer  gradcam(..., layer_list=[first conv]): a whole backward pass
    all layers   gradcam(..., layer_list=None): 20 layers, one forward + one backward
    guided all   guided_gradcam of all 20 layers
    captum x20   Captum's LayerGradCam called once per layer (one pass each)

Goal: all layers <= 2x one layer. Figures are medians of --runs runs.
"""
import _threads  # noqa: F401  (first: torch's and OpenMP's threads capped at 2)
import argparse
import statistics

import numpy as np
import torch
import torchvision
from PIL import Image

import qalvor.explain.torch as qt
from _timing import timed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    torch.manual_seed(0)
    model = torchvision.models.resnet18(weights=None).eval()
    img = Image.fromarray((np.random.default_rng(0).random((224, 224, 3)) * 255).astype(np.uint8))
    x = qt.preprocess_image(img, [0.485, 0.456, 0.406], [0.229, 0.224, 0.225])
    names = timed(lambda: qt.gradcam(model, 1, None, x, img, layer_list=[]))
    every = list(qt.gradcam(model, 1, None, x, img))
    first, last = every[0], every[-1]
    convs = [m for m in model.modules() if isinstance(m, torch.nn.Conv2d)]

    def captum_each():
        from captum.attr import LayerGradCam
        for layer in convs:
            LayerGradCam(model, layer).attribute(x, target=1, relu_attributions=True)

    cases = {
        "one layer": lambda: qt.gradcam(model, 1, None, x, img, layer_list=[last]),
        "first layer": lambda: qt.gradcam(model, 1, None, x, img, layer_list=[first]),
        "all layers": lambda: qt.gradcam(model, 1, None, x, img),
        "guided all": lambda: qt.guided_gradcam(model, 1, None, x),
        "captum x20": captum_each,
    }
    times = {k: [] for k in cases}
    for _ in range(args.runs):
        for k, fn in cases.items():
            times[k].append(timed(fn))
    one = statistics.median(times["one layer"])
    whole = statistics.median(times["first layer"])
    print("node names (first call, ONNX export): %.2f s" % names)
    for k, v in times.items():
        m = statistics.median(v)
        print("%-11s %8.3f s %7.2fx one layer %7.2fx first layer" % (k, m, m / one, m / whole))
    print("goal: all layers <= 2x one layer")


if __name__ == "__main__":
    main()
