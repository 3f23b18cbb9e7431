"""qalvor.snapshot: a snapshot captures copies of the scene objects' envelopes, embeds
the files a model names (model, .npy or .npz inputs) by value, and writes the .qvrx
file (one serialised qalvor.Snapshot) through a temporary file. A written snapshot
stands on its own: the headless engine loads it and runs the embedded model after the
original files are gone."""

import os
import re
import time

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from qalvor.array_codec import np_to_binary
from qalvor.context import Context
from qalvor.proto import qobj_msg, snapshot_msg
from qalvor.render.model import Model
from qalvor.render.text import Text
from qalvor.snapshot import Snapshot

RNG = np.random.default_rng(11)
W = RNG.standard_normal((3, 2)).astype(np.float32)
NAME = re.compile(r"^(\d+)([0-9a-f]{8})\.qvrx$")


def dense_model():
    """y = relu(x @ W), x of shape (n, 3)."""
    graph = helper.make_graph(
        [helper.make_node("MatMul", ["x", "W"], ["xw"]), helper.make_node("Relu", ["xw"], ["y"])], "dense",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n", 3])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["n", 2])], [numpy_helper.from_array(W, "W")])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], ir_version=8)


def pair_model():
    """out = a - b, two named inputs."""
    graph = helper.make_graph(
        [helper.make_node("Sub", ["a", "b"], ["out"])], "pair",
        [helper.make_tensor_value_info(n, TensorProto.FLOAT, [2]) for n in ("a", "b")],
        [helper.make_tensor_value_info("out", TensorProto.FLOAT, [2])])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], ir_version=8)


def read(path):
    snap = snapshot_msg.Snapshot()
    with open(path, "rb") as f:
        snap.ParseFromString(f.read())
    return snap


def files_under(root):
    return sorted(os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs)


def saved_model(tmp_path, model=dense_model, name="model.onnx"):
    path = str(tmp_path / name)
    onnx.save(model(), path)
    return path


# ---------------------------------------------------------------------------
# the file


def test_new_snapshot_writes_an_empty_file(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    link = object()
    snap = Snapshot(link)
    assert snap.socket is link and type(snap.proto) is snapshot_msg.Snapshot
    assert snap.serialize() is None
    (name,) = files_under(tmp_path)
    assert NAME.match(name).group(1) == "0"
    assert os.path.getsize(name) == 0
    assert capsys.readouterr().out == "Saving  %s\n" % name


@pytest.mark.parametrize("given, written", [
    ("scene", "scene.qvrx"),
    ("scene.qvrx", "scene.qvrx.qvrx"),
    ("runs.v1/scene", "runs.v1/scene.qvrx"),
])
def test_serialize_appends_the_suffix(tmp_path, monkeypatch, capsys, given, written):
    monkeypatch.chdir(tmp_path)
    os.mkdir("runs.v1")
    snap = Snapshot(None)
    snap.append(Text(None, "hello").copy)
    snap.serialize(given)
    assert files_under(tmp_path) == [written]
    assert capsys.readouterr().out == "Saving  %s\n" % written
    assert read(written) == snap.proto


def test_unnamed_files_carry_the_capture_time_and_differ(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    snap = Snapshot(None)
    snap.capture({})
    snap.serialize()
    snap.serialize()
    names = files_under(tmp_path)
    assert len(names) == 2
    assert {int(NAME.match(n).group(1)) for n in names} == {snap.proto.timestamp.ToNanoseconds()}
    assert all(read(n) == snap.proto for n in names)


def test_serialize_into_a_missing_folder_writes_nothing(tmp_path):
    snap = Snapshot(None)
    snap.capture({})
    with pytest.raises(FileNotFoundError):
        snap.serialize(str(tmp_path / "missing" / "scene"))
    assert files_under(tmp_path) == []


def test_a_failed_write_leaves_the_old_file_whole(tmp_path, limited_python):
    (tmp_path / "scene.qvrx").write_bytes(b"previous snapshot")
    done = limited_python("from qalvor.snapshot import Snapshot\n"
                          "from qalvor.proto import qobj_msg\n"
                          "snap = Snapshot(None)\n"
                          "snap.append(qobj_msg.Qobj(name='x' * 100000))\n"
                          "try:\n"
                          "    snap.serialize('scene')\n"
                          "except OSError as e:\n"
                          "    print(type(e).__name__, e.errno, e.filename)\n", 4096, tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["Saving", "scene.qvrx", "OSError", "27", "scene.qvrx"]  # EFBIG
    assert files_under(tmp_path) == ["scene.qvrx"]
    assert (tmp_path / "scene.qvrx").read_bytes() == b"previous snapshot"


def test_append_takes_a_copy_of_an_envelope():
    snap = Snapshot(None)
    envelope = qobj_msg.Qobj(name="a")
    assert snap.append(envelope) is None
    envelope.name = "changed"
    assert [e.name for e in snap.proto.qobj_pack] == ["a"]
    with pytest.raises(TypeError):
        snap.append("not an envelope")


# ---------------------------------------------------------------------------
# capture


def test_capture_embeds_the_model_and_npy_input_and_leaves_the_live_object(tmp_path):
    path = saved_model(tmp_path)
    x = RNG.standard_normal((2, 3)).astype(np.float32)
    np.save(tmp_path / "x.npy", x)
    model = Model(None).onnx(path).inputs(str(tmp_path / "x.npy"))
    text = Text(None, "caption")
    snap = Snapshot(None)
    snap.capture({text.get_id(): text, model.get_id(): model})
    assert [e.type for e in snap.proto.qobj_pack] == ["Text", "Onnx"]
    assert snap.proto.qobj_pack[0] == text.copy
    captured = snap.proto.qobj_pack[1].onnx
    assert captured.onnx_bytes == onnx.load(path).SerializeToString()
    assert captured.np_bytes == np_to_binary(x).getvalue()
    assert captured.onnx_filepath == "" and captured.numpy_filepath == ""
    live = model.proto.onnx
    assert (live.onnx_filepath, live.numpy_filepath) == (path, str(tmp_path / "x.npy"))
    assert live.onnx_bytes == b"" and live.np_bytes == b""


def test_capture_of_an_npz_input_embeds_its_arrays_as_named_inputs(tmp_path):
    a, b = np.array([1.0, 2.0], np.float32), np.array([[3, 4]], np.int64)
    np.savez(tmp_path / "in.npz", a=a, b=b)
    model = Model(None).onnx(saved_model(tmp_path, pair_model)).inputs(str(tmp_path / "in.npz"))
    snap = Snapshot(None)
    snap.capture({1: model})
    captured = snap.proto.qobj_pack[0].onnx
    assert list(captured.dict_inputs.key) == ["a", "b"]
    assert [list(n.np_array) for n in captured.dict_inputs.np_array] == [[np_to_binary(a).getvalue()],
                                                                       [np_to_binary(b).getvalue()]]
    assert captured.numpy_filepath == "" and captured.np_bytes == b""


def test_named_inputs_given_already_win_over_an_npz_file(tmp_path):
    np.savez(tmp_path / "in.npz", a=np.zeros(2), b=np.ones(2))
    model = Model(None).inputs({"a": np.full(2, 5.0)})
    model.proto.onnx.numpy_filepath = str(tmp_path / "in.npz")
    snap = Snapshot(None)
    snap.capture({1: model})
    captured = snap.proto.qobj_pack[0].onnx
    assert captured.dict_inputs == model.proto.onnx.dict_inputs
    assert captured.numpy_filepath == str(tmp_path / "in.npz")


def test_missing_files_stay_paths(tmp_path):
    model = Model(None).onnx(str(tmp_path / "gone.onnx")).inputs(str(tmp_path / "gone.npy"))
    snap = Snapshot(None)
    snap.capture({1: model})
    captured = snap.proto.qobj_pack[0].onnx
    assert (captured.onnx_filepath, captured.numpy_filepath) == (str(tmp_path / "gone.onnx"),
                                                                 str(tmp_path / "gone.npy"))
    assert captured.onnx_bytes == b"" and captured.np_bytes == b""


def test_bytes_already_present_win_over_paths(tmp_path):
    path = saved_model(tmp_path)
    np.save(tmp_path / "x.npy", np.zeros((1, 3), np.float32))
    model = Model(None).inputs(np.ones((1, 3), np.float32))
    model.proto.onnx.onnx_bytes = b"model sent by value"
    model.proto.onnx.onnx_filepath = path
    model.proto.onnx.numpy_filepath = str(tmp_path / "x.npy")
    snap = Snapshot(None)
    snap.capture({1: model})
    assert snap.proto.qobj_pack[0] == model.copy


def test_captures_accumulate_and_restamp_the_time():
    texts = [Text(None, str(i)) for i in range(4)]
    snap = Snapshot(None)
    snap.capture({t.get_id(): t for t in texts[:2]})
    first = snap.proto.timestamp.ToNanoseconds()
    time.sleep(0.002)
    snap.capture({t.get_id(): t for t in texts[2:]})
    assert [e.id for e in snap.proto.qobj_pack] == [t.get_id() for t in texts]
    assert snap.proto.timestamp.ToNanoseconds() > first


def test_a_value_without_a_copy_stops_the_capture_after_what_came_before():
    text = Text(None, "first")
    snap = Snapshot(None)
    with pytest.raises(AttributeError):
        snap.capture({1: text, 2: "not a scene object"})
    assert [e.id for e in snap.proto.qobj_pack] == [text.get_id()]
    assert snap.proto.HasField("timestamp")


# ---------------------------------------------------------------------------
# through the context and the engine


def small_net():
    import torch

    class Net(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.conv = torch.nn.Conv2d(1, 2, 3, padding=1)
            self.fc = torch.nn.Linear(2 * 4 * 4, 3)

        def forward(self, x):
            return self.fc(torch.flatten(torch.relu(self.conv(x)), 1))

    torch.manual_seed(1)
    return Net().eval()


def scene_with_a_model(ctx, tmp_path, kind):
    """Fills the context's scene; returns the model object, its expected outputs and its files."""
    if kind == "onnx file, npy file":
        x = RNG.standard_normal((2, 3)).astype(np.float32)
        np.save(tmp_path / "x.npy", x)
        files = [saved_model(tmp_path), str(tmp_path / "x.npy")]
        model = ctx.model().onnx(files[0]).inputs(files[1])
        return model, {"y": np.maximum(x @ W, 0)}, files
    if kind == "onnx file, npz file":
        a, b = np.array([1.5, -2.0], np.float32), np.array([0.5, 4.0], np.float32)
        np.savez(tmp_path / "in.npz", a=a, b=b)
        files = [saved_model(tmp_path, pair_model), str(tmp_path / "in.npz")]
        model = ctx.model().onnx(files[0]).inputs(files[1])
        return model, {"out": a - b}, files
    torch = pytest.importorskip("torch")
    net, x = small_net(), torch.randn(1, 1, 4, 4)
    files = [str(tmp_path / "net.onnx")]
    model = ctx.model().torch(net, x, name=files[0], input_names=["image"], output_names=["scores"])
    with torch.no_grad():
        return model, {"scores": net(x).numpy()}, files


@pytest.mark.parametrize("kind", ["onnx file, npy file", "onnx file, npz file", "torch export"])
def test_snapshot_of_a_scene_stands_on_its_own(engine, tmp_path, kind):
    with Context() as ctx:
        board = ctx.panel("board", 0.5, 0.5)
        caption = ctx.text("a model")
        model, expected, files = scene_with_a_model(ctx, tmp_path, kind)
        model_bytes = onnx.load(files[0]).SerializeToString()
        assert model.proto.onnx.onnx_filepath == files[0]
        snap = ctx.snapshot(str(tmp_path / "scene.qvrx"))

        parsed = read(tmp_path / "scene.qvrx")
        assert parsed == snap.proto
        assert [e.id for e in parsed.qobj_pack] == [board.get_id(), caption.get_id(), model.get_id()]
        assert parsed.qobj_pack[0] == board.copy and parsed.qobj_pack[1] == caption.copy
        captured = parsed.qobj_pack[2].onnx
        assert captured.onnx_bytes == model_bytes and captured.onnx_filepath == ""
        assert captured.numpy_filepath == ""
        assert len(captured.np_bytes) > 0 or len(captured.dict_inputs.key) > 0
        assert model.proto.onnx.onnx_filepath == files[0]  # the live object keeps its path
        assert engine.log() == []  # a snapshot sends nothing

        # The files it came from are gone; the engine loads the snapshot and runs the model.
        for path in files:
            os.remove(path)
        load = ctx.load(str(tmp_path / "scene.qvrx"), None, resolve_absolute_path=True)
        loaded = {obj.type: obj for obj in load.objects().values()}
        assert set(loaded) == {"Panel", "Text", "Onnx"}
        views = {v["id"]: v for v in engine.scene()["objects"]}
        run = views[loaded["Onnx"].get_id()]["model"]["run"]
    assert run is not None and run["error"] is None, run
    got = {out["name"]: np.array(out["values"], dtype=out["dtype"]) for out in run["outputs"]}
    assert got.keys() == expected.keys()
    for name in expected:
        np.testing.assert_allclose(got[name], expected[name], rtol=1e-5, atol=1e-6)
    assert engine.problems() == []
