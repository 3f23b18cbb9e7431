"""qalvor.dashboard, the frame of the training dashboard: the layout the
constructor sends, the status bar and its border animation, the dials, pie and
images of metric_initialization, the prediction texts, the epoch results step
(driven here by a scripted stand-in for a Keras model, so every branch is
reached on purpose) and the plot and score helpers.

The real Keras and PyTorch runs are in test_dashboard_training.py."""
import os
import types
import warnings

import numpy as np
import pytest

import qalvor
from qalvor.dashboard import Dashboard, Metric


def _sibling(name):
    import importlib.util
    spec = importlib.util.spec_from_file_location(name, os.path.join(os.path.dirname(__file__), name + ".py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


plot_reference = _sibling("plot_reference")  # the pictures drawn with plain pyplot calls

ANIMATE = "forms/components/panel/animate_border.qvr"
STOP = "forms/components/panel/stop_animate_border.qvr"

METRIC_PANELS = [  # name, width, height, screen_x, screen_y, in the order they are sent
    ("accuracy_panel", 1, 0.2, 0.0, 0.65),
    ("loss_panel", 1, 0.2, 0.0, 0.45),
    ("precision_panel", 0.5, 0.15, 0.0, 0.3),
    ("recall_panel", 0.5, 0.15, 0.5, 0.3),
    ("sensitivity_panel", 0.5, 0.3, 0.0, 0.0),
    ("confusion_matrix_panel", 0.5, 0.3, 0.5, 0.0),
    ("input_panel", 0.5, 0.15, 0.0, 0.849),
    ("output_panel", 0.5, 0.15, 0.5, 0.849),
]

OBJECT_NAMES = ["qchart_accuracy", "Accuracy", "qchart_val_accuracy", "Val_Accuracy", "q_train_accuracy",
                "q_train_loss", "qchart_Loss", "Loss", "qchart_val_Loss", "Val_Loss", "q_precision",
                "qchart_precision", "Precision", "q_recall", "qchart_recall", "Recall", "qchart_Pie", "True_pos",
                "False_pos", "True_neg", "False_neg", "q_conf_matrix"]

PURPLE, YELLOW = (0.8, 0.0, 0.8), (0.8, 0.8, 0.0)


def approx(values):
    return pytest.approx(values, abs=1e-6)


def vec(v):
    return [v.get("x", 0.0), v.get("y", 0.0), v.get("z", 0.0)]


class ModelObjectStandIn:
    """Records what the dashboard hands to its model object (the conversion
    itself is exercised by the real runs)."""

    def __init__(self):
        self.sent = []

    def keras(self, model, input_signature, output_path="keras_model.onnx"):
        self.signature, self.output_path = input_signature, output_path
        return self

    def inputs(self, array):
        self.sent.append(array)
        return self

    def update(self):
        return None


class ScriptedKeras:
    """Stands in for a compiled Keras model: every fit returns the next scripted
    history, every predict the scores of that epoch."""

    def __init__(self, epochs):
        self.epochs = list(epochs)  # (history dict, scores)
        self.fits = []

    def fit(self, data, data_id, **kw):
        self.fits.append(kw)
        self.current = self.epochs[len(self.fits) - 1]
        return types.SimpleNamespace(history={k: [v] for k, v in self.current[0].items()})

    def predict(self, data):
        return self.current[1]


def scores_for(predicted, classes):
    return np.eye(classes, dtype=np.float32)[np.asarray(predicted)]


def history(acc, val_acc, loss=0.5, val_loss=0.6):
    return {"accuracy": acc, "val_accuracy": val_acc, "loss": loss, "val_loss": val_loss}


@pytest.fixture
def board(engine, tmp_path, monkeypatch):
    """A dashboard on a fresh engine, in an empty working directory."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("TF_KERAS", "0")
    ctx = qalvor.Context()
    made = []

    def make(model=None, qmodel=None, cls=Dashboard):
        d = cls(model, ctx, qmodel if qmodel is not None else ModelObjectStandIn())
        made.append(d)
        return d

    make.ctx = ctx
    make.settle = lambda: engine.settled(ctx.socket)
    yield make
    engine.settled(ctx.socket)  # everything sent is applied before the next test empties the scene
    ctx.disconnect()


def by_type(scene, member):
    return [o for o in scene["objects"] if o["member"] == member]


# --------------------------------------------------------------------------
# construction


def test_constructor_state_and_what_the_engine_receives(engine, board):
    d = board()
    count = board.settle()
    assert os.environ["TF_KERAS"] == "1"
    assert d.history == []
    for name in ["True_positive", "False_postive", "True_negative", "False_negative", "Presicion_score",
                 "Recall_score", "loss", "precision", "recall", "val_loss"]:
        assert getattr(d, name) == [0], name
    assert d.accuracy == [1] and d.val_accuracy == [1]
    other = board()
    other.accuracy.append(0.5)
    assert d.accuracy == [1], "every dashboard has lists of its own"

    entries = engine.log()[:count]  # the first dashboard's sends
    kinds = [(e["envelope"].get("type"), e["envelope"].get("panel", {}).get("name"),
              e["envelope"].get("text", {}).get("str_text")) for e in entries]
    assert kinds[0] == ("Panel", "metrics_panel", None)
    assert [k[1] for k in kinds[1:9]] == [p[0] for p in METRIC_PANELS]
    assert kinds[9] == ("Panel", "bar_0", None)
    assert kinds[10] == ("Text", None, "Training the model...")
    assert kinds[11][0] == "Load"
    assert entries[11]["envelope"]["filepath"] == [ANIMATE]

    scene = engine.scene()
    by_id = {o["id"]: o for o in scene["objects"]}
    metrics = by_id[d.metrics_panel.get_id()]
    assert metrics["payload"]["name"] == "metrics_panel" and metrics["parent"] is None
    assert metrics["payload"]["width"] == approx(0.3) and metrics["payload"]["height"] == approx(1)
    assert vec(metrics["payload"]["bg_color"]) == approx([0.01, 0.005, 0.02])
    assert metrics["payload"]["bg_alpha"] == approx(1)
    for name, width, height, x, y in METRIC_PANELS:
        p = [o for o in by_type(scene, "panel") if o["payload"]["name"] == name and o["parent"] == metrics["id"]]
        assert len(p) == 1, name
        payload = p[0]["payload"]
        assert [payload["width"], payload["height"], payload.get("screen_x", 0), payload.get("screen_y", 0)] == \
            approx([width, height, x, y]), name
        assert payload["bg_removed"] is True and payload["border_thickness"] == approx(3)
        assert payload["border_alpha"] == approx(0.05) and payload["navigation"] == ""
        assert getattr(d, name).get_id() == p[0]["id"]
    camera = panel_named_in(scene, "output_panel", metrics["id"])["payload"]["camera"]
    assert vec(camera["position"]) == approx([0, 0.75, 9]) and vec(camera["aim"]) == approx([0, 0.75, 0])

    bar = by_id[d.overfitting_panel.get_id()]
    assert bar["payload"]["name"] == "bar_0" and bar["parent"] is None
    assert [bar["payload"][k] for k in ("width", "height", "screen_x", "screen_y", "bg_alpha", "border_thickness")] \
        == approx([0.265, 0.0347, 0.4, 0.95, 0.5, 2])
    assert vec(bar["payload"]["bg_color"]) == approx([0.04, 0.04, 0.06])
    assert vec(bar["payload"]["border_color"]) == approx([0.01, 0.01, 0.02])
    status = by_id[d.qtxt_overfitting.get_id()]
    assert status["parent"] == bar["id"]
    text = status["payload"]
    assert (text["str_text"], text["align"], text["font"]) == ("Training the model...", "center", "roboto-mono")
    assert text["font_size"] == approx(2) and vec(text["color"]) == approx([0.7, 0.7, 0.8])
    assert engine.problems() == []


def panel_named_in(scene, name, parent):
    return [o for o in by_type(scene, "panel") if o["payload"]["name"] == name and o["parent"] == parent][0]


def test_metric_alone_sets_tf_keras_and_sends_nothing(engine, monkeypatch):
    monkeypatch.setenv("TF_KERAS", "7")
    m = Metric()
    assert os.environ["TF_KERAS"] == "1" and engine.log() == []
    with pytest.raises(AttributeError):
        m.metric_initialization()  # only a Dashboard has a context and panels


def test_constructor_failure_leaves_tf_keras(monkeypatch):
    monkeypatch.setenv("TF_KERAS", "0")
    with pytest.raises(AttributeError):
        Dashboard(None, object(), None)
    assert os.environ["TF_KERAS"] == "0"


def test_border_animation_loads_each_time(engine, board):
    d = board()
    d._stop_overfitting_border_animation()
    d._stop_overfitting_border_animation()
    d._start_overfitting_border_animation()
    board.settle()
    loads = [c for c in engine.scene()["commands"] if c["type"] == "Load"]
    assert [c["filepath"] for c in loads] == [[ANIMATE], [STOP], [STOP], [ANIMATE]]
    assert {c["panel_id"] for c in loads} == {d.overfitting_panel.get_id()}


# --------------------------------------------------------------------------
# dials, pie and images


def test_metric_initialization_objects_and_first_sends(engine, board):
    d = board()
    objs = d.metric_initialization()
    board.settle()
    assert len(objs) == 22
    named = dict(zip(OBJECT_NAMES, objs))
    for name in OBJECT_NAMES:
        kind = type(named[name]).__name__
        assert kind == ("Chart" if name.startswith("qchart") else "Image" if name.startswith("q_") else "Metric"), name

    scene = engine.scene()
    charts = {o["id"]: o for o in scene["objects"] if o["member"] == "chart"}
    assert len(charts) == 7
    expected = {  # chart: (title, type, panel, position, scale, [(label, y, colour)])
        "qchart_accuracy": ("ACC", "Dial", "accuracy_panel", (-8.5, -1.7, 0), 2, [("Acc", [1], PURPLE)]),
        "qchart_val_accuracy": ("VAL_ACC", "Dial", "accuracy_panel", (-2, -1.7, 0), 2, [("Val_Acc", [1], YELLOW)]),
        "qchart_Loss": ("Loss", "Dial", "loss_panel", (-8.5, -1.7, 0), 2, [("Loss", [0], PURPLE)]),
        "qchart_val_Loss": ("VAL_Loss", "Dial", "loss_panel", (-2, -1.7, 0), 2, [("Val_Loss", [0], YELLOW)]),
        "qchart_precision": ("Precision", "Dial", "precision_panel", (-4.5, -1.7, 0), 2,
                             [("Precision", [0], PURPLE)]),
        "qchart_recall": ("Recall", "Dial", "recall_panel", (-4.5, -1.7, 0), 2, [("Recall", [0], PURPLE)]),
        "qchart_Pie": ("", "Pie", "sensitivity_panel", (0, 0, 0), 1,
                       [("True positive", [0], None), ("False postive", [0], None),
                        ("True negative", [0], None), ("False negative", [0], None)]),
    }
    for name, (title, kind, panel, position, scale, series) in expected.items():
        got = charts[named[name].get_id()]
        payload = got["payload"]
        assert (got["type"], payload.get("title", ""), payload["visual_type"]) == (kind, title, kind), name
        assert got["parent"] == getattr(d, panel).get_id(), name
        assert got["transformation"]["position"][:3] == approx(list(position))
        assert got["transformation"]["scale"][:3] == approx([scale] * 3)
        domain, rng = payload.get("domain", {}), payload.get("range", {})
        assert [domain.get("min", 0), domain.get("max", 0), rng.get("min", 0), rng.get("max", 0)] == [0, 0, 0, 1]
        sent = [(m["label"], m.get("points_y", []),
                 None if m["color"].get("random_color") else tuple(vec(m["color"]["vector"])))
                for m in payload["metrics"]]
        assert [(label, y) for label, y, _ in sent] == [(label, y) for label, y, _ in series], name
        for (_, _, got_colour), (_, _, want) in zip(sent, series):
            assert (got_colour is None) == (want is None) and (want is None or got_colour == approx(list(want)))
    # the images are only made and put into their panels: nothing is sent yet
    for name, panel in [("q_train_accuracy", "accuracy_panel"), ("q_train_loss", "loss_panel"),
                        ("q_precision", "precision_panel"), ("q_recall", "recall_panel"),
                        ("q_conf_matrix", "confusion_matrix_panel")]:
        assert named[name].proto.panel_id.value == getattr(d, panel).get_id()
    assert not by_type(scene, "image")

    d.metric_initialization()  # a second set joins the first in the same panels
    board.settle()
    assert len([o for o in engine.scene()["objects"] if o["member"] == "chart"]) == 14


# --------------------------------------------------------------------------
# the epoch results step


@pytest.mark.parametrize("epochs, text, colour", [
    ([(0.5, 0.3)], "Model is working properly", (0.05, 0.3, 0.2)),  # exactly 0.2 apart: not above
    ([(0.9, 0.7)], "The model is overfitting", (0.35, 0.2, 0.1)),  # 0.20000000000000007
    ([(0.4, 0.65)], "The model is underfitting", (0.35, 0.1, 0.2)),
    ([(0.9, 0.5), (0.6, 0.6)], "Model is working properly", (0.05, 0.3, 0.2)),  # only the last epoch counts
])
def test_fitting_status(engine, board, epochs, text, colour):
    labels = np.array([0, 1, 2, 2])
    model = ScriptedKeras([(history(a, v), scores_for(labels, 3)) for a, v in epochs])
    d = board(model)
    assert d.keras_training(np.zeros((4, 8, 8, 1)), labels, ["a", "b", "c"], epochs=len(epochs)) is model
    board.settle()
    scene = engine.scene()
    status = [o for o in scene["objects"] if o["id"] == d.qtxt_overfitting.get_id()][0]
    bar = [o for o in scene["objects"] if o["id"] == d.overfitting_panel.get_id()][0]
    assert status["payload"]["str_text"] == text
    assert vec(bar["payload"]["border_color"]) == approx(list(colour))


def test_epoch_results_lists_series_files_and_pictures(engine, board, tmp_path):
    labels = np.array([0, 1, 2, 2])
    predicted = [np.array([0, 2, 2, 2]), np.array([0, 1, 2, 2]), np.array([1, 1, 2, 0])]
    model = ScriptedKeras([(history(0.5 + k / 10, 0.4 + k / 10, 1.0 - k / 10, 1.1 - k / 10), scores_for(p, 3))
                           for k, p in enumerate(predicted)])
    qmodel = ModelObjectStandIn()
    d = board(model, qmodel)
    data = np.arange(4 * 8 * 8, dtype=np.float64).reshape(4, 8, 8, 1)
    d.keras_training(data, labels, ["a", "b", "c"], model_name="my_model", epochs=3, batch_size=2, verbose=0)
    board.settle()

    assert [f["batch_size"] for f in model.fits] == [2, 2, 2] and all(f["shuffle"] for f in model.fits)
    assert d.Presicion_score == approx([0, 0.75, 1.0, 0.5]) and d.Recall_score == approx([0, 0.75, 1.0, 0.5])
    assert d.True_positive == [0, 3, 4, 2] and d.False_postive == [0, 1, 0, 2]
    assert d.True_negative == [0, 0, 0, 0] and d.False_negative == [0, 0, 0, 0]
    assert d.accuracy == approx([1, 0.5, 0.6, 0.7]) and d.val_loss == approx([0, 1.1, 1.0, 0.9])
    assert len(d.history) == 3
    # the samples 0, 1, 2 went to the model object, as float32 copies; data is unchanged
    assert [a.dtype for a in qmodel.sent] == [np.float32] * 3
    assert [a.tolist() for a in qmodel.sent] == [data[[i]].tolist() for i in range(3)]
    assert data.dtype == np.float64 and qmodel.output_path == "my_model"
    spec = qmodel.signature[0]
    assert (tuple(spec.shape.as_list()), spec.dtype.name, spec.name) == ((None, 8, 8, 1), "float32", "input")

    for name in ["keras_Accuracy.png", "keras_Loss.png", "keras_Precision.png", "keras_Recall.png",
                 "confusion_matrix.png"]:
        assert (tmp_path / name).stat().st_size > 0, name

    scene = engine.scene()
    by_id = {o["id"]: o for o in scene["objects"]}
    acc_chart = [o for o in scene["objects"] if o["member"] == "chart" and o["payload"].get("title") == "ACC"][0]
    # after 3 epochs every series holds 1 + 3 * 6 / 2 = 10 points, the last the newest figure
    points = acc_chart["payload"]["metrics"][0]["points_y"]
    assert points == approx([1, 1, 0.5, 1, 0.5, 0.6, 1, 0.5, 0.6, 0.7])
    pie = [o for o in scene["objects"] if o["member"] == "chart" and o["type"] == "Pie"][0]
    assert [len(m.get("points_y", [])) for m in pie["payload"]["metrics"]] == [10] * 4
    images = [o for o in scene["objects"] if o["member"] == "image"]
    assert len(images) == 5
    placement = {  # file: panel, scale, position
        "keras_Accuracy.png": ("accuracy_panel", [1, 2.1, 2.2], [3, -7.3, -10]),
        "keras_Loss.png": ("loss_panel", [1, 2.1, 2.2], [3, -7.3, -10]),
        "keras_Precision.png": ("precision_panel", [1, 2.3, 2.2], [-0.3, -8.0, -15]),
        "keras_Recall.png": ("recall_panel", [1, 2.3, 2.2], [-0.3, -8.0, -15]),
        "confusion_matrix.png": ("confusion_matrix_panel", [1, 1, 0.9], [-4, -3, -2]),
    }
    for image in images:
        (path,) = image["filepath"]
        panel, scale, position = placement[os.path.basename(path)]
        assert path == str(tmp_path / os.path.basename(path))
        assert by_id[image["parent"]]["payload"]["name"] == panel
        assert image["transformation"]["rotation"][:3] == approx([0, -1.5708, 0])
        assert image["transformation"]["scale"][:3] == approx(scale)
        assert image["transformation"]["position"][:3] == approx(position)
    assert engine.problems() == []


class RecordingDashboard(Dashboard):
    def plot_confusion_matrix(self, cm, classes, **kw):
        self.matrices = getattr(self, "matrices", []) + [np.array(cm)]
        return super().plot_confusion_matrix(cm, classes, **kw)


def test_confusion_matrix_keeps_a_row_and_column_for_an_absent_class(board):
    labels = np.array([0, 1, 1, 2])  # class 3 never occurs, nor is it predicted
    model = ScriptedKeras([(history(0.5, 0.5), scores_for([0, 1, 2, 2], 4))])
    d = board(model, cls=RecordingDashboard)
    d.keras_training(np.zeros((4, 8, 8, 1)), labels, ["w", "x", "y", "z"])
    assert d.matrices[0].tolist() == [[1, 0, 0, 0], [0, 1, 1, 0], [0, 0, 1, 0], [0, 0, 0, 0]]


@pytest.mark.parametrize("labels, scores, what", [
    (np.eye(3)[[0, 1, 2]], None, "one class index per sample"),  # one-hot rows
    (np.array([0, 1]), None, "2 labels"),
])
def test_keras_training_refuses_bad_labels_before_anything_is_sent(engine, board, labels, scores, what):
    model = ScriptedKeras([])
    d = board(model)
    before = board.settle()
    with pytest.raises(ValueError, match=what):
        d.keras_training(np.zeros((3, 8, 8, 1)), labels, ["a", "b", "c"])
    assert board.settle() == before and model.fits == []
    assert d.Presicion_score == [0]


def test_epoch_results_refuse_a_non_number_figure_before_changing_anything(board):
    model = ScriptedKeras([({"accuracy": "high", "val_accuracy": 0.5, "loss": 1, "val_loss": 1},
                            scores_for([0, 1], 2))])
    d = board(model)
    with pytest.raises(TypeError, match="accuracy or loss"):
        d.keras_training(np.zeros((2, 8, 8, 1)), np.array([0, 1]), ["a", "b"])
    assert d.Presicion_score == [0] and d.True_positive == [0] and d.accuracy == [1]


# --------------------------------------------------------------------------
# prediction texts


def test_qtxt_initialization(engine, board):
    d = board()
    before = board.settle()
    objs = d.qtxt_initialization()
    assert len(objs) == 9 and type(objs[8]).__name__ == "Image"
    top, other, target, title = ((150 / 255, 180 / 255, 60 / 255), (120 / 255, 110 / 255, 100 / 255),
                                 (130 / 255, 130 / 255, 80 / 255), (90 / 255, 90 / 255, 100 / 255))
    expected = [((-3.5, 1.5, 4), "roboto-mono-bold", top), ((-3.5, 1.0, 4), "roboto-mono", other),
                ((-3.5, 0.5, 4), "roboto-mono", other), ((-3.5, 0.0, 4), "roboto-mono", other),
                ((-3.5, -0.5, 4), "roboto-mono", other), ((2, 1.5, 4), "roboto-mono-bold", target),
                ((-3.5, 2, 4), "roboto-mono-bold", title), ((2, 2, 4), "roboto-mono-bold", title)]
    for qtxt, (position, font, colour) in zip(objs, expected):
        t = qtxt.proto.text
        assert (t.str_text, t.font.value, t.font_size.value) == ("", font, pytest.approx(0.18))
        assert [t.color.x, t.color.y, t.color.z] == approx(list(colour))
        p = qtxt.proto.transformation["position"]
        assert [p.x, p.y, p.z] == approx(list(position))
        assert not qtxt.proto.HasField("panel_id")
    assert board.settle() == before  # nothing sent


# --------------------------------------------------------------------------
# plots and score helpers


@pytest.fixture
def bare():
    """A dashboard object without a layout: the helpers read no state."""
    return Dashboard.__new__(Dashboard)


def test_metric_plots_files_and_no_figure_left_open(bare, tmp_path, monkeypatch):
    from PIL import Image
    import matplotlib.pyplot as plt
    monkeypatch.chdir(tmp_path)
    plt.close("all")
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # "More than 20 figures have been opened" would fail the test
        for k in range(25):
            assert bare.metric_plots("acc", [1, 0.5, 0.7], [1, 0.4]) is None
    assert plt.get_fignums() == []
    plot_reference.metric_plot("reference", [1, 0.5, 0.7], [1, 0.4])
    assert (tmp_path / "acc.png").read_bytes() == (tmp_path / "reference.png").read_bytes()

    bare.metric_plots("default")  # both series the one-point default
    with Image.open(tmp_path / "default.png") as img:
        rgb = img.convert("RGB")
        assert rgb.getpixel((0, 0)) == (0, 0, 0)  # black figure
        colours = {c for _, c in rgb.getcolors(maxcolors=1 << 20)}
    assert (255, 255, 255) in colours and (204, 0, 204) not in colours  # white ticks, no visible line
    with Image.open(tmp_path / "acc.png") as img:
        assert img.size[0] > 500 and img.size[1] > 300  # 150 dpi on the default figure size
        assert (204, 0, 204) in {c for _, c in img.convert("RGB").getcolors(maxcolors=1 << 20)}


def test_metric_plots_refuses_a_title_that_is_not_a_string(bare, tmp_path, monkeypatch):
    import matplotlib.pyplot as plt
    monkeypatch.chdir(tmp_path)
    with pytest.raises(TypeError, match="title must be a string"):
        bare.metric_plots(5)
    assert os.listdir(tmp_path) == [] and plt.get_fignums() == []


def test_metric_plots_failed_write_keeps_the_old_file(bare, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(OSError):
        bare.metric_plots("missing_dir/acc")
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("normalize, texts, white", [
    (False, ["5", "1", "0", "4"], [True, False, False, True]),
    (True, ["0.8333333333333334", "0.16666666666666666", "0.0", "1.0"], [True, False, False, True]),
])
def test_plot_confusion_matrix_cells(bare, tmp_path, monkeypatch, normalize, texts, white):
    import matplotlib.pyplot as plt
    from PIL import Image
    monkeypatch.chdir(tmp_path)
    cells = []
    real_text = plt.text
    monkeypatch.setattr(plt, "text", lambda x, y, s, **kw: cells.append((x, y, str(s), kw)) or real_text(x, y, s, **kw))
    bare.plot_confusion_matrix(np.array([[5, 1], [0, 4]]), ["a", "b"], normalize=normalize)
    assert [(x, y) for x, y, _, _ in cells] == [(0, 0), (1, 0), (0, 1), (1, 1)]
    assert [s for _, _, s, _ in cells] == texts
    assert [kw["color"] == "white" for _, _, _, kw in cells] == white
    assert all(kw["horizontalalignment"] == "center" for _, _, _, kw in cells)
    with Image.open(tmp_path / "confusion_matrix.png") as img:
        assert img.mode == "RGBA" and img.getpixel((img.size[0] - 1, 0))[3] == 0  # transparent background
    assert plt.gcf().axes == []  # cleared


def test_plot_confusion_matrix_threshold_cell_and_absent_class(bare, tmp_path, monkeypatch):
    import matplotlib.pyplot as plt
    monkeypatch.chdir(tmp_path)
    cells = []
    real_text = plt.text
    monkeypatch.setattr(plt, "text", lambda x, y, s, **kw: cells.append((str(s), kw["color"])) or real_text(x, y, s, **kw))
    bare.plot_confusion_matrix(np.array([[4, 2], [0, 0]]), ["a", "b"], normalize=True)
    # a class that never occurs keeps a row of zeros; the cell equal to the threshold is black
    assert cells == [("0.6666666666666666", "white"), ("0.3333333333333333", "black"), ("0.0", "black"),
                     ("0.0", "black")]
    cells.clear()
    bare.plot_confusion_matrix(np.array([[2, 1], [1, 2]]), ["a", "b"])
    assert cells == [("2", "white"), ("1", "black"), ("1", "black"), ("2", "white")]


@pytest.mark.parametrize("cm, classes, match", [
    (np.array([[1, 0], [0, 1]]), ["a", "b", "c"], "3 class names"),
    (np.array([1, 2]), ["a", "b"], "two-dimensional"),
])
def test_plot_confusion_matrix_bad_input(bare, tmp_path, monkeypatch, cm, classes, match):
    import matplotlib.pyplot as plt
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match=match):
        bare.plot_confusion_matrix(cm, classes)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("x, expected", [
    (np.array([1.0, 2.0, 3.0]), [0.09003057, 0.24472847, 0.66524096]),
    (np.array([1000.0, 1001.0]), [0.26894142, 0.73105858]),
    (np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]), None),
    (np.array([7], dtype=np.float32), [1.0]),
])
def test_softmax(bare, x, expected):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no overflow
        got = bare.softmax(x)
    assert got.ndim == 1 and got.size == x.size and got.sum() == pytest.approx(1.0)
    if expected is not None:
        assert got == pytest.approx(expected, abs=1e-7)


def test_softmax_keeps_float32_and_refuses_empty(bare):
    assert bare.softmax(np.array([1, 2], dtype=np.float32)).dtype == np.float32
    with pytest.raises(ValueError, match="empty"):
        bare.softmax(np.array([]))


@pytest.mark.parametrize("scores, classes", [
    (np.array([[0.1, 3.0, -1.0, 2.0]]), [1, 3, 0, 2]),
    (np.array([2.0, 2.0, 2.0]), [2, 1, 0]),  # ties: the reverse of the ascending index order
    (np.array([[5.0]]), [0]),  # one class
])
def test_postprocess(bare, scores, classes):
    ranked, probability = bare.postprocess(scores)
    assert ranked.tolist() == classes
    assert list(probability) == sorted(probability, reverse=True) and probability.sum() == pytest.approx(1)


def test_postprocess_uses_the_instance_softmax():
    class Shifted(Dashboard):
        def softmax(self, x):
            return np.array([0.1, 0.7, 0.2])
    ranked, probability = Shifted.__new__(Shifted).postprocess(np.zeros(3))
    assert ranked.tolist() == [1, 2, 0] and probability.tolist() == [0.7, 0.2, 0.1]


def test_image_map(bare):
    table = {"cat": 5, "dog": 6, "bird": 7}
    assert bare.image_map([2, 0, 1], table) == ["bird"]
    assert bare.image_map(np.array([2, 0, 1]), table, N=3) == ["bird", "cat", "dog"]
    with pytest.raises(IndexError, match="N is 4"):
        bare.image_map([2, 0, 1], table, 4)
    with pytest.raises(IndexError, match="class index 3 has no name"):
        bare.image_map([3], table)


def test_signatures(bare):
    with pytest.raises(TypeError):
        bare.softmax()
    with pytest.raises(TypeError):
        bare.metric_plots("a", [0], [0], [0])
    with pytest.raises(TypeError):
        bare.qtxt_initialization(1)
    with pytest.raises(TypeError):
        bare.keras_training(np.zeros((1, 1, 1, 1)), [0], ["a"], model_nam="x")


# --------------------------------------------------------------------------
# pictures drawn again: kept figures, large confusion matrices


def _matrix(n, seed):
    return plot_reference.confusion_counts(n, 8, seed)


def test_pictures_drawn_again_are_those_of_new_figures(bare, tmp_path, monkeypatch):
    """Every epoch draws the kept figures again with new data: each file is the
    one plain pyplot writes for that data (also after a call that failed)."""
    import matplotlib.pyplot as plt
    monkeypatch.chdir(tmp_path)
    plt.close("all")
    accuracy, val_accuracy = [1], [1]
    classes = ["class %d" % k for k in range(12)]
    for epoch in range(4):
        accuracy.append(0.3 + 0.15 * epoch)
        val_accuracy.append(0.2 + 0.21 * epoch)
        cm = _matrix(12, epoch)
        if epoch == 2:
            with pytest.raises(OSError):
                bare.metric_plots("missing_dir/acc", accuracy, val_accuracy)
        for title in ("acc", "other"):
            bare.metric_plots(title, accuracy, val_accuracy)
        bare.plot_confusion_matrix(cm, classes)
        assert plt.gcf().axes == [] and plt.get_fignums() == [1]
        mine = {name: (tmp_path / name).read_bytes() for name in ("acc.png", "other.png", "confusion_matrix.png")}
        plot_reference.metric_plot("reference", accuracy, val_accuracy)
        plot_reference.confusion_plot(cm, classes)
        assert mine["acc.png"] == mine["other.png"] == (tmp_path / "reference.png").read_bytes(), epoch
        assert mine["confusion_matrix.png"] == (tmp_path / "confusion_matrix.png").read_bytes(), epoch
    plt.close("all")


def test_kept_figures_go_with_their_dashboard(tmp_path, monkeypatch):
    import gc
    import weakref
    from matplotlib.figure import Figure
    monkeypatch.chdir(tmp_path)
    figures = lambda: [o for o in gc.get_objects() if isinstance(o, Figure)]
    before = {id(f) for f in figures()}
    d = Dashboard.__new__(Dashboard)
    d.metric_plots("acc", [1, 0.5], [1, 0.4])
    d.metric_plots("acc", [1, 0.5, 0.6], [1, 0.4, 0.5])
    made = [weakref.ref(f) for f in figures() if id(f) not in before]
    assert len(made) == 1 and vars(d) == {}  # one figure, kept beside the dashboard
    del d
    gc.collect()
    assert made[0]() is None


@pytest.mark.parametrize("n, cell_texts, tick_labels", [
    (25, 625, 25),  # up to 25 classes: a value in every cell, every class named
    (26, 0, 13),  # above: no cell values, every 2nd class named
    (300, 0, 25),  # every 12th class named
])
def test_confusion_matrix_of_many_classes(bare, tmp_path, monkeypatch, n, cell_texts, tick_labels):
    import matplotlib.pyplot as plt
    from PIL import Image
    monkeypatch.chdir(tmp_path)
    texts, ticks = [], []
    real_text, real_xticks = plt.text, plt.xticks
    monkeypatch.setattr(plt, "text", lambda *a, **kw: texts.append(a) or real_text(*a, **kw))
    monkeypatch.setattr(plt, "xticks", lambda *a, **kw: ticks.append(list(a[1])) or real_xticks(*a, **kw))
    classes = ["c%d" % k for k in range(n)]
    bare.plot_confusion_matrix(_matrix(n, 0), classes)
    assert len(texts) == cell_texts
    step = -(-n // tick_labels)
    assert ticks == [classes[::step]] and len(ticks[0]) == tick_labels
    with Image.open(tmp_path / "confusion_matrix.png") as img:
        assert img.mode == "RGBA" and img.size[0] > 500 and img.size[1] > 400
    assert plt.gcf().axes == []


@pytest.mark.parametrize("epochs", [2.5, "2", True])
def test_epochs_must_be_an_integer(board, epochs):
    model = ScriptedKeras([])
    d = board(model)
    with pytest.raises(TypeError, match="keras_training: epochs must be an integer"):
        d.keras_training(np.zeros((2, 8, 8, 1)), [0, 1], ["a", "b"], epochs=epochs, verbose=0)
    with pytest.raises(TypeError, match="pytorch_train: epochs must be an integer"):
        d.pytorch_train("cpu", [], None, epochs, None, [], ["a", "b"])
    assert model.fits == []
