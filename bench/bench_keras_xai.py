"""Time of the Keras attribution functions on MobileNetV2 (weights=None, nothing is
downloaded) with one 224x224 image, and what batching buys.

Run by hand after building the modules in place:

    CUDA_VISIBLE_DEVICES= PYTHONPATH=src python3 bench/bench_keras_xai.py [--repeat 3] [--skip-lime]

Printed, each the median of --repeat calls after one warm-up call:

    every function of qalvor.explain.keras (the dashboard's arguments)
    integrated gradients, 50 steps:  batched (batch_size 32) vs one sample at a time
    SmoothGrad, 25 samples:          batched (batch_size 32) vs one sample at a time
    Grad-CAM:                        every convolution layer (one forward, one backward) vs one layer

Goals: batched >= 3x faster than one at a time; all-layers Grad-CAM <= 2x one layer.
"""

import _threads  # noqa: F401  (first: torch's and OpenMP's threads capped at 2)
import argparse
import os
import tempfile

os.environ.setdefault("TF_USE_LEGACY_KERAS", "1")
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np

from _timing import median_time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--skip-lime", action="store_true", help="leave out LIME (1000 model calls)")
    args = parser.parse_args()

    import tensorflow as tf
    import qalvor.explain.keras as qk
    from qalvor.explain.keras.algorithms.tf_explain.grad_cam import GradCAM
    from qalvor.explain.keras.algorithms.tf_explain.integrated_gradients import IntegratedGradients
    from qalvor.explain.keras.algorithms.tf_explain.smoothgrad import SmoothGrad

    tf.keras.utils.set_random_seed(0)
    model = tf.keras.applications.MobileNetV2(weights=None, input_shape=(224, 224, 3))
    x = np.random.default_rng(0).uniform(0, 255, (1, 224, 224, 3)).astype("float32")
    out_class = 7
    result_dir = tempfile.mkdtemp(prefix="bench_keras_xai_")
    conv_names = [layer.name for layer in model.layers if "Conv2D" in str(type(layer))]

    std = dict(model=model, img=x, result_dir=result_dir, out_class=out_class)
    calls = {
        "keras_vanilla_backprop": lambda: qk.keras_vanilla_backprop(**std),
        "keras_guided_backprop": lambda: qk.keras_guided_backprop(**std),
        "keras_integrated_grad": lambda: qk.keras_integrated_grad(**std),
        "keras_smoothgrad": lambda: qk.keras_smoothgrad(**std),
        "keras_gradximage": lambda: qk.keras_gradximage(**std, use_guided_grads=False),
        "keras_occlusion_sensitivity": lambda: qk.keras_occlusion_sensitivity(
            model=model, img=x, result_dir=result_dir, out_class=out_class),
        "keras_gradcam": lambda: qk.keras_gradcam(**std),
        "keras_guided_gradcam": lambda: qk.keras_guided_gradcam(**std),
        "keras_visual_back_prop": lambda: qk.keras_visual_back_prop(model=model, x=x, result_dir=result_dir),
        "keras_gradcam_gb": lambda: qk.keras_gradcam_gb(model, x, conv_names[-1], result_dir, save=False),
    }
    if not args.skip_lime:
        calls["keras_superpixels"] = lambda: qk.keras_superpixels(model=model, img_path=x.astype("uint8"),
                                                                  result_dir=result_dir)
    print("MobileNetV2 224x224, %d convolution layers; median of %d calls" % (len(conv_names), args.repeat))
    for name, fn in calls.items():
        print("  %-30s %8.3f s" % (name, median_time(fn, args.repeat)))

    ig, sg, cam = IntegratedGradients(), SmoothGrad(), GradCAM()
    pairs = [
        ("integrated gradients, 50 steps", "batched", "one at a time",
         lambda: ig.explain(x, model, out_class, n_steps=50, batch_size=32),
         lambda: ig.explain(x, model, out_class, n_steps=50, batch_size=1)),
        ("SmoothGrad, 25 samples", "batched", "one at a time",
         lambda: sg.explain(x, model, out_class, 25, 1.0, batch_size=32, seed=0),
         lambda: sg.explain(x, model, out_class, 25, 1.0, batch_size=1, seed=0)),
        ("Grad-CAM", "all %d layers" % len(conv_names), "one layer",
         lambda: cam.explain(x, model, out_class),
         lambda: cam.explain(x, model, out_class, layer_name=conv_names[-1])),
    ]
    for title, a_name, b_name, a, b in pairs:
        ta, tb = median_time(a, args.repeat), median_time(b, args.repeat)
        ratio = "all/one %.2f (goal <= 2)" % (ta / tb) if title == "Grad-CAM" else \
            "speed-up %.2f (goal >= 3)" % (tb / ta)
        print("  %-32s %s %.3f s, %s %.3f s: %s" % (title + ":", a_name, ta, b_name, tb, ratio))


if __name__ == "__main__":
    main()
