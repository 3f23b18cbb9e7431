"""The inference dashboard's cost over the framework's own inference, against the
headless engine.

Run by hand after building the modules in place:

    PYTHONPATH=src python3 bench/bench_inference_board.py [--repeat 3] [--keras-calls 5]

PyTorch: `Predict_Board.pytorch_inference` over 1,000 of scikit-learn's digits in
batches of 32, against the plain loop over the same loader (`torch.no_grad()`,
one forward pass per batch). The dashboard's extra time per batch is split into
its sends (the model with one input, the picture and nine texts, timed on their
own by sending the same objects again) and the rest, its own work; the goal is a
rest under 2 ms per batch. The ONNX export is timed apart (it happens once, when
nothing exists at `model_name`). Messages and bytes per batch are the engine's
log of one run.

Keras: `keras_inference` per call (it converts and sends the model every call)
against `model.predict` of the same one sample.

Every figure is the median of `--repeat` runs; ratios are against the reference
measured in the same run.
"""
import _threads  # noqa: F401  (first: torch's and OpenMP's threads capped at 2)
import argparse
import os
import statistics
import sys
import tempfile

os.environ.setdefault("TF_USE_LEGACY_KERAS", "1")
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")
try:
    import triton._C.libtriton  # noqa: F401  (must load before TensorFlow)
except ImportError:
    pass

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "examples"))
from predict_digits import DIGITS, digits_loaders, train  # noqa: E402

import qalvor  # noqa: E402
from qalvor.headless.client import EngineProcess  # noqa: E402
from qalvor.predict_board import Predict_Board  # noqa: E402
from _timing import timed


def plain_loop(net, loader):
    with torch.no_grad():
        for inputs, target in loader:
            torch.softmax(net(inputs), 1).argmax(1)


def sends_alone(board, loader):
    """The sends of one pytorch_inference run, without its other work: per batch
    the model with one input, the picture and the nine texts, as the run sends them."""
    elements = [board.all_qtxt_prediction[0], board.all_qtxt_1[0], board.all_qtxt_2[0], board.all_qtxt_3[0],
                board.all_qtxt_4[0], board.all_qtxt_5[0], board.all_qtxt_output[0], board.all_qtxt_target[0],
                board.all_time_qtxt[0]]
    batches = [(inputs[[0]].numpy(), inputs[0].numpy().transpose(1, 2, 0)) for inputs, _ in loader]

    def run():
        for sample, picture in batches:
            board.qmodel.inputs(sample).update()
            board.all_images[0].update(data=picture)
            for qtxt in elements:
                qtxt.text("x").update()
    return timed(run)


def pytorch_figures(engine, net, loader, workdir):
    qcontext = qalvor.Context()
    board = Predict_Board(net, qcontext, qcontext.model())
    model_name = os.path.join(workdir, "digits.onnx")
    if os.path.exists(model_name):
        os.remove(model_name)
    first = timed(lambda: board.pytorch_inference("cpu", loader, None, DIGITS, model_name=model_name))
    engine.settled(qcontext.socket)
    engine.reset()
    dashboard = timed(lambda: board.pytorch_inference("cpu", loader, None, DIGITS, model_name=model_name))
    entries = engine.wait_log(11 * len(loader))
    plain = timed(lambda: plain_loop(net, loader))
    sends = sends_alone(board, loader)
    engine.settled(qcontext.socket)
    qcontext.disconnect()
    return {"first (with export)": first, "dashboard": dashboard, "plain": plain, "sends": sends,
            "messages": len(entries), "bytes": sum(e["sizes"]["envelope"] for e in entries)}


def keras_figures(tf, calls, workdir):
    keras = tf.keras
    from sklearn.datasets import load_digits
    d = load_digits()
    x = d.images[..., None].astype(np.float32) / 16.0
    tf.random.set_seed(0)
    model = keras.Sequential([keras.Input((8, 8, 1)), keras.layers.Conv2D(16, 3, activation="relu"),
                              keras.layers.Flatten(), keras.layers.Dense(10)])
    model.compile(optimizer="adam", loss=keras.losses.SparseCategoricalCrossentropy(from_logits=True))
    model.fit(x[:1000], d.target[:1000], epochs=1, verbose=0)
    qcontext = qalvor.Context()
    board = Predict_Board(model, qcontext, qcontext.model())
    name = os.path.join(workdir, "keras_digits")
    board.keras_inference(x[1000:1010], d.target[1000:1010], DIGITS, model_name=name, debug_data_index=2)  # warm-up
    dash = [timed(lambda: board.keras_inference(x[1000:1010], d.target[1000:1010], DIGITS, model_name=name,
                                                debug_data_index=2)) for _ in range(calls)]
    model.predict(x[[1002]], verbose=0)
    plain = [timed(lambda: model.predict(x[[1002]], verbose=0)) for _ in range(calls)]
    qcontext.disconnect()
    return statistics.median(dash), statistics.median(plain)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--keras-calls", type=int, default=5)
    args = parser.parse_args()

    net = train(epochs=3)
    torch.set_num_threads(1)
    _, loader = digits_loaders(batch_size=32, test_size=1000)
    batches = len(loader)
    workdir = tempfile.mkdtemp(prefix="bench-inference-")
    import contextlib
    import io
    with EngineProcess() as engine:
        os.environ["QALVOR_ENGINE"] = engine.address
        runs = []
        for _ in range(args.repeat):
            engine.reset()
            runs.append(pytorch_figures(engine, net, loader, workdir))
        med = {k: statistics.median(r[k] for r in runs) for k in runs[0]}
        per = lambda v: 1000.0 * v / batches
        added = med["dashboard"] - med["plain"] - med["sends"]
        print("PyTorch: pytorch_inference over %d digits in %d batches of 32 (median of %d runs)"
              % (len(loader.dataset), batches, args.repeat))
        print("  plain torch.no_grad() loop     %8.3f ms/batch" % per(med["plain"]))
        print("  dashboard                      %8.3f ms/batch   (%.1fx the plain loop)"
              % (per(med["dashboard"]), med["dashboard"] / med["plain"]))
        print("  its sends alone                %8.3f ms/batch" % per(med["sends"]))
        print("  added by the dashboard itself  %8.3f ms/batch   (goal: under 2 ms)" % per(added))
        print("  first run, export included     %8.3f ms/batch   (export paid once: %.0f ms)"
              % (per(med["first (with export)"]), 1000.0 * (med["first (with export)"] - med["dashboard"])))
        print("  sent per batch: %.1f messages, %.0f bytes" % (med["messages"] / batches, med["bytes"] / batches))

        import tensorflow as tf
        keras_runs = []
        for _ in range(args.repeat):
            with contextlib.redirect_stdout(io.StringIO()):
                keras_runs.append(keras_figures(tf, args.keras_calls, workdir))
        dash = statistics.median(r[0] for r in keras_runs)
        plain = statistics.median(r[1] for r in keras_runs)
        print("Keras: keras_inference per call (converts and sends the model) vs model.predict of one sample "
              "(median of %d runs of %d calls)" % (args.repeat, args.keras_calls))
        print("  model.predict                  %8.1f ms" % (1000 * plain))
        print("  keras_inference                %8.1f ms   (%.0fx)" % (1000 * dash, dash / plain))


if __name__ == "__main__":
    main()
