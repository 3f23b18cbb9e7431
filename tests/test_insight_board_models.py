"""`InsightBoard` explaining real models end to end through the headless engine:
a small CNN trained for a few steps on scikit-learn's digits and torchvision's
resnet18 (random weights) for PyTorch, a tf-keras CNN on digits for Keras, and
a PyTorch board beside a Keras one in the same process.

The engine must receive the input picture, the blocks, the top-k rows, the
notifications and the model with its previews, every preview attached to a node
of the model the engine loaded, and must find nothing wrong."""
import io
import os

import subprocess
import sys
import textwrap

import numpy as np
import onnx
import pytest
# torch and torchvision before anything loads TensorFlow (see the README)
import torch
import torchvision

import qalvor
from qalvor.insight_board import InsightBoard

# Image generation, LIME and the inverted representation take 10 to 30 s each
# here (they optimise or sample at 224 x 224 or a thousand times); they run in
# examples/explain_digits.py and the benchmark, and test_insight_board.py checks
# how the board calls them.
TORCH_RUN = ["vbp", "gxi", "gbp", "gcam", "ggcam", "ig"]
KERAS_ALL = ["vbp", "visbp", "ig", "sg", "gxi", "os", "lime", "gb", "gcam", "ggcam"]
SIDE = 24  # digits are shown and explained at 24 x 24 (each pixel 3 x 3)


def digit_images(digits):
    X, y = digits
    images = np.kron(X.reshape(-1, 8, 8), np.ones((3, 3))) / 16.0  # (n, 24, 24), 0..1
    return images.astype(np.float32), y.copy()  # labels of their own: torch shares their memory


def sent(engine, qcontext):
    """What the engine logged; envelopes too large for its log (a resnet18) come
    back empty, so the model itself is read through `converted`."""
    count = engine.settled(qcontext.socket)
    from google.protobuf import json_format
    from qalvor.proto import qobj_msg
    return [json_format.ParseDict(e["envelope"] or {}, qobj_msg.Qobj()) for e in engine.wait_log(count)]


@pytest.fixture
def converted(monkeypatch):
    """The serialised model of every conversion of a board's model object, as it
    left for the engine."""
    from qalvor.render.model import Model
    models = []
    for name in ("torch", "keras"):
        def convert(self, *args, _convert=getattr(Model, name), **kwargs):
            _convert(self, *args, **kwargs)
            models.append(bytes(self.proto.onnx.onnx_bytes))
            return self
        monkeypatch.setattr(Model, name, convert)
    return models


def check_run(engine, qcontext, board, algorithms_blocks, label_text, converted):
    """What every run must have sent; returns (model envelopes, preview envelopes)."""
    envs = sent(engine, qcontext)
    assert engine.problems() == []
    notices = [e.text.str_text for e in envs if e.id == board.qtxt_notification.get_id()]
    assert notices[-2:] == ["Computing XAI algorithms...", "XAI done!"]

    # the input image went out with its picture
    pictures = [e for e in envs if e.id == board.org_input_image.get_id()]
    assert pictures and len(pictures[-1].image.np_array) == 1
    assert board.qtxt_org_label.proto.text.str_text == label_text

    # one block per whole-image map, each with a picture sent
    captions = [t.proto.text.str_text for t in board.images]
    assert captions == algorithms_blocks
    for caption, image in board.images.items():
        sends = [e for e in envs if e.id == image.get_id()]
        assert sends and len(sends[0].image.np_array) == 1, caption

    # the top-k rows hold probabilities
    probs = [float(p.proto.text.str_text) for p, _ in board.topk_list]
    assert probs == sorted(probs, reverse=True) and 0 < sum(probs) <= 1.0001

    # the model: loaded and run by the engine; previews on nodes it has
    models = [e for e in envs if e.type == "Onnx"]
    graph = onnx.load_from_string(converted[-1]).graph
    node_names = {n.name for n in graph.node}
    view = next(o for o in engine.scene()["objects"] if o["type"] == "Onnx" and o["id"] == board.qmodel.get_id())
    assert view["model"]["error"] is None and view["model"]["run"]["error"] is None
    assert view["model"]["info"]["nodes"] == len(graph.node) and view["model"]["bytes"] == len(converted[-1])
    previews = [x for m in models for x in m.onnx.xai_dict]
    for preview in previews:
        assert preview.node_name in node_names
        assert preview.node_name in board.layer_list
    return models, previews


@pytest.fixture
def qcontext(engine):
    ctx = qalvor.Context()
    yield ctx
    ctx.disconnect()


@pytest.fixture(autouse=True)
def in_tmp(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # the Keras runs write "test/Lime_Image.png" here


# ---------------------------------------------------------------------------
# Keras


@pytest.fixture(scope="module")
def keras_cnn(digits):
    os.environ.setdefault("TF_USE_LEGACY_KERAS", "1")
    import tensorflow as tf
    keras = tf.keras
    tf.random.set_seed(0)
    images, labels = digit_images(digits)
    x = np.repeat(images[..., None], 3, axis=-1) * 255.0  # the board hands the model 0..255
    inp = keras.Input((SIDE, SIDE, 3))
    h = keras.layers.Conv2D(6, 3, padding="same", activation="relu", name="conv_a")(inp)
    # no bias: a convolution whose map must not shift the others onto wrong nodes
    h = keras.layers.Conv2D(6, 3, padding="same", use_bias=False, name="conv_nobias")(h)
    h = keras.layers.Conv2D(8, 3, strides=2, padding="same", activation="relu", name="conv_c")(h)
    h = keras.layers.GlobalAveragePooling2D()(h)
    out = keras.layers.Dense(10, activation="softmax")(h)
    model = keras.Model(inp, out)
    model.compile(optimizer=keras.optimizers.Adam(0.01), loss="sparse_categorical_crossentropy")
    model.fit(x[:600], labels[:600], epochs=2, batch_size=64, verbose=0)
    return model, images, labels


def test_explain_keras_every_algorithm(engine, qcontext, keras_cnn, capsys, converted):
    model, images, labels = keras_cnn
    board = InsightBoard(model, qcontext)
    image = np.repeat(images[700][..., None], 3, axis=-1)  # (24, 24, 3), 0..1
    board.explain_keras(image, label_class=int(labels[700]), class_dict={i: "digit %d" % i for i in range(10)},
                        algorithms=KERAS_ALL)
    models, previews = check_run(engine, qcontext, board,
                                 ["Vanilla Backprop", "Visual Backprop", "Integrated Gradients", "SmoothGrad",
                                  "Grad x Image", "Occlusion Sensitivity", "LIME", "Guided Backprop"],
                                 "Label: digit %d" % labels[700], converted)
    out = capsys.readouterr().out
    assert "Building LIME.." in out and "Building guided gradcam.." in out
    assert os.path.isfile(os.path.join("test", "Lime_Image.png"))

    # the input reaches the engine in the graph's input type
    sent_input = next(m for m in models if m.onnx.np_bytes)
    view = next(o for o in engine.scene()["objects"] if o["id"] == board.qmodel.get_id())
    assert view["model"]["run"]["inputs"]["input"]["dtype"] == "float32"
    assert view["model"]["info"]["inputs"][0]["dtype"] == "float32"
    assert sent_input.onnx.visualize_inputs is False

    # every convolution node is listed; each layer's maps sit on its own node
    assert [n.split("/")[-2] for n in board.layer_list] == ["conv_a", "conv_nobias", "conv_c"]
    by_type = {}
    for p in previews:
        by_type.setdefault(p.type, []).append(p.node_name.split("/")[-2])
    assert by_type == {"gradcam": ["conv_a", "conv_nobias", "conv_c"],
                       "guided_gradcam": ["conv_a", "conv_nobias", "conv_c"]}


def test_keras_maps_without_a_node_get_no_preview(engine, qcontext, keras_cnn):
    """Maps are paired with nodes by layer name: a layer with no node in the
    list gets no preview, and no other layer's node gets its map."""
    model, images, _ = keras_cnn
    board = InsightBoard(model, qcontext)
    board.explain_keras(np.repeat(images[5][..., None], 3, axis=-1), algorithms=[])
    assert len(board.layer_list) == 3
    nodes = [n for n in board.layer_list if "conv_nobias" not in n]
    prep = np.repeat(images[5][None, ..., None], 3, axis=-1) * 255
    board._compute_xai_keras(prep, ["gcam"], 4, layer_list=nodes)
    envs = sent(engine, qcontext)
    previews = [x for e in envs if e.type == "Onnx" for x in e.onnx.xai_dict]
    assert [p.node_name for p in previews] == nodes
    from qalvor.explain.keras import keras_gradcam
    maps = keras_gradcam(model=model, img=prep, result_dir="test", out_class=4)
    for preview, layer_map in zip(previews, (maps[0], maps[2])):
        assert np.load(io.BytesIO(preview.preview_data)) == pytest.approx(np.flipud(layer_map), abs=1e-5)
    assert engine.problems() == []


def test_keras_mobilenet_previews_on_every_convolution_layer(engine, qcontext):
    """MobileNetV2 (random weights, small): 52 convolution layers, depthwise ones
    included, batch normalisation folded into them by tf2onnx; each layer's map
    lands on its own node."""
    import tensorflow as tf
    model = tf.keras.applications.MobileNetV2(weights=None, input_shape=(96, 96, 3), alpha=0.35, classes=10)
    board = InsightBoard(model, qcontext)
    board.explain_keras(np.random.default_rng(0).random((96, 96, 3)), algorithms=["gcam"])
    previews = [x for e in sent(engine, qcontext) if e.type == "Onnx" for x in e.onnx.xai_dict]
    conv_layers = [layer.name for layer in model.layers if "Conv2D" in type(layer).__name__]
    assert len(conv_layers) == 52
    assert [p.node_name.split("/")[1] for p in previews] == conv_layers
    assert all(p.node_name in board.layer_list for p in previews)
    assert engine.problems() == []


# ---------------------------------------------------------------------------
# PyTorch


@pytest.fixture(scope="module")
def torch_cnn(digits):
    images, labels = digit_images(digits)
    torch.manual_seed(0)
    model = torch.nn.Sequential(
        torch.nn.Conv2d(3, 6, 3, padding=1), torch.nn.ReLU(),
        torch.nn.Conv2d(6, 8, 3, padding=1, stride=2), torch.nn.ReLU(),
        # any input size: image generation and the inverted representation work at 224 x 224
        torch.nn.AdaptiveAvgPool2d(6), torch.nn.Flatten(), torch.nn.Linear(8 * 6 * 6, 10))
    x = torch.from_numpy(np.repeat(images[:, None], 3, axis=1))
    y = torch.from_numpy(labels).long()
    optimiser = torch.optim.Adam(model.parameters(), lr=0.01)
    for step in range(30):
        batch = slice(step * 40, step * 40 + 40)
        optimiser.zero_grad()
        torch.nn.functional.cross_entropy(model(x[batch]), y[batch]).backward()
        optimiser.step()
    return model.eval(), images, labels


def per_type(previews):
    out = {}
    for p in previews:
        out.setdefault(p.type, []).append(p.node_name)
    return out


def test_explain_torch_board(engine, qcontext, torch_cnn, capsys, converted):
    model, images, labels = torch_cnn
    board = InsightBoard(model, qcontext)
    picture = np.repeat(images[1500][None], 3, axis=0) * 255  # (3, 24, 24), 0..255
    board.explain_torch(picture, label_class=int(labels[1500]), class_dict=[str(i) for i in range(10)],
                        algorithms=TORCH_RUN)
    models, previews = check_run(engine, qcontext, board,
                                 ["Vanilla Backprop", "Grad X Image", "Guided Backprop", "Integrated Gradients"],
                                 "Label: %d" % labels[1500], converted)
    assert board.layer_list == ["/0/Conv", "/2/Conv"]
    assert per_type(previews) == {"gradcam": board.layer_list, "guided_gradcam": board.layer_list}
    assert capsys.readouterr().out.splitlines()[-1] == "done"
    view = next(o for o in engine.scene()["objects"] if o["id"] == board.qmodel.get_id())
    assert view["transformation"]["position"][:3] == [0, 4, 0]
    assert view["model"]["run"]["inputs"]["input.1"]["dtype"] == "float32"


def test_explain_torch_resnet18(engine, qcontext, converted):
    torch.manual_seed(0)
    resnet = torchvision.models.resnet18(weights=None).eval()
    board = InsightBoard(resnet, qcontext)
    picture = np.random.default_rng(0).integers(0, 256, (3, 64, 64)).astype(np.uint8)
    board.explain_torch(picture, algorithms=["vbp", "gcam", "ggcam"])
    _, previews = check_run(engine, qcontext, board, ["Vanilla Backprop"], "Label: Class None", converted)
    assert len(board.layer_list) == 20  # every convolution of resnet18, downsampling ones included
    assert per_type(previews) == {"gradcam": board.layer_list, "guided_gradcam": board.layer_list}


# ---------------------------------------------------------------------------
# both frameworks in one process


def test_torch_and_keras_boards_side_by_side(engine, qcontext, torch_cnn, keras_cnn):
    tmodel, images, labels = torch_cnn
    kmodel = keras_cnn[0]
    torch_board = InsightBoard(tmodel, qcontext)
    keras_board = InsightBoard(kmodel, qcontext)
    picture = np.repeat(images[3][None], 3, axis=0)
    torch_board.explain_torch(picture * 255, algorithms=["vbp", "gcam"])
    keras_board.explain_keras(picture.transpose(1, 2, 0), algorithms=["vbp", "gcam"])
    torch_board.explain_torch(picture * 255, algorithms=["gxi"])
    assert engine.problems() == []
    for board in (torch_board, keras_board):
        assert board.qtxt_notification.proto.text.str_text == "XAI done!"
    assert [t.proto.text.str_text for t in torch_board.images] == ["Vanilla Backprop", "Grad X Image"]


TENSORFLOW_FIRST = textwrap.dedent("""
    import os, sys
    os.environ["TF_USE_LEGACY_KERAS"] = "1"
    import numpy as np
    import tensorflow as tf                     # the script loads TensorFlow first
    import qalvor
    from qalvor.insight_board import InsightBoard
    keras = tf.keras
    kmodel = keras.Sequential([keras.Input((16, 16, 3)), keras.layers.Conv2D(4, 3, name="conv"),
                               keras.layers.Flatten(), keras.layers.Dense(3, activation="softmax")])
    qcontext = qalvor.Context()
    InsightBoard(kmodel, qcontext).explain_keras(np.full((16, 16, 3), 0.5), algorithms=["vbp", "gcam"])
    print("keras done", flush=True)
    import torch, torchvision                   # after a board run: no crash
    tmodel = torchvision.models.resnet18(weights=None).eval()
    InsightBoard(tmodel, qcontext).explain_torch(np.full((3, 32, 32), 128, np.uint8), algorithms=["vbp", "gcam"])
    print("torch done", "triton" in sys.modules and sys.modules["triton"] is None, flush=True)
""")


def test_tensorflow_loaded_first_then_torch(engine, tmp_path):
    """The order that crashes without care: TensorFlow first, torch after it."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(os.path.dirname(qalvor.__file__)),
                                                       os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run([sys.executable, "-c", TENSORFLOW_FIRST], cwd=tmp_path, env=env, capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    assert "keras done" in done.stdout and "torch done True" in done.stdout
    assert engine.problems() == []
