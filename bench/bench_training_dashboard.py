"""The training dashboard against a plain training loop: the same small CNN on
scikit-learn's digits, grown to more than 20,000 samples by augmentation (shifts
of one pixel and a little noise, fixed seeds), 5 epochs, PyTorch and Keras; and
the demo's own run (examples/demo.py: the PyTorch CNN on 1,200 digits, 3
epochs, Adam) with and without the dashboard.

Run by hand after building the modules in place:

    PYTHONPATH=src python3 bench/bench_training_dashboard.py [--epochs 5] [--runs 3]
        [--framework torch|keras|demo|both|all] [--threads 2]

(`both` is PyTorch and Keras; `all`, the default, adds the demo row.)

The plain loop does what the dashboard's training does without the dashboard:
PyTorch trains one pass per epoch and evaluates the test loader; Keras fits one
epoch per call with the same validation split. The dashboard runs against the
headless engine (which loads and runs every model it is sent). Printed per
framework (medians over `--runs` runs): the plain epoch, the dashboard's epoch,
their ratio, and the dashboard's own time per epoch (the difference) split into
export (ONNX conversion and loading), plots (five PNG files), scoring
(scikit-learn) and sends with the rest (the extra work of the training pass,
the prediction of the training set for Keras, messages to the engine). Goals:
the dashboard's own time at most 40% of a plain epoch (PyTorch and Keras), and
the demo's training with the dashboard at most 4 times as long as without.
Torch, TensorFlow and OpenMP use `--threads` threads (2 by default).
"""

import _threads  # noqa: F401  (first: torch's and OpenMP's threads capped at 2)
import argparse
import os
import statistics
import tempfile
import time

import numpy as np

from _timing import Timer, timed_dashboard


def augmented_digits(copies=12, seed=0):
    """(x, y): the 1,797 digits and shifted, noisy copies (values 0 to 1, shape (N, 8, 8))."""
    from sklearn.datasets import load_digits
    x, y = load_digits(return_X_y=True)
    x = x.reshape(-1, 8, 8) / 16.0
    rng = np.random.default_rng(seed)
    xs, ys = [x], [y]
    shifts = [(dy, dx) for dy in (-1, 0, 1) for dx in (-1, 0, 1) if (dy, dx) != (0, 0)]
    for k in range(copies - 1):
        dy, dx = shifts[k % len(shifts)]
        moved = np.roll(np.roll(x, dy, axis=1), dx, axis=2)
        xs.append(np.clip(moved + rng.normal(0, 0.05, moved.shape), 0, 1))
        ys.append(y)
    order = rng.permutation(sum(len(a) for a in ys))
    return np.concatenate(xs)[order].astype(np.float32), np.concatenate(ys)[order]


def instrumented(timer, qcontext, model):
    """A dashboard whose plots, scores and exports are timed (into `timer`)."""
    Timed = timed_dashboard(timer)
    qmodel = qcontext.model()
    qmodel.torch = timer.wrap("export", qmodel.torch)
    qmodel.keras = timer.wrap("export", qmodel.keras)
    return Timed(model, qcontext, qmodel)


# ----------------------------------------------------------------- PyTorch

def torch_setup(x, y, seed):
    import torch
    from torch import nn
    torch.manual_seed(seed)
    model = nn.Sequential(nn.Conv2d(1, 16, 3, padding=1), nn.ReLU(), nn.MaxPool2d(2), nn.Flatten(),
                          nn.Linear(16 * 4 * 4, 10))
    split = int(len(y) * 0.8)
    tensor = lambda a: torch.tensor(a[:, None])
    train = torch.utils.data.DataLoader(torch.utils.data.TensorDataset(tensor(x[:split]), torch.tensor(y[:split])),
                                        batch_size=64)
    test = torch.utils.data.DataLoader(torch.utils.data.TensorDataset(tensor(x[split:]), torch.tensor(y[split:])),
                                       batch_size=256)
    return model, train, test, torch.optim.SGD(model.parameters(), lr=0.05, momentum=0.9), nn.CrossEntropyLoss()


def plain_torch_epochs(setup, epochs):
    """Seconds per epoch of the training that `setup()` makes, without the dashboard:
    one pass and a test evaluation per epoch."""
    import torch
    model, train, test, optimizer, loss_fn = setup()[:5]
    t = time.perf_counter()
    for _ in range(epochs):
        model.train()
        for data, target in train:
            optimizer.zero_grad()
            loss = loss_fn(model(data), target)
            loss.backward()
            optimizer.step()
        model.eval()
        with torch.no_grad():
            for data, target in test:
                loss_fn(model(data), target).item()
    return (time.perf_counter() - t) / epochs


def dashboard_torch_epochs(setup, epochs, timer):
    """Seconds per epoch of the same training through the dashboard's pytorch_train."""
    import contextlib
    import io
    import qalvor
    model, train, test, optimizer, loss_fn = setup()[:5]
    ctx = qalvor.Context()
    board = instrumented(timer, ctx, model)
    t = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        board.pytorch_train("cpu", train, optimizer, epochs, loss_fn, test, [str(k) for k in range(10)])
    ctx.socket.control('{"cmd": "ping"}')
    elapsed = (time.perf_counter() - t) / epochs
    ctx.disconnect()
    return elapsed


def torch_plain(x, y, epochs):
    return plain_torch_epochs(lambda: torch_setup(x, y, 0), epochs)


def torch_dashboard(x, y, epochs, timer):
    return dashboard_torch_epochs(lambda: torch_setup(x, y, 0), epochs, timer)


# ------------------------------------------------------------------- Keras

def keras_model():
    os.environ.setdefault("TF_USE_LEGACY_KERAS", "1")
    import tf_keras as keras
    keras.utils.set_random_seed(0)
    model = keras.Sequential([keras.layers.Input((8, 8, 1)),
                              keras.layers.Conv2D(16, 3, padding="same", activation="relu"),
                              keras.layers.MaxPooling2D(2), keras.layers.Flatten(),
                              keras.layers.Dense(10, activation="softmax")])
    model.compile(optimizer=keras.optimizers.SGD(0.05, momentum=0.9), loss="sparse_categorical_crossentropy",
                  metrics=["accuracy"])
    return model


def keras_plain(x, y, epochs):
    model = keras_model()
    t = time.perf_counter()
    for _ in range(epochs):
        model.fit(x[..., None], y, batch_size=64, verbose=0, validation_split=0.2, shuffle=True)
    return (time.perf_counter() - t) / epochs


def keras_dashboard(x, y, epochs, timer):
    import qalvor
    model = keras_model()
    ctx = qalvor.Context()
    board = instrumented(timer, ctx, model)
    t = time.perf_counter()
    board.keras_training(x[..., None], y, [str(k) for k in range(10)], epochs=epochs, batch_size=64, verbose=0)
    ctx.socket.control('{"cmd": "ping"}')
    elapsed = (time.perf_counter() - t) / epochs
    ctx.disconnect()
    return elapsed


# -------------------------------------------------------------- the demo

DEMO_EPOCHS, DEMO_TRAIN, DEMO_TEST = 3, 1200, 300  # examples/demo.py's defaults


def demo_module():
    import importlib.util
    path = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples", "demo.py")
    spec = importlib.util.spec_from_file_location("qalvor_demo", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def demo_setup():
    """The demo's loaders, model, optimizer and loss (examples/demo.py's own set-up)."""
    return demo_module().torch_setup(DEMO_TRAIN, DEMO_TEST)


def demo_plain(x, y, epochs):
    """The demo's training without the dashboard."""
    return plain_torch_epochs(demo_setup, epochs)


def demo_dashboard(x, y, epochs, timer):
    """The demo's training with the dashboard (examples/demo.py's pytorch_train call)."""
    return dashboard_torch_epochs(demo_setup, epochs, timer)


def set_threads(n):
    os.environ["OMP_NUM_THREADS"] = str(n)  # before torch loads; the engine inherits it
    import torch
    import torch._dynamo  # noqa: F401  (its triton crashes the process when it loads after TensorFlow)
    torch.set_num_threads(n)
    if os.environ.get("TF_USE_LEGACY_KERAS") is None:
        os.environ["TF_USE_LEGACY_KERAS"] = "1"
    import tensorflow as tf
    tf.config.threading.set_intra_op_parallelism_threads(n)
    tf.config.threading.set_inter_op_parallelism_threads(n)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--epochs", type=int, default=5)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--framework", choices=["torch", "keras", "demo", "both", "all"], default="all")
    parser.add_argument("--threads", type=int, default=2,
                        help="threads of torch, TensorFlow and OpenMP (a shared machine slows down badly with more)")
    args = parser.parse_args()
    set_threads(args.threads)

    import matplotlib
    matplotlib.use("Agg")
    from qalvor.headless.client import EngineProcess

    x, y = augmented_digits()
    print("%d samples (%d for training), %d epochs, %d runs; the demo: %d samples, %d epochs"
          % (len(y), int(len(y) * 0.8), args.epochs, args.runs, DEMO_TRAIN, DEMO_EPOCHS))
    frameworks = {"both": ["torch", "keras"], "all": ["torch", "keras", "demo"]}.get(args.framework, [args.framework])
    runners = {"torch": (torch_plain, torch_dashboard), "keras": (keras_plain, keras_dashboard),
               "demo": (demo_plain, demo_dashboard)}
    os.chdir(tempfile.mkdtemp(prefix="bench-training-"))
    summary = []
    with EngineProcess() as engine:
        os.environ["QALVOR_ENGINE"] = engine.address
        for fw in frameworks:
            plain_fn, board_fn = runners[fw]
            epochs = DEMO_EPOCHS if fw == "demo" else args.epochs
            plain_fn(x[:2000], y[:2000], 1)  # warm-up: imports, first-call costs
            rows = [run_once(fw, r, plain_fn, board_fn, x, y, epochs, engine) for r in range(args.runs)]
            med = {k: statistics.median(row[k] for row in rows) for k in rows[0]}
            summary.append((fw, med))
            print("%s, median: plain epoch %.2f s, dashboard epoch %.2f s, ratio %.2f; the dashboard's own %.2f s "
                  "per epoch = %.0f%% of a plain epoch: export %.2f s, plots %.2f s, scoring %.3f s, "
                  "sends and the rest %.2f s" % (fw, med["plain"], med["board"], med["board"] / med["plain"],
                                                 med["own"], 100 * med["own"] / med["plain"], med["export"],
                                                 med["plots"], med["scoring"], med["sends"]))
            print()
    for fw, med in summary:
        goal = "dashboard / plain <= 4" if fw == "demo" else "own <= 40%"
        print("%-5s dashboard / plain %.2f, own %3.0f%% of a plain epoch, plots %.2f s per epoch (goal: %s)"
              % (fw, med["board"] / med["plain"], 100 * med["own"] / med["plain"], med["plots"], goal))


def run_once(fw, r, plain_fn, board_fn, x, y, epochs, engine):
    """One plain run and one dashboard run: per-epoch seconds, the dashboard's own split."""
    engine.reset()
    timer = Timer()
    plain = plain_fn(x, y, epochs)
    board = board_fn(x, y, epochs, timer)
    parts = {k: v / epochs for k, v in timer.spent.items()}
    own = board - plain
    row = {"plain": plain, "board": board, "own": own, "export": parts.get("export", 0.0),
           "plots": parts.get("plots", 0.0), "scoring": parts.get("scoring", 0.0)}
    row["sends"] = own - row["export"] - row["plots"] - row["scoring"]
    print("%s run %d: plain %.2f s/epoch, dashboard %.2f s/epoch (own %.2f: export %.2f, plots %.2f, "
          "scoring %.3f, sends and the rest %.2f)" % (fw, r + 1, plain, board, own, row["export"], row["plots"],
                                                      row["scoring"], row["sends"]))
    return row


if __name__ == "__main__":
    main()
