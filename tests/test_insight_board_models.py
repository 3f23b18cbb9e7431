"""`InsightBoard` explaining real models end to end through the headless engine:
a small CNN trained for a few steps on scikit-learn's digits and torchvision's
resnet18 (random weights) for PyTorch, a tf-keras CNN on digits for Keras, and
a PyTorch board beside a Keras one in the same process.

The engine must receive the input picture, the blocks, the top-k rows, the
notifications and the model with its previews, every preview attached to a node
of the model the engine loaded, and must find nothing wrong."""
import io
import os

import numpy as np
import onnx
import pytest

import qalvor
from qalvor.insight_board import InsightBoard

TORCH_ALL = ["img_gen", "lime", "vbp", "gxi", "gbp", "gcam", "ggcam", "inv_rep", "ig"]
KERAS_ALL = ["vbp", "visbp", "ig", "sg", "gxi", "os", "lime", "gb", "gcam", "ggcam"]
SIDE = 24  # digits are shown and explained at 24 x 24 (each pixel 3 x 3)


def digit_images():
    from sklearn.datasets import load_digits
    digits = load_digits()
    images = np.kron(digits.images, np.ones((3, 3))) / 16.0  # (n, 24, 24), 0..1
    return images.astype(np.float32), digits.target


def sent(engine, qcontext):
    return engine.envelopes(engine.settled(qcontext.socket))


def check_run(engine, qcontext, board, algorithms_blocks, label_text):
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
    graph = onnx.load_from_string(next(m.onnx.onnx_bytes for m in models if m.onnx.onnx_bytes)).graph
    node_names = {n.name for n in graph.node}
    view = next(o for o in engine.scene()["objects"] if o["type"] == "Onnx" and o["id"] == board.qmodel.get_id())
    assert view["model"]["error"] is None and view["model"]["run"]["error"] is None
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
def keras_cnn():
    os.environ.setdefault("TF_USE_LEGACY_KERAS", "1")
    import tensorflow as tf
    keras = tf.keras
    tf.random.set_seed(0)
    images, labels = digit_images()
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


def test_explain_keras_every_algorithm(engine, qcontext, keras_cnn, capsys):
    model, images, labels = keras_cnn
    board = InsightBoard(model, qcontext)
    image = np.repeat(images[700][..., None], 3, axis=-1)  # (24, 24, 3), 0..1
    board.explain_keras(image, label_class=int(labels[700]), class_dict={i: "digit %d" % i for i in range(10)},
                        algorithms=KERAS_ALL)
    models, previews = check_run(engine, qcontext, board,
                                 ["Vanilla Backprop", "Visual Backprop", "Integrated Gradients", "SmoothGrad",
                                  "Grad x Image", "Occlusion Sensitivity", "LIME", "Guided Backprop"],
                                 "Label: digit %d" % labels[700])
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
