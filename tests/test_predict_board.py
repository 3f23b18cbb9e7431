"""qalvor.predict_board: the inference dashboard, against the headless engine.

Real runs: small Keras and PyTorch CNNs trained briefly on scikit-learn's
digits (8 x 8 pictures, ten classes); the headless engine loads and runs every
model it is sent, so the tests compare its output for the shown sample with the
framework's own prediction."""

import io
import os

import numpy as np
import pytest
import torch
from google.protobuf import json_format

import qalvor
from qalvor.predict_board import Metric, Predict_Board
from qalvor.proto import opcode_msg, qobj_msg

CLASSES = ["zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"]
TABLE = {name: i for i, name in enumerate(CLASSES)}
TOP_CLR = (150 / 255, 180 / 255, 60 / 255)
OTHER_CLR = (120 / 255, 110 / 255, 100 / 255)
MATCH, MISMATCH = (0.6, 0.7, 0.24), (0.9, 0.3, 0.3)
LISTS = ["all_panel_io", "all_panel_bar", "all_panel_input", "all_panel_output", "all_qtxt_1", "all_qtxt_2",
         "all_qtxt_3", "all_qtxt_4", "all_qtxt_5", "all_qtxt_target", "all_qtxt_prediction", "all_qtxt_output",
         "all_images", "all_time_qtxt"]


@pytest.fixture(scope="module")
def digits(digits):
    """The shared digits as 8 x 8 float32 pictures (pixels 0..16) and int64 labels."""
    X, y = digits
    return X.reshape(-1, 8, 8).astype(np.float32), y.astype(np.int64)


# --------------------------------------------------------------------------
# helpers


def received(engine, board, before=0):
    """The envelopes the engine took in since log entry `before`, once it has
    applied everything the dashboard's context sent."""
    engine.settled(board.qcontext.socket)
    return [json_format.ParseDict(e["envelope"], qobj_msg.Qobj()) for e in engine.log()[before:]]


def held(engine):
    return {o["id"]: o for o in engine.scene()["objects"]}


def text_of(env):
    return env.text.str_text if env.text.WhichOneof("value") == "str_text" else None


def rgb(vec, places=6):
    return tuple(round(v, places) for v in (vec.x, vec.y, vec.z))


def near(a, b):
    return all(abs(x - y) < 1e-6 for x, y in zip(a, b))


def engine_probabilities(engine, board):
    engine.settled(board.qcontext.socket)
    run = held(engine)[board.qmodel.get_id()]["model"]["run"]
    assert run is not None and run["error"] is None, run
    (out,) = run["outputs"]
    return np.array(out["values"], dtype=np.float64).reshape(-1)


def displayed(engine, board):
    """What IO panel 0 shows at the engine: texts by list name, the picture and
    where each element is attached."""
    engine.settled(board.qcontext.socket)
    objects = held(engine)
    out = {}
    for name in ["all_qtxt_1", "all_qtxt_2", "all_qtxt_3", "all_qtxt_4", "all_qtxt_5", "all_qtxt_target",
                 "all_qtxt_prediction", "all_qtxt_output", "all_time_qtxt", "all_images"]:
        obj = getattr(board, name)[0]
        view = objects[obj.get_id()]
        out[name] = view
    return out


@pytest.fixture
def board_for(engine, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    made = []

    def make(model):
        qcontext = qalvor.Context()
        board = Predict_Board(model, qcontext, qcontext.model())
        made.append(qcontext)
        return board

    yield make
    for qcontext in made:  # everything sent is applied before the next test empties the scene
        engine.settled(qcontext.socket)
        qcontext.disconnect()


# --------------------------------------------------------------------------
# construction and layout


def test_new_dashboard(engine, board_for, monkeypatch):
    monkeypatch.delenv("TF_KERAS", raising=False)
    board = board_for(object())
    for name in LISTS:
        assert getattr(board, name) == []
    assert len({id(getattr(board, name)) for name in LISTS}) == len(LISTS)
    assert board.panels_were_created is False and not hasattr(board, "all_qtxt_input")
    assert "TF_KERAS" not in os.environ
    assert received(engine, board) == []
    sp = board.super_panel.proto.panel
    assert (sp.name, round(sp.width.value, 6), sp.height.value, sp.bg_removed.value) == ("super_panel", 0.33, 1.0, True)
    Metric()  # the shared base sets TF_KERAS
    assert os.environ["TF_KERAS"] == "1"
    assert isinstance(board, Metric)


def test_initialize_replaces_the_super_panel(engine, board_for):
    board = board_for(object())
    old = board.super_panel
    board.all_images.append(1)
    before = len(engine.log())
    board._initialize()
    envs = received(engine, board, before)
    assert [(e.id, e.opcode) for e in envs] == [(old.get_id(), opcode_msg.REMOVE)]
    assert board.super_panel is not old and board.super_panel.proto.panel.name == "super_panel"
    assert board.all_images == []


def test_panel_initialization(engine, board_for):
    board = board_for(object())
    bar, inp, out = board._panel_initialization()
    table = {"bar": (1.0, 0.175, 0.0, 0.825, (0.07, 0.07, 0.1), 0.1),
             "input": (0.45, 0.825, 0.0, None, (0.02, 0.02, 0.03), 0.2),
             "output": (0.55, 0.825, 0.45, None, (0.025, 0.02, 0.025), 0.2)}
    for panel in (bar, inp, out):
        p = panel.proto.panel
        w, h, x, y, colour, alpha = table[p.name]
        assert near((p.width.value, p.height.value, p.screen_x.value), (w, h, x))
        if y is not None:
            assert near((p.screen_y.value,), (y,))
        assert near(rgb(p.bg_color), colour) and near((p.border_alpha.value, p.border_thickness.value), (alpha, 0))
        assert not panel.proto.HasField("panel_id")
    cam = out.proto.panel.camera
    assert near(rgb(cam.position), (0, 0.75, 8.1)) and near(rgb(cam.aim), (0, 0.75, 0))
    assert received(engine, board) == []
    again = board._panel_initialization()
    assert all(a is not b for a, b in zip(again, (bar, inp, out)))


def test_generate_io_panels(engine, board_for):
    board = board_for(object())
    board._generate_io_panels(3, 0.25)
    envs = received(engine, board)
    assert [e.panel.name for e in envs] == ["super_panel"] + ["io_panel", "bar", "input", "output"] * 3
    ios = [e for e in envs if e.panel.name == "io_panel"]
    assert [round(e.panel.screen_y.value, 9) for e in ios] == [0.75, 0.5, 0.25]
    assert all(e.panel_id.value == board.super_panel.get_id() for e in ios)
    for k, io_panel in enumerate(board.all_panel_io):
        for name in ("all_panel_bar", "all_panel_input", "all_panel_output"):
            assert getattr(board, name)[k].proto.panel_id.value == 0  # cleared after the send
    views = held(engine)
    for k in range(3):
        for name in ("all_panel_bar", "all_panel_input", "all_panel_output"):
            assert views[getattr(board, name)[k].get_id()]["parent"] == board.all_panel_io[k].get_id()
    for name in LISTS + ["all_qtxt_input"]:
        assert len(getattr(board, name)) == 3
    # elements are attached, not sent
    assert board.all_images[0].proto.panel_id.value == board.all_panel_input[0].get_id()
    assert board.all_time_qtxt[0].proto.panel_id.value == board.all_panel_bar[0].get_id()
    assert board.all_qtxt_input[0].proto.panel_id.value == board.all_panel_bar[0].get_id()
    assert board.all_qtxt_target[0].proto.panel_id.value == board.all_panel_output[0].get_id()
    with pytest.raises(TypeError, match="panel_count must be an integer, not float"):
        board._generate_io_panels(1.5)


def test_metric_initialization_order_and_styles(engine, board_for):
    board = board_for(object())
    elements = board._metric_initialization()
    assert len(elements) == 11
    types = [e.type for e in elements]
    assert types == ["Text"] * 9 + ["Image", "Text"]
    q1, q2 = elements[0], elements[1]
    assert near(rgb(q1.proto.text.color), TOP_CLR) and near(rgb(q2.proto.text.color), OTHER_CLR)
    assert q1.proto.text.font.value == "roboto-mono-bold" and q2.proto.text.font.value == "roboto-mono"
    time_qtxt, qtxt_input = elements[8], elements[10]
    assert time_qtxt.proto.text.prefix.value == "Debugging Model Input" and len(time_qtxt.proto.text.gradient) == 3
    assert qtxt_input.proto.text.prefix.value == "#" and qtxt_input.proto.text.align.value == "right"
    assert received(engine, board) == []


def test_delete_io_panels(engine, board_for):
    board = board_for(object())
    board._generate_io_panels(1)
    old = board.super_panel
    board._delete_io_panels()
    engine.settled(board.qcontext.socket)
    assert engine.scene()["objects"] == []  # the IO panels went with their parent
    assert board.panels_were_created is False and board.super_panel is not old
    assert board.all_panel_io == [] and len(board.all_qtxt_input) == 1


# --------------------------------------------------------------------------
# Keras


@pytest.fixture(scope="module")
def keras_model(tf, digits):
    keras = tf.keras
    tf.random.set_seed(1)
    x, y = digits
    model = keras.Sequential([keras.Input((8, 8, 1)), keras.layers.Conv2D(8, 3, activation="relu"),
                              keras.layers.Flatten(), keras.layers.Dense(10)])
    model.compile(optimizer="adam", loss=keras.losses.SparseCategoricalCrossentropy(from_logits=True),
                  metrics=["accuracy"])
    model.fit(x[:1200, ..., None] / 16.0, y[:1200], epochs=2, batch_size=64, verbose=0)
    return model


@pytest.fixture
def keras_test(digits):
    x, y = digits
    return (x[1500:1510, ..., None] / 16.0).astype(np.float64), y[1500:1510]


def softmax(v):
    e = np.exp(v - v.max())
    return e / e.sum()


def test_keras_inference_end_to_end(engine, board_for, keras_model, keras_test, capsys):
    x, y = keras_test
    board = board_for(keras_model)
    calls = []
    real_predict = keras_model.predict
    keras_model.predict = lambda batch, *a, **k: (calls.append(batch.copy()), real_predict(batch, verbose=0))[1]
    try:
        assert board.keras_inference(x, y, TABLE, debug_data_index=3) is keras_model
    finally:
        del keras_model.predict
    assert len(calls) == 1 and np.array_equal(calls[0], x[[3]])
    assert os.path.isfile("keras_model")
    expected = softmax(keras_model(x[[3]].astype(np.float32)).numpy().reshape(-1))
    np.testing.assert_allclose(softmax(engine_probabilities(engine, board)), expected, rtol=1e-4, atol=1e-5)
    out = displayed(engine, board)
    order = np.argsort(expected)[::-1]
    top = CLASSES[order[0]]
    assert capsys.readouterr().out.splitlines()[-1] == "This is top prediction " + top
    p1 = out["all_qtxt_1"]["payload"]["str_text"]
    assert p1.startswith(top + ": ")
    for k in range(1, 5):
        assert out["all_qtxt_%d" % (k + 1)]["payload"]["str_text"].startswith(CLASSES[order[k]] + ": ")
    assert out["all_qtxt_target"]["payload"]["str_text"] == CLASSES[y[3]]
    assert out["all_qtxt_prediction"]["payload"]["str_text"] == "PREDICTED"
    assert out["all_qtxt_output"]["payload"]["str_text"] == "TARGET"
    assert out["all_time_qtxt"]["payload"]["str_text"] == "#3"
    colour = out["all_qtxt_1"]["payload"]["color"]
    assert near((colour.get("x", 0), colour.get("y", 0), colour.get("z", 0)), MATCH if top == CLASSES[y[3]] else MISMATCH)
    image = out["all_images"]
    assert image["parent"] == board.all_panel_input[0].get_id()
    assert image["transformation"]["position"][:3] == [-3, -5.5, -10]
    assert near(image["transformation"]["scale"][:3], [15.0] * 3)
    for name in ("all_qtxt_1", "all_qtxt_2", "all_qtxt_3", "all_qtxt_4", "all_qtxt_5", "all_qtxt_target",
                 "all_qtxt_prediction", "all_qtxt_output"):
        assert out[name]["parent"] == board.all_panel_output[0].get_id()
    assert out["all_time_qtxt"]["parent"] == board.all_panel_bar[0].get_id()
    run = held(engine)[board.qmodel.get_id()]["model"]["run"]
    assert run["inputs"]["input"]["dtype"] == "float32"  # sent as the graph's input type
    assert engine.problems() == []

    # a second run reuses IO panel 0
    before = len(engine.log())
    board.keras_inference(x, y, TABLE, model_name="my_model")
    envs = received(engine, board, before)
    assert [e.WhichOneof("data") for e in envs] == ["onnx", "image"] + ["text"] * 9
    assert os.path.isfile("my_model")


@pytest.mark.parametrize("index", [10, -1, 99])
def test_keras_index_outside_the_data(engine, board_for, keras_model, keras_test, index):
    x, y = keras_test
    board = board_for(keras_model)
    with pytest.raises(IndexError, match="debug_data_index %d is outside the 10 samples" % index):
        board.keras_inference(x, y, TABLE, debug_data_index=index)
    assert received(engine, board) == [] and not os.path.exists("keras_model")


def test_class_count_must_match_the_table(engine, board_for, keras_model, keras_test):
    x, y = keras_test
    board = board_for(keras_model)
    with pytest.raises(ValueError, match="the model gives 10 class scores but image_table names 3 classes"):
        board.keras_inference(x, y, {"a": 0, "b": 1, "c": 2})
    assert received(engine, board) == []


def test_keras_training(engine, board_for, tf, digits):
    keras = tf.keras
    x, y = digits
    model = keras.Sequential([keras.Input((8, 8, 1)), keras.layers.Flatten(), keras.layers.Dense(10)])
    model.compile(optimizer="adam", loss=keras.losses.SparseCategoricalCrossentropy(from_logits=True))
    data, ids = x[:2, ..., None].astype(np.float64), y[:2]
    board = board_for(model)
    assert board.keras_training(data, ids, CLASSES, model_type="Regression") is None
    assert received(engine, board) == []
    # three epochs on two samples: the sample index wraps (0, 1, 0)
    assert board.keras_training(data, ids, CLASSES, model_type="Classification", epochs=3, verbose=0,
                                validation_split=0.0, model_name="trained") is model
    envs = received(engine, board)
    assert [e.WhichOneof("data") for e in envs] == ["onnx"] * 3
    sent = [np.load(io.BytesIO(e.onnx.np_bytes)) for e in envs]
    for got, i in zip(sent, [0, 1, 0]):
        assert got.dtype == np.float32 and np.array_equal(got, data[[i]].astype(np.float32))
    assert os.path.isfile("trained") and engine.problems() == []


def test_fewer_than_five_classes(engine, board_for, tf, digits):
    keras = tf.keras
    x, y = digits
    model = keras.Sequential([keras.Input((8, 8, 1)), keras.layers.Flatten(), keras.layers.Dense(3)])
    board = board_for(model)
    table = {"zero": 0, "one": 1, "two": 2}
    keep = y < 3
    board.keras_inference(x[keep][:4, ..., None], y[keep][:4], table)
    out = displayed(engine, board)
    shown = [out["all_qtxt_%d" % k]["payload"].get("str_text", "") for k in range(1, 6)]
    assert all(s.split(": ")[0] in table for s in shown[:3]) and shown[3:] == ["", ""]


# --------------------------------------------------------------------------
# PyTorch


class DigitsNet(torch.nn.Module):
    def __init__(self, classes=10):
        super().__init__()
        self.conv = torch.nn.Conv2d(1, 8, 3)
        self.fc = torch.nn.Linear(8 * 6 * 6, classes)

    def forward(self, x):
        return self.fc(torch.relu(self.conv(x)).flatten(1))


def pictures(x):
    """8 x 8 pictures as the PyTorch model takes them: one channel, pixels 0..1."""
    return x[:, None] / 16.0


@pytest.fixture(scope="module")
def torch_model(digits, loader):
    x, y = digits
    torch.manual_seed(0)
    net = DigitsNet()
    optimizer = torch.optim.Adam(net.parameters(), lr=0.01)
    for data, target in loader(pictures(x[:1200]), y[:1200], 64):
        optimizer.zero_grad()
        torch.nn.functional.cross_entropy(net(data), target).backward()
        optimizer.step()
    return net.eval()


def test_pytorch_inference_end_to_end(engine, board_for, torch_model, digits, loader):
    x, y = digits
    test = loader(pictures(x[1500:1520]), y[1500:1520], 8)  # batches of 8, 8 and 4
    board = board_for(torch_model)
    assert board.pytorch_inference("cpu", test, None, TABLE, debug_data_index=5) is torch_model
    assert not torch_model.training and os.path.isfile("pytorch_model")
    envs = received(engine, board)
    kinds = [e.WhichOneof("data") for e in envs]
    per_batch = ["onnx", "image"] + ["text"] * 9
    assert kinds == ["onnx"] + ["panel"] * 5 + per_batch[1:] + per_batch * 2
    sent = [np.load(io.BytesIO(e.onnx.np_bytes)) for e in envs if e.WhichOneof("data") == "onnx"]
    # samples 5 and 13, then the short last batch shows its last sample (19)
    inputs = torch.from_numpy(x[1500:1520, None] / 16.0).float()
    for got, i in zip(sent, [5, 13, 19]):
        assert np.array_equal(got, inputs[[i]].numpy())
    with torch.no_grad():
        expected = torch.softmax(torch_model(inputs[[19]]), 1).numpy().reshape(-1)
    np.testing.assert_allclose(softmax(engine_probabilities(engine, board)), expected, rtol=1e-4, atol=1e-5)
    out = displayed(engine, board)
    order = np.argsort(expected)[::-1]
    assert out["all_qtxt_1"]["payload"]["str_text"].startswith(CLASSES[order[0]] + ":")
    assert not out["all_qtxt_1"]["payload"]["str_text"].startswith(CLASSES[order[0]] + ": ")
    assert out["all_qtxt_target"]["payload"]["str_text"] == CLASSES[y[1519]]
    assert out["all_time_qtxt"]["payload"]["str_text"] == "#3"
    assert out["all_images"]["transformation"]["position"][:3] == [-3, -5, -10]
    assert near(out["all_images"]["transformation"]["scale"][:3], [15.0] * 3)
    assert engine.problems() == []

    # the file exists now: nothing is exported again
    mtime = os.path.getmtime("pytorch_model")
    board.pytorch_inference("cpu", loader(pictures(x[:8]), y[:8], 8), None, TABLE)
    assert os.path.getmtime("pytorch_model") == mtime


def test_pytorch_inference_index_outside_the_first_batch(engine, board_for, torch_model, digits, loader):
    x, y = digits
    board = board_for(torch_model)
    with pytest.raises(IndexError, match="debug_data_index 8 is outside the 8 samples"):
        board.pytorch_inference("cpu", loader(pictures(x[:16]), y[:16], 8), None, TABLE, debug_data_index=8)
    assert received(engine, board) == [] and not os.path.exists("pytorch_model")
    assert torch.is_grad_enabled()  # the run's no_grad() was left on the error
    with pytest.raises(ValueError, match="10 class scores but image_table names 2"):
        board.pytorch_inference("cpu", loader(pictures(x[:16]), y[:16], 8), None, {"a": 0, "b": 1})
    assert received(engine, board) == [] and not os.path.exists("pytorch_model")
    # an empty loader: nothing exported, nothing sent
    assert board.pytorch_inference("cpu", [], None, TABLE) is torch_model
    assert received(engine, board) == [] and not os.path.exists("pytorch_model")


def test_pytorch_train_trains_every_epoch(engine, board_for, digits, capsys, loader):
    x, y = digits
    torch.manual_seed(2)
    net = DigitsNet()
    optimizer = torch.optim.SGD(net.parameters(), lr=0.05)
    train = loader(pictures(x[:40]), y[:40], 16)  # batches of 16, 16 and 8
    test = loader(pictures(x[1500:1532]), y[1500:1532], 16)
    board = board_for(net)
    loss = torch.nn.CrossEntropyLoss()
    assert board.pytorch_train("cpu", train, optimizer, 2, loss, test, CLASSES, model_type="regression") is net
    assert capsys.readouterr().out == "" and received(engine, board) == []
    steps = []
    real_step = optimizer.step
    optimizer.step = lambda *a, **k: (steps.append(1), real_step(*a, **k))[1]
    assert board.pytorch_train("cpu", train, optimizer, 2, loss, test, CLASSES, model_name="net.onnx") is net
    lines = capsys.readouterr().out.splitlines()
    assert len(steps) == 6  # three batches in each of the two epochs
    epoch = ["\tTraining batch 1", "\tTraining batch 2", "\tTraining batch 3", "Training set: Average loss",
             "Training set: Average Accuracy", "Validation set: Average loss", ""]
    first = epoch[:5] + ["Training on cpu"] + epoch[5:]  # the device once, after the first epoch's summary
    assert len(lines) == len(first) + len(epoch)
    for line, start in zip(lines, first + epoch):
        assert line.startswith(start)
    envs = received(engine, board)
    assert [e.WhichOneof("data") for e in envs] == ["onnx", "onnx"]
    last_batch = torch.from_numpy(x[32:40, None] / 16.0).float()
    for env, e in zip(envs, (1, 2)):
        assert np.array_equal(np.load(io.BytesIO(env.onnx.np_bytes)), last_batch[[e]].numpy())
    assert os.path.isfile("net.onnx") and engine.problems() == []
    assert not net.training


def test_pytorch_train_wraps_in_a_short_last_batch(engine, board_for, digits, loader):
    x, y = digits
    net = DigitsNet()
    optimizer = torch.optim.SGD(net.parameters(), lr=0.05)
    board = board_for(net)
    # 17 samples in batches of 16: the last training batch holds one sample
    board.pytorch_train("cpu", loader(pictures(x[:17]), y[:17], 16), optimizer, 2, torch.nn.CrossEntropyLoss(),
                        loader(pictures(x[:16]), y[:16], 16), CLASSES)
    envs = received(engine, board)
    assert len(envs) == 2 and engine.problems() == []
    with pytest.raises(ValueError, match="train_loader gave no batch"):
        board.pytorch_train("cpu", loader(pictures(x[:0]), y[:0], 16), optimizer, 1, torch.nn.CrossEntropyLoss(),
                            loader(pictures(x[:16]), y[:16], 16), CLASSES)


def test_argument_errors(board_for):
    board = board_for(object())
    with pytest.raises(TypeError):
        board.keras_inference(np.zeros((1, 8, 8, 1)))
    with pytest.raises(TypeError):
        board.pytorch_inference("cpu", [], None, TABLE, "m", 0, 12, "surplus")
    with pytest.raises(TypeError):
        board.keras_training(np.zeros(1), [0], CLASSES, epoch=2)


def test_keys_that_are_not_text_never_match(engine, board_for, torch_model, digits, loader):
    x, y = digits
    board = board_for(torch_model)
    board.pytorch_inference("cpu", loader(pictures(x[:4]), y[:4], 4), None, {d: d for d in range(10)})
    out = displayed(engine, board)
    colour = out["all_qtxt_1"]["payload"]["color"]
    assert near((colour.get("x", 0), colour.get("y", 0), colour.get("z", 0)), MISMATCH)
    others = out["all_qtxt_2"]["payload"]["color"]
    assert near((others.get("x", 0), others.get("y", 0), others.get("z", 0)), OTHER_CLR)


def test_pytorch_train_names_the_device_once(engine, board_for, digits, capsys, loader):
    x, y = digits
    net = DigitsNet()
    board = board_for(net)
    board.pytorch_train("cpu", loader(pictures(x[:16]), y[:16], 8), torch.optim.SGD(net.parameters(), lr=0.05), 3,
                        torch.nn.CrossEntropyLoss(), loader(pictures(x[:8]), y[:8], 8), CLASSES)
    lines = capsys.readouterr().out.splitlines()
    assert [i for i, line in enumerate(lines) if line.startswith("Training on")] == [4]
    assert lines[4] == "Training on cpu" and lines[3].startswith("Training set: Average Accuracy")
    assert sum(line.startswith("Validation set") for line in lines) == 3


class FitRecorder:
    def __init__(self):
        self.fits = []

    def fit(self, *args, **kw):
        self.fits.append(kw)


@pytest.mark.parametrize("epochs", [2.5, "2", True, None])
def test_epochs_must_be_an_integer(board_for, digits, epochs):
    x, y = digits
    model = FitRecorder()
    board = board_for(model)
    with pytest.raises(TypeError, match="keras_training: epochs must be an integer"):
        board.keras_training(x[:4, ..., None], y[:4], CLASSES, epochs=epochs)
    with pytest.raises(TypeError, match="pytorch_train: epochs must be an integer"):
        board.pytorch_train("cpu", [], None, epochs, None, [], CLASSES)
    assert model.fits == []
