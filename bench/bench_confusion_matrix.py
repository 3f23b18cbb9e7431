"""The training dashboard's confusion-matrix picture at 10, 100 and 1,000 classes:
time per call and peak memory, each class count in a process of its own.

Run by hand after building the modules in place:

    PYTHONPATH=src python3 bench/bench_confusion_matrix.py [--classes 10 100 1000] [--calls 5]

Per class count: the first call (which makes the picture's frame), the median
of the later calls (an epoch of a training run: the frame is kept, the data
updated) and the growth of the process's peak memory over all calls. The
reference, measured in the same run, is the same picture at 10 classes drawn
with plain pyplot calls (tests/plot_reference.py), each printed time is also
given as a ratio to it. Up to 25 classes every cell carries its value; above,
the cells carry none and the class names are thinned to at most 25 per axis.
Goal: at 1,000 classes a call under 2 s and under 200 MB.
"""

import _threads  # noqa: F401  (first: torch's and OpenMP's threads capped at 2)
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

from _timing import peak_mb

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))
import plot_reference  # noqa: E402  (the plain pyplot drawing the tests compare with, and the matrices)


def measure(n, calls, reference):
    """Runs in the child: times and peak growth of `calls` calls at `n` classes."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    classes = ["class %d" % k for k in range(n)]
    # 50 samples per class, 70% right
    cms = [plot_reference.confusion_counts(n, 50, seed) for seed in range(calls)]
    if reference:
        draw = lambda cm: plot_reference.confusion_plot(cm, classes)
    else:
        from qalvor.dashboard import Dashboard
        board = Dashboard.__new__(Dashboard)  # the picture reads no state of the dashboard
        draw = lambda cm: board.plot_confusion_matrix(cm, classes)
    plt.figure()
    plt.clf()
    base = peak_mb()
    times = []
    for cm in cms:
        t = time.perf_counter()
        draw(cm)
        times.append(time.perf_counter() - t)
    return {"first": times[0], "later": statistics.median(times[1:]) if calls > 1 else times[0],
            "peak_mb": peak_mb() - base}


def in_child(n, calls, reference=False):
    cmd = [sys.executable, os.path.abspath(__file__), "--child", str(n), "--calls", str(calls)]
    if reference:
        cmd.append("--reference")
    env = dict(os.environ)  # the child runs elsewhere: its import path made absolute
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env.get("PYTHONPATH", "").split(os.pathsep) if p)
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, env=env,
                         cwd=tempfile.mkdtemp(prefix="bench-cm-"))
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--classes", type=int, nargs="+", default=[10, 100, 1000])
    parser.add_argument("--calls", type=int, default=5)
    parser.add_argument("--child", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--reference", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child is not None:
        print(json.dumps(measure(args.child, args.calls, args.reference)))
        return

    ref = in_child(10, args.calls, reference=True)
    print("reference (plain pyplot, 10 classes, a value in every cell): first %.2f s, later %.2f s, peak +%.0f MB"
          % (ref["first"], ref["later"], ref["peak_mb"]))
    for n in args.classes:
        r = in_child(n, args.calls)
        print("%5d classes: first %.2f s (%.2fx), later %.2f s (%.2fx), peak +%.0f MB%s"
              % (n, r["first"], r["first"] / ref["later"], r["later"], r["later"] / ref["later"], r["peak_mb"],
                 " (goal: under 2 s and 200 MB)" if n >= 1000 else ""))


if __name__ == "__main__":
    main()
