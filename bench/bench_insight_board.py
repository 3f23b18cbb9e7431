"""Explainability dashboard: where the time of one explanation run goes.

    python bench/bench_insight_board.py [--runs 3]

1. One `explain_torch` run with every PyTorch algorithm on torchvision's
   resnet18 (random weights) and a 224 x 224 image.
2. One `explain_keras` run with every Keras algorithm on a small CNN.

For each: seconds per algorithm, and the share of the run spent in sends
(every `update()` of a scene object) and in the ONNX conversion. Then per-layer
Grad-CAM of every convolution layer against Grad-CAM of one layer (goal: at
most 2x, since all maps come from one forward and one backward pass). Medians
of --runs runs; starts a headless engine of its own.
"""
import _threads  # noqa: F401  (first: torch's and OpenMP's threads capped at 2)
import argparse
import os
import statistics
import sys
import tempfile
import time

import torch  # before TensorFlow (see the README)
import torchvision

import numpy as np

import qalvor
from qalvor.headless.client import EngineProcess
from qalvor.insight_board import InsightBoard
from qalvor.render.model import Model
from qalvor.render.qobj import Qobj
from _timing import Timer, median_time

TORCH_ALGORITHMS = ["img_gen", "lime", "vbp", "gxi", "gbp", "gcam", "ggcam", "inv_rep", "ig"]
KERAS_ALGORITHMS = ["vbp", "visbp", "ig", "sg", "gxi", "os", "lime", "gb", "gcam", "ggcam"]
TORCH_FUNCTIONS = ["image_generation", "lime_image", "vanilla_backprop", "guided_backprop", "gradcam",
                   "guided_gradcam", "inverted_representation", "integrated_gradients"]
KERAS_FUNCTIONS = ["keras_vanilla_backprop", "keras_visual_back_prop", "keras_integrated_grad", "keras_smoothgrad",
                   "keras_gradximage", "keras_occlusion_sensitivity", "keras_superpixels", "keras_guided_backprop",
                   "keras_gradcam", "keras_guided_gradcam"]


def instrumented(owner, names, clock, label=None):
    """Replaces owner.<name> by a timed wrapper; returns what to put back."""
    saved = [(name, owner.__dict__.get(name, getattr(owner, name))) for name in names]
    for name, fn in saved:
        setattr(owner, name, clock.wrap(label or name, fn))
    return saved


def restore(owner, saved):
    for name, fn in saved:
        setattr(owner, name, fn)


def one_run(run, package, functions, title):
    clock = Timer()
    undo = [(package, instrumented(package, functions, clock)),
            (Qobj, instrumented(Qobj, ["update"], clock, "sends")),
            (Model, instrumented(Model, ["torch", "keras"], clock, "onnx conversion"))]
    start = time.perf_counter()
    try:
        run()
    finally:
        total = time.perf_counter() - start
        for owner, saved in undo:
            restore(owner, saved)
    clock.spent["whole run"] = total
    print("%s: %s" % (title, ", ".join("%s %.2f s" % item for item in sorted(clock.spent.items()))), flush=True)
    return clock.spent


def medians(runs):
    return {key: statistics.median(r.get(key, 0.0) for r in runs) for key in runs[0]}


def report(title, figures, functions):
    total = figures["whole run"]
    print("\n%s: whole run %.2f s (median)" % (title, total))
    for name in functions:
        print("  %-28s %7.3f s" % (name, figures.get(name, 0.0)))
    print("  %-28s %7.3f s  (%.1f%% of the run)" % ("sends", figures["sends"], 100 * figures["sends"] / total))
    print("  %-28s %7.3f s  (%.1f%% of the run)" % ("onnx conversion", figures["onnx conversion"],
                                                   100 * figures["onnx conversion"] / total))


def keras_cnn():
    os.environ.setdefault("TF_USE_LEGACY_KERAS", "1")
    import tensorflow as tf
    keras = tf.keras
    tf.random.set_seed(0)
    return keras.Sequential([
        keras.Input((64, 64, 3)),
        keras.layers.Conv2D(16, 3, padding="same", activation="relu", name="conv_1"),
        keras.layers.Conv2D(16, 3, padding="same", activation="relu", name="conv_2"),
        keras.layers.Conv2D(32, 3, strides=2, padding="same", activation="relu", name="conv_3"),
        keras.layers.Conv2D(32, 3, padding="same", activation="relu", name="conv_4"),
        keras.layers.GlobalAveragePooling2D(),
        keras.layers.Dense(10, activation="softmax"),
    ])


def bench_torch(qcontext, rng, runs, gradcam_only=False):
    import qalvor.explain.torch as xtorch
    from qalvor.explain.torch import gradcam, preprocess_image
    from PIL import Image
    torch.manual_seed(0)
    resnet = torchvision.models.resnet18(weights=None).eval()
    board = InsightBoard(resnet, qcontext)
    picture = rng.integers(0, 256, (3, 224, 224)).astype(np.uint8)
    # per-layer Grad-CAM: every convolution layer against one
    original = Image.fromarray(picture.transpose(1, 2, 0), "RGB")
    x = preprocess_image(original, None, None, resize_im=False)
    board.explain_torch(picture, algorithms=[])  # the layer list of the converted graph
    layers = board.layer_list
    every = median_time(lambda: gradcam(resnet, 0, "0", x, original, layer_list=layers, map_type="heatmap"), runs)
    one = median_time(lambda: gradcam(resnet, 0, "0", x, original, layer_list=layers[-1:], map_type="heatmap"), runs)
    print("Grad-CAM, resnet18: %d layers %.3f s, one layer %.3f s: %.2fx (goal <= 2x)"
          % (len(layers), every, one, every / one))
    if gradcam_only:
        return

    figures = [one_run(lambda: board.explain_torch(picture, algorithms=TORCH_ALGORITHMS), xtorch, TORCH_FUNCTIONS,
                       "PyTorch run %d" % (i + 1)) for i in range(runs)]
    report("PyTorch, resnet18, 224 x 224, every algorithm", medians(figures), TORCH_FUNCTIONS)


def bench_keras(qcontext, rng, runs, gradcam_only=False):
    import qalvor.explain.keras as xkeras
    from qalvor.explain.keras.algorithms.tf_explain.grad_cam import GradCAM
    cnn = keras_cnn()
    board = InsightBoard(cnn, qcontext)
    image = rng.random((64, 64, 3)).astype(np.float32)
    for name in KERAS_FUNCTIONS:  # bring the lazily loaded names onto the package
        getattr(xkeras, name)
    batch = image[None] * 255
    every = median_time(lambda: GradCAM().explain(batch, cnn, 0), runs)
    one = median_time(lambda: GradCAM().explain(batch, cnn, 0, layer_name="conv_4"), runs)
    print("Grad-CAM, Keras CNN: 4 layers %.3f s, one layer %.3f s: %.2fx (goal <= 2x)" % (every, one, every / one))
    if gradcam_only:
        return
    figures = [one_run(lambda: board.explain_keras(image, algorithms=KERAS_ALGORITHMS), xkeras, KERAS_FUNCTIONS,
                       "Keras run %d" % (i + 1)) for i in range(runs)]
    report("Keras, 4-convolution CNN, 64 x 64, every algorithm", medians(figures), KERAS_FUNCTIONS)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--only", choices=["torch", "keras"], help="run one framework's half only")
    parser.add_argument("--gradcam-only", action="store_true", help="only the Grad-CAM comparisons")
    args = parser.parse_args()
    do_torch, do_keras = args.only in (None, "torch"), args.only in (None, "keras")
    workdir = tempfile.mkdtemp(prefix="bench-insight-")
    os.chdir(workdir)  # "test/Lime_Image.png" of the Keras runs goes here
    rng = np.random.default_rng(0)
    with EngineProcess() as engine:
        os.environ["QALVOR_ENGINE"] = engine.address
        qcontext = qalvor.Context()

        if do_torch:
            bench_torch(qcontext, rng, args.runs, args.gradcam_only)
        if do_keras:
            bench_keras(qcontext, rng, args.runs, args.gradcam_only)
        qcontext.disconnect()
    return 0


if __name__ == "__main__":
    sys.exit(main())
