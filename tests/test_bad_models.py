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
