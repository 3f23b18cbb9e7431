"""qalvor.render.model: the model object. What it writes, what reaches the headless
engine, and that the engine loads the model it was sent (by path or by value) and
runs it on the inputs sent with it."""

import io
import os

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from qalvor.headless.client import envelope_of
from qalvor.proto import numpy_msg
from qalvor.render.model import Model
from qalvor.socket import Socket

RNG = np.random.default_rng(7)
W = RNG.standard_normal((3, 2)).astype(np.float32)
B = RNG.standard_normal(2).astype(np.float32)

SETTINGS = ("visualize_inputs", "execute_model", "verbosity", "hierarchical_layout", "set_output_toggle",
            "disable_gpu", "use_deprecated")
CLEARED = ("onnx_filepath", "onnx_bytes", "numpy_filepath", "np_bytes", "numpy_filepaths", "xai_dict", "dict_inputs")


def dense_model():
    """y = relu(x @ W + B), x of shape (n, 3)."""
    graph = helper.make_graph(
        [helper.make_node("MatMul", ["x", "W"], ["xw"]), helper.make_node("Add", ["xw", "B"], ["pre"]),
         helper.make_node("Relu", ["pre"], ["y"])],
        "dense", [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n", 3])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["n", 2])],
        [numpy_helper.from_array(W, "W"), numpy_helper.from_array(B, "B")])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], ir_version=8)


def dense(x):
    return np.maximum(x @ W + B, 0)


def pair_model():
    """out = a * 2 + b, two named inputs."""
    graph = helper.make_graph(
        [helper.make_node("Add", ["a", "a"], ["twice"]), helper.make_node("Add", ["twice", "b"], ["out"])],
        "pair", [helper.make_tensor_value_info("a", TensorProto.FLOAT, [2]),
                 helper.make_tensor_value_info("b", TensorProto.FLOAT, [2])],
        [helper.make_tensor_value_info("out", TensorProto.FLOAT, [2])])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], ir_version=8)


@pytest.fixture
def dense_path(tmp_path):
    path = tmp_path / "dense.onnx"
    onnx.save(dense_model(), str(path))
    return str(path)


def outputs(engine, obj):
    run = engine.held()[obj.get_id()]["model"]["run"]
    assert run is not None and run["error"] is None, run
    return {out["name"]: np.array(out["values"], dtype=out["dtype"]) for out in run["outputs"]}


def test_new_model(engine, link):
    m = Model(link)
    assert m.type == "Onnx" and Model.get_type() == "Onnx"
    assert (m.proto.onnx.verbosity, m.proto.onnx.execute_model, m.proto.onnx.hierarchical_layout,
            m.proto.onnx.set_output_toggle) == ("default", True, True, True)
    assert not (m.proto.onnx.visualize_inputs or m.proto.onnx.disable_gpu or m.proto.onnx.use_deprecated)
    assert m.remote is False
    assert Model(link, True).proto.onnx.visualize_inputs is True
    assert [v.value for v in Model.Verbosity] == ["default", "trace", "debug", "info", "warning", "error", "fatal"]
    assert engine.log() == []


@pytest.mark.parametrize("how", ["local", "link reports remote", "object set remote"])
def test_model_by_path_or_by_value(engine, dense_path, monkeypatch, how):
    monkeypatch.chdir(os.path.dirname(dense_path))
    m = Model(Socket(port=engine.port, remote=(how == "link reports remote")))
    m.remote = how == "object set remote"
    x = RNG.standard_normal((4, 3)).astype(np.float32)
    m.model("dense.onnx").inputs(x)
    if how == "local":
        assert m.proto.onnx.onnx_filepath == dense_path and m.proto.onnx.onnx_bytes == b""
    else:
        assert m.proto.onnx.onnx_filepath == ""
        assert m.proto.onnx.onnx_bytes == onnx.load(dense_path).SerializeToString()
    entry = engine.update_logged(m)
    sent = entry["envelope"]["onnx"]
    assert ("onnx_filepath" in sent) == (how == "local") and ("onnx_bytes" in sent) == (how != "local")
    view = engine.held()[m.get_id()]["model"]
    assert view["source"] == ("path" if how == "local" else "bytes") and view["error"] is None
    assert view["info"]["inputs"] == [{"name": "x", "dtype": "float32", "shape": ["n", 3]}]
    np.testing.assert_allclose(outputs(engine, m)["y"], dense(x), rtol=1e-6, atol=1e-6)
    assert engine.problems() == []


def test_model_from_memory(engine, link):
    proto = dense_model()
    buffer = io.BytesIO()
    onnx.save(proto, buffer)  # left at its end
    m = Model(link).model(buffer)
    assert m.proto.onnx.onnx_bytes == buffer.getvalue() and m.proto.onnx.onnx_filepath == ""
    assert Model(link).model(proto).proto.onnx.onnx_bytes == proto.SerializeToString()
    x = np.ones((1, 3), np.float32)
    engine.update_logged(m, x)
    np.testing.assert_allclose(outputs(engine, m)["y"], dense(x), rtol=1e-6)


def test_unsupported_model_kinds(link, capsys):
    m = Model(link)
    assert m.model(None) is m and capsys.readouterr().out == ""
    assert m.model(42) is m
    assert capsys.readouterr().out == "model type of <class 'int'> is not supported, must be string (.onnx filepath)\n"
    assert m.proto.onnx.onnx_bytes == b"" and m.proto.onnx.onnx_filepath == ""


def test_last_loaded_model_wins(link, dense_path):
    m = Model(link).model(dense_path).model(pair_model())
    assert m.proto.onnx.onnx_filepath == "" and m.proto.onnx.onnx_bytes == pair_model().SerializeToString()
    m.model(dense_path)
    assert m.proto.onnx.onnx_filepath == dense_path and m.proto.onnx.onnx_bytes == b""


def write_inputs(tmp_path, kind, a, b):
    if kind == "npy":
        np.save(tmp_path / "in.npy", a)
        return str(tmp_path / "in.npy")
    np.savez(tmp_path / "in.npz", **({"a": a, "b": b} if kind == "npz" else {"first": a, "second": b}))
    return str(tmp_path / "in.npz")


@pytest.mark.parametrize("kind, field, model", [
    ("array", "np_bytes", dense_model),
    ("npy", "numpy_filepath", dense_model),
    ("npz", "numpy_filepath", pair_model),
    ("npz by order", "numpy_filepath", pair_model),
    ("dict", "dict_inputs", pair_model),
    ("dict by order", "dict_inputs", pair_model),
])
def test_inputs_reach_the_engine_and_run(engine, link, tmp_path, kind, field, model):
    a = np.array([1.5, -2.0], np.float32)
    b = np.array([0.25, 4.0], np.float32)
    x = RNG.standard_normal((2, 3)).astype(np.float32)
    if kind == "array":
        given, expected = x, {"y": dense(x)}
    elif kind == "npy":
        given, expected = write_inputs(tmp_path, "npy", x, None), {"y": dense(x)}
    elif kind.startswith("npz"):
        given, expected = write_inputs(tmp_path, kind, a, b), {"out": a * 2 + b}
    else:
        given, expected = ({"a": a, "b": b} if kind == "dict" else {"0": a, "1": b}), {"out": a * 2 + b}
    m = Model(link).model(model()).inputs(given)
    assert [f.name for f, _ in m.proto.onnx.ListFields() if f.name in CLEARED] == ["onnx_bytes", field]
    engine.update_logged(m)
    got = outputs(engine, m)
    assert got.keys() == expected.keys()
    for name in expected:
        np.testing.assert_allclose(got[name], expected[name], rtol=1e-6, atol=1e-6)
    assert engine.problems() == []


def test_input_path_is_made_absolute(link, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert Model(link).inputs("x.npy").proto.onnx.numpy_filepath == str(tmp_path / "x.npy")


def test_dict_inputs_accumulate(link):
    m = Model(link).inputs({"a": np.zeros(2), "b": np.ones(3)})
    m.inputs({"c": np.arange(4)})
    named = m.proto.onnx.dict_inputs
    assert list(named.key) == ["a", "b", "c"]
    assert all(len(entry.np_array) == 1 for entry in named.np_array)
    for entry, array in zip(named.np_array, (np.zeros(2), np.ones(3), np.arange(4))):
        assert isinstance(entry, numpy_msg.Numpy) and not entry.visualize and not entry.read_as_1d
        np.testing.assert_array_equal(np.load(io.BytesIO(entry.np_array[0])), array)


@pytest.mark.parametrize("bad, error", [
    ({"ok": np.zeros(2), 3: np.zeros(2)}, TypeError),
    ({"ok": np.zeros(2), "objects": np.array([{}, None], dtype=object)}, ValueError),
])
def test_bad_dict_entry_leaves_inputs_as_they_were(link, bad, error):
    m = Model(link).inputs({"a": np.zeros(2)})
    with pytest.raises(error):
        m.inputs(bad)
    assert list(m.proto.onnx.dict_inputs.key) == ["a"] and len(m.proto.onnx.dict_inputs.np_array) == 1


def test_unsupported_inputs(link, capsys):
    m = Model(link)
    assert m.inputs(None) is m and capsys.readouterr().out == ""
    m.inputs([np.zeros(2)])
    assert capsys.readouterr().out == ("inputs must be a string to a numpy file, a numpy array or a dictionary "
                                       "of numpy arrays\n")
    assert m.proto.onnx.ByteSize() == Model(link).proto.onnx.ByteSize()


def test_previews_go_flipped(engine, link):
    m = Model(link).model(dense_model())
    maps = {"pre": np.arange(6.0).reshape(2, 3), "y": np.eye(3, dtype=np.float32)}
    assert m.xai_previews(maps, "gradcam") is None
    m.xai_previews({"xw": np.ones((2, 2))}, "guided_gradcam", clearfields=True)
    previews = m.proto.onnx.xai_dict
    assert [(p.node_name, p.type) for p in previews] == [("pre", "gradcam"), ("y", "gradcam"),
                                                         ("xw", "guided_gradcam")]
    for p, expected in zip(previews, (maps["pre"][::-1], maps["y"][::-1], np.ones((2, 2)))):
        decoded = np.load(io.BytesIO(p.preview_data))
        assert decoded.dtype == expected.dtype
        np.testing.assert_array_equal(decoded, expected)
    sent = envelope_of(engine.update_logged(m)).onnx.xai_dict
    assert [(p.node_name, p.type) for p in sent] == [("pre", "gradcam"), ("y", "gradcam"), ("xw", "guided_gradcam")]
    for p, expected in zip(sent, (maps["pre"][::-1], maps["y"][::-1], np.ones((2, 2)))):
        np.testing.assert_array_equal(np.load(io.BytesIO(p.preview_data)), expected)
    assert len(m.proto.onnx.xai_dict) == 0
    assert engine.problems() == []


def test_bad_preview_appends_none(link):
    m = Model(link)
    with pytest.raises(ValueError):
        m.xai_previews({"a": np.ones((2, 2)), "b": np.float32(1.0)}, "gradcam")
    assert len(m.proto.onnx.xai_dict) == 0


@pytest.mark.parametrize("call, field, value", [
    (lambda m: m.set_verbosity(Model.Verbosity.TRACE), "verbosity", "trace"),
    (lambda m: m.set_verbosity(Model.Verbosity.TRACE).set_verbosity(), "verbosity", "default"),
    (lambda m: m.execute_model(False), "execute_model", False),
    (lambda m: m.visualize_inputs(), "visualize_inputs", True),
    (lambda m: m.use_hierarchical_layout(False), "hierarchical_layout", False),
    (lambda m: m.set_output_toggle(False), "set_output_toggle", False),
    (lambda m: m.disable_gpu(), "disable_gpu", True),
    (lambda m: m.use_deprecated_runtime(True).use_deprecated_runtime(), "use_deprecated", False),
])
def test_settings(link, call, field, value):
    m = Model(link)
    assert call(m) is m
    assert getattr(m.proto.onnx, field) == value


def test_verbosity_must_be_a_member(link):
    m = Model(link).set_verbosity(Model.Verbosity.ERROR)
    with pytest.raises(TypeError, match="Model.Verbosity"):
        m.set_verbosity("trace")
    assert m.proto.onnx.verbosity == "error"
    assert m.run_model_checker(False)._run_checker is False


def test_settings_survive_sends_and_the_rest_is_cleared(engine, link, dense_path):
    x = np.ones((1, 3), np.float32)
    m = (Model(link, True).model(dense_path).inputs(x).inputs({"x": x}).inputs(str(dense_path) + ".npy")
         .set_verbosity(Model.Verbosity.WARNING).use_hierarchical_layout(False).disable_gpu()
         .use_deprecated_runtime(True).set_output_toggle(False))
    np.save(dense_path + ".npy", x)
    m.xai_previews({"y": np.ones((2, 2))}, "gradcam")
    settings = {f: getattr(m.proto.onnx, f) for f in SETTINGS}
    first = engine.update_logged(m)["envelope"]["onnx"]
    assert set(CLEARED) - {"onnx_bytes", "numpy_filepaths"} <= set(first) and "onnx_bytes" not in first
    assert [f.name for f, _ in m.proto.onnx.ListFields()] == [f for f in SETTINGS if settings[f]]
    assert m.prep_model_for_onnx_runtime() == ""
    second = engine.update_logged(m)["envelope"]["onnx"]
    assert not set(CLEARED) & set(second)
    assert {f: second.get(f, False) for f in SETTINGS} == settings
    view = engine.held()[m.get_id()]["model"]
    assert (view["loads"], view["runs"]) == (1, 1)  # the second send carried neither model nor inputs
    assert [p["problem"] for p in engine.problems()] == [
        "onnx: inputs sent as dict_inputs and np_bytes and numpy_filepath at once; the engine uses dict_inputs"]


@pytest.mark.parametrize("how", ["model(expose_onnx_outputs=True)", "prep_model_for_onnx_runtime()",
                                 "prep, by value"])
def test_probed_model_shows_every_node_output(engine, dense_path, how):
    m = Model(Socket(port=engine.port))
    exposed = dense_path[:-len(".onnx")] + "_exposed_nodes.onnx"
    if how.startswith("model"):
        m.model(dense_path, expose_onnx_outputs=True)
        assert m.proto.onnx.onnx_filepath == exposed
    else:
        m.remote = True
        m.model(dense_path)  # by value: nothing to probe
        assert m.prep_model_for_onnx_runtime() == "" and not os.path.exists(exposed)
        m.remote = False
        m.model(dense_path)
        m.remote = how == "prep, by value"
        assert m.prep_model_for_onnx_runtime() == exposed
        if m.remote:
            # the probed model goes by value, in place of the path
            assert m.proto.onnx.onnx_filepath == ""
            assert m.proto.onnx.onnx_bytes == onnx.load(exposed).SerializeToString()
        else:
            assert m.proto.onnx.onnx_filepath == exposed and m.proto.onnx.onnx_bytes == b""
    x = RNG.standard_normal((2, 3)).astype(np.float32)
    engine.update_logged(m, x)
    got = outputs(engine, m)
    assert set(got) == {"xw", "pre", "y"}
    np.testing.assert_allclose(got["pre"], x @ W + B, rtol=1e-6, atol=1e-6)
    np.testing.assert_allclose(got["y"], dense(x), rtol=1e-6, atol=1e-6)


def test_update_with_inputs_and_debug(engine, link):
    m = Model(link).model(dense_model())
    x = np.full((1, 3), 2.0, np.float32)
    entry = engine.update_logged(m, x)
    np.testing.assert_array_equal(np.load(io.BytesIO(envelope_of(entry).onnx.np_bytes)), x)
    m.inputs(x * 2)
    before = engine.settled(m.socket)
    m.debug()
    entry = engine.wait_log(before + 1)[before]
    assert entry["debug"] and "np_bytes" in entry["envelope"]["onnx"]
    np.testing.assert_allclose(outputs(engine, m)["y"], dense(x * 2), rtol=1e-6)
    assert engine.held()[m.get_id()]["model"]["runs"] == 2


def test_execute_model_off_loads_without_running(engine, link):
    m = Model(link).model(dense_model()).execute_model(False).inputs(np.ones((1, 3), np.float32))
    engine.update_logged(m)
    view = engine.held()[m.get_id()]["model"]
    assert view["info"]["outputs"][0]["name"] == "y" and view["run"] is None and view["runs"] == 0


@pytest.mark.parametrize("model, given, problem", [
    (b"not a model", np.ones((1, 3), np.float32), "onnx.onnx_bytes: cannot load the model"),
    (pair_model(), np.ones(2, np.float32), "onnx: one input array for a model with 2 inputs (a, b)"),
    (dense_model(), np.ones((1, 3)), "onnx: input 'x' sent as float64, the model takes float32: cast"),
])
def test_engine_reports_what_does_not_fit(engine, link, model, given, problem):
    m = Model(link)
    if isinstance(model, bytes):
        m.model(io.BytesIO(model))
    else:
        m.model(model)
    engine.update_logged(m, given)
    assert any(p["problem"].startswith(problem) for p in engine.problems()), engine.problems()


# ---------------------------------------------------------------------------
# converters: a model of each framework reaches the engine as ONNX, loads there
# and runs on the inputs sent with it, giving what the framework itself gives.
# Converters write their default files into the working directory, so every test
# here runs in its own tmp_path. TensorFlow and the models built with it are
# made once per module: importing TensorFlow alone takes seconds.

@pytest.fixture(scope="module")
def torch_nets():
    import torch

    class Pair(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.dense = torch.nn.Linear(3, 2)

        def forward(self, a, b):
            return torch.tanh(self.dense(a)) * b

    torch.manual_seed(3)
    single = torch.nn.Sequential(torch.nn.Linear(3, 4), torch.nn.ReLU(), torch.nn.Linear(4, 2)).eval()
    return torch, single, Pair().eval()


def opset_of(model_bytes):
    return {o.domain: o.version for o in onnx.load_from_string(model_bytes).opset_import}[""]


@pytest.mark.parametrize("how", ["default name", "in memory", "remote engine", "named graph"])
def test_torch_model_runs_in_the_engine(engine, tmp_path, monkeypatch, torch_nets, how):
    torch, net, _ = torch_nets
    monkeypatch.chdir(tmp_path)
    m = Model(Socket(port=engine.port, remote=(how == "remote engine")))
    x = torch.randn(5, 3)
    options = {"in memory": {"name": None},
               "named graph": {"name": "net.onnx", "opset_version": 13, "input_names": ["pixels"],
                               "output_names": ["scores"]}}.get(how, {})
    assert m.torch(net, x, **options) is m
    written = options.get("name", "torch_model.onnx")
    if how in ("default name", "named graph"):
        assert m.proto.onnx.onnx_filepath == str(tmp_path / written) and m.proto.onnx.onnx_bytes == b""
        model_bytes = onnx.load(written).SerializeToString()
    elif how == "remote engine":
        assert m.proto.onnx.onnx_filepath == ""
        assert m.proto.onnx.onnx_bytes == onnx.load(written).SerializeToString()
        model_bytes = m.proto.onnx.onnx_bytes
    else:
        assert os.listdir(tmp_path) == [] and m.proto.onnx.onnx_filepath == ""
        model_bytes = m.proto.onnx.onnx_bytes
    # The TorchScript exporter, at the opset asked for (the newer exporter would need opset 18).
    assert opset_of(model_bytes) == options.get("opset_version", 12)
    np.testing.assert_array_equal(np.load(io.BytesIO(m.proto.onnx.np_bytes)), x.numpy())
    engine.update_logged(m)
    info = engine.held()[m.get_id()]["model"]["info"]
    if how == "named graph":
        assert [i["name"] for i in info["inputs"]] == ["pixels"] and [o["name"] for o in info["outputs"]] == ["scores"]
    (got,) = outputs(engine, m).values()
    np.testing.assert_allclose(got, net(x).detach().numpy(), rtol=1e-5, atol=1e-6)
    assert engine.problems() == []


@pytest.mark.parametrize("container", [list, tuple])
def test_torch_inputs_in_a_sequence_go_by_position(engine, link, tmp_path, monkeypatch, torch_nets, container):
    torch, _, pair = torch_nets
    monkeypatch.chdir(tmp_path)
    a, b = torch.randn(4, 3), torch.randn(4, 2)
    m = Model(link).torch(pair, container([a, b]), name=None)
    assert os.listdir(tmp_path) == []
    named = m.proto.onnx.dict_inputs
    assert list(named.key) == ["0", "1"] and m.proto.onnx.np_bytes == b""
    for entry, tensor in zip(named.np_array, (a, b)):
        np.testing.assert_array_equal(np.load(io.BytesIO(entry.np_array[0])), tensor.numpy())
    engine.update_logged(m)
    (got,) = outputs(engine, m).values()
    np.testing.assert_allclose(got, pair(a, b).detach().numpy(), rtol=1e-5, atol=1e-6)
    assert engine.problems() == []


@pytest.mark.parametrize("features", [3, 7])  # 7: the export fails
def test_torch_export_leaves_every_module_in_its_mode(link, tmp_path, monkeypatch, features):
    """torch's exporter sets every module to the model's own mode afterwards: a part
    of a training model left in evaluation mode (frozen) stays so, also when the
    export fails."""
    import torch
    monkeypatch.chdir(tmp_path)
    net = torch.nn.Sequential(torch.nn.Linear(3, 4), torch.nn.Dropout(0.5), torch.nn.Linear(4, 2)).train()
    net[1].eval()
    x = torch.randn(5, features)
    if features == 3:
        Model(link).torch(net, x, name=None)
    else:
        with pytest.raises(RuntimeError, match="cannot be multiplied"):
            Model(link).torch(net, x, name=None)
    assert [module.training for module in net.modules()] == [True, True, False, True]


def test_onnx_file_goes_by_path_without_probing(engine, link, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    onnx.save(dense_model(), "dense.onnx")
    x = RNG.standard_normal((3, 3)).astype(np.float32)
    m = Model(link).onnx("dense.onnx").inputs(x)
    assert m.proto.onnx.onnx_filepath == str(tmp_path / "dense.onnx") and m.proto.onnx.onnx_bytes == b""
    assert os.listdir(tmp_path) == ["dense.onnx"]  # no probed copy beside it
    engine.update_logged(m)
    assert list(outputs(engine, m)) == ["y"]
    np.testing.assert_allclose(outputs(engine, m)["y"], dense(x), rtol=1e-6, atol=1e-6)
    assert Model(link).onnx(dense_model()).proto.onnx.onnx_bytes == dense_model().SerializeToString()


@pytest.fixture(scope="module")
def tf():
    # tf2onnx needs the Keras 2 of tf-keras behind tf.keras; this must be set
    # before TensorFlow is first imported.
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("TF_USE_LEGACY_KERAS", "1")
        patch.setenv("TF_CPP_MIN_LOG_LEVEL", "2")
        import tensorflow
        yield tensorflow


@pytest.fixture(scope="module")
def keras_models(tf):
    import keras
    import tf_keras
    tf.random.set_seed(5)
    legacy = tf_keras.Sequential([tf_keras.Input((3,)), tf_keras.layers.Dense(4, activation="relu"),
                                  tf_keras.layers.Dense(2)])
    assert not keras.__version__.startswith("2.")
    current = keras.Sequential([keras.Input((3,)), keras.layers.Dense(4, activation="relu"), keras.layers.Dense(2)])
    return {"tf-keras": legacy, "keras 3": current}


@pytest.mark.parametrize("kind, signature, output_path", [
    ("tf-keras", "spec", "default"),
    ("tf-keras", "spec", None),
    ("tf-keras", "array", "model.onnx"),
    ("keras 3", "spec", None),
    ("keras 3", "array", "default"),
])
def test_keras_model_runs_in_the_engine(engine, link, tmp_path, monkeypatch, tf, keras_models, kind, signature,
                                        output_path):
    monkeypatch.chdir(tmp_path)
    net = keras_models[kind]
    x = RNG.standard_normal((4, 3)).astype(np.float32)
    spec = tf.TensorSpec((None, 3), tf.float32, name="x") if signature == "spec" else x
    m = Model(link)
    if output_path == "default":
        assert m.keras(net, spec) is m
    else:
        assert m.keras(net, spec, output_path=output_path) is m
    written = "keras_model.onnx" if output_path == "default" else output_path
    assert sorted(os.listdir(tmp_path)) == ([written] if written else [])
    # A converted model goes by value even where a file was written.
    assert m.proto.onnx.onnx_filepath == "" and m.proto.onnx.onnx_bytes
    if written:
        assert onnx.load(written).SerializeToString() == m.proto.onnx.onnx_bytes
    assert opset_of(m.proto.onnx.onnx_bytes) == 13
    engine.update_logged(m, x)
    (got,) = outputs(engine, m).values()
    np.testing.assert_allclose(got, net(x).numpy(), rtol=1e-5, atol=1e-5)
    assert engine.problems() == []


@pytest.fixture(scope="module")
def tf1_session(tf):
    v1 = tf.compat.v1
    graph = tf.Graph()
    with graph.as_default():
        x = v1.placeholder(tf.float32, (None, 3), name="x")
        w = v1.get_variable("w", initializer=W)
        b = v1.get_variable("b", initializer=B)
        y = tf.nn.relu(tf.matmul(x, w) + b, name="y")
        tf.identity(y * 2.0, name="z")
        sess = v1.Session(graph=graph)
        sess.run(v1.global_variables_initializer())
    yield sess
    sess.close()


def test_tensorflow_session_runs_in_the_engine(engine, link, tmp_path, monkeypatch, tf1_session):
    monkeypatch.chdir(tmp_path)
    # The converter runs on this interpreter, not on whatever "python" the search path finds.
    (tmp_path / "bin").mkdir()
    monkeypatch.setenv("PATH", str(tmp_path / "bin"))
    m = Model(link)
    assert m.tensorflow(tf1_session, ["x:0"], ["y:0", "z:0"]) is m
    assert m.proto.onnx.onnx_filepath == str(tmp_path / "tensorflow_model.onnx")
    assert {"saved_model.ckpt.meta", "saved_model.ckpt.index", "tensorflow_model.onnx"} <= set(os.listdir(tmp_path))
    assert not [f for f in os.listdir(tmp_path) if f.endswith(".part")]
    x = RNG.standard_normal((4, 3)).astype(np.float32)
    engine.update_logged(m, x)
    info = engine.held()[m.get_id()]["model"]["info"]
    assert [i["name"] for i in info["inputs"]] == ["x:0"]
    assert [o["name"] for o in info["outputs"]] == ["y:0", "z:0"]
    got = outputs(engine, m)
    np.testing.assert_allclose(got["y:0"], dense(x), rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(got["z:0"], 2 * dense(x), rtol=1e-5, atol=1e-6)
    assert engine.problems() == []


@pytest.mark.parametrize("names, error, words", [
    ("ab", TypeError, "not str"),  # its characters would be the two names
    (["only.ckpt"], TypeError, "not a list of 1"),
    (("a.ckpt", "b.onnx", "c"), TypeError, "not a tuple of 3"),
    (None, TypeError, "not None"),
    ([b"a.ckpt", "b.onnx"], TypeError, "names[0] must be a str or os.PathLike, not bytes"),
    (["a.ckpt", 5], TypeError, "names[1] must be a str or os.PathLike, not int"),
    (["a\0.ckpt", "b.onnx"], ValueError, "names[0] holds a NUL byte"),
])
def test_tensorflow_names_are_two_paths(link, tmp_path, monkeypatch, tf1_session, names, error, words):
    """Refused before the checkpoint is written or the converter runs."""
    monkeypatch.chdir(tmp_path)
    m = Model(link)
    with pytest.raises(error) as info:
        m.tensorflow(tf1_session, "x:0", "y:0", names=names)
    assert words in str(info.value) and "names" in str(info.value)
    assert os.listdir(tmp_path) == []
    assert m.proto.onnx.onnx_filepath == "" and m.proto.onnx.onnx_bytes == b""


def test_tensorflow_names_may_be_path_objects(link, tmp_path, monkeypatch, tf1_session):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "ckpt").mkdir()
    m = Model(link).tensorflow(tf1_session, "x:0", "y:0", names=(tmp_path / "ckpt" / "m.ckpt", tmp_path / "m.onnx"))
    assert m.proto.onnx.onnx_filepath == str(tmp_path / "m.onnx")
    assert onnx.load(str(tmp_path / "m.onnx")).graph.output[0].name == "y:0"
    assert "m.ckpt.index" in os.listdir(tmp_path / "ckpt")


def test_failed_tensorflow_conversion_is_an_error(link, tmp_path, monkeypatch, tf1_session):
    monkeypatch.chdir(tmp_path)
    onnx.save(pair_model(), "tensorflow_model.onnx")  # left by an earlier run
    before = (tmp_path / "tensorflow_model.onnx").read_bytes()
    m = Model(link)
    with pytest.raises(RuntimeError, match=r"tf2onnx could not convert the checkpoint saved_model.ckpt \(exit status"):
        m.tensorflow(tf1_session, "x:0", "missing:0")
    assert (tmp_path / "tensorflow_model.onnx").read_bytes() == before
    assert not [f for f in os.listdir(tmp_path) if f.endswith(".part")]
    assert m.proto.onnx.onnx_filepath == "" and m.proto.onnx.onnx_bytes == b""
