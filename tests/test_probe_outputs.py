"""qalvor.probe_outputs: every intermediate node output becomes a graph output with
its real element type, the rewritten model still runs with ONNX Runtime and gives
the same final outputs, and the user's model file is never half written."""

import glob
import os
import shutil
import stat
import warnings

import numpy as np
import onnx
import onnxruntime as ort
import pytest
from onnx import TensorProto, helper, numpy_helper

from qalvor.probe_outputs import probe_outputs, tensor_has_valid_type

DOC = "Added to expose Intermediate Node data"
EXPOSED_LINE = "The following nodes were exposed as outputs in the {} model:\n {}\n"
NO_CHANGE_LINE = "No change required for ONNX model: All nodes already exposed as outputs\n"
UNTYPED_LINE = "Type could not be inferred for the following output, it will be not be exposed:\n {}\n"
CHECKER_LINE = "Warning: Ignoring the following error because it is probably an ONNX Checker error:  {}\n"
RNG = np.random.default_rng(3)


def make(nodes, inputs, outputs, initializers=(), value_info=(), domains=()):
    graph = helper.make_graph(nodes, "g", inputs, outputs, list(initializers), value_info=list(value_info))
    opsets = [helper.make_opsetid("", 17)] + [helper.make_opsetid(d, 1) for d in domains]
    return helper.make_model(graph, opset_imports=opsets, ir_version=8)


def chain(elem=TensorProto.FLOAT):
    """y = sigmoid(-relu(x)): the intermediate outputs are r (Relu) and n (Neg)."""
    return make([helper.make_node("Relu", ["x"], ["r"]), helper.make_node("Neg", ["r"], ["n"]),
                 helper.make_node("Sigmoid", ["n"], ["y"])],
                [helper.make_tensor_value_info("x", elem, [2, 4])], [helper.make_tensor_value_info("y", elem, [2, 4])])


def save(model, path):
    path = str(path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    onnx.save(model, path)
    return path


def outputs_of(path):
    return [(o.name, o.type.tensor_type.elem_type) for o in onnx.load(path).graph.output]


def run(path, feeds):
    session = ort.InferenceSession(path, providers=["CPUExecutionProvider"])
    names = [o.name for o in session.get_outputs()]
    return dict(zip(names, session.run(None, feeds)))


def files_under(root):
    return sorted(os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs)


@pytest.mark.parametrize("elem, dtype", [
    (TensorProto.FLOAT, np.float32),
    (TensorProto.FLOAT16, np.float16),
    (TensorProto.DOUBLE, np.float64),
])
def test_every_intermediate_output_is_exposed_with_its_own_type(tmp_path, elem, dtype):
    path = save(chain(elem), tmp_path / "net.onnx")
    before = open(path, "rb").read()
    new_path = probe_outputs(path, False)
    assert new_path == str(tmp_path / "net_exposed_nodes.onnx")
    assert open(path, "rb").read() == before
    probed = onnx.load(new_path)
    assert outputs_of(new_path) == [("y", elem), ("r", elem), ("n", elem)]
    for out in probed.graph.output[1:]:
        assert out.doc_string == DOC
        assert [d.dim_value for d in out.type.tensor_type.shape.dim] == [2, 4]
    x = RNG.standard_normal((2, 4)).astype(dtype)
    got = run(new_path, {"x": x})
    assert list(got) == ["y", "r", "n"] and all(v.dtype == dtype for v in got.values())
    np.testing.assert_array_equal(got["y"], run(path, {"x": x})["y"])
    np.testing.assert_array_equal(got["r"], np.maximum(x, 0))
    np.testing.assert_array_equal(got["n"], -np.maximum(x, 0))


def test_recorded_types_are_used_unknown_ones_left_out_and_own_outputs_kept(tmp_path, capsys):
    # Operators of another domain: inference knows nothing of their outputs. m has
    # its type recorded in value_info, u has none; y, the model's own output, has
    # no type either and stays all the same.
    model = make([helper.make_node("Mystery", ["x"], ["m"], domain="com.example"),
                  helper.make_node("Relu", ["m"], ["r"]),
                  helper.make_node("Mystery", ["r"], ["u"], domain="com.example"),
                  helper.make_node("Mystery", ["u"], ["y"], domain="com.example")],
                 [helper.make_tensor_value_info("x", TensorProto.FLOAT16, [2])],
                 [helper.make_tensor_value_info("y", TensorProto.UNDEFINED, None)],
                 value_info=[helper.make_tensor_value_info("m", TensorProto.FLOAT16, [2])], domains=["com.example"])
    path = save(model, tmp_path / "custom.onnx")
    new_path = probe_outputs(path, False, verbose=True)
    assert outputs_of(new_path) == [("y", TensorProto.UNDEFINED), ("m", TensorProto.FLOAT16),
                                    ("r", TensorProto.FLOAT16)]
    # Declared without a type; inference leaves it an empty one.
    untyped = onnx.ValueInfoProto(name="u", type=onnx.TypeProto(), doc_string=DOC)
    printed = capsys.readouterr().out
    assert printed.startswith(EXPOSED_LINE.format(path, ["m", "r", "u"]) + UNTYPED_LINE.format(untyped))


def lstm_model():
    """An LSTM whose first output (the whole sequence) is left out: its name is empty."""
    hidden = 4
    weights = [numpy_helper.from_array(RNG.standard_normal((1, 4 * hidden, n)).astype(np.float32), name)
               for name, n in (("W", 3), ("R", hidden))]
    return make([helper.make_node("LSTM", ["x", "W", "R"], ["", "yh"], hidden_size=hidden),
                 helper.make_node("Relu", ["yh"], ["y"])],
                [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 1, 3])],
                [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 1, hidden])], weights)


def dropout_model():
    """A Dropout whose optional mask output is left out with an empty name."""
    return make([helper.make_node("Dropout", ["x"], ["d", ""]), helper.make_node("Neg", ["d"], ["y"])],
                [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 3])],
                [helper.make_tensor_value_info("y", TensorProto.FLOAT, [2, 3])])


@pytest.mark.parametrize("model, exposed, shape", [
    (lstm_model, ["yh"], (2, 1, 3)),
    (dropout_model, ["d"], (2, 3)),
])
def test_omitted_optional_outputs_are_not_exposed(tmp_path, capsys, model, exposed, shape):
    path = save(model(), tmp_path / "opt.onnx")
    new_path = probe_outputs(path, False, verbose=True)
    assert [name for name, _ in outputs_of(new_path)] == ["y"] + exposed
    assert capsys.readouterr().out == EXPOSED_LINE.format(path, exposed)
    x = RNG.standard_normal(shape).astype(np.float32)
    got = run(new_path, {"x": x})
    np.testing.assert_array_equal(got["y"], run(path, {"x": x})["y"])


def test_own_outputs_stay_first_in_their_order_without_duplicates(tmp_path):
    # r and s are graph outputs that also feed later nodes; t is one as well.
    model = make([helper.make_node("Relu", ["x"], ["r"]), helper.make_node("Neg", ["r"], ["n"]),
                  helper.make_node("Abs", ["n"], ["s"]), helper.make_node("Add", ["s", "r"], ["t"])],
                 [helper.make_tensor_value_info("x", TensorProto.FLOAT, [3])],
                 [helper.make_tensor_value_info(name, TensorProto.FLOAT, [3]) for name in ("t", "s", "r")])
    new_path = probe_outputs(save(model, tmp_path / "m.onnx"), False)
    names = [name for name, _ in outputs_of(new_path)]
    assert names == ["t", "s", "r", "n"]
    x = np.array([-1.0, 0.5, 2.0], np.float32)
    assert list(run(new_path, {"x": x})) == names


@pytest.mark.parametrize("conv_names", [False, True])
def test_nothing_to_add_leaves_the_file_alone(tmp_path, capsys, conv_names):
    model = make([helper.make_node("Conv", ["x", "w"], ["y"], name="first")],
                 [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 1, 3, 3])],
                 [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 1, 3, 3])],
                 [numpy_helper.from_array(np.ones((1, 1, 1, 1), np.float32), "w")])
    path = save(model, tmp_path / "net.onnx")
    before = open(path, "rb").read()
    assert probe_outputs(path, False, verbose=True, overwrite_conv_names=conv_names) == path
    assert files_under(tmp_path) == ["net.onnx"] and open(path, "rb").read() == before
    assert capsys.readouterr().out == EXPOSED_LINE.format(path, []) + NO_CHANGE_LINE


def test_conv_nodes_are_renamed_in_graph_order(tmp_path):
    w = numpy_helper.from_array(np.ones((1, 1, 1, 1), np.float32), "w")
    nodes = [helper.make_node("Conv", ["x", "w"], ["c1"], name="stem"),
             helper.make_node("ConvTranspose", ["c1", "w"], ["t"], name="up"),
             helper.make_node("Conv", ["t", "w"], ["c2"]),
             helper.make_node("Relu", ["c2"], ["r"], name="act"),
             helper.make_node("Conv", ["r", "w"], ["y"], name="head")]
    model = make(nodes, [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 1, 2, 2])],
                 [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 1, 2, 2])], [w])
    new_path = probe_outputs(save(model, tmp_path / "net.onnx"), False, overwrite_conv_names=True)
    assert [n.name for n in onnx.load(new_path).graph.node] == ["Conv_0", "up", "Conv_1", "act", "Conv_2"]


@pytest.mark.parametrize("name, expected", [
    ("net.onnx", "net_exposed_nodes.onnx"),
    ("net.v2.onnx", "net.v2_exposed_nodes.onnx"),
    ("models/net.onnx", "models/net_exposed_nodes.onnx"),
    ("runs.v1/net.onnx", "runs.v1/net_exposed_nodes.onnx"),
    ("runs.v1/net", "runs.v1/net_exposed_nodes"),
    ("a.b/c.d/net", "a.b/c.d/net_exposed_nodes"),
])
def test_new_file_name_takes_the_suffix_of_the_file_name_only(tmp_path, name, expected):
    path = save(chain(), tmp_path / name)
    assert probe_outputs(path, False) == str(tmp_path / expected)
    assert files_under(tmp_path) == sorted([os.path.normpath(name), os.path.normpath(expected)])


def test_relative_path_and_path_object(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    save(chain(), tmp_path / "runs.v1" / "net.onnx")
    assert probe_outputs("runs.v1/net.onnx", False) == "runs.v1/net_exposed_nodes.onnx"
    assert probe_outputs(tmp_path / "runs.v1" / "net.onnx", False) == str(tmp_path / "runs.v1/net_exposed_nodes.onnx")


def test_overwrite_replaces_the_file_by_rename(tmp_path):
    path = save(chain(), tmp_path / "net.onnx")
    os.chmod(path, 0o640)
    before = open(path, "rb").read()
    alias = tmp_path / "alias.onnx"
    os.link(path, alias)  # a second name of the old file: it must keep the old bytes
    link = tmp_path / "link.onnx"
    os.symlink("net.onnx", link)
    assert probe_outputs(path, True) == path
    assert alias.read_bytes() == before
    assert [name for name, _ in outputs_of(path)] == ["y", "r", "n"]
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o640
    assert files_under(tmp_path) == ["alias.onnx", "link.onnx", "net.onnx"]
    # Through a symbolic link: the file behind it is replaced, the link stays.
    save(chain(), tmp_path / "net.onnx")
    assert probe_outputs(str(link), True) == str(link)
    assert os.readlink(link) == "net.onnx"
    assert [name for name, _ in outputs_of(path)] == ["y", "r", "n"]


def test_failed_overwrite_keeps_the_model(tmp_path, limited_python):
    path = save(chain(), tmp_path / "net.onnx")
    before = open(path, "rb").read()
    done = limited_python("from qalvor.probe_outputs import probe_outputs\n"
                          "try:\n"
                          "    probe_outputs('net.onnx', True)\n"
                          "except OSError as e:\n"
                          "    print(type(e).__name__, e.errno, e.filename)\n", len(before) + 8, tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["OSError", "27", "net.onnx"]  # EFBIG: file too large
    assert open(path, "rb").read() == before
    assert files_under(tmp_path) == ["net.onnx"]


def squeeze_model():
    """s = Squeeze(x, axes) with axes a graph input: inference knows s's type, not its rank."""
    return make([helper.make_node("Squeeze", ["x", "axes"], ["s"]), helper.make_node("Relu", ["s"], ["r"]),
                 helper.make_node("Neg", ["r"], ["y"])],
                [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 1]),
                 helper.make_tensor_value_info("axes", TensorProto.INT64, [1])],
                [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 3])])


def test_checker_complaint_of_a_missing_shape_is_tolerated(tmp_path, capsys):
    path = save(squeeze_model(), tmp_path / "sq.onnx")
    new_path = probe_outputs(path, False, verbose=True)
    probed = onnx.load(new_path)
    assert [o.name for o in probed.graph.output] == ["y", "s", "r"]
    assert not probed.graph.output[1].type.tensor_type.HasField("shape")
    # The words are those onnx's checker uses today.
    with pytest.raises(onnx.checker.ValidationError) as raised:
        onnx.checker.check_model(probed)
    assert capsys.readouterr().out == (EXPOSED_LINE.format(path, ["s", "r"]) + CHECKER_LINE.format(raised.value))
    x = np.array([[[1.0], [-2.0], [3.0]]], np.float32)
    got = run(new_path, {"x": x, "axes": np.array([2])})
    np.testing.assert_array_equal(got["s"], x[:, :, 0])
    np.testing.assert_array_equal(got["y"], -np.maximum(x[:, :, 0], 0))


def test_other_checker_errors_propagate_and_nothing_is_written(tmp_path):
    model = make([helper.make_node("Neg", ["x"], ["n"]), helper.make_node("NotAnOperator", ["n"], ["z"]),
                  helper.make_node("Relu", ["z"], ["y"])],
                 [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2])],
                 [helper.make_tensor_value_info("y", TensorProto.FLOAT, [2])])
    path = save(model, tmp_path / "bad.onnx")
    with pytest.raises(onnx.checker.ValidationError, match="NotAnOperator"):
        probe_outputs(path, True)
    assert files_under(tmp_path) == ["bad.onnx"]
    # Without the checker the model is saved; the untypeable output is left out.
    assert outputs_of(probe_outputs(path, False, run_checker=False)) == [("y", TensorProto.FLOAT),
                                                                         ("n", TensorProto.FLOAT)]


def test_quiet_by_default(tmp_path, capsys):
    probe_outputs(save(squeeze_model(), tmp_path / "sq.onnx"), False)
    probe_outputs(save(lstm_model(), tmp_path / "lstm.onnx"), True)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("elem, valid", [(TensorProto.UNDEFINED, False), (TensorProto.FLOAT, True),
                                         (TensorProto.INT64, True)])
def test_tensor_has_valid_type(capsys, elem, valid):
    info = helper.make_tensor_value_info("v", elem, None)
    assert tensor_has_valid_type(info, False) is valid
    assert capsys.readouterr().out == ""
    assert tensor_has_valid_type(info, True) is valid
    assert capsys.readouterr().out == ("" if valid else UNTYPED_LINE.format(info))


def sequence_model():
    """x (2, 6) split into two (2, 3) parts; the first part doubled and the first part
    itself make a sequence, which grows by the first part once more and is joined."""
    nodes = [helper.make_node("SplitToSequence", ["x", "three"], ["parts"], axis=1),
             helper.make_node("SequenceAt", ["parts", "zero"], ["first"]),
             helper.make_node("Add", ["first", "first"], ["doubled"]),
             helper.make_node("SequenceConstruct", ["doubled", "first"], ["pair"]),
             helper.make_node("SequenceInsert", ["pair", "first"], ["grown"]),
             helper.make_node("SequenceLength", ["grown"], ["count"]),
             helper.make_node("ConcatFromSequence", ["grown"], ["y"], axis=1)]
    return make(nodes, [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2, 6])],
                [helper.make_tensor_value_info("y", TensorProto.FLOAT, [2, 9])],
                [numpy_helper.from_array(np.array(3, np.int64), "three"),
                 numpy_helper.from_array(np.array(0, np.int64), "zero")])


def kind_of(info):
    """("tensor", elem) or ("sequence", elem of its tensors) of a value info."""
    if info.type.HasField("sequence_type"):
        return "sequence", info.type.sequence_type.elem_type.tensor_type.elem_type
    return info.type.WhichOneof("value"), info.type.tensor_type.elem_type


def test_sequence_outputs_are_exposed_and_run(tmp_path):
    path = save(sequence_model(), tmp_path / "seq.onnx")
    new_path = probe_outputs(path, False)
    assert [(o.name, kind_of(o)) for o in onnx.load(new_path).graph.output] == [
        ("y", ("tensor_type", TensorProto.FLOAT)), ("parts", ("sequence", TensorProto.FLOAT)),
        ("first", ("tensor_type", TensorProto.FLOAT)), ("doubled", ("tensor_type", TensorProto.FLOAT)),
        ("pair", ("sequence", TensorProto.FLOAT)), ("grown", ("sequence", TensorProto.FLOAT)),
        ("count", ("tensor_type", TensorProto.INT64))]
    x = RNG.standard_normal((2, 6)).astype(np.float32)
    got = run(new_path, {"x": x})
    first = x[:, :3]
    for name, expected in (("parts", [first, x[:, 3:]]), ("pair", [2 * first, first]),
                           ("grown", [2 * first, first, first])):
        assert isinstance(got[name], list) and len(got[name]) == len(expected)
        for value, want in zip(got[name], expected):
            np.testing.assert_array_equal(value, want)
    assert got["count"] == 3
    np.testing.assert_array_equal(got["y"], run(path, {"x": x})["y"])
    np.testing.assert_array_equal(got["y"], np.concatenate([2 * first, first, first], axis=1))


SHIPPED_SEQUENCE_MODELS = sorted(glob.glob(os.path.join(
    os.path.dirname(onnx.__file__), "backend", "test", "data", "simple", "test_sequence_model*")))


def read_tensors(folder, prefix):
    tensors = []
    for name in sorted(glob.glob(os.path.join(folder, prefix + "_*.pb")),
                       key=lambda f: int(f.rsplit("_", 1)[1][:-3])):
        tensor = TensorProto()
        with open(name, "rb") as f:
            tensor.ParseFromString(f.read())
        tensors.append(numpy_helper.to_array(tensor))
    return tensors


@pytest.mark.parametrize("case", SHIPPED_SEQUENCE_MODELS or [None],
                         ids=lambda c: os.path.basename(c) if c else "none-shipped")
def test_sequence_models_shipped_with_onnx(tmp_path, case):
    if case is None:
        pytest.skip("the installed onnx package ships no sequence test models")
    path = shutil.copy(os.path.join(case, "model.onnx"), tmp_path / "model.onnx")
    original = onnx.load(path)
    new_path = probe_outputs(str(path), False)
    probed = onnx.load(new_path)
    own = [o.name for o in original.graph.output]
    node_outputs = [o for n in original.graph.node for o in n.output if o and o not in own]
    assert [o.name for o in probed.graph.output] == own + node_outputs
    sequences = [o.name for o in probed.graph.output if o.type.HasField("sequence_type")]
    assert sequences
    data = os.path.join(case, "test_data_set_0")
    feeds = dict(zip([i.name for i in original.graph.input], read_tensors(data, "input")))
    got = run(new_path, feeds)
    assert list(got) == own + node_outputs
    assert all(isinstance(got[name], list) for name in sequences)
    for name, expected in zip(own, read_tensors(data, "output")):
        np.testing.assert_allclose(got[name], expected, rtol=1e-6)


@pytest.mark.parametrize("overwrite", [False, True])
def test_nothing_left_to_expose_leaves_the_file_alone(tmp_path, capsys, overwrite):
    # u is the only node output to add, and inference knows nothing of it.
    model = make([helper.make_node("Mystery", ["x"], ["u"], domain="com.example"),
                  helper.make_node("Mystery", ["u"], ["y"], domain="com.example")],
                 [helper.make_tensor_value_info("x", TensorProto.FLOAT, [2])],
                 [helper.make_tensor_value_info("y", TensorProto.FLOAT, [2])], domains=["com.example"])
    path = save(model, tmp_path / "custom.onnx")
    before = open(path, "rb").read()
    assert probe_outputs(path, overwrite, verbose=True) == path
    assert files_under(tmp_path) == ["custom.onnx"] and open(path, "rb").read() == before
    untyped = onnx.ValueInfoProto(name="u", type=onnx.TypeProto(), doc_string=DOC)
    assert capsys.readouterr().out == EXPOSED_LINE.format(path, ["u"]) + UNTYPED_LINE.format(untyped)


def tensor_of(elem):
    return helper.make_tensor_type_proto(elem, None)


@pytest.mark.parametrize("type_proto, valid", [
    pytest.param(helper.make_sequence_type_proto(tensor_of(TensorProto.FLOAT)), True, id="seq-float"),
    pytest.param(helper.make_sequence_type_proto(tensor_of(TensorProto.UNDEFINED)), False, id="seq-undefined"),
    pytest.param(onnx.TypeProto(sequence_type=onnx.TypeProto.Sequence()), False, id="seq-of-nothing"),
    pytest.param(helper.make_optional_type_proto(tensor_of(TensorProto.INT64)), True, id="optional-int64"),
    pytest.param(helper.make_optional_type_proto(helper.make_sequence_type_proto(tensor_of(TensorProto.UINT8))),
                 True, id="optional-seq-uint8"),
    pytest.param(helper.make_map_type_proto(TensorProto.INT64, tensor_of(TensorProto.FLOAT)), True, id="map"),
    pytest.param(helper.make_map_type_proto(TensorProto.UNDEFINED, tensor_of(TensorProto.FLOAT)), False,
                 id="map-undefined-key"),
    pytest.param(helper.make_sparse_tensor_type_proto(TensorProto.FLOAT, [2]), True, id="sparse-float"),
    pytest.param(helper.make_sparse_tensor_type_proto(TensorProto.UNDEFINED, [2]), False, id="sparse-undefined"),
    pytest.param(onnx.TypeProto(), False, id="empty"),
])
def test_known_types_beyond_tensors(capsys, type_proto, valid):
    info = helper.make_value_info("v", type_proto)
    assert tensor_has_valid_type(info, True) is valid
    assert capsys.readouterr().out == ("" if valid else UNTYPED_LINE.format(info))


def small_cnn():
    import torch

    class Net(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.conv1 = torch.nn.Conv2d(1, 8, 3, padding=1)
            self.bn = torch.nn.BatchNorm2d(8)
            self.conv2 = torch.nn.Conv2d(8, 16, 3)  # weights of several KB
            self.fc = torch.nn.Linear(16 * 3 * 3, 5)

        def forward(self, x):
            x = torch.relu(self.bn(self.conv1(x)))
            x = torch.nn.functional.max_pool2d(torch.relu(self.conv2(x)), 2)
            return torch.softmax(self.fc(torch.flatten(x, 1)), dim=1)

    torch.manual_seed(0)
    return Net().eval()


@pytest.fixture(scope="module")
def torch_onnx(tmp_path_factory):
    torch = pytest.importorskip("torch")
    net = small_cnn()
    x = torch.randn(2, 1, 8, 8)
    path = str(tmp_path_factory.mktemp("torch") / "cnn.onnx")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # the TorchScript exporter announces its end
        torch.onnx.export(net, x, path, dynamo=False, input_names=["image"], output_names=["probs"])
    with torch.no_grad():
        expected = net(x).numpy()
    return path, x.numpy(), expected


def test_probed_torch_model_exposes_every_node_and_runs_the_same(torch_onnx):
    path, x, expected = torch_onnx
    new_path = probe_outputs(path, False, run_checker=True)
    node_outputs = [o for n in onnx.load(path).graph.node for o in n.output if o]
    assert len(node_outputs) > 5
    names = [name for name, _ in outputs_of(new_path)]
    assert names[0] == "probs" and sorted(names) == sorted(node_outputs)
    assert all(elem == TensorProto.FLOAT for _, elem in outputs_of(new_path))
    got = run(new_path, {"image": x})
    assert list(got) == names
    np.testing.assert_array_equal(got["probs"], run(path, {"image": x})["probs"])
    np.testing.assert_allclose(got["probs"], expected, rtol=1e-5, atol=1e-6)


def plainly_probed(path):
    """What loading, exposing, inferring and dropping untyped outputs with onnx alone gives."""
    model = onnx.load(path)
    own = [o.name for o in model.graph.output]
    seen = set(own)
    for node in model.graph.node:
        for name in node.output:
            if name and name not in seen:
                seen.add(name)
                model.graph.output.append(onnx.ValueInfoProto(name=name, doc_string=DOC))
    model = onnx.shape_inference.infer_shapes(model)
    for i in reversed(range(len(own), len(model.graph.output))):
        if model.graph.output[i].type.tensor_type.elem_type == TensorProto.UNDEFINED:
            del model.graph.output[i]
    return model


def test_probed_file_is_the_inferred_model_with_its_weights(torch_onnx):
    path = torch_onnx[0]
    model = onnx.load(path)
    assert max(len(t.raw_data) for t in model.graph.initializer) > 4096
    assert onnx.load(probe_outputs(path, False)) == plainly_probed(path)


def test_model_with_external_weights(tmp_path):
    # Weights in a file beside the model are read, as onnx.load reads them, and
    # the probed model holds them.
    weights = RNG.standard_normal((64, 64)).astype(np.float32)
    model = make([helper.make_node("MatMul", ["x", "w"], ["m"]), helper.make_node("Relu", ["m"], ["y"])],
                 [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 64])],
                 [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 64])],
                 [numpy_helper.from_array(weights, "w")])
    path = str(tmp_path / "ext.onnx")
    onnx.save(model, path, save_as_external_data=True, location="ext.weights")
    new_path = probe_outputs(path, False)
    probed = onnx.load(new_path, load_external_data=False)
    np.testing.assert_array_equal(numpy_helper.to_array(probed.graph.initializer[0]), weights)
    assert [o.name for o in probed.graph.output] == ["y", "m"]
    x = RNG.standard_normal((1, 64)).astype(np.float32)
    np.testing.assert_allclose(run(new_path, {"x": x})["m"], x @ weights, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("name", ["net.textproto", "net.onnxjson"])
def test_text_formats_stay_in_their_format(tmp_path, name):
    path = str(tmp_path / name)
    onnx.save(chain(), path)
    new_path = probe_outputs(path, True)
    assert new_path == path
    assert [n for n, _ in outputs_of(path)] == ["y", "r", "n"]
    assert not open(path, "rb").read().startswith(b"\x08")  # no binary protobuf


def engine_run(engine, m, wait_until):
    """The engine's view of the last run of model object m, once it has run."""
    def run_view():
        views = [v for v in engine.scene()["objects"] if v["id"] == m.get_id()]
        return views[0]["model"]["run"] if views and views[0].get("model") else None

    return wait_until(run_view, timeout=30, message="the engine did not run the model")


def test_engine_runs_the_probed_model_of_a_model_object(engine, torch_onnx, wait_until):
    from qalvor.render.model import Model
    from qalvor.socket import Socket

    path, x, expected = torch_onnx
    link = Socket(port=engine.port)
    try:
        m = Model(link).model(path, expose_onnx_outputs=True).inputs(x)
        probed = m.proto.onnx.onnx_filepath
        assert probed == path.replace("cnn.onnx", "cnn_exposed_nodes.onnx")
        m.update()
        run_view = engine_run(engine, m, wait_until)
    finally:
        link.close()
    assert run_view["error"] is None, run_view
    names = [out["name"] for out in run_view["outputs"]]
    assert names == [name for name, _ in outputs_of(probed)]
    probs = run_view["outputs"][0]
    np.testing.assert_allclose(np.array(probs["values"], dtype=probs["dtype"]), expected, rtol=1e-5, atol=1e-6)
    assert engine.problems() == []


def test_engine_runs_a_probed_sequence_model(engine, link, tmp_path, wait_until):
    from qalvor.render.model import Model

    path = save(sequence_model(), tmp_path / "seq.onnx")
    x = RNG.standard_normal((2, 6)).astype(np.float32)
    m = Model(link).model(path, expose_onnx_outputs=True).inputs(x)
    m.update()
    run_view = engine_run(engine, m, wait_until)
    assert run_view["error"] is None, run_view
    got = {out["name"]: np.array(out["values"], dtype=out["dtype"]) for out in run_view["outputs"]}
    assert list(got) == ["y", "parts", "first", "doubled", "pair", "grown", "count"]
    np.testing.assert_allclose(got["grown"], np.stack([2 * x[:, :3], x[:, :3], x[:, :3]]), rtol=1e-6)
    assert engine.problems() == []
