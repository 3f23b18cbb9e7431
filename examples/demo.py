"""The training dashboard on scikit-learn's digits, against an engine.

    python examples/demo.py            # a small PyTorch CNN
    python examples/demo.py --keras    # the same CNN in Keras (tf-keras)

Trains for a few epochs with the dashboard (dials, pie chart, plots, confusion
matrix and fitting status in the engine; the model sent as ONNX after every
epoch with one sample, which the engine runs), then evaluates a few test images
(the top-5 predictions beside each image), and prints what the engine holds.

Finds the engine through QALVOR_ENGINE (host:port) or at 127.0.0.1:7391; when none
answers there, starts the headless engine (and stops it again at the end). Writes
its pictures and the ONNX file into the current directory.
"""
import argparse
import os

import numpy as np

import qalvor
from qalvor.headless.client import control


def digits(train, test):
    from sklearn.datasets import load_digits
    x, y = load_digits(return_X_y=True)
    rng = np.random.default_rng(0)
    order = rng.permutation(len(y))
    x, y = x[order], y[order]
    return (x[:train], y[:train]), (x[train:train + test], y[train:train + test])


def torch_setup(train, test):
    """The demo's PyTorch run before training: loaders, CNN, optimizer, loss, test set."""
    import torch
    from torch import nn

    (x, y), (tx, ty) = digits(train, test)
    to_set = lambda a, b: torch.utils.data.TensorDataset(torch.tensor(a / 16.0, dtype=torch.float32).reshape(-1, 1, 8, 8),
                                                         torch.tensor(b))
    train_loader = torch.utils.data.DataLoader(to_set(x, y), batch_size=64, shuffle=True,
                                               generator=torch.Generator().manual_seed(0))
    test_set = to_set(tx, ty)
    test_loader = torch.utils.data.DataLoader(test_set, batch_size=100)
    torch.manual_seed(0)
    model = nn.Sequential(nn.Conv2d(1, 16, 3, padding=1), nn.ReLU(), nn.MaxPool2d(2), nn.Flatten(),
                          nn.Linear(16 * 4 * 4, 10))
    optimizer = torch.optim.Adam(model.parameters(), lr=0.01)
    return model, train_loader, test_loader, optimizer, nn.CrossEntropyLoss(), test_set


def run_torch(qcontext, epochs, train, test):
    import torch
    from torch import nn
    from qalvor.dashboard import Dashboard

    model, train_loader, test_loader, optimizer, loss_fn, test_set = torch_setup(train, test)
    board = Dashboard(model, qcontext, qcontext.model())
    classes = [str(k) for k in range(10)]
    board.pytorch_train("cpu", train_loader, optimizer, epochs, loss_fn, test_loader, classes)
    shown = torch.utils.data.DataLoader(torch.utils.data.Subset(test_set, range(4)), batch_size=4)
    board.pytorch_inference("cpu", shown, nn.CrossEntropyLoss(), {"digit %d" % k: k for k in range(10)})
    return board


def run_keras(qcontext, epochs, train, test):
    os.environ.setdefault("TF_USE_LEGACY_KERAS", "1")
    import tf_keras as keras
    from qalvor.dashboard import Dashboard

    (x, y), (tx, ty) = digits(train, test)
    x, tx = x.reshape(-1, 8, 8, 1) / 16.0, tx.reshape(-1, 8, 8, 1) / 16.0
    keras.utils.set_random_seed(0)
    model = keras.Sequential([keras.layers.Input((8, 8, 1)),
                              keras.layers.Conv2D(16, 3, padding="same", activation="relu"),
                              keras.layers.MaxPooling2D(2), keras.layers.Flatten(),
                              keras.layers.Dense(10, activation="softmax")])
    model.compile(optimizer=keras.optimizers.Adam(0.01), loss="sparse_categorical_crossentropy",
                  metrics=["accuracy"])
    board = Dashboard(model, qcontext, qcontext.model())
    board.keras_training(x, y, [str(k) for k in range(10)], epochs=epochs, batch_size=32, verbose=2)
    board.keras_inference(tx[:3], ty[:3], {"digit %d" % k: k for k in range(10)})
    return board


def describe(obj):
    """One line for an object the engine holds."""
    payload = obj["payload"] or {}
    member = obj["member"]
    if member == "panel":
        what = "panel %r" % payload.get("name")
    elif member == "text":
        what = "text %r" % payload.get("str_text", payload.get("num_text", ""))
    elif member == "chart":
        series = ", ".join("%s %s" % (m.get("label", ""), _last(m.get("points_y", []))) for m in payload.get("metrics", []))
        what = "%s chart %r: %s" % (payload.get("visual_type"), payload.get("title", ""), series)
    elif member == "image":
        if obj["filepath"]:
            what = "image %s" % os.path.basename(obj["filepath"][0])
        else:
            what = "image " + ", ".join("array %s %s" % (tuple(a["npy"]["shape"]), a["npy"]["dtype"])
                                        for a in payload.get("np_array", []))
    elif member == "onnx" or "model" in obj:
        what = describe_model(obj["model"])
    else:
        what = member or obj["type"]
    return "%s (sent %d times)" % (what, obj["sends"])


def _last(points):
    return "%.4g" % points[-1] if points else "-"


def describe_model(model):
    info = model["info"] or {}
    inputs = ", ".join("%s %s %s" % (i["name"], i["dtype"], i["shape"]) for i in info.get("inputs", []))
    text = "model: %d nodes, input %s; loaded %d times, run %d times" % (info.get("nodes", 0), inputs,
                                                                         model["loads"], model["runs"])
    run = model["run"]
    if run and not run.get("error") and run["outputs"]:
        out = run["outputs"][0]
        values = np.asarray(out.get("values", []))
        if values.size:
            text += "; last run: output %s %s, class %d" % (out["name"], out["shape"], int(values.argmax()))
    elif run and run.get("error"):
        text += "; last run failed: %s" % run["error"]
    return text


def print_scene(scene):
    by_id = {o["id"]: o for o in scene["objects"]}

    def show(oid, depth):
        print("  " * depth + "- " + describe(by_id[oid]))
        for child in by_id[oid]["children"]:
            show(child, depth + 1)

    print("The engine holds %d objects (window %s):" % (len(by_id), "open" if scene["window_open"] else "closed"))
    for root in scene["roots"]:
        show(root, 1)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--keras", action="store_true", help="train the Keras model instead of the PyTorch one")
    parser.add_argument("--epochs", type=int, default=3)
    parser.add_argument("--train", type=int, default=1200, help="training samples (of 1,797)")
    parser.add_argument("--test", type=int, default=300, help="test samples")
    args = parser.parse_args(argv)

    qcontext = qalvor.Context().launch()
    started = qcontext.engine_process is not None
    host, port = str(qcontext.host), int(qcontext.port)
    print("qalvor %s, engine at %s:%d%s" % (qalvor.__version__, host, port, " (started here)" if started else ""))
    problems = []
    try:
        run = run_keras if args.keras else run_torch
        board = run(qcontext, args.epochs, args.train, args.test)
        qcontext.socket.control('{"cmd": "ping"}')  # everything sent on the link has been applied
        print()
        print("accuracy per epoch:  ", ", ".join("%.3f" % a for a in board.accuracy[1:]))
        print("validation accuracy: ", ", ".join("%.3f" % a for a in board.val_accuracy[1:]))
        print()
        print_scene(control(host, port, "scene")["scene"])
        problems = control(host, port, "problems")["problems"]
        print("problems: %s" % ("none" if not problems else "; ".join(p["problem"] for p in problems)))
        print("files written: %s" % ", ".join(sorted(os.listdir("."))))
    finally:
        qcontext.disconnect()
        if started:
            control(host, port, "shutdown")
            qcontext.engine_process.wait(10)
    return 1 if problems else 0


if __name__ == "__main__":
    raise SystemExit(main())
