"""The explainability dashboard `InsightBoard` against the headless engine:
layout, notification bar, top-k rows, blocks and their layout, and the
algorithm dispatch driven with recording stand-ins for the algorithm packages
(the real algorithms run in test_insight_board_models.py)."""
import sys
import types

import numpy as np
import pytest

import qalvor
from qalvor.insight_board import InsightBoard

RADIO_ASSET = "forms/components/xai_radio_buttons.qvr"


def sent(engine, qcontext, since=0):
    """The envelopes the engine received (as Qobj messages), once it has read all."""
    count = engine.settled(qcontext.socket)
    return engine.envelopes(count)[since:]


def texts(envelopes):
    return [e.text.str_text for e in envelopes if e.WhichOneof("data") == "text"]


def placed(engine, qcontext, obj, key="position"):
    """Where the engine holds an object: its transformation `key` (x, y, z)."""
    engine.settled(qcontext.socket)
    view = next(o for o in engine.scene()["objects"] if o["id"] == obj.get_id())
    return view["transformation"][key][:3]


def vec(v):
    return pytest.approx([v.x, v.y, v.z])


@pytest.fixture
def qcontext(engine):
    ctx = qalvor.Context()
    yield ctx
    ctx.disconnect()


@pytest.fixture
def board(qcontext):
    return InsightBoard(None, qcontext)


# ---------------------------------------------------------------------------
# construction


def test_layout_reaches_engine_in_order(engine, qcontext):
    board = InsightBoard("the model", qcontext)
    envs = sent(engine, qcontext)
    panels = [e for e in envs if e.WhichOneof("data") == "panel" and e.panel.name]
    assert [p.panel.name for p in panels] == ["xai_panel", "org_img_panel", "topk_panel", "explain_panel",
                                              "radio_panel", "notification_panel"]
    by_name = {p.panel.name: p for p in panels}
    geometry = {name: [p.panel.width.value, p.panel.height.value, p.panel.screen_x.value, p.panel.screen_y.value]
                for name, p in by_name.items()}
    assert geometry["xai_panel"] == pytest.approx([0.3, 1.0, 0, 0])
    assert geometry["org_img_panel"] == pytest.approx([0.5, 0.35, 0, 0.65])
    assert geometry["topk_panel"] == pytest.approx([0.5, 0.35, 0.5, 0.65])
    assert geometry["explain_panel"] == pytest.approx([1.0, 0.525, 0, 0.125])
    assert geometry["radio_panel"] == pytest.approx([1.0, 0.125, 0, 0])
    assert geometry["notification_panel"] == pytest.approx([0.265, 0.0347, 0.4, 0.95])
    assert by_name["explain_panel"].panel.navigation.value == "2d"
    assert by_name["explain_panel"].panel.bg_alpha.value == 0
    assert vec(by_name["radio_panel"].panel.camera.position) == [2.26, -3.22, 12.32]
    xai_id = by_name["xai_panel"].id
    for name in ("org_img_panel", "topk_panel", "explain_panel", "radio_panel"):
        assert by_name[name].panel_id.value == xai_id
        assert by_name[name].panel.border_thickness.value == 3
        assert by_name[name].panel.border_alpha.value == pytest.approx(0.05)
    assert by_name["xai_panel"].panel.border_thickness.value == 0  # has_border False

    # texts in the order the engine got them: titles, the five empty top-k rows
    # (two texts each), then the notification bar
    assert texts(envs) == (["Input Image", "Label: "] + [""] * 10 +
                           ["Top Predictions", "Model Explainability",
                            "Node Explainability (In-graph Visualization)", "Loading...",
                            "Initializing Insight Board..."])

    # the radio buttons are loaded into the radio strip
    loads = [e for e in envs if e.type == "Load"]
    assert [list(e.filepath) for e in loads] == [[RADIO_ASSET]]
    assert loads[0].panel_id.value == by_name["radio_panel"].id
    assert engine.problems() == []

    assert board.model == "the model" and board.qcontext is qcontext
    assert board.images == {} and board.layer_list == [] and len(board.topk_list) == 5
    assert board.scale_factor == 60
    # the input image is attached but not sent
    scene_ids = {o["id"] for o in engine.scene()["objects"]}
    assert board.org_input_image.get_id() not in scene_ids


def test_construction_without_context_launches_one(engine):
    # QALVOR_ENGINE points at the test engine, so launch() finds it answering
    board = InsightBoard(None, None)
    assert isinstance(board.qcontext, qalvor.Context)
    assert board.qcontext.engine_process is None
    board.qcontext.disconnect()


def test_setters_and_required_arguments(board):
    with pytest.raises(TypeError):
        InsightBoard(None)
    with pytest.raises(AttributeError):
        board.algorithms
    chosen = ["vbp"]
    assert board.set_algorithms(chosen) is None
    chosen.append("ig")
    assert board.algorithms is chosen
    qmodel = board.qmodel
    assert board.set_model("other") is None
    assert board.model == "other" and board.qmodel is qmodel


# ---------------------------------------------------------------------------
# notification bar


def test_notification_bar_lifecycle(engine, qcontext, board):
    start = len(sent(engine, qcontext))
    board._set_notification_message("second")
    envs = sent(engine, qcontext, start)
    assert texts(envs) == ["second"] and len(envs) == 1

    board._delete_notification_panel()
    assert not hasattr(board, "notification_panel") and not hasattr(board, "qtxt_notification")
    engine.settled(qcontext.socket)
    names = {o["payload"].get("name") for o in engine.scene()["objects"] if o["type"] == "Panel"}
    assert "notification_panel" not in names
    board._delete_notification_panel()  # nothing left: nothing happens

    # a half bar (the panel gone) is rebuilt whole
    board._set_notification_message("back")
    del board.notification_panel
    start = len(sent(engine, qcontext))
    board._set_notification_message("rebuilt")
    envs = sent(engine, qcontext, start)
    assert envs[0].opcode == 2  # REMOVE of the orphaned text
    assert [e.panel.name for e in envs if e.WhichOneof("data") == "panel"] == ["notification_panel"]
    assert texts(envs) == ["Loading...", "rebuilt"]

    start = len(sent(engine, qcontext))
    board._start_notification_border_animation()
    board._stop_notification_border_animation()
    loads = [e for e in sent(engine, qcontext, start) if e.type == "Load"]
    assert [list(e.filepath) for e in loads] == [["forms/components/panel/animate_border.qvr"],
                                                 ["forms/components/panel/stop_animate_border.qvr"]]
    assert all(e.panel_id.value == board.notification_panel.get_id() for e in loads)


# ---------------------------------------------------------------------------
# top-k rows, softmax, normalize


def row_texts(board):
    return [(p.proto.text.str_text, c.proto.text.str_text) for p, c in board.topk_list]


def row_colours(board):
    return [tuple(round(v, 3) for v in (p.proto.text.color.x, p.proto.text.color.y, p.proto.text.color.z))
            for p, _ in board.topk_list]


def test_topk_rows(engine, qcontext, board):
    ys = [placed(engine, qcontext, p)[1] for p, _ in board.topk_list]
    assert ys == pytest.approx([2, 0.8, -0.4, -1.6, -2.8])

    # raw scores go through the softmax; huge ones do not overflow
    offsets = np.array([0.0, -30, -1, -50, -3, -4])
    board._topk(1e4 + offsets[None], {0: "zero", 2: "two"}, 2)
    expected = np.exp(offsets) / np.exp(offsets).sum()
    shown = [str(round(float(expected[i]), 3)) for i in (0, 2, 4, 5, 1)]
    assert row_texts(board) == list(zip(shown, ["zero", "two", "Class 4", "Class 5", "Class 1"]))
    assert row_colours(board) == [(0, 0.8, 0.2), (0.8, 0.1, 0.3)] + [(0, 0.8, 0.2)] * 3

    # probabilities are shown as they are; a later run recolours the rows
    board._topk(np.array([[0.05, 0.9, 0.05 - 0.0004, 0.0004]]), None, None)
    assert row_texts(board) == [("0.9", "Class 1"), ("0.05", "Class 0"), ("0.05", "Class 2"), ("0.0", "Class 3"),
                                ("", "")]  # fewer classes than rows: blank
    assert row_colours(board)[1] == (0, 0.8, 0.2)
    assert texts(sent(engine, qcontext))[-2:] == ["", ""]

    with pytest.raises(np.exceptions.AxisError):
        board._topk(np.array([0.2, 0.8]), None, None)


def test_softmax_and_normalize(board):
    big = np.array([[1000.0, 1000.0, 0.0], [1.0, 2.0, 3.0]])
    out = board.softmax(big)
    assert np.isfinite(out).all()
    assert out[0] == pytest.approx([0.5, 0.5, 0.0])
    plain = np.exp(big[1]) / np.exp(big[1]).sum()
    assert out[1] == pytest.approx(plain)

    assert board.normalize(np.array([2.0, 4.0, 6.0])) == pytest.approx([0, 0.5, 1])
    flat = board.normalize(np.full((3, 4), 7.0, np.float32))
    assert flat.shape == (3, 4) and flat.dtype == np.float32 and not flat.any()
    assert board.normalize(np.full((2, 2), 3)).dtype == np.float64


# ---------------------------------------------------------------------------
# blocks and their layout


def test_blocks_and_layout(engine, qcontext, board):
    board._layout_xai()  # no blocks: nothing sent
    start = len(sent(engine, qcontext))
    for name in ("a", "b", "c"):
        board._build_block(name, np.full((4, 4), 0.5), name.upper(), 0.2)
    assert len(sent(engine, qcontext, start)) == 0  # built, not sent
    board._build_block("d", np.zeros((4, 4)))
    assert board.d_txt.proto.text.str_text == "" and board.d.proto.transformation["scale"].x == pytest.approx(0.11)
    board._layout_xai()
    envs = sent(engine, qcontext, start)
    assert [e.type for e in envs] == ["Text", "Image"] * 4
    places = [(e.text.str_text if e.type == "Text" else "img", vec(e.transformation["position"])) for e in envs]
    assert places == [("A", [-2.8, 2.3, 0]), ("img", [-3.0, -0.8, 0]), ("B", [4.0, 2.3, 0]), ("img", [4.0, -0.8, 0]),
                      ("C", [-2.8, -1.2, 0]), ("img", [-3.0, -4.3, 0]), ("", [4.0, -1.2, 0]), ("img", [4.0, -4.3, 0])]
    explain_id = board.explain_panel.get_id()
    assert all(e.panel_id.value == explain_id for e in envs)
    assert list(board.images) == [board.a_txt, board.b_txt, board.c_txt, board.d_txt]

    # a second build of a name only changes the map and the caption
    board._build_block("a", np.ones((2, 2)), "A again", 0.9)
    assert len(board.images) == 4
    assert placed(engine, qcontext, board.a, "scale") == pytest.approx([0.2] * 3)
    start = len(sent(engine, qcontext))
    board._layout_xai()
    envs = sent(engine, qcontext, start)
    assert envs[0].text.str_text == "A again" and vec(envs[0].transformation["position"]) == [-2.8, 2.3, 0]
    assert list(envs[1].image.np_array) and len(envs) == 8
    assert engine.problems() == []


# ---------------------------------------------------------------------------
# dispatch with recording stand-ins for the algorithm packages


class Recorder:
    def __init__(self):
        self.calls = []

    def fn(self, name, result):
        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return result(*args, **kwargs) if callable(result) else result
        return call


@pytest.fixture
def fake_torch_algorithms(monkeypatch):
    rec = Recorder()
    mod = types.ModuleType("qalvor.explain.torch")
    picture = np.full((6, 6, 3), 0.25)
    for name in ("image_generation", "vanilla_backprop", "guided_backprop", "inverted_representation",
                 "integrated_gradients", "lime_image"):
        setattr(mod, name, rec.fn(name, picture))
    layer_maps = lambda *a, layer_list=None, **k: {n: np.eye(3) for n in (layer_list or ["n0"])}
    mod.gradcam = rec.fn("gradcam", layer_maps)
    mod.guided_gradcam = rec.fn("guided_gradcam", layer_maps)
    monkeypatch.setitem(sys.modules, "qalvor.explain.torch", mod)
    return rec, mod


def test_torch_dispatch_table(engine, qcontext, board, fake_torch_algorithms, capsys):
    rec, _ = fake_torch_algorithms
    board.layer_list = ["conv_a", "conv_b"]
    prep = np.zeros((1, 3, 40, 40), np.float32)
    board._compute_xai_torch(prep, ["ig", "inv_rep", "ggcam", "gcam", "gbp", "gxi", "vbp", "lime", "img_gen",
                                    "unknown", "ig"],
                             7, "seven", "orig", [0.5, 0.5, 0.5], [0.25, 0.5, 1], viz_class=3)
    assert [c[0] for c in rec.calls] == ["image_generation", "lime_image", "vanilla_backprop", "vanilla_backprop",
                                         "guided_backprop", "gradcam", "guided_gradcam", "inverted_representation",
                                         "integrated_gradients"]
    calls = rec.calls
    assert calls[0][1][1:] == (3, True)
    assert calls[1][1][1:] == ("orig", 7) and calls[1][2] == {"min_weight": 0.0}
    assert calls[2][2] == {"grad_times_image": False} and calls[3][2] == {"grad_times_image": True}
    assert calls[2][1][1:] == (prep, 7, "seven")
    assert calls[4][2] == {"map_type": "default", "smooth_grad": False}
    assert calls[5][1][1:] == (7, "seven", prep, "orig")
    assert calls[5][2] == {"layer_list": ["conv_a", "conv_b"], "map_type": "heatmap"}
    assert calls[6][2] == {"layer_list": ["conv_a", "conv_b"], "map_type": "grayscale"}
    assert calls[7][1][2:] == ([-0.5, -0.5, -0.5], [4.0, 2.0, 1.0])
    assert calls[7][2] == {"image_size": (224, 224), "layer_list": None}
    assert calls[8][2] == {"steps": 100}
    assert capsys.readouterr().out.splitlines() == [
        "building LIME...", "building vanilla backprop..", "building grad x..", "building guided backprop..",
        "building gradcam..", "building guided gradcam..", "building inverted representation..",
        "building integrated gradients.."]

    # image generation and integrated gradients keep blocks of their own
    captions = [t.proto.text.str_text for t in board.images]
    assert captions == ["Image Generation", "LIME", "Vanilla Backprop", "Grad X Image", "Guided Backprop",
                        "Inverted Representation", "Integrated Gradients"]
    assert board.img_gen_txt is not board.ig_txt
    assert board.vbp.proto.transformation["scale"].x == pytest.approx(60 / 40 * 0.4)

    # previews went out with the model object, one send per per-layer row
    models = [e for e in sent(engine, qcontext) if e.type == "Onnx"]
    assert [[(x.node_name, x.type) for x in m.onnx.xai_dict] for m in models] == [
        [("conv_a", "gradcam"), ("conv_b", "gradcam")], [("conv_a", "guided_gradcam"), ("conv_b", "guided_gradcam")]]

    # an empty layer list reaches the functions as None; no mean/std: None
    rec.calls.clear()
    board.layer_list = []
    board._compute_xai_torch(prep, ("gcam", "inv_rep"), 1, "one", "orig")
    assert rec.calls[0][2]["layer_list"] is None and rec.calls[1][1][2:] == (None, None)
    with pytest.raises(TypeError):
        board._compute_xai_torch(prep, None)


def test_failing_algorithm_shows_error_then_raises(engine, qcontext, board, fake_torch_algorithms):
    rec, mod = fake_torch_algorithms

    def broken(*args, **kwargs):
        raise ValueError("no gradient")
    mod.guided_backprop = broken
    with pytest.raises(ValueError, match="no gradient"):
        board._compute_xai_torch(np.zeros((1, 3, 8, 8)), ["vbp", "gbp", "ig"], 0, "zero", None)
    assert board.qtxt_notification.proto.text.str_text == "XAI failed: Guided Backprop (ValueError)"
    assert texts(sent(engine, qcontext))[-1] == "XAI failed: Guided Backprop (ValueError)"
    assert [c[0] for c in rec.calls] == ["vanilla_backprop"]  # rows after the failing one do not run
    assert hasattr(board, "vbp") and not hasattr(board, "ig")


def tiny_torch_model():
    import torch
    torch.manual_seed(0)
    return torch.nn.Sequential(torch.nn.Conv2d(3, 4, 3), torch.nn.ReLU(), torch.nn.Flatten(),
                               torch.nn.Linear(4 * 6 * 6, 5)).eval()


@pytest.fixture
def fake_preprocess(fake_torch_algorithms):
    import torch
    rec, mod = fake_torch_algorithms

    def preprocess_image(image, mean, std, resize_im=False):
        rec.calls.append(("preprocess_image", (image, mean, std), {"resize_im": resize_im}))
        array = np.asarray(image, np.float32)[..., :3].transpose(2, 0, 1) / 255
        return torch.from_numpy(array.copy())[None]
    mod.preprocess_image = preprocess_image
    return rec


@pytest.mark.parametrize("label_class, class_dict, shown", [
    (None, None, "Label: Class None"),
    (3, None, "Label: Class 3"),
    (3, {1: "one"}, "Label: Class 3"),
    (1, {1: "one"}, "Label: one"),
])
def test_explain_torch_label_line(engine, qcontext, fake_preprocess, label_class, class_dict, shown):
    board = InsightBoard(tiny_torch_model(), qcontext)
    board.explain_torch(np.full((3, 8, 8), 200.0), target_class=1, label_class=label_class,
                        class_dict=None if class_dict is None else {0: "zero", 1: "one"} | class_dict,
                        algorithms=[])
    assert board.qtxt_org_label.proto.text.str_text == shown
    assert board.qtxt_notification.proto.text.str_text == "XAI done!"
    assert board.images == {} and len(board.layer_list) == 1
    assert engine.problems() == []


def test_explain_torch_image_forms(engine, qcontext, fake_preprocess, tmp_path, monkeypatch):
    import torch
    monkeypatch.chdir(tmp_path)
    from PIL import Image
    board = InsightBoard(tiny_torch_model(), qcontext)
    # a float array of 0..1 becomes a nearly black 8-bit picture
    board.explain_torch(torch.full((3, 8, 8), 0.9), algorithms=[])
    image = fake_preprocess.calls[-1][1][0]
    assert image.mode == "RGB" and not np.asarray(image).any()
    # a Pillow RGBA image goes on unconverted; a file path is opened as RGB
    rgba = Image.new("RGBA", (8, 8), (10, 20, 30, 255))
    board.explain_torch(rgba, algorithms=[])
    assert fake_preprocess.calls[-1][1][0] is rgba
    rgba.save("picture.png")
    board.explain_torch("picture.png", algorithms=[], mean=[0.5] * 3, std=[0.2] * 3)
    call = fake_preprocess.calls[-1]
    assert call[1][0].mode == "RGB" and call[1][1:] == ([0.5] * 3, [0.2] * 3) and call[2] == {"resize_im": False}


def test_failed_run_shows_error(engine, qcontext, fake_preprocess):
    board = InsightBoard(tiny_torch_model(), qcontext)
    with pytest.raises(TypeError, match="img_data"):
        board.explain_torch([[1, 2, 3]])
    assert board.qtxt_notification.proto.text.str_text == "XAI failed (TypeError)"
    # the target class has no name: the lookup's error, after the model was sent
    with pytest.raises(KeyError):
        board.explain_torch(np.zeros((3, 8, 8)), target_class=4, class_dict={0: "zero"}, algorithms=[])
    assert board.qtxt_notification.proto.text.str_text == "XAI failed (KeyError)"
    assert any(e.type == "Onnx" for e in sent(engine, qcontext))
