"""qalvor.QalvorViz: the one-call model viewers, against the headless engine.

The pause after model_inference goes through the module's `time` attribute,
which the tests replace by a recorder: no test sleeps."""

import gc
import io
import os
import types

import numpy as np
import onnx
import pytest
import torch
from google.protobuf import json_format

import qalvor.QalvorViz as viz
from qalvor.proto import qobj_msg

RNG = np.random.default_rng(11)


@pytest.fixture
def pauses(monkeypatch):
    """The pauses the viewers ask for, in order (none of them is taken)."""
    taken = []
    monkeypatch.setattr(viz, "time", types.SimpleNamespace(sleep=taken.append))
    return taken


def sent(engine, viewer, before):
    """The envelopes the engine took in from the viewer since log entry `before`."""
    engine.settled(viewer.context.socket)
    return [json_format.ParseDict(e["envelope"], qobj_msg.Qobj()) for e in engine.log()[before:]]


def held(engine, obj):
    return {o["id"]: o for o in engine.scene()["objects"]}[obj.get_id()]


def engine_outputs(engine, viewer):
    run = held(engine, viewer.vmodel)["model"]["run"]
    assert run is not None and run["error"] is None, run
    return [np.array(out["values"], dtype=out["dtype"]) for out in run["outputs"]]


class TinyNet(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = torch.nn.Conv2d(3, 4, 3, padding=1)
        self.head = torch.nn.Linear(4, 5)

    def forward(self, x):
        return self.head(torch.relu(self.conv(x)).mean(dim=(2, 3)))


def dense_onnx(path):
    w = RNG.standard_normal((3, 2)).astype(np.float32)
    graph = onnx.helper.make_graph(
        [onnx.helper.make_node("MatMul", ["x", "w"], ["y"])], "dense",
        [onnx.helper.make_tensor_value_info("x", onnx.TensorProto.FLOAT, ["n", 3])],
        [onnx.helper.make_tensor_value_info("y", onnx.TensorProto.FLOAT, ["n", 2])],
        [onnx.numpy_helper.from_array(w, "w")])
    onnx.save(onnx.helper.make_model(graph, opset_imports=[onnx.helper.make_opsetid("", 13)], ir_version=8), path)
    return w


def test_construction_wipes_the_scene_and_sends_nothing_else(engine, link):
    from qalvor.render.panel import Panel
    Panel(link, "left over", 1, 1, 0, 0, "", 0).update()
    engine.settled(link)
    assert engine.scene()["objects"]
    before = len(engine.log())
    viewer = viz.TorchViz()
    assert isinstance(viewer, viz.QalvorViz) and not isinstance(viewer, viz.OnnxViz)
    envs = sent(engine, viewer, before)
    assert [e.WhichOneof("data") for e in envs] == ["wipescene"]
    assert engine.scene()["objects"] == []
    image, model = viewer.iimage, viewer.vmodel
    assert (image.type, model.type) == ("Image", "Onnx")
    t = image.proto.transformation
    assert [t["position"].x, t["position"].y, t["position"].z] == [-10.0, 2.5, 0.0]
    assert [t["scale"].x, t["scale"].y, t["scale"].z] == [0.25, 0.25, 0.0]


@pytest.mark.parametrize("cls, default", [(viz.TorchViz, None), (viz.OnnxViz, 2), (viz.KerasViz, 2)])
@pytest.mark.parametrize("sleep", ["default", None, 0, 0.5])
def test_inference_sends_then_pauses(engine, pauses, cls, default, sleep):
    viewer = cls()
    x = RNG.standard_normal((1, 3)).astype(np.float32)
    given = torch.from_numpy(x).requires_grad_() if cls is viz.TorchViz else x
    before = engine.settled(viewer.context.socket)
    result = viewer.model_inference(given) if sleep == "default" else viewer.model_inference(given, sleep=sleep)
    assert result is None
    (env,) = sent(engine, viewer, before)
    assert env.id == viewer.vmodel.get_id() and not env.HasField("debug")
    np.testing.assert_array_equal(np.load(io.BytesIO(env.onnx.np_bytes)), x)
    expected = default if sleep == "default" else sleep
    assert pauses == ([] if expected is None else [expected])


@pytest.mark.parametrize("cls", [viz.TorchViz, viz.OnnxViz, viz.KerasViz])
def test_debug_sends_in_debug_mode_and_never_pauses(engine, pauses, cls):
    viewer = cls()
    x = np.ones((1, 3), np.float32)
    before = engine.settled(viewer.context.socket)
    assert viewer.model_debug(torch.from_numpy(x) if cls is viz.TorchViz else x) is None
    (env,) = sent(engine, viewer, before)
    assert env.HasField("debug") and env.debug.id == viewer.vmodel.get_id() and env.onnx.np_bytes
    assert pauses == []


def test_input_not_taken_still_sends_and_pauses(engine, pauses, capsys):
    viewer = viz.OnnxViz()
    before = engine.settled(viewer.context.socket)
    viewer.model_inference(42)
    assert capsys.readouterr().out == \
        "inputs must be a string to a numpy file, a numpy array or a dictionary of numpy arrays\n"
    (env,) = sent(engine, viewer, before)
    assert not env.onnx.np_bytes and pauses == [2]


def test_torch_paths_need_a_tensor(engine, pauses):
    viewer = viz.TorchViz()
    before = engine.settled(viewer.context.socket)
    with pytest.raises(AttributeError, match="detach"):
        viewer.model_inference(np.zeros((1, 3), np.float32))
    with pytest.raises(IndexError):
        viewer.show_input(torch.zeros(3, 8, 8))
    assert sent(engine, viewer, before) == [] and pauses == []


def test_show_input_shows_the_first_sample(engine, monkeypatch):
    handed = []
    real = viz.qutils

    def remap(array):
        handed.append(array.copy())
        return real.remap(array)

    monkeypatch.setattr(viz, "qutils", types.SimpleNamespace(remap=remap))
    viewer = viz.TorchViz()
    batch = torch.rand(8, 3, 24, 16)
    batch[0, 1] = 0.0  # sample 0 has no green
    before = engine.settled(viewer.context.socket)
    assert viewer.show_input(batch) is None
    (array,) = handed
    np.testing.assert_array_equal(array, batch[0].numpy().transpose(1, 2, 0))
    (env,) = sent(engine, viewer, before)
    assert env.id == viewer.iimage.get_id() and env.WhichOneof("data") == "image"
    view = held(engine, viewer.iimage)
    assert view["transformation"]["position"][:3] == [-10.0, 2.5, 0.0]
    assert view["transformation"]["scale"][:3] == [0.25, 0.25, 0.0]
    picture = np.load(io.BytesIO(env.image.np_array[0]))
    assert picture.shape[:2] == (24, 16) and picture.dtype == np.uint8
    np.testing.assert_array_equal(picture, real.remap(array).reshape(picture.shape))


def test_torchvision_model(engine, pauses, tmp_path, monkeypatch):
    from torchvision.models import squeezenet1_1
    monkeypatch.chdir(tmp_path)
    torch.manual_seed(0)
    net = squeezenet1_1(weights=None, num_classes=10).eval()
    x = torch.rand(1, 3, 64, 64)
    viewer = viz.TorchViz()
    before = engine.settled(viewer.context.socket)
    viewer.create_torch_model(net, x)
    assert os.path.isfile("torch_model.onnx")
    (env,) = sent(engine, viewer, before)
    assert env.onnx.onnx_filepath == str(tmp_path / "torch_model.onnx") and env.onnx.np_bytes
    with torch.no_grad():
        (got,) = engine_outputs(engine, viewer)
        np.testing.assert_allclose(got, net(x).numpy(), rtol=1e-4, atol=1e-4)
        for _ in range(2):
            x = torch.rand(1, 3, 64, 64)
            viewer.model_inference(x)
            sent(engine, viewer, before)
            (got,) = engine_outputs(engine, viewer)
            np.testing.assert_allclose(got, net(x).numpy(), rtol=1e-4, atol=1e-4)
    view = held(engine, viewer.vmodel)["model"]
    assert (view["loads"], view["runs"]) == (1, 3)
    assert pauses == [] and engine.problems() == []


def test_onnx_file_with_npy_inputs(engine, pauses, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    w = dense_onnx("dense.onnx")
    x = RNG.standard_normal((4, 3)).astype(np.float32)
    np.save("x.npy", x)
    viewer = viz.OnnxViz()
    viewer.create_onnx_model(str(tmp_path / "dense.onnx"))
    before = engine.settled(viewer.context.socket)
    viewer.model_inference("x.npy", sleep=None)
    (env,) = sent(engine, viewer, before)
    assert env.onnx.numpy_filepath == str(tmp_path / "x.npy")
    (got,) = engine_outputs(engine, viewer)
    np.testing.assert_allclose(got, x @ w, rtol=1e-5, atol=1e-6)
    assert pauses == [] and engine.problems() == []


def test_keras_model(engine, pauses, tf, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    keras = tf.keras
    tf.random.set_seed(3)
    net = keras.Sequential([keras.Input((8, 8, 1)), keras.layers.Conv2D(2, 3, activation="relu"),
                            keras.layers.Flatten(), keras.layers.Dense(3)])
    viewer = viz.KerasViz()
    viewer.create_keras_model(net, (tf.TensorSpec((None, 8, 8, 1), tf.float32, name="input"),))
    assert os.path.isfile("keras_model.onnx")
    x = RNG.standard_normal((2, 8, 8, 1)).astype(np.float32)
    viewer.model_inference(x)
    sent(engine, viewer, 0)
    (got,) = engine_outputs(engine, viewer)
    np.testing.assert_allclose(got, net(x).numpy(), rtol=1e-4, atol=1e-5)
    assert pauses == [2] and engine.problems() == []


def test_dropping_the_viewer_disconnects_once(engine):
    closed = []
    viewer = viz.OnnxViz()
    context = viewer.context
    real = context.disconnect
    context.disconnect = lambda: (closed.append(1), real())[1]
    viewer.__del__()  # an explicit call, then the interpreter's own
    del viewer
    gc.collect()
    assert closed == [1]
    assert not context.socket.connected()


def test_a_viewer_without_context_finalises_quietly():
    viewer = viz.QalvorViz.__new__(viz.QalvorViz)
    viewer.__del__()  # nothing to close
