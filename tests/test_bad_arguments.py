"""Bad arguments get clear errors: a wrong type is a TypeError naming the
argument and the type given, a number out of range a ValueError, OverflowError
or IndexError naming the argument; no message speaks of pybind11's casts ("Unable
to cast ... to C++ type"). A host, path or name holding a NUL byte is refused
with ValueError, never cut short where C reads it. A Keras batch whose rank is
not the model's is a ValueError naming both shapes before TensorFlow sees it. An
argument a call refuses (a model of the other framework, class names without a
length, a device torch does not know, a class index that is no integer) is
refused before the call makes a folder or file, trains or sends anything."""

import os
from types import SimpleNamespace

import numpy as np
import pytest
import torch

import qalvor
from qalvor.analytics import qanalytics
from qalvor.analytics.mixpanel_async import AsyncBufferedConsumer
from qalvor.explain.keras import attribution_methods
from qalvor.explain.keras.qalvor_pruning import qalvor_pruning
from qalvor.explain.tsne import tsne
from qalvor.load import Load, objects_from_answers
from qalvor.predict_board import Predict_Board
from qalvor.render.image import Image
from qalvor.render.mesh import Mesh
from qalvor.render.model import Model
from qalvor.render.numpy import Numpy
from qalvor.render.panel import Panel
from qalvor.render.particles import Particles
from qalvor.render.table import Table
from qalvor.save import Save
from qalvor.snapshot import Snapshot
from qalvor.socket import Socket

X = np.random.default_rng(0).random((20, 4))
PAST_INDEX = 2 ** 63  # one past the largest index-sized integer


class Quiet:
    """An HTTP consumer stand-in: nothing leaves the machine."""

    def send(self, endpoint, json_message):
        pass


def consumer(**kwargs):
    return AsyncBufferedConsumer(consumer=Quiet(), **kwargs)


def flushed(**kwargs):
    return consumer().flush(**kwargs)


def pruned(**kwargs):
    return qalvor_pruning(None).pruning_model(np.zeros((4, 2)), np.zeros(4), **kwargs)


def rotl(spmix, shifter):
    return qanalytics.Analytics.__new__(qanalytics.Analytics).rotl(spmix, shifter)  # no __init__: nothing is reported


def loaded(type="Text", id=1):
    """The objects made for one engine answer (an envelope's id, type and name)."""
    return objects_from_answers(Load(None, "scene.qvr"), [SimpleNamespace(type=type, id=id, name="")], None)


def case(call, args, kwargs, error, words, id):
    return pytest.param(call, args, kwargs, error, words, id=id)


BAD = [
    case(qalvor.Context, (42,), {}, TypeError, ["host", "int"], "context-host-int"),
    case(qalvor.Context, ("127.0.0.1", "7391"), {}, TypeError, ["port", "str"], "context-port-str"),
    case(qalvor.Context, (), {"port": 7391.0}, TypeError, ["port", "float"], "context-port-float"),
    case(qalvor.Context, (), {"port": 2 ** 63}, ValueError, ["port", "1 to 65535", str(2 ** 63)], "context-port-huge"),
    case(qalvor.Context, (), {"port": -2 ** 70}, ValueError, ["port", "1 to 65535"], "context-port-very-negative"),
    case(qalvor.Context, (), {"timeout": "60"}, TypeError, ["timeout", "not str"], "context-timeout-str"),
    case(Socket, (), {"host": ["127.0.0.1"]}, TypeError, ["host", "list"], "socket-host-list"),
    case(Socket, (), {"port": "7391"}, TypeError, ["port", "str"], "socket-port-str"),
    case(Socket, (), {"timeout": None}, TypeError, ["timeout", "not None"], "socket-timeout-none"),
    case(tsne.tsne, (X,), {"perplexity": None}, TypeError, ["perplexity", "None"], "tsne-perplexity-none"),
    case(tsne.tsne, (X,), {"perplexity": "5"}, TypeError, ["perplexity", "str"], "tsne-perplexity-str"),
    case(consumer, (), {"max_size": "3"}, TypeError, ["max_size", "str"], "consumer-max-size-str"),
    case(consumer, (), {"max_size": 2.5}, TypeError, ["max_size", "float"], "consumer-max-size-float"),
    case(consumer, (), {"max_size": 2 ** 63}, OverflowError, ["max_size", str(2 ** 63)], "consumer-max-size-huge"),
    case(consumer, (), {"flush_interval": None}, TypeError, ["flush_interval", "None"], "consumer-flush-interval"),
    case(consumer, (), {"request_timeout": "2"}, TypeError, ["request_timeout", "str"], "consumer-request-timeout"),
    case(consumer, (), {"exit_timeout": b"1"}, TypeError, ["exit_timeout", "bytes"], "consumer-exit-timeout"),
    case(flushed, (), {"timeout": "1"}, TypeError, ["timeout", "str"], "consumer-flush-timeout"),
    # time spans are finite and above 0: 0 or NaN spun the worker, NaN or inf hung or broke the exit
    *[case(consumer, (), {name: value}, ValueError, [name, "greater than 0", repr(value)],
           "consumer-%s-%r" % (name.replace("_", "-"), value))
      for name in ("flush_interval", "request_timeout", "exit_timeout")
      for value in (0, -1.0, float("nan"), float("inf"), 2 ** 63)],
    *[case(flushed, (), {"timeout": value}, ValueError, ["timeout", "greater than 0", repr(value)],
           "consumer-flush-timeout-%r" % value) for value in (0.0, float("nan"), float("inf"))],
    case(pruned, (), {"begin_step": "0"}, TypeError, ["begin_step", "str"], "pruning-begin-step-str"),
    case(pruned, (), {"end_step": 2 ** 64}, OverflowError, ["end_step"], "pruning-end-step-huge"),
    # A conversion without a name of its own still says what was wanted, in plain words.
    case(rotl, (1, 2 ** 40), {}, OverflowError, ["integer out of range", "4294967295"], "generic-integer-overflow"),
    case(loaded, (), {"id": -1}, OverflowError, ["integer out of range", "18446744073709551615"],
         "generic-unsigned-negative"),
    case(loaded, (), {"id": "7"}, TypeError, ["expected an integer", "got str"], "generic-integer-str"),
    case(loaded, (), {"type": 5}, TypeError, ["expected a str", "got int"], "generic-str-int"),
    case(loaded, (), {"type": None}, TypeError, ["expected a str", "got None"], "generic-str-none"),
]


@pytest.mark.parametrize("call, args, kwargs, error, words", BAD)
def test_bad_argument(call, args, kwargs, error, words):
    with pytest.raises(error) as info:
        call(*args, **kwargs)
    message = str(info.value)
    for word in words:
        assert word in message, message
    assert "Unable to cast" not in message and "C++ type" not in message, message


# --------------------------------------------------------------------------
# an index past what C holds is still an index error


@pytest.mark.parametrize("index", [PAST_INDEX, -PAST_INDEX - 1, 2 ** 100])
def test_pytorch_inference_index_past_any_batch(engine, tmp_path, monkeypatch, index):
    monkeypatch.chdir(tmp_path)
    model = torch.nn.Sequential(torch.nn.Flatten(), torch.nn.Linear(64, 10))
    data = torch.utils.data.TensorDataset(torch.zeros(4, 1, 8, 8), torch.zeros(4, dtype=torch.int64))
    loader = torch.utils.data.DataLoader(data, batch_size=4)
    qcontext = qalvor.Context()
    try:
        board = Predict_Board(model, qcontext, qcontext.model())
        with pytest.raises(IndexError) as info:
            board.pytorch_inference("cpu", loader, None, {str(i): i for i in range(10)}, debug_data_index=index)
        assert "debug_data_index" in str(info.value) and str(index) in str(info.value)
        assert not os.path.exists("pytorch_model")
    finally:
        engine.settled(qcontext.socket)
        qcontext.disconnect()


# --------------------------------------------------------------------------
# Keras batches of the wrong rank never reach TensorFlow


CLASSES = [str(k) for k in range(10)]
TABLE = {name: k for k, name in enumerate(CLASSES)}
MODEL_SHAPE = "(None, 8, 8, 1)"


@pytest.fixture(scope="module")
def keras_cnn(tf):
    keras = tf.keras
    keras.utils.set_random_seed(0)
    model = keras.Sequential([keras.layers.Input((8, 8, 1)),
                              keras.layers.Conv2D(8, 3, padding="same", activation="relu"),
                              keras.layers.MaxPooling2D(2), keras.layers.Flatten(),
                              keras.layers.Dense(10, activation="softmax")])
    model.compile(optimizer=keras.optimizers.Adam(0.01), loss="sparse_categorical_crossentropy", metrics=["accuracy"])
    return model


def predict_board(model, ctx):
    return Predict_Board(model, ctx, ctx.model())


def dashboard(model, ctx):
    from qalvor.dashboard import Dashboard
    return Dashboard(model, ctx, ctx.model())


def insight_board(model, ctx):
    from qalvor.insight_board import InsightBoard
    return InsightBoard(model, ctx)


# (board, its Keras run, the argument's name in the message, what else the message offers)
KERAS_RUNS = [
    pytest.param(predict_board, lambda b, x, y: b.keras_inference(x, y, TABLE), "test_data", "",
                 id="predict-board-inference"),
    pytest.param(predict_board, lambda b, x, y: b.keras_training(x, y, CLASSES, verbose=0), "keras_training: data",
                 "", id="predict-board-training"),
    pytest.param(dashboard, lambda b, x, y: b.keras_training(x, y, CLASSES, verbose=0), "keras_training: data", "",
                 id="dashboard-training"),
    pytest.param(dashboard, lambda b, x, y: b.keras_inference(x, y, TABLE), "keras_inference: test_data", "",
                 id="dashboard-inference"),
    pytest.param(insight_board, lambda b, x, y: b.explain_keras(x, label_class=0, algorithms=["vbp"]),
                 "explain_keras: img_data", " or one sample of shape (8, 8, 1)", id="insight-board"),
]
WRONG_RANK = [
    pytest.param(lambda X: X[:10], id="2-D"),
    pytest.param(lambda X: np.array([]), id="empty"),
    pytest.param(lambda X: X[:10].reshape(10, 8, 8, 1, 1), id="5-D"),
]


def spy(monkeypatch, touched, owner, name):
    """owner.name still runs, and each call adds `name` to the list `touched`."""
    real = getattr(owner, name)
    monkeypatch.setattr(owner, name, lambda *a, **k: (touched.append(name), real(*a, **k))[1])


@pytest.mark.parametrize("batch", WRONG_RANK)
@pytest.mark.parametrize("make_board, run, argument, also", KERAS_RUNS)
def test_keras_batch_of_the_wrong_rank(engine, tmp_path, monkeypatch, keras_cnn, digits, make_board, run, argument,
                                       also, batch):
    """Refused before the conversion, predict or fit, and before anything is sent
    or written, however often it is tried: TensorFlow never sees it."""
    monkeypatch.chdir(tmp_path)
    X, y = digits
    x = batch(X / 16.0)
    labels = y[:len(x)]
    touched = []  # what reached TensorFlow: the conversion to ONNX, predict, fit (each still runs)
    from qalvor.render.model import Model
    for owner, name in ((Model, "keras"), (keras_cnn, "predict"), (keras_cnn, "fit")):
        spy(monkeypatch, touched, owner, name)
    ctx = qalvor.Context()
    try:
        board = make_board(keras_cnn, ctx)
        before = engine.settled(ctx.socket)
        scene = engine.scene()
        expected = "%s has shape %s but the model takes batches of shape %s%s" % (argument, x.shape, MODEL_SHAPE, also)
        for _ in range(5):
            with pytest.raises(ValueError) as info:
                run(board, x, labels)
            assert str(info.value) == expected
        assert touched == []
        assert engine.settled(ctx.socket) == before and engine.scene() == scene
        assert os.listdir(tmp_path) == []  # no ONNX file, no picture
    finally:
        engine.settled(ctx.socket)
        ctx.disconnect()


def test_insight_board_keras_sample_is_one_axis_short_of_the_model(engine, tmp_path, monkeypatch, tf, digits):
    """explain_keras takes a batch or one sample (one axis fewer, made a batch of
    one) by the model's input rank, not only (H, W, C) / (N, H, W, C); an image
    file is read as a batch of one (224, 224, 3) picture, which a model of
    other rank cannot take."""
    monkeypatch.chdir(tmp_path)
    keras = tf.keras
    keras.utils.set_random_seed(0)
    model = keras.Sequential([keras.layers.Input((8, 8)), keras.layers.Flatten(),
                              keras.layers.Dense(10, activation="softmax")])
    X, _ = digits
    x = (X[:2] / 16.0).reshape(2, 8, 8)
    from PIL import Image as Picture
    Picture.fromarray(np.zeros((8, 8, 3), np.uint8)).save("digit.png")
    ctx = qalvor.Context()
    try:
        board = insight_board(model, ctx)
        for img, shape in ((x[0], [1, 8, 8]), (x, [2, 8, 8])):
            board.explain_keras(img, algorithms=[])
            run = engine.held(ctx.socket)[board.qmodel.get_id()]["model"]["run"]
            assert run["error"] is None and run["inputs"]["input"]["shape"] == shape
        assert engine.problems() == []
        before = engine.settled(ctx.socket)
        with pytest.raises(ValueError) as info:
            board.explain_keras("digit.png", algorithms=[])
        assert str(info.value) == ("explain_keras: img_data (an image file, read as a batch of one picture) has "
                                   "shape (1, 224, 224, 3) but the model takes batches of shape (None, 8, 8)")
        assert engine.settled(ctx.socket) == before
    finally:
        engine.settled(ctx.socket)
        ctx.disconnect()


def test_keras_batch_of_other_sizes_is_left_to_keras(engine, tmp_path, monkeypatch, tf, digits):
    """Only the rank is checked, the sizes are Keras's business: a fully
    convolutional model built for 8 x 8 pictures but without an input spec (as
    a model with nested inputs has none; removed by hand here) runs on 16 x 16
    ones."""
    monkeypatch.chdir(tmp_path)
    keras = tf.keras
    keras.utils.set_random_seed(0)
    model = keras.Sequential([keras.layers.Input((8, 8, 1)), keras.layers.Conv2D(10, 3, padding="same"),
                              keras.layers.GlobalAveragePooling2D()])
    model.input_spec = None
    X, y = digits
    x = np.kron(X[:4].reshape(-1, 8, 8, 1) / 16.0, np.ones((1, 2, 2, 1)))  # (4, 16, 16, 1)
    ctx = qalvor.Context()
    try:
        board = Predict_Board(model, ctx, ctx.model())
        assert board.keras_inference(x, y[:4], TABLE, verbose=0) is model
        run = engine.held(ctx.socket)[board.qmodel.get_id()]["model"]["run"]
        assert run["error"] is None and run["inputs"]["input"]["shape"] == [1, 16, 16, 1]
        assert os.path.isfile("keras_model")
    finally:
        engine.settled(ctx.socket)
        ctx.disconnect()


# --------------------------------------------------------------------------
# NUL bytes


NUL_PATH = "a\x00b.csv"  # C would read "a"


def model_from(path):
    return Model(None).model(path)


def snapshot_to(name):
    return Snapshot(None).serialize(name)


NUL = [
    pytest.param(lambda: qalvor.Context("127.0.0.1\x00.example.org", 7391), "host", id="context-host"),
    pytest.param(lambda: Socket("127.0.0.1\x00.example.org"), "host", id="socket-host"),
    pytest.param(lambda: Socket(b"127.0.0.1\x00"), "host", id="socket-host-bytes"),
    pytest.param(lambda: Table(None, NUL_PATH), "file path", id="table"),
    pytest.param(lambda: Mesh(None, "a\x00b.obj"), "filepath", id="mesh"),
    pytest.param(lambda: Particles(None).elevation_texture("a\x00b.png"), "filepath", id="particles-texture"),
    pytest.param(lambda: Image(None, filepath="a\x00b.png"), "filepath", id="image"),
    pytest.param(lambda: Numpy(None, filepath="a\x00b.npy"), "filepath", id="numpy"),
    pytest.param(lambda: Numpy(None, filepath=["ok.npy", "a\x00b.npy"]), "filepath", id="numpy-list"),
    pytest.param(lambda: model_from("a\x00b.onnx"), "model path", id="model"),
    pytest.param(lambda: Save(None, "a\x00b.qvr"), "filepath", id="save"),
    pytest.param(lambda: Load(None, "a\x00b.qvr"), "filepath", id="load"),
    pytest.param(lambda: snapshot_to("a\x00b"), "file path", id="snapshot-file"),
    pytest.param(lambda: Panel(None, "p", 1, 1, 0, 0, "", 0).set_background_image("a\x00b.png"), "image_path",
                 id="panel-background"),
    pytest.param(lambda: consumer(api_host="api.mixpanel.com\x00.example.org"), "api_host", id="consumer-api-host"),
    pytest.param(lambda: attribution_methods.keras_vanilla_backprop(None, X, "a\x00b", 0), "result_dir",
                 id="keras-result-dir"),
]


@pytest.mark.parametrize("call, names", NUL)
def test_nul_byte_refused(tmp_path, monkeypatch, call, names):
    monkeypatch.chdir(tmp_path)
    for cut in ("a", "a.qvrx"):  # what a cut path would name: it exists, so a cut is never an error of its own
        (tmp_path / cut).write_text("x,y\n1,2\n")
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(ValueError) as info:
        call()
    message = str(info.value)
    assert names in message and "NUL" in message, message
    assert sorted(os.listdir(tmp_path)) == before  # nothing written under a cut name


# --------------------------------------------------------------------------
# paths are str or os.PathLike: bytes would travel as their repr ("b'...'")


KERAS_FUNCTIONS = {
    "keras_vanilla_backprop": (None, X), "keras_guided_backprop": (None, X), "keras_integrated_grad": (None, X),
    "keras_smoothgrad": (None, X), "keras_gradximage": (None, X), "keras_gradcam": (None, X),
    "keras_guided_gradcam": (None, X), "keras_occlusion_sensitivity": (None, X),
    "keras_visual_back_prop": (None, X), "keras_gradcam_gb": (None, "picture.png", "conv"),
    "keras_superpixels": (None, "picture.png"),
}


# the functions that take a class index, and its name
CLASS_ARGUMENT = {name: "cls" if name == "keras_gradcam_gb" else "out_class" for name in KERAS_FUNCTIONS
                  if name not in ("keras_visual_back_prop", "keras_superpixels")}


def keras_call(name, result_dir, model=None, cls=0):
    """`name` called with `model`, a stand-in input, `result_dir` and, when it takes one, the class `cls`."""
    args = (model,) + KERAS_FUNCTIONS[name][1:]
    kwargs = {CLASS_ARGUMENT[name]: cls} if name in CLASS_ARGUMENT else {}
    return getattr(attribution_methods, name)(*args, result_dir, **kwargs)


def test_every_keras_function_is_listed():
    assert sorted(KERAS_FUNCTIONS) == sorted(n for n in dir(attribution_methods) if n.startswith("keras_"))


@pytest.mark.parametrize("name", sorted(KERAS_FUNCTIONS))
@pytest.mark.parametrize("result_dir, error", [(b"ab", TypeError), (bytearray(b"ab"), TypeError), (3, TypeError),
                                               ("ab\x00c", ValueError)], ids=["bytes", "bytearray", "int", "nul"])
def test_keras_result_dir_converted_before_the_folder_is_made(tmp_path, monkeypatch, name, result_dir, error):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error, match="result_dir"):
        keras_call(name, result_dir)
    assert os.listdir(tmp_path) == []


def test_keras_result_dir_may_be_a_path_object(tmp_path, keras_cnn):
    folder = tmp_path / "maps"
    with pytest.raises(Exception) as info:  # no picture at the path: fails after the folder is made
        keras_call("keras_gradcam_gb", folder, model=keras_cnn, cls=-1)
    assert "result_dir" not in str(info.value)
    assert folder.is_dir()


def qualified(value):
    """The name a refusal gives the type of `value`."""
    kind = type(value)
    if value is None or kind.__module__ == "builtins":
        return "None" if value is None else kind.__qualname__
    return "%s.%s" % (kind.__module__, kind.__qualname__)


def small_torch_model():
    return torch.nn.Sequential(torch.nn.Conv2d(1, 4, 3, padding=1), torch.nn.ReLU(), torch.nn.Flatten(),
                               torch.nn.Linear(256, 10))


# (the function, the argument refused, what it is given); the other arguments are good
KERAS_REFUSALS = [pytest.param(name, "model", model, id="%s-model-%s" % (name, kind))
                  for name in sorted(KERAS_FUNCTIONS)
                  for kind, model in (("none", None), ("torch", small_torch_model()))] + \
                 [pytest.param(name, CLASS_ARGUMENT[name], "x", id="%s-%s-str" % (name, CLASS_ARGUMENT[name]))
                  for name in sorted(CLASS_ARGUMENT)]


@pytest.mark.parametrize("name, argument, value", KERAS_REFUSALS)
def test_keras_function_refuses_its_model_or_class_before_the_folder_is_made(tmp_path, monkeypatch, keras_cnn, name,
                                                                            argument, value):
    monkeypatch.chdir(tmp_path)
    model, cls = (value, 0) if argument == "model" else (keras_cnn, value)
    with pytest.raises(TypeError) as info:
        keras_call(name, "kres", model=model, cls=cls)
    wanted = "a Keras model" if argument == "model" else "a class index (an integer)"
    assert str(info.value) == "%s must be %s, not %s" % (argument, wanted, qualified(value))
    assert os.listdir(tmp_path) == []


# --------------------------------------------------------------------------
# a run refuses what it can tell is wrong before it makes, trains or sends anything


def raised(call):
    """The error `call` raises."""
    with pytest.raises(Exception) as info:
        call()
    return info.value


def model_refused(run, framework):
    return lambda model: TypeError("%s: model must be %s, not %s" % (run, framework, qualified(model)))


KERAS_MODEL = "a Keras model"
TORCH_MODULE = "a PyTorch module (torch.nn.Module)"
NO_CLASSES = "classes must be a sized sequence (a list, tuple or array), not None"
UNKNOWN_DEVICE = lambda model: raised(lambda: torch.zeros(1).to("x"))  # noqa: E731 - torch's own error


def not_a_class(run):
    return lambda model: TypeError("%s: target_class must be a class index (an integer), not str" % run)


# (board, the model's framework, the run with one bad argument, the error it must raise for that model)
REFUSED_RUNS = [
    pytest.param(dashboard, "torch", lambda b, r: b.keras_training(r.x, r.y, CLASSES, verbose=0),
                 model_refused("keras_training", KERAS_MODEL), id="dashboard-keras-training-model"),
    pytest.param(dashboard, "torch", lambda b, r: b.keras_inference(r.x, r.y, TABLE),
                 model_refused("keras_inference", KERAS_MODEL), id="dashboard-keras-inference-model"),
    pytest.param(predict_board, "torch", lambda b, r: b.keras_training(r.x, r.y, CLASSES, verbose=0),
                 model_refused("keras_training", KERAS_MODEL), id="predict-board-keras-training-model"),
    pytest.param(predict_board, "torch", lambda b, r: b.keras_inference(r.x, r.y, TABLE),
                 model_refused("keras_inference", KERAS_MODEL), id="predict-board-keras-inference-model"),
    pytest.param(insight_board, "torch", lambda b, r: b.explain_keras(r.x[0], algorithms=["vbp"]),
                 model_refused("explain_keras", KERAS_MODEL), id="insight-board-explain-keras-model"),
    pytest.param(dashboard, "keras", lambda b, r: b.pytorch_train("cpu", r.train, r.optimizer, 1, r.loss, r.test,
                                                                  CLASSES),
                 model_refused("pytorch_train", TORCH_MODULE), id="dashboard-pytorch-train-model"),
    pytest.param(dashboard, "keras", lambda b, r: b.pytorch_inference("cpu", r.test, r.loss, TABLE),
                 model_refused("pytorch_inference", TORCH_MODULE), id="dashboard-pytorch-inference-model"),
    pytest.param(predict_board, "keras", lambda b, r: b.pytorch_train("cpu", r.train, r.optimizer, 1, r.loss, r.test,
                                                                      CLASSES),
                 model_refused("pytorch_train", TORCH_MODULE), id="predict-board-pytorch-train-model"),
    pytest.param(predict_board, "keras", lambda b, r: b.pytorch_inference("cpu", r.test, r.loss, TABLE),
                 model_refused("pytorch_inference", TORCH_MODULE), id="predict-board-pytorch-inference-model"),
    pytest.param(insight_board, "keras", lambda b, r: b.explain_torch(r.picture, algorithms=["vbp"]),
                 model_refused("explain_torch", TORCH_MODULE), id="insight-board-explain-torch-model"),
    pytest.param(dashboard, "keras", lambda b, r: b.keras_training(r.x, r.y, None, verbose=0),
                 lambda model: TypeError("keras_training: " + NO_CLASSES), id="dashboard-keras-training-classes"),
    pytest.param(dashboard, "torch", lambda b, r: b.pytorch_train("cpu", r.train, r.optimizer, 1, r.loss, r.test,
                                                                  classes=None),
                 lambda model: TypeError("pytorch_train: " + NO_CLASSES), id="dashboard-pytorch-train-classes"),
    pytest.param(dashboard, "torch", lambda b, r: b.pytorch_train("x", r.train, r.optimizer, 1, r.loss, r.test,
                                                                  CLASSES),
                 UNKNOWN_DEVICE, id="dashboard-pytorch-train-device"),
    pytest.param(dashboard, "torch", lambda b, r: b.pytorch_inference("x", r.test, r.loss, TABLE),
                 UNKNOWN_DEVICE, id="dashboard-pytorch-inference-device"),
    pytest.param(insight_board, "keras", lambda b, r: b.explain_keras(r.x[0], "x", algorithms=["vbp"]),
                 not_a_class("explain_keras"), id="insight-board-explain-keras-target-class"),
    pytest.param(insight_board, "torch", lambda b, r: b.explain_torch(r.picture, "x", algorithms=["vbp"]),
                 not_a_class("explain_torch"), id="insight-board-explain-torch-target-class"),
]


@pytest.mark.parametrize("make_board, framework, run, error", REFUSED_RUNS)
def test_a_refused_argument_leaves_nothing_behind(engine, tmp_path, monkeypatch, keras_cnn, digits, loader, make_board,
                                                  framework, run, error):
    """The error names the argument (a device torch does not know keeps torch's
    own error), and nothing was made, trained, run or sent before it."""
    monkeypatch.chdir(tmp_path)
    X, y = digits
    torch_model = small_torch_model()
    pictures = (X[:20] / 16.0).reshape(-1, 1, 8, 8)
    r = SimpleNamespace(x=(X[:20] / 16.0).reshape(-1, 8, 8, 1), y=y[:20], picture=np.zeros((3, 8, 8), np.uint8),
                        train=loader(pictures, y[:20], 10), test=loader(pictures[:10], y[:10], 10),
                        optimizer=torch.optim.SGD(torch_model.parameters(), lr=0.1), loss=torch.nn.CrossEntropyLoss())
    model = keras_cnn if framework == "keras" else torch_model

    touched = []  # what ran: the conversions, the Keras model's fit and predict, the torch model's forward
    for owner, name in ((Model, "keras"), (Model, "torch"), (keras_cnn, "fit"), (keras_cnn, "predict")):
        spy(monkeypatch, touched, owner, name)
    torch_model.register_forward_pre_hook(lambda *a: touched.append("forward"))
    weights = [w.copy() for w in keras_cnn.get_weights()] + [p.detach().clone().numpy()
                                                             for p in torch_model.parameters()]
    modes = [m.training for m in torch_model.modules()]

    ctx = qalvor.Context()
    try:
        board = make_board(model, ctx)
        before = engine.settled(ctx.socket)
        scene = engine.scene()
        expected = error(model)
        for _ in range(2):
            with pytest.raises(type(expected)) as info:
                run(board, r)
            assert str(info.value) == str(expected)
        assert touched == []
        assert all(np.array_equal(a, b) for a, b in zip(weights, keras_cnn.get_weights() +
                                                       [p.detach().numpy() for p in torch_model.parameters()]))
        assert [m.training for m in torch_model.modules()] == modes
        assert engine.settled(ctx.socket) == before and engine.scene() == scene
        assert os.listdir(tmp_path) == []  # no folder, no ONNX file, no picture
    finally:
        engine.settled(ctx.socket)
        ctx.disconnect()


class BytesPath:
    def __fspath__(self):
        return b"/tmp/x.qvr"


@pytest.mark.parametrize("command", [
    lambda ctx, path: ctx.save(path),
    lambda ctx, path: ctx.load(path),
    lambda ctx, path: Save(ctx.socket, path),
    lambda ctx, path: Load(ctx.socket, path),
    lambda ctx, path: Load(ctx.socket, path, send_absolute_path=False),
], ids=["ctx.save", "ctx.load", "Save", "Load", "Load-as-given"])
@pytest.mark.parametrize("path", [b"/tmp/x.qvr", BytesPath(), 7, None], ids=["bytes", "bytes-pathlike", "int", "none"])
def test_scene_file_path_is_a_str(engine, command, path):
    ctx = qalvor.Context()
    try:
        with pytest.raises(TypeError, match="filepath must be a str or os.PathLike, not "):
            command(ctx, path)
        engine.settled(ctx.socket)
        assert engine.log() == []  # nothing reached the engine
    finally:
        ctx.disconnect()


def test_snapshot_name_from_bytes_is_decoded(tmp_path, monkeypatch, engine):
    monkeypatch.chdir(tmp_path)
    ctx = qalvor.Context()
    try:
        ctx.snapshot(b"scene")
    finally:
        ctx.disconnect()
    assert os.listdir(tmp_path) == ["scene.qvrx"]
