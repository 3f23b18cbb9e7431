"""On/off arguments are tested for their truth, as `if flag:` would: a numpy bool, 1,
"yes" or None do what True or False do, and a value without a truth value is
refused with an error that names the argument."""

import os

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from qalvor.array_codec import grid
from qalvor.probe_outputs import probe_outputs, tensor_has_valid_type
from qalvor.render.model import Model

TRUE = [True, np.bool_(True), 1, np.int64(2), 0.5, "yes", "False", [0]]
FALSE = [False, np.bool_(False), 0, np.int32(0), 0.0, None, "", []]
TABLE = [pytest.param(v, True, id=f"{type(v).__name__}:{v!r}") for v in TRUE] + \
        [pytest.param(v, False, id=f"{type(v).__name__}:{v!r}") for v in FALSE]
NO_TRUTH = np.array([1, 2])  # numpy refuses to say whether it is true


def conv_model():
    """y = relu(conv(x)); the Conv node is named "stem"."""
    return helper.make_model(helper.make_graph(
        [helper.make_node("Conv", ["x", "w"], ["c"], name="stem"), helper.make_node("Relu", ["c"], ["y"])], "g",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 1, 2, 2])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 1, 2, 2])],
        [numpy_helper.from_array(np.ones((1, 1, 1, 1), np.float32), "w")]),
        opset_imports=[helper.make_opsetid("", 17)], ir_version=8)


def bad_model():
    """A model the ONNX checker refuses (an operator that does not exist)."""
    return helper.make_model(helper.make_graph(
        [helper.make_node("Neg", ["x"], ["n"]), helper.make_node("NotAnOperator", ["n"], ["y"])], "g",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [2])]),
        opset_imports=[helper.make_opsetid("", 17)], ir_version=8)


def saved(model, path):
    onnx.save(model, str(path))
    return str(path)


def exposed(path):
    return path[:-len(".onnx")] + "_exposed_nodes.onnx"


def conv_name(path):
    return onnx.load(path).graph.node[0].name


@pytest.mark.parametrize("value, truth", TABLE)
def test_probe_outputs(tmp_path, capsys, value, truth):
    path = saved(conv_model(), tmp_path / "net.onnx")
    result = probe_outputs(path, value, verbose=value, overwrite_conv_names=value)
    assert result == (path if truth else exposed(path))
    assert [o.name for o in onnx.load(result).graph.output] == ["y", "c"]
    assert conv_name(result) == ("Conv_0" if truth else "stem")
    assert (capsys.readouterr().out != "") is truth

    bad = saved(bad_model(), tmp_path / "bad.onnx")
    if truth:
        with pytest.raises(onnx.checker.ValidationError):
            probe_outputs(bad, False, run_checker=value)
    else:
        assert probe_outputs(bad, False, run_checker=value) == exposed(bad)

    untyped = helper.make_tensor_value_info("v", TensorProto.UNDEFINED, None)
    assert tensor_has_valid_type(untyped, value) is False
    assert (capsys.readouterr().out != "") is truth


@pytest.mark.parametrize("value, truth", TABLE)
def test_model_loading(link, tmp_path, value, truth):
    path = saved(conv_model(), tmp_path / "net.onnx")
    m = Model(link).model(path, expose_onnx_outputs=value)
    assert m.proto.onnx.onnx_filepath == (exposed(path) if truth else path)
    assert os.path.exists(exposed(path)) is truth

    other = saved(conv_model(), tmp_path / "other.onnx")
    m.model(other, expose_onnx_outputs=True, overwrite_onnx=value, overwrite_conv_names=value)
    assert m.proto.onnx.onnx_filepath == (other if truth else exposed(other))
    assert conv_name(m.proto.onnx.onnx_filepath) == ("Conv_0" if truth else "stem")

    bad = saved(bad_model(), tmp_path / "bad.onnx")
    if truth:
        with pytest.raises(onnx.checker.ValidationError):
            m.model(bad, expose_onnx_outputs=True, run_model_check=value)
    else:
        assert m.model(bad, expose_onnx_outputs=True, run_model_check=value).proto.onnx.onnx_filepath == exposed(bad)
    # The converter hands its flag on to model(); it never exposes outputs.
    assert m.onnx(path, run_model_check=value).proto.onnx.onnx_filepath == path


@pytest.mark.parametrize("value, truth", TABLE)
def test_prep_model_for_onnx_runtime(link, tmp_path, capsys, value, truth):
    path = saved(conv_model(), tmp_path / "net.onnx")
    m = Model(link).model(path)
    result = m.prep_model_for_onnx_runtime(value, verbose=value, overwrite_conv_names=value)
    assert result == (path if truth else exposed(path)) and m.proto.onnx.onnx_filepath == result
    assert conv_name(result) == ("Conv_0" if truth else "stem")
    assert (capsys.readouterr().out != "") is truth

    bad = saved(bad_model(), tmp_path / "bad.onnx")
    m.model(bad)
    if truth:
        with pytest.raises(onnx.checker.ValidationError):
            m.prep_model_for_onnx_runtime(run_model_validity_checker=value)
    else:
        assert m.prep_model_for_onnx_runtime(run_model_validity_checker=value) == exposed(bad)


class Item:
    def __init__(self):
        self.at, self.sent = None, 0

    def position(self, x, y, z):
        self.at = (x, y, z)

    def update(self):
        self.sent += 1


@pytest.mark.parametrize("value, truth", TABLE)
def test_grid(value, truth):
    items = [Item() for _ in range(4)]
    grid(items, num_columns=2, do_update=value, reverse_y=value)
    assert items[3].at == (1, -1 if truth else 1, 0)
    assert [item.sent for item in items] == [int(truth)] * 4


def test_torch_converter_takes_a_numpy_bool(link, tmp_path, monkeypatch):
    torch = pytest.importorskip("torch")
    monkeypatch.chdir(tmp_path)
    net = torch.nn.Linear(3, 2).eval()
    m = Model(link).torch(net, torch.zeros(1, 3), run_model_check=np.bool_(True))
    assert m.proto.onnx.onnx_filepath == str(tmp_path / "torch_model.onnx")


@pytest.mark.parametrize("call, name", [
    (lambda path, link: probe_outputs(path, NO_TRUTH), "overwrite"),
    (lambda path, link: probe_outputs(path, False, run_checker=NO_TRUTH), "run_checker"),
    (lambda path, link: probe_outputs(path, False, verbose=NO_TRUTH), "verbose"),
    (lambda path, link: probe_outputs(path, False, overwrite_conv_names=NO_TRUTH), "overwrite_conv_names"),
    (lambda path, link: tensor_has_valid_type(onnx.ValueInfoProto(), NO_TRUTH), "verbose"),
    (lambda path, link: Model(link).model(path, expose_onnx_outputs=NO_TRUTH), "expose_onnx_outputs"),
    (lambda path, link: Model(link).model(path, expose_onnx_outputs=True, overwrite_onnx=NO_TRUTH),
     "overwrite_onnx"),
    (lambda path, link: Model(link).model(path, expose_onnx_outputs=True, run_model_check=NO_TRUTH),
     "run_model_check"),
    (lambda path, link: Model(link).model(path, expose_onnx_outputs=True, overwrite_conv_names=NO_TRUTH),
     "overwrite_conv_names"),
    (lambda path, link: Model(link).model(path).prep_model_for_onnx_runtime(
        run_model_validity_checker=NO_TRUTH), "run_model_validity_checker"),
    (lambda path, link: grid([Item()], do_update=NO_TRUTH), "do_update"),
])
def test_value_without_truth_is_refused_by_name(link, tmp_path, call, name):
    path = saved(conv_model(), tmp_path / "net.onnx")
    with pytest.raises(ValueError, match=f"^{name}: The truth value of an array") as raised:
        call(path, link)
    assert isinstance(raised.value.__cause__, ValueError)
    assert os.listdir(tmp_path) == ["net.onnx"]
