"""Models and inputs that are empty, oversized, of an unusual architecture or
of the wrong kind: every documented call answers with a result or a clear
error, and the interpreter survives."""
import os
import textwrap

import numpy as np
import pytest
import torch  # before anything loads TensorFlow (see the README)

import qalvor

# ---------------------------------------------------------------------------
# an empty model payload


@pytest.mark.parametrize("payload", [
    "",                                                   # nothing given: neither a path nor bytes
    "board.qmodel.model(onnx.ModelProto())",              # an empty model by value
    "open('empty.onnx', 'wb').close(); board.qmodel.model('empty.onnx')",  # an empty file by path
])
def test_layer_list_of_an_empty_model_is_empty(engine, limited_python, tmp_path, payload):
    # Run in a separate interpreter: a crash must fail the test, not end the session.
    code = textwrap.dedent("""
        import onnx, qalvor
        from qalvor.insight_board import InsightBoard
        ctx = qalvor.Context()
        board = InsightBoard(None, ctx)
        {payload}
        board._populate_xai_layer_list()
        board._populate_xai_layer_list(predicate=lambda node: True)
        print("layers", board.layer_list)
        ctx.disconnect()
    """).format(payload=payload)
    result = limited_python(code, 1 << 30, str(tmp_path))
    assert result.returncode == 0, result.stderr[-2000:]
    assert "layers []" in result.stdout


# ---------------------------------------------------------------------------
# a model viewer shown something other than a PyTorch tensor


@pytest.mark.parametrize("viewer_class", ["TorchViz", "OnnxViz", "KerasViz"])
@pytest.mark.parametrize("inputs", [np.zeros((2, 3, 8, 8), np.float32), [[0.0]], None],
                         ids=["numpy batch", "list", "None"])
def test_show_input_takes_only_a_torch_tensor(engine, viewer_class, inputs):
    import qalvor.QalvorViz as viz
    viewer = getattr(viz, viewer_class)()
    before = engine.settled(viewer.context.socket)
    with pytest.raises(TypeError, match="show_input: inputs must be a PyTorch tensor"):
        viewer.show_input(inputs)
    assert engine.settled(viewer.context.socket) == before  # nothing was sent
    viewer.show_input(torch.rand(2, 3, 8, 8))  # the viewer still works
    assert engine.settled(viewer.context.socket) == before + 1


# ---------------------------------------------------------------------------
# VisualBackprop of a model with squeeze-and-excitation blocks


def test_visual_backprop_of_efficientnet_leaves_out_pooled_convolutions(tf, tmp_path):
    import qalvor.explain.keras as qk
    tf.keras.utils.set_random_seed(0)
    # Each of its blocks has two convolutions on globally pooled features (1x1 maps).
    model = tf.keras.applications.EfficientNetB0(weights=None, input_shape=(64, 64, 3), classes=5)
    x = np.random.default_rng(0).uniform(0, 255, (1, 64, 64, 3)).astype(np.float32)
    mask = qk.keras_visual_back_prop(model=model, x=x, result_dir=str(tmp_path / "maps"), smoothing=False)
    # at the size of the shallowest convolution map (the stem, stride 2)
    assert mask.shape == (32, 32, 1)
    assert np.isfinite(mask).all() and mask.min() >= 0


def test_visual_backprop_multiplies_only_maps_of_the_image(tf):
    from qalvor.explain.keras.algorithms import keras_backprop_maps
    K = tf.keras
    K.utils.set_random_seed(1)
    inp = K.Input((8, 8, 3))
    c1 = K.layers.Conv2D(6, 3, padding="same", activation="relu", name="c1")(inp)
    se = K.layers.GlobalAveragePooling2D(keepdims=True)(c1)  # squeeze and excitation
    se = K.layers.Conv2D(2, 1, activation="relu", name="se_reduce")(se)
    se = K.layers.Conv2D(6, 1, activation="sigmoid", name="se_expand")(se)
    h = K.layers.Multiply()([c1, se])
    c2 = K.layers.Conv2D(4, 3, padding="same", activation="relu", name="c2")(h)
    out = K.layers.Dense(3, activation="softmax")(K.layers.GlobalAveragePooling2D()(c2))
    model = K.Model(inp, out)
    x = np.random.default_rng(1).uniform(0, 1, (1, 8, 8, 3)).astype(np.float32)

    mask = keras_backprop_maps.VisualBackprop(model).get_mask(x[0])

    feats = K.Model(inp, [c1, c2])(x, training=False)

    def scaled(a):
        m = a.numpy().mean(axis=3, keepdims=True)
        return (m - m.min()) / (m.max() - m.min())

    np.testing.assert_allclose(mask, (scaled(feats[1]) * scaled(feats[0]))[0], rtol=1e-5, atol=1e-6)


def test_visual_backprop_without_any_map_of_the_image(tf):
    from qalvor.explain.keras.algorithms import keras_backprop_maps
    K = tf.keras
    inp = K.Input((8, 8, 3))
    h = K.layers.GlobalAveragePooling2D(keepdims=True)(inp)
    h = K.layers.Conv2D(3, 1, name="pooled")(h)
    model = K.Model(inp, K.layers.Flatten()(h))
    with pytest.raises(ValueError, match="larger than 1×1"):
        keras_backprop_maps.VisualBackprop(model).get_mask(np.zeros((8, 8, 3), np.float32))


# ---------------------------------------------------------------------------
# LIME given one picture, a picture of the wrong shape, or a path for a model
# whose input is not 224 x 224


def small_classifier(tf, height, width):
    K = tf.keras
    K.utils.set_random_seed(2)
    inp = K.Input((height, width, 3))
    h = K.layers.Conv2D(4, 3, padding="same", activation="relu")(inp)
    out = K.layers.Dense(5, activation="softmax")(K.layers.GlobalAveragePooling2D()(h))
    return K.Model(inp, out)


def test_lime_takes_one_picture_as_a_batch_of_one(tf, tmp_path):
    import qalvor.explain.keras as qk
    model = small_classifier(tf, 20, 24)
    picture = np.random.default_rng(3).integers(0, 256, (20, 24, 3)).astype(np.uint8)
    temp, mask = qk.keras_superpixels(model, picture, str(tmp_path / "out"))
    assert temp.shape == (20, 24, 3) and mask.shape == (20, 24)
    assert 0.0 <= temp.min() and temp.max() <= 1.0


@pytest.mark.parametrize("shape", [(20, 24), (20, 24, 4), (1, 20, 24, 1), (0, 20, 24, 3), (1, 1, 20, 24, 3)])
def test_lime_refuses_a_picture_of_another_shape(tf, tmp_path, shape):
    from qalvor.explain.keras.algorithms import keras_superpixels
    model = small_classifier(tf, 20, 24)
    with pytest.raises(ValueError, match=r"one picture \(height, width, 3\) or a batch \(n, height, width, 3\)"):
        keras_superpixels.Lime().lime_image(np.zeros(shape, np.uint8), model=model, result_dir=str(tmp_path))


@pytest.mark.parametrize("input_size,explained", [((32, 48), (32, 48)), ((None, None), (224, 224))])
def test_lime_reads_a_picture_at_the_models_input_size(tf, tmp_path, input_size, explained):
    from PIL import Image
    from qalvor.explain.keras.algorithms import keras_superpixels
    path = tmp_path / "picture.png"
    Image.fromarray(np.random.default_rng(4).integers(0, 256, (60, 70, 3)).astype(np.uint8)).save(path)
    model = small_classifier(tf, *input_size)
    temp, mask = keras_superpixels.Lime().lime_image(str(path), model=model, result_dir=str(tmp_path),
                                                     num_samples=20)
    assert temp.shape == explained + (3,) and mask.shape == explained


# ---------------------------------------------------------------------------
# models larger than one message: refused before their data is loaded or encoded
#
# Nothing here takes the memory it names: the files are sparse (a header, then a
# hole) and the arrays are broadcast views of one byte. Loading or encoding the
# data fails the test at once.

OVER = 2**31  # one byte more than a message carries


def sparse_npy(path, nbytes):
    with open(path, "wb") as f:
        np.lib.format.write_array_header_1_0(f, {"descr": "|u1", "fortran_order": False, "shape": (nbytes,)})
        f.truncate(f.tell() + nbytes)
    return str(path)


def sparse_file(path, nbytes):
    with open(path, "wb") as f:
        f.truncate(nbytes)
    return str(path)


def view_of(nbytes):
    return np.broadcast_to(np.zeros((), np.uint8), (nbytes,))


@pytest.fixture
def nothing_loaded(monkeypatch):
    import onnx
    import qalvor.array_codec

    def refuse(*args, **kwargs):
        raise AssertionError("the data was loaded or encoded before its size was checked")

    monkeypatch.setattr(np, "load", refuse)
    monkeypatch.setattr(onnx, "load", refuse)
    monkeypatch.setattr(qalvor.array_codec, "np_to_binary", refuse)


@pytest.fixture
def qcontext(engine):
    ctx = qalvor.Context()
    yield ctx
    ctx.disconnect()


@pytest.mark.parametrize("setup,refused", [
    (lambda ctx, d: ctx.model().inputs(sparse_npy(d / "big.npy", OVER)), r"Onnx '[^']+' in a snapshot"),
    (lambda ctx, d: ctx.model().model(sparse_file(d / "big.onnx", OVER)), r"Onnx '[^']+' in a snapshot"),
    (lambda ctx, d: [ctx.model().inputs(sparse_npy(d / f"half{i}.npy", OVER // 2)) for i in range(2)],
     r"a snapshot of \d+ objects"),
], ids=["npy input", "onnx file", "two models"])
def test_snapshot_refuses_models_larger_than_a_message_before_loading(qcontext, tmp_path, nothing_loaded, setup,
                                                                      refused):
    setup(qcontext, tmp_path)
    with pytest.raises(ValueError, match="cannot capture " + refused +
                       r": \d+ bytes, more than the engine link carries \(2147483647 bytes\)"):
        qcontext.snapshot(str(tmp_path / "snap"))
    assert not list(tmp_path.glob("snap*"))


@pytest.mark.parametrize("inputs", [view_of(OVER), {"a": view_of(OVER // 2), "b": view_of(OVER // 2)}],
                         ids=["array", "dict of arrays"])
def test_model_inputs_larger_than_a_message_are_refused_before_encoding(engine, qcontext, nothing_loaded, inputs):
    model = qcontext.model()
    with pytest.raises(ValueError, match=r"cannot send Onnx '[^']+': 2147483648 bytes, more than the engine link "
                                         r"carries"):
        model.update(inputs=inputs)
    assert engine.log() == []
