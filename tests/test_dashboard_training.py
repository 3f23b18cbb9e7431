"""qalvor.dashboard, training and evaluation for real: a small PyTorch CNN and a
small Keras CNN trained by the dashboard on scikit-learn's digits, against the
headless engine, which loads every ONNX model sent and runs it on the sample
sent with it. Each run is made once per module and inspected by several tests.

The faults mended here each have a small case: PyTorch trains in every epoch,
sample indices wrap around, inputs reach the engine as float32, models of
fewer than five classes show what they have, and a Keras run that cannot show
validation figures is refused before it starts."""
import contextlib
import io
import os
import re

import numpy as np
import pytest

import qalvor
from qalvor.dashboard import Dashboard

CORRECT, WRONG = (0.6, 0.7, 0.24), (0.9, 0.3, 0.3)
OTHER = (120 / 255, 110 / 255, 100 / 255)
BATCH_LINE = re.compile(r"^\tTraining batch (\d+) Loss: \d+\.\d{6}$")


class Run:
    """A dashboard run against the shared engine, in a working directory of its
    own, with what it printed and what the engine held afterwards."""

    def __init__(self, engine_process, folder):
        self.engine, self.folder = engine_process, folder
        self.out = io.StringIO()
        self.views = {}

    @contextlib.contextmanager
    def active(self):
        saved_env, saved_dir = os.environ.get("QALVOR_ENGINE"), os.getcwd()
        os.environ["QALVOR_ENGINE"] = self.engine.address
        os.chdir(self.folder)
        try:
            with contextlib.redirect_stdout(self.out):
                yield self
        finally:
            os.chdir(saved_dir)
            if saved_env is None:
                os.environ.pop("QALVOR_ENGINE", None)
            else:
                os.environ["QALVOR_ENGINE"] = saved_env

    def start(self, model):
        self.engine.reset()
        self.ctx = qalvor.Context()
        self.dashboard = Dashboard(model, self.ctx, self.ctx.model())
        return self.dashboard

    def look(self, label):
        """Keeps the engine's scene and problems as they are now under `label`."""
        self.engine.settled(self.ctx.socket)
        self.views[label] = {"scene": self.engine.scene(), "problems": self.engine.problems(),
                             "printed": self.out.getvalue(), "files": sorted(os.listdir(self.folder))}
        return self.views[label]


def model_view(view, dashboard):
    (obj,) = [o for o in view["scene"]["objects"] if o["id"] == dashboard.qmodel.get_id()]
    return obj["model"]


def output_values(model):
    assert model["run"]["error"] is None
    return np.array(model["run"]["outputs"][0]["values"], dtype=np.float32)


def texts_of(view, dashboard):
    """The texts attached to the output panel, by position (top to bottom, left column first)."""
    panel = dashboard.output_panel.get_id()
    found = {}
    for o in view["scene"]["objects"]:
        if o["member"] == "text" and o["parent"] == panel:
            x, y = o["transformation"]["position"][:2]
            found[(round(x, 2), round(y, 2))] = (o["payload"].get("str_text", ""),
                                                 [o["payload"]["color"].get(k, 0.0) for k in "xyz"])
    return found


def status_text(view, dashboard):
    (obj,) = [o for o in view["scene"]["objects"] if o["id"] == dashboard.qtxt_overfitting.get_id()]
    return obj["payload"]["str_text"]


def expected_status(d):
    train, val = float(d.accuracy[-1]), float(d.val_accuracy[-1])
    if train - val > 0.2:
        return "The model is overfitting"
    if val - train > 0.2:
        return "The model is underfitting"
    return "Model is working properly"


# --------------------------------------------------------------------------
# PyTorch


def torch_cnn(classes, seed=0):
    import torch
    from torch import nn
    torch.manual_seed(seed)
    return nn.Sequential(nn.Conv2d(1, 8, 3, padding=1), nn.ReLU(), nn.MaxPool2d(2), nn.Flatten(),
                         nn.Linear(8 * 4 * 4, classes))


@pytest.fixture(scope="module")
def torch_run(engine_process, tmp_path_factory, digits, loader):
    import torch
    from torch import nn
    x, y = digits
    x = (x / 16.0).reshape(-1, 1, 8, 8)
    run = Run(engine_process, tmp_path_factory.mktemp("torch_run"))
    run.train_x, run.shown_x, run.shown_y = x[:400], x[500:506], y[500:506]
    model = torch_cnn(10)
    with run.active():
        d = run.start(model)
        optimizer = torch.optim.Adam(model.parameters(), lr=0.01)
        run.returned = d.pytorch_train("cpu", loader(x[:400], y[:400], 64), optimizer, 2, nn.CrossEntropyLoss(),
                                       loader(x[400:500], y[400:500], 50), [str(k) for k in range(10)])
        run.trained_mode = model.training
        run.look("trained")
        table = {"digit %d" % k: k for k in range(10)}
        run.table = table
        run.inferred = d.pytorch_inference("cpu", loader(x[500:506], y[500:506], 3), nn.CrossEntropyLoss(), table)
        run.look("inferred")
        d.pytorch_inference("cpu", loader(x[506:508], y[506:508], 2), nn.CrossEntropyLoss(), table,
                            model_name="fresh_model")
        run.look("exported")
        run.ctx.disconnect()
    return run


def test_torch_run_console_lines(torch_run):
    d = torch_run.dashboard
    lines = torch_run.views["trained"]["printed"].split("\n")
    expected = []
    for epoch in (1, 2):
        expected += ["batch %d" % k for k in range(1, 8)]  # 400 samples in batches of 64
        expected += ["Training set: Average loss: {:.6f}".format(d.loss[epoch]),
                     "Training set: Average Accuracy: {:.6f}".format(d.accuracy[epoch])]
        if epoch == 1:
            expected.append("Training on cpu")
        correct = round(d.val_accuracy[epoch] * 100)
        expected += ["Validation set: Average loss: {:.6f}, Accuracy: {}/{} ({:.0f}%)".format(
            d.val_loss[epoch], correct, 100, 100.0 * correct / 100), ""]
    expected.append("")
    got = [("batch %s" % BATCH_LINE.match(line).group(1)) if BATCH_LINE.match(line) else line for line in lines]
    assert got == expected
    # the average loss is the mean of the batch losses of that epoch
    losses = [float(line.rsplit(" ", 1)[1]) for line in lines if BATCH_LINE.match(line)]
    assert np.mean(losses[:7]) == pytest.approx(d.loss[1], abs=1e-5)
    assert np.mean(losses[7:]) == pytest.approx(d.loss[2], abs=1e-5)


def test_torch_trains_in_every_epoch(torch_run):
    d = torch_run.dashboard
    assert torch_run.returned is d.model and torch_run.trained_mode is False
    assert len(d.loss) == len(d.val_loss) == len(d.accuracy) == len(d.Presicion_score) == 3
    assert d.loss[2] < d.loss[1] and d.accuracy[2] != d.accuracy[1]  # each epoch its own pass
    # the scores cover the 400 training samples of each epoch's pass
    assert [tp + fp for tp, fp in zip(d.True_positive[1:], d.False_postive[1:])] == [400, 400]
    assert d.Presicion_score[1:] == pytest.approx(d.accuracy[1:])


def test_torch_run_reaches_the_engine(torch_run):
    import torch
    d = torch_run.dashboard
    view = torch_run.views["trained"]
    assert view["problems"] == []
    model = model_view(view, d)
    assert (model["loads"], model["runs"]) == (2, 2)  # one export per epoch, each run on its sample
    run = model["run"]
    assert run["inputs"]["input.1"] == {"shape": [1, 1, 8, 8], "dtype": "float32"}
    # epoch 2 sent sample 2 of the last training batch (samples 384..399)
    with torch.no_grad():
        want = d.model(torch.tensor(torch_run.train_x[386:387], dtype=torch.float32)).numpy()
    assert output_values(model) == pytest.approx(want, abs=1e-4)
    assert status_text(view, d) == expected_status(d)
    for name in ["Pytorch_Accuracy.png", "Pytorch_Loss.png", "Pytorch_Precision.png", "Pytorch_Recall.png",
                 "confusion_matrix.png", "pytorch_model"]:
        assert name in view["files"]
    import onnx
    onnx.checker.check_model(onnx.load(str(torch_run.folder / "pytorch_model")))


def torch_ranking(model, image):
    """(names in rank order, texts of the five prediction lines) for one image."""
    import torch
    with torch.no_grad():
        prob = torch.nn.functional.softmax(model(torch.tensor(image[None], dtype=torch.float32)), dim=1)
    prob = prob.numpy().squeeze()
    order = np.argsort(prob)[::-1]
    return order, ["digit %d: %s" % (k, p) for k, p in zip(order, np.sort(prob)[::-1])]


def test_torch_evaluation(torch_run):
    import torch
    d = torch_run.dashboard
    view = torch_run.views["inferred"]
    assert torch_run.inferred is d.model and view["problems"] == []
    assert "Pytorch_Results" in view["files"] and os.listdir(torch_run.folder / "Pytorch_Results") == []
    model = model_view(view, d)
    assert (model["loads"], model["runs"]) == (2, 8)  # the training's export is kept: only inputs went
    last = torch_run.shown_x[-1]
    with torch.no_grad():
        want = d.model(torch.tensor(last[None], dtype=torch.float32)).numpy()
    assert output_values(model) == pytest.approx(want, abs=1e-4)

    order, lines = torch_ranking(d.model, last)
    texts = texts_of(view, d)
    assert [texts[(-3.5, y)][0] for y in (1.5, 1.0, 0.5, 0.0, -0.5)] == lines[:5]
    target = "digit %d" % torch_run.shown_y[-1]
    assert texts[(-3.5, 2.0)][0] == "PREDICTED" and texts[(2.0, 2.0)][0] == "TARGET"
    assert texts[(2.0, 1.5)][0] == target
    assert texts[(-3.5, 1.5)][1] == pytest.approx(list(CORRECT if order[0] == torch_run.shown_y[-1] else WRONG))
    assert texts[(-3.5, 1.0)][1] == pytest.approx(list(OTHER))
    (picture,) = [o for o in view["scene"]["objects"]
                  if o["member"] == "image" and o["parent"] == d.input_panel.get_id()]
    assert picture["payload"]["np_array"][0]["npy"]["shape"] == [8, 8, 1]
    assert picture["transformation"]["scale"][:3] == pytest.approx([15, 15, 15])  # 120 / 8
    assert picture["transformation"]["position"][:3] == pytest.approx([-3, -5, -10])


def test_torch_evaluation_exports_only_when_the_file_is_missing(torch_run):
    d = torch_run.dashboard
    view = torch_run.views["exported"]
    assert "fresh_model" in view["files"] and view["problems"] == []
    model = model_view(view, d)
    assert (model["loads"], model["runs"]) == (3, 11)  # the export with its first sample, then two images


def test_pytorch_test_loss_line_and_figures(capsys):
    """200 images in batches of 100, 191 classified right, batch losses whose mean is 0.1234567."""
    import torch
    from torch import nn

    class Fixed(nn.Module):  # the prediction of image k is its own number mod 10, except for 9 of them
        def forward(self, x):
            k = x[:, 0].long()
            wrong = (k % 20 == 0) & (k < 180)
            return nn.functional.one_hot(torch.where(wrong, (k + 1) % 10, k % 10), 10).float()

    index = torch.arange(200, dtype=torch.float32)[:, None]
    data = torch.utils.data.TensorDataset(index, torch.arange(200) % 10)
    losses = iter([0.1, 0.1469134])
    d = Dashboard.__new__(Dashboard)
    d.model = Fixed().train()
    got = d.pytorch_test_loss("cpu", torch.utils.data.DataLoader(data, batch_size=100),
                              lambda output, target: torch.tensor(next(losses)))
    assert got == (pytest.approx(0.1234567), 0.955)
    assert capsys.readouterr().out == "Validation set: Average loss: 0.123457, Accuracy: 191/200 (96%)\n\n"
    assert not d.model.training

    # a sampler over part of the data: the total is still the whole dataset
    part = torch.utils.data.DataLoader(data, batch_size=64, sampler=range(100))
    d.pytorch_test_loss("cpu", part, lambda output, target: torch.tensor(0.5))
    assert capsys.readouterr().out.startswith("Validation set: Average loss: 0.500000, Accuracy: 95/200 (48%)")

    with pytest.raises(ZeroDivisionError, match="no batch"):
        d.pytorch_test_loss("cpu", [], nn.CrossEntropyLoss())
    assert capsys.readouterr().out == ""
    with pytest.raises(ValueError, match="too many values to unpack"):
        d.pytorch_test_loss("cpu", [(index, index, index)], nn.CrossEntropyLoss())
    assert torch.is_grad_enabled()  # the no-grad block was left


def test_torch_small_class_count_wraps_and_blanks(engine, tmp_path, monkeypatch, digits, loader, capsys):
    """4 classes, a last batch of 2 samples and 3 epochs: the samples shown wrap
    around that batch, and the evaluation shows four ranks and a blank fifth."""
    import torch
    from torch import nn
    monkeypatch.chdir(tmp_path)
    x, y = digits
    keep = y < 4
    x, y = (x[keep] / 16.0).reshape(-1, 1, 8, 8), y[keep]
    model = torch_cnn(4)
    ctx = qalvor.Context()
    d = Dashboard(model, ctx, ctx.model())
    d.pytorch_train("cpu", loader(x[:18], y[:18], 8), torch.optim.SGD(model.parameters(), lr=0.1), 3,
                    nn.CrossEntropyLoss(), loader(x[18:30], y[18:30], 12), ["a", "b", "c", "d"])
    engine.settled(ctx.socket)
    model_state = [o for o in engine.scene()["objects"] if o["id"] == d.qmodel.get_id()][0]["model"]
    assert model_state["loads"] == 3 and len(d.loss) == 4
    # epoch 3 sent sample 3 % 2 = 1 of the last batch (samples 16 and 17)
    with torch.no_grad():
        want = model(torch.tensor(x[17:18], dtype=torch.float32)).numpy()
    assert output_values(model_state) == pytest.approx(want, abs=1e-4)
    assert capsys.readouterr().out.count("\tTraining batch 3 Loss") == 3

    table = {"a": 0, "b": 1, "c": 2, "d": 3}
    d.pytorch_inference("cpu", loader(x[30:32], y[30:32], 2), nn.CrossEntropyLoss(), table)
    engine.settled(ctx.socket)
    view = {"scene": engine.scene()}
    texts = texts_of(view, d)
    order, lines = torch_ranking(model, x[31])
    names = {0: "a", 1: "b", 2: "c", 3: "d"}
    assert [texts[(-3.5, y_)][0] for y_ in (1.5, 1.0, 0.5, 0.0, -0.5)] == \
        [line.replace("digit %d" % k, names[k]) for k, line in zip(order, lines)] + [""]
    assert engine.problems() == []
    ctx.disconnect()


@pytest.mark.parametrize("model_type", ["regression", "Detection"])
def test_torch_other_model_types_do_nothing(engine, tmp_path, monkeypatch, capsys, model_type):
    import torch
    monkeypatch.chdir(tmp_path)
    model = torch_cnn(10)
    ctx = qalvor.Context()
    d = Dashboard(model, ctx, ctx.model())
    before = engine.settled(ctx.socket)
    assert d.pytorch_train("cpu", None, None, 2, None, None, None, model_type=model_type) is model
    assert engine.settled(ctx.socket) == before and capsys.readouterr().out == ""
    assert d.loss == [0] and os.listdir(tmp_path) == []
    ctx.disconnect()


def test_torch_zero_epochs_and_empty_loader(engine, tmp_path, monkeypatch, capsys, digits, loader):
    import torch
    from torch import nn
    monkeypatch.chdir(tmp_path)
    model = torch_cnn(10)
    ctx = qalvor.Context()
    d = Dashboard(model, ctx, ctx.model())
    x, y = digits
    d.pytorch_train("cpu", loader((x[:8] / 16).reshape(-1, 1, 8, 8), y[:8], 4), torch.optim.SGD(model.parameters(), 0.1),
                    0, nn.CrossEntropyLoss(), None, [str(k) for k in range(10)])
    engine.settled(ctx.socket)
    scene = engine.scene()
    assert capsys.readouterr().out == "" and d.loss == [0]
    assert len([o for o in scene["objects"] if o["member"] == "chart"]) == 7  # metric_initialization's sends
    assert status_text({"scene": scene}, d) == "Training the model..."
    assert not [c for c in scene["commands"] if c["filepath"] == ["forms/components/panel/stop_animate_border.qvr"]]
    with pytest.raises(ValueError, match="train_loader gave no batch"):
        d.pytorch_train("cpu", [], torch.optim.SGD(model.parameters(), 0.1), 1, nn.CrossEntropyLoss(), None, [])
    ctx.disconnect()


# --------------------------------------------------------------------------
# Keras


@pytest.fixture(scope="module")
def keras():
    os.environ.setdefault("TF_USE_LEGACY_KERAS", "1")
    import tf_keras
    return tf_keras


def keras_cnn(keras, classes, metrics=("accuracy",)):
    keras.utils.set_random_seed(0)
    model = keras.Sequential([keras.layers.Input((8, 8, 1)),
                              keras.layers.Conv2D(8, 3, padding="same", activation="relu"),
                              keras.layers.MaxPooling2D(2), keras.layers.Flatten(),
                              keras.layers.Dense(classes, activation="softmax")])
    model.compile(optimizer=keras.optimizers.Adam(0.01), loss="sparse_categorical_crossentropy", metrics=list(metrics))
    return model


@pytest.fixture(scope="module")
def keras_run(engine_process, tmp_path_factory, digits, keras):
    x, y = digits
    x = x.reshape(-1, 8, 8, 1)  # float64 values 0 to 16, as load_digits gives them
    run = Run(engine_process, tmp_path_factory.mktemp("keras_run"))
    run.x, run.y = x, y
    model = keras_cnn(keras, 10)
    with run.active():
        d = run.start(model)
        run.returned = d.keras_training(x[:300], y[:300], [str(k) for k in range(10)], epochs=2, batch_size=32,
                                        verbose=0)
        run.look("trained")
        run.inferred = d.keras_inference(x[300:303], y[300:303], {"digit %d" % k: None for k in range(10)})
        run.look("inferred")
        run.ctx.disconnect()
    return run


def test_keras_run_reaches_the_engine(keras_run):
    d = keras_run.dashboard
    view = keras_run.views["trained"]
    assert keras_run.returned is d.model and view["problems"] == []  # no cast of the inputs was needed
    assert len(d.history) == 2 and all(len(getattr(d, name)) == 3 for name in
                                       ["accuracy", "val_accuracy", "loss", "val_loss", "Presicion_score",
                                        "Recall_score", "True_positive", "False_postive"])
    assert d.accuracy[1:] == [h.history["accuracy"][0] for h in d.history]
    assert d.val_loss[1:] == [h.history["val_loss"][0] for h in d.history]
    model = model_view(view, d)
    assert (model["loads"], model["runs"]) == (2, 2)
    assert model["run"]["inputs"]["input"] == {"shape": [1, 8, 8, 1], "dtype": "float32"}
    want = d.model.predict(keras_run.x[1:2], verbose=0)  # epoch 2 sent sample 1
    assert output_values(model) == pytest.approx(want, abs=1e-5)
    assert keras_run.x.dtype == np.float64  # the caller's array is untouched
    assert status_text(view, d) == expected_status(d)
    for name in ["keras_Accuracy.png", "keras_Loss.png", "keras_Precision.png", "keras_Recall.png",
                 "confusion_matrix.png", "keras_model"]:
        assert name in view["files"]


def test_keras_evaluation(keras_run):
    d = keras_run.dashboard
    view = keras_run.views["inferred"]
    assert keras_run.inferred is d.model and view["problems"] == []
    model = model_view(view, d)
    assert (model["loads"], model["runs"]) == (3, 5)  # converted once more, then one run per sample
    sample = keras_run.x[302:303]
    assert output_values(model) == pytest.approx(d.model.predict(sample, verbose=0), abs=1e-5)
    # the ranking applies the dashboard's softmax to the model's softmax output (kept as designed)
    scores = d.model.predict(sample, verbose=0)
    prob = np.exp(scores - scores.max()) / np.exp(scores - scores.max()).sum()
    prob = prob.reshape(-1)
    order = np.argsort(prob)[::-1]
    texts = texts_of(view, d)
    assert [texts[(-3.5, y)][0] for y in (1.5, 1.0, 0.5, 0.0, -0.5)] == \
        ["digit %d: %s" % (k, p) for k, p in zip(order[:5], np.sort(prob)[::-1][:5])]
    assert texts[(2.0, 1.5)][0] == "digit %d" % keras_run.y[302]
    assert texts[(-3.5, 1.5)][1] == pytest.approx(list(CORRECT if order[0] == keras_run.y[302] else WRONG))
    (picture,) = [o for o in view["scene"]["objects"]
                  if o["member"] == "image" and o["parent"] == d.input_panel.get_id()]
    assert picture["payload"]["np_array"][0]["npy"] == {"shape": [8, 8], "dtype": "float32"}


def test_keras_small_class_count_wraps_and_blanks(engine, tmp_path, monkeypatch, digits, keras):
    """4 classes, 2 training samples and 3 epochs: epoch 3 shows sample 0 again;
    the evaluation shows four ranks and a blank fifth."""
    monkeypatch.chdir(tmp_path)
    x, y = digits
    keep = y < 4
    x, y = x[keep].reshape(-1, 8, 8, 1), y[keep]
    model = keras_cnn(keras, 4)
    ctx = qalvor.Context()
    d = Dashboard(model, ctx, ctx.model())
    d.keras_training(x[:2], y[:2], ["a", "b", "c", "d"], validation_split=0.5, epochs=3, verbose=0)
    d.keras_inference(x[2:3], y[2:3], {"a": 0, "b": 1, "c": 2, "d": 3})
    engine.settled(ctx.socket)
    texts = texts_of({"scene": engine.scene()}, d)
    assert [bool(texts[(-3.5, y_)][0]) for y_ in (1.5, 1.0, 0.5, 0.0, -0.5)] == [True] * 4 + [False]
    assert engine.problems() == [] and len(d.accuracy) == 4
    ctx.disconnect()


def test_keras_refuses_a_run_without_validation_figures(engine, tmp_path, monkeypatch, digits, keras):
    monkeypatch.chdir(tmp_path)
    x, y = digits
    x = x[:10].reshape(-1, 8, 8, 1)
    ctx = qalvor.Context()
    d = Dashboard(keras_cnn(keras, 10), ctx, ctx.model())
    before = engine.settled(ctx.socket)
    with pytest.raises(ValueError, match="validation_split is 0"):
        d.keras_training(x, y[:10], [str(k) for k in range(10)], validation_split=0)
    d.model = keras_cnn(keras, 10, metrics=())
    with pytest.raises(ValueError, match="without the metric \"accuracy\""):
        d.keras_training(x, y[:10], [str(k) for k in range(10)])
    assert engine.settled(ctx.socket) == before and os.listdir(tmp_path) == []
    assert d.history == [] and d.accuracy == [1]

    d.model = keras_cnn(keras, 10)
    assert d.keras_training(x, y[:10], [], model_type="regression") is None  # nothing at all
    assert d.keras_training(x, y[:10], [str(k) for k in range(10)], epochs=0) is d.model
    engine.settled(ctx.socket)
    scene = engine.scene()
    assert len([o for o in scene["objects"] if o["member"] == "chart"]) == 7
    assert status_text({"scene": scene}, d) == "Training the model..." and d.history == []
    ctx.disconnect()


def test_keras_scoring_is_quiet_and_unchanged(keras_run):
    """After each epoch the whole training set is scored: with verbose=0 the run
    prints nothing (no progress bar of the scoring), and its figures are those
    of Keras's own default batch."""
    from sklearn.metrics import precision_score
    d = keras_run.dashboard
    printed = keras_run.views["trained"]["printed"]
    assert printed == "", printed
    predicted = d.model.predict(keras_run.x[:300], batch_size=32, verbose=0).argmax(axis=-1)
    # the model after its last epoch scored the precision of that epoch
    assert d.Presicion_score[-1] == precision_score(keras_run.y[:300], predicted, average="micro")

