"""The training dashboard's epoch results step, alone: 10 classes, the 1,797
labels of scikit-learn's digits against predictions with a fixed fraction wrong,
repeated for many epochs against the headless engine.

Run by hand after building the modules in place:

    PYTHONPATH=src python3 bench/bench_dashboard_frame.py [--steps 200] [--wrong 0.1] [--runs 3]

The step is driven through `keras_training` with a stand-in for the Keras model
(its fit returns scripted figures, its predict the scripted predictions) and a
stand-in for the model object, so that only the dashboard's own work is timed:
scoring (scikit-learn), plotting (the four metric plots and the confusion
matrix, written as PNG files) and sending (status bar, five images, seven charts
to the engine, and the rest of the step).

Printed: the time per step split into scoring, plotting and sending (medians
over `--runs` runs), the ratio of a whole step to matplotlib writing the same
five pictures alone (plain pyplot calls, each figure closed), and the peak
memory after 10 and after all steps (must stay within 50 MB of each other: no
figure is left open).
"""

import _threads  # noqa: F401  (first: torch's and OpenMP's threads capped at 2)
import argparse
import os
import statistics
import sys
import tempfile
import time
import types

import numpy as np

from _timing import Timer, peak_mb, timed_dashboard

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
import plot_reference  # noqa: E402  (the plain pyplot drawing the tests compare with)


class ScriptedModel:
    def __init__(self, predicted, classes, on_fit):
        self.scores = np.eye(classes, dtype=np.float32)[predicted]
        self.on_fit = on_fit
        self.fits = 0

    def fit(self, data, data_id, **kw):
        self.fits += 1
        self.on_fit(self.fits)
        k = self.fits
        return types.SimpleNamespace(history={"accuracy": [0.5 + 0.4 * k / (k + 10)],
                                              "val_accuracy": [0.45 + 0.4 * k / (k + 12)],
                                              "loss": [1.0 / k], "val_loss": [1.1 / k]})

    def predict(self, data):
        return self.scores


class ModelObjectStandIn:
    def keras(self, *a, **kw):
        return self

    def inputs(self, *a):
        return self

    def update(self):
        return None


def reference_pictures(labels, predicted, classes, histories):
    """The five pictures with plain pyplot calls: what matplotlib costs alone."""
    from sklearn.metrics import confusion_matrix
    for title, (m1, m2) in histories.items():
        plot_reference.metric_plot(title, m1, m2)
    plot_reference.confusion_plot(confusion_matrix(labels, predicted), classes)


def one_run(address, steps, wrong, reference_steps):
    os.environ["QALVOR_ENGINE"] = address
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import qalvor
    from sklearn.datasets import load_digits

    labels = load_digits().target
    rng = np.random.default_rng(0)
    predicted = labels.copy()
    flip = rng.random(len(labels)) < wrong
    predicted[flip] = (predicted[flip] + 1 + rng.integers(0, 9, flip.sum())) % 10
    classes = [str(k) for k in range(10)]

    timer = Timer()
    Timed = timed_dashboard(timer)

    marks = {}

    def on_fit(k):
        if k == 11:
            marks["after 10"] = peak_mb()
            marks["t10"] = time.perf_counter()
            marks["spent10"] = dict(timer.spent)

    ctx = qalvor.Context()
    model = ScriptedModel(predicted, 10, on_fit)
    board = Timed(model, ctx, ModelObjectStandIn())
    data = np.zeros((len(labels), 8, 8, 1), dtype=np.float32)
    t0 = time.perf_counter()
    board.keras_training(data, labels, classes, epochs=steps, verbose=0)
    ctx.socket.control('{"cmd": "ping"}')
    total = time.perf_counter() - t0
    marks["after all"] = peak_mb()
    open_figures = len(plt.get_fignums())

    histories = {"ref_Accuracy": (board.accuracy, board.val_accuracy), "ref_Loss": (board.loss, board.val_loss),
                 "ref_Precision": (board.Presicion_score, [0]), "ref_Recall": (board.Recall_score, [0])}
    t1 = time.perf_counter()
    for _ in range(reference_steps):
        reference_pictures(labels, predicted, classes, histories)
    reference = (time.perf_counter() - t1) / reference_steps
    ctx.disconnect()
    scoring = timer.spent.get("scoring", 0.0) / steps
    plotting = timer.spent.get("plots", 0.0) / steps
    step = total / steps
    return {"step": step, "scoring": scoring, "plotting": plotting, "sending": step - scoring - plotting,
            "reference": reference, "peak10": marks["after 10"], "peak_all": marks["after all"],
            "open_figures": open_figures}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--steps", type=int, default=200)
    parser.add_argument("--wrong", type=float, default=0.1, help="fraction of predictions made wrong")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--reference-steps", type=int, default=10)
    args = parser.parse_args()

    import multiprocessing as mp
    from qalvor.headless.client import EngineProcess

    results = []
    with EngineProcess() as engine:
        for r in range(args.runs):
            engine.reset()
            folder = tempfile.mkdtemp(prefix="bench-dashboard-")
            # every run in a process of its own, so that the peak memory is that run's
            with mp.get_context("spawn").Pool(1) as pool:
                res = pool.apply(_run_in, (folder, engine.address, args.steps, args.wrong, args.reference_steps))
            results.append(res)
            print("run %d: step %.1f ms (scoring %.1f, plotting %.1f, sending and the rest %.1f); "
                  "matplotlib alone %.1f ms; peak memory %.0f MB after 10 steps, %.0f MB after %d; "
                  "%d figures open" % (r + 1, res["step"] * 1e3, res["scoring"] * 1e3, res["plotting"] * 1e3,
                                        res["sending"] * 1e3, res["reference"] * 1e3, res["peak10"],
                                        res["peak_all"], args.steps, res["open_figures"]))
    med = {k: statistics.median(r[k] for r in results) for k in results[0]}
    print()
    print("median of %d runs, %d steps each, 10 classes, 1,797 samples, %.0f%% wrong:"
          % (args.runs, args.steps, args.wrong * 100))
    print("  time per step     %7.1f ms" % (med["step"] * 1e3))
    print("    scoring         %7.1f ms" % (med["scoring"] * 1e3))
    print("    plotting        %7.1f ms" % (med["plotting"] * 1e3))
    print("    sending, rest   %7.1f ms" % (med["sending"] * 1e3))
    print("  matplotlib alone  %7.1f ms  (the same five PNGs)" % (med["reference"] * 1e3))
    print("  ratio step / matplotlib alone: %.2f" % (med["step"] / med["reference"]))
    grew = med["peak_all"] - med["peak10"]
    print("  peak memory: %.0f MB after 10 steps, %.0f MB after %d (+%.0f MB; limit +50 MB): %s"
          % (med["peak10"], med["peak_all"], args.steps, grew, "ok" if grew <= 50 else "OVER"))


def _run_in(folder, address, steps, wrong, reference_steps):
    os.chdir(folder)
    return one_run(address, steps, wrong, reference_steps)


if __name__ == "__main__":
    main()
