"""The context (qalvor.context), the helpers (qalvor.utils) and the version
(qalvor.version): where the engine is found, what the factory hands out, and
launch() starting the headless engine when none answers."""

import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

import qalvor
from qalvor.context import Context
from qalvor.headless.client import control, free_port
from qalvor.proto import snapshot_msg
from qalvor.render.chart import Chart
from qalvor.render.image import Image
from qalvor.render.model import Model
from qalvor.render.numpy import Numpy
from qalvor.render.panel import Panel
from qalvor.render.text import Text
from qalvor.utils import get_project_root, remap

SRC = str(pathlib.Path(qalvor.__file__).resolve().parents[1])


@pytest.fixture
def ctx(engine):
    context = Context()  # QALVOR_ENGINE points at the test engine
    yield context
    context.disconnect()


# --------------------------------------------------------------------------
# where the engine is


@pytest.mark.parametrize("env, kw, address", [
    (None, {}, "127.0.0.1:7391"),
    ("", {}, "127.0.0.1:7391"),
    ("engine.example:1234", {}, "engine.example:1234"),
    (" engine.example:1234 ", {}, "engine.example:1234"),
    (":5000", {}, "127.0.0.1:5000"),
    ("engine.example", {}, "engine.example:7391"),
    ("[::1]:6000", {}, "::1:6000"),
    ("engine.example:1234", dict(host="h", port=9), "h:9"),
    ("engine.example:1234", dict(port=9), "engine.example:9"),
    ("engine.example:1234", dict(host="h"), "h:1234"),
    (None, dict(host="h"), "h:7391"),
])
def test_arguments_then_environment_then_default(monkeypatch, env, kw, address):
    if env is None:
        monkeypatch.delenv("QALVOR_ENGINE", raising=False)
    else:
        monkeypatch.setenv("QALVOR_ENGINE", env)
    context = Context(**kw)
    assert context.socket.address == address
    assert not context.socket.connected()  # connects on first use


@pytest.mark.parametrize("env", ["host:port", "host:0", "host:70000", "host:12a", "[::1"])
def test_bad_environment_setting_is_named(monkeypatch, env):
    monkeypatch.setenv("QALVOR_ENGINE", env)
    with pytest.raises(ValueError, match="QALVOR_ENGINE must be host:port"):
        Context()


def test_no_engine_names_the_address(monkeypatch):
    port = free_port()
    monkeypatch.setenv("QALVOR_ENGINE", "127.0.0.1:%d" % port)
    context = Context()
    txt = context.text("x")  # made without a connection
    with pytest.raises(ConnectionRefusedError, match="no Qalvor Engine answers at 127.0.0.1:%d" % port):
        txt.update()


# --------------------------------------------------------------------------
# imports


def run_python(code):
    env = dict(os.environ, PYTHONPATH=SRC)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    return out.stdout


def test_top_level_context_is_loaded_on_first_use():
    out = run_python(
        "import sys, qalvor\n"
        "before = 'qalvor.context' in sys.modules\n"
        "from qalvor.context import Context\n"
        "print(before, qalvor.Context is Context, qalvor.__version__ == __import__('qalvor.version').version.__version__)\n"
        "try:\n"
        "    qalvor.Nothing\n"
        "except AttributeError as exc:\n"
        "    print(exc)\n")
    assert out.splitlines() == ["False True True", "module 'qalvor' has no attribute 'Nothing'"]


def test_one_message_module_loads_alone():
    out = run_python(
        "import sys\n"
        "import qalvor.proto.debug_msg\n"
        "print(sorted(m for m in sys.modules if m.startswith('qalvor')))\n")
    assert out.strip() == str(sorted(["qalvor", "qalvor.version", "qalvor.proto", "qalvor.proto.debug_msg",
                                      "qalvor.proto.opcode_msg"]))


# --------------------------------------------------------------------------
# the factory


def test_objects_come_back_unsent_on_the_context_link_and_are_kept(engine, ctx):
    made = [ctx.panel("p", 0.5, 0.5), ctx.text("t"), ctx.image(), ctx.chart("ACC", domain=[0, 1], range=[0, 1]),
            ctx.model(), ctx.numpy(np.zeros(3))]
    assert [type(o) for o in made] == [Panel, Text, Image, Chart, Model, Numpy]
    assert all(o.socket is ctx.socket for o in made)
    assert engine.log() == []
    # kept by identity: the very objects, keyed by their ids
    assert list(ctx.objects) == [o.get_id() for o in made]
    assert all(ctx.objects[o.get_id()] is o for o in made)
    for o in made:
        o.update()
    assert set(engine.held(ctx.socket)) == set(ctx.objects)


def test_panel_as_the_dashboards_call_it(engine, ctx):
    panel = ctx.panel("metrics_panel", 0.3, 1, 0, 0, has_border=False, navigation="")
    panel.set_background_color((0.01, 0.005, 0.02)).set_background_alpha(1).update()
    p = engine.held(ctx.socket)[panel.get_id()]["payload"]
    assert p["name"] == "metrics_panel" and p["width"] == pytest.approx(0.3) and p["height"] == 1
    assert p["navigation"] == "" and "border_thickness" not in p


def test_panel_defaults(engine, ctx):
    panel = ctx.panel("side", width=0.25, height=0.5)
    panel.update()
    p = engine.held(ctx.socket)[panel.get_id()]["payload"]
    assert (p["screen_x"], p["screen_y"], p["depth_priority"]) == (0, 0, 0)
    assert p["dynamic"] is True and p["border_thickness"] > 0 and p["light_intensity"] == 1
    assert "navigation" not in p


@pytest.mark.parametrize("args, expected", [((), ""), (("",), ""), (("Loss",), "Loss")])
def test_text(engine, ctx, args, expected):
    txt = ctx.text(*args)
    txt.update()
    stored = engine.held(ctx.socket)[txt.get_id()]
    assert stored["member"] == "text" and stored["payload"].get("str_text", "") == expected


def test_image(engine, ctx):
    empty = ctx.image()
    assert len(empty.proto.image.np_array) == 0
    picture = np.zeros((4, 4, 3), np.uint8)
    img = ctx.image(picture)
    img.update()
    assert engine.held(ctx.socket)[img.get_id()]["payload"]["np_array"][0]["npy"] == {"shape": [4, 4, 3],
                                                                                 "dtype": "uint8"}


def test_chart(engine, ctx):
    chart = ctx.chart("VAL_Loss", domain=[0.0, 10.0], range=[0.0, 2.5])
    chart.update()
    p = engine.held(ctx.socket)[chart.get_id()]["payload"]
    assert p["domain"] == {"max": 10.0} and p["range"] == {"max": 2.5}


def test_model_is_empty(ctx):
    model = ctx.model()
    assert model.proto.onnx.visualize_inputs is False
    assert model.proto.onnx.onnx_filepath == "" and model.proto.onnx.onnx_bytes == b""


def test_load_of_an_engine_asset_into_a_panel(engine, ctx):
    panel = ctx.panel("xai", 0.3, 0.3)
    panel.update()
    load = ctx.load("forms/components/xai_radio_buttons.qvr", panel)
    assert list(load.proto.filepath) == [] and load.objects() is load._objects  # sent already
    loaded = load.objects()
    assert loaded and all(obj.socket is ctx.socket for obj in loaded.values())
    stored = engine.held(ctx.socket)
    assert {obj.get_id() for obj in loaded.values()} <= set(stored)
    texts = [o["payload"].get("str_text") for o in stored.values() if o["type"] == "Text"]
    assert sorted(texts) == ["gradcam", "guided_gradcam"]
    log = [e for e in engine.log() if e["type"] == "Load"]
    assert log[0]["filepath"] == ["forms/components/xai_radio_buttons.qvr"]  # the path as given


def test_wipe_scene_clears_engine_and_context(engine, ctx):
    ctx.text("a").update()
    ctx.wipe_scene()
    assert engine.held(ctx.socket) == {} and ctx.objects == {}


def test_form_save_shut_window_and_snapshot(engine, ctx, tmp_path):
    txt = ctx.text("kept")
    txt.update()
    replies = ctx.form("scene").update()
    assert replies[0].form.words[0] == txt.get_name()
    target = tmp_path / "scene.qvr"
    ctx.save(str(target))
    assert target.exists()
    snap = ctx.snapshot(tmp_path / "capture.qvrx")
    stored = snapshot_msg.Snapshot.FromString((tmp_path / "capture.qvrx").read_bytes())
    assert [q.id for q in stored.qobj_pack] == [txt.get_id()] and stored.qobj_pack[0].text.str_text == "kept"
    assert snap is not None
    ctx.shut_window()
    ctx.socket.control('{"cmd": "ping"}')
    assert engine.scene()["window_open"] is False


def test_disconnect_closes_the_link(ctx):
    ctx.text("x").update()
    assert ctx.socket.connected()
    ctx.disconnect()
    assert not ctx.socket.connected()
    ctx.text("y").update()  # a later send connects again
    assert ctx.socket.connected()


def test_context_manager_disconnects(engine):
    with Context() as context:
        context.text("x").update()
    assert not context.socket.connected()


# --------------------------------------------------------------------------
# launch


def test_launch_with_an_engine_answering_starts_nothing(engine, ctx):
    assert ctx.launch() is ctx
    assert ctx.engine_process is None
    assert ctx.socket.connected()


def test_launch_starts_the_headless_engine_when_none_answers():
    port = free_port()
    context = Context(port=port)
    try:
        assert context.launch() is context
        process = context.engine_process
        assert process is not None and process.poll() is None
        txt = context.text("launched")
        txt.update()
        context.socket.control('{"cmd": "ping"}')
        scene = control("127.0.0.1", port, "scene")["scene"]
        assert [o["payload"]["str_text"] for o in scene["objects"]] == ["launched"]
        assert Context(port=port).launch().engine_process is None  # a second context finds it running
    finally:
        process = context.engine_process
        if process is not None:
            try:
                control("127.0.0.1", port, "shutdown", timeout=5)
                process.wait(10)
            except Exception:
                process.kill()
                process.wait()
    assert process.returncode == 0


def test_launch_failure_shows_the_engine_output():
    context = Context(host="256.0.0.1", port=free_port())
    with pytest.raises(RuntimeError, match="exited with status 1 before answering: .*cannot listen on 256.0.0.1"):
        context.launch()
    assert context.engine_process is None


def test_launch_wait_must_be_positive():
    with pytest.raises(ValueError, match="positive wait"):
        Context(port=free_port()).launch(wait=0)


# --------------------------------------------------------------------------
# utils and version


@pytest.mark.parametrize("image, expected", [
    (np.array([[0.0, 0.5], [1.0, 2.0]]), [[0, 64], [128, 255]]),
    (np.array([[-1.0, np.nan], [np.inf, -np.inf]]), [[0, 0], [255, 0]]),
    (np.array([[-1.0, np.nan], [1.0, 0.0]]), [[0, 0], [255, 128]]),
    (np.full((2, 2), 0.5, np.float32), [[128, 128], [128, 128]]),
    (np.full((1, 2), 300, np.int32), [[255, 255]]),
    (np.full((1, 2), -5.0), [[0, 0]]),
    (np.full((1, 2), np.nan), [[0, 0]]),
    (np.array([[10, 20, 30]], np.uint16), [[0, 128, 255]]),
    (np.array([[True, False]]), [[255, 0]]),
])
def test_remap_values(image, expected):
    out = remap(image)
    assert out.dtype == np.uint8 and out.shape == image.shape
    assert out.tolist() == expected


def test_remap_keeps_the_shape_of_a_picture(engine, ctx):
    # the model viewer: the first input sample, channels last, shown as an image
    batch = np.random.default_rng(0).normal(size=(2, 3, 8, 6)).astype(np.float32)
    picture = remap(np.moveaxis(batch[0], 0, -1))
    assert picture.shape == (8, 6, 3) and picture.min() == 0 and picture.max() == 255
    img = ctx.image()
    img.update(data=picture)
    assert engine.held(ctx.socket)[img.get_id()]["payload"]["np_array"][0]["npy"]["shape"] == [8, 6, 3]


@pytest.mark.parametrize("bad", [np.array(["a"]), np.array([1 + 2j]), np.array([None], object)])
def test_remap_refuses_what_is_not_numbers(bad):
    with pytest.raises(TypeError, match="remap\\(\\) needs an array of numbers"):
        remap(bad)


def test_project_root_is_the_package_folder():
    root = get_project_root()
    assert isinstance(root, pathlib.Path)
    assert root == pathlib.Path(qalvor.__file__).resolve().parent


def test_version():
    from qalvor.version import __version__
    assert isinstance(__version__, str) and re.fullmatch(r"\d+\.\d+\.\d+([.-]?\w+)*", __version__)
    assert qalvor.__version__ == __version__
    pyproject = (pathlib.Path(__file__).resolve().parents[1] / "pyproject.toml").read_text()
    assert 'input = "src/qalvor/version.py"' in pyproject  # the build takes its version from here
