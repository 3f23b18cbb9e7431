"""The scene commands (wipe, window close, save, load) and the layout holder, sent
to the headless engine; the objects a load hands back."""

import importlib
import os

import pytest
from google.protobuf import json_format

from qalvor.headless.client import free_port
from qalvor.load import Load, objects_from_answers
from qalvor.proto import load_msg, qobj_msg, snapshot_msg
from qalvor.render.layout import Layout
from qalvor.render.panel import Panel
from qalvor.render.qobj import Qobj
from qalvor.render.shutwindow import ShutWindow
from qalvor.render.wipescene import WipeScene
from qalvor.save import Save
from qalvor.socket import Socket

ENGINE_BIT = 1 << 63

ASSETS = {
    "forms/components/panel/animate_border.qvr": [("Text", "animate_border")],
    "forms/components/panel/stop_animate_border.qvr": [("Text", "stop_animate_border")],
    "forms/components/xai_radio_buttons.qvr": [("Panel", "xai_radio_buttons"), ("Text", "gradcam"),
                                               ("Text", "guided_gradcam")],
}


def envelope(entry):
    return json_format.ParseDict(entry["envelope"], qobj_msg.Qobj())


def panel(link, title, parent=None):
    p = Panel(link, title, 0.5, 0.5, 0, 0, "2d", 0)
    if parent is not None:
        p.send_to(parent)
    return p.update()


def objects_by_id(engine):
    return {o["id"]: o for o in engine.scene()["objects"]}


def class_for(module, name):
    """The class a loaded object of that kind should have: its own, once its module exists."""
    try:
        return getattr(importlib.import_module(module), name)
    except (ImportError, AttributeError):
        return Qobj


# ---------------------------------------------------------------------------
# wipe and window close


def test_wipe_scene(engine, link):
    panel(link, "a")
    panel(link, "b")
    wipe = WipeScene(link)
    entries = engine.wait_log(3)
    assert engine.scene()["objects"] == []
    sent = envelope(entries[2])
    assert (sent.type, sent.WhichOneof("data"), sent.wipescene.clear) == ("WipeScene", "wipescene", True)
    assert entries[2]["result"].startswith("scene wiped (2 objects)")

    # cleared after the send, the payload still chosen: a later send carries clear false
    assert wipe.proto.WhichOneof("data") == "wipescene" and wipe.proto.wipescene.clear is False
    panel(link, "c")
    assert wipe.update() is None
    entries = engine.wait_log(5)
    again = envelope(entries[4])
    assert again.WhichOneof("data") == "wipescene" and again.wipescene.clear is False
    assert len(engine.scene()["objects"]) == 1


def test_shut_window(engine, link):
    panel(link, "a")
    shut = ShutWindow(link)
    entries = engine.wait_log(2)
    sent = envelope(entries[1])
    assert (sent.type, sent.WhichOneof("data"), sent.shutwindow.close) == ("ShutWindow", "shutwindow", True)
    assert engine.scene()["window_open"] is False
    assert shut.proto.WhichOneof("data") == "shutwindow" and shut.proto.shutwindow.close is False

    panel(link, "ignored")
    engine.wait_log(3)
    assert [o["payload"]["name"] for o in engine.scene()["objects"]] == ["a"]
    assert any("window is closed" in p["problem"] for p in engine.problems())

    shut.update()  # close false: nothing to do
    WipeScene(link)
    engine.wait_log(5)
    assert engine.scene()["window_open"] is True


@pytest.mark.parametrize("make", [WipeScene, ShutWindow, lambda s: Save(s, "scene.qvr")])
def test_commands_raise_when_the_send_fails(make):
    with pytest.raises(ConnectionRefusedError):
        make(Socket(port=free_port()))


# ---------------------------------------------------------------------------
# layout


def test_layout_holds_what_it_is_given(engine, link):
    empty = Layout(link)
    assert (empty.model, empty.inputs, empty.outputs) == (None, None, None)
    assert [f.name for f, _ in empty.proto.ListFields()] == ["type"] and empty.proto.type == "Layout"
    model, inputs, outputs = object(), [object()], {"y": object()}
    full = Layout(link, model=model, inputs=inputs, outputs=outputs)
    assert full.model is model and full.inputs is inputs and full.outputs is outputs
    assert full.proto.WhichOneof("data") is None
    assert engine.log() == []


# ---------------------------------------------------------------------------
# save


def test_save_sends_the_absolute_path_and_the_engine_writes(engine, link, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    board = panel(link, "board")
    child = panel(link, "child", board)
    save = Save(link, "scene.qvr")
    (request,) = [e for e in engine.wait_log(3) if e["kind"] == "REQUEST"]
    sent = envelope(request)
    assert sent.type == "Save"
    assert list(sent.filepath) == [str(tmp_path / "scene.qvr")]
    assert sent.WhichOneof("data") is None
    snap = snapshot_msg.Snapshot.FromString((tmp_path / "scene.qvr").read_bytes())
    assert [q.name for q in snap.qobj_pack] == [board.get_name(), child.get_name()]
    assert snap.qobj_pack[1].panel_id.value == board.get_id()

    # a later send repeats the save at the same path, which the engine remembers
    panel(link, "third")
    assert save.update() == []
    assert len(snapshot_msg.Snapshot.FromString((tmp_path / "scene.qvr").read_bytes()).qobj_pack) == 3


def test_save_outside_the_writable_folders_is_refused(engine, link):
    target = os.path.join(os.sep, "proc", "qalvor-scene.qvr")
    if os.path.commonpath([os.getcwd(), target]) == os.getcwd():
        pytest.skip("the working directory holds the target")
    with pytest.raises(RuntimeError, match="lies outside the folders the engine may write"):
        Save(link, target)
    assert not os.path.exists(target)


def test_save_onto_a_folder_is_refused(engine, link, tmp_path):
    with pytest.raises(RuntimeError, match="is a folder"):
        Save(link, str(tmp_path))


@pytest.mark.parametrize("path", [None, 3])
def test_save_needs_a_path(engine, link, path):
    with pytest.raises(TypeError):
        Save(link, path)
    assert engine.log() == []


# ---------------------------------------------------------------------------
# load


def test_a_new_load(engine, link, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    load = Load(link, "scene.qvr")
    assert load.objects() == {} and load.objects() is load.objects()
    assert load.get_objects_sorted_by_name() == []
    assert list(load.proto.filepath) == [str(tmp_path / "scene.qvr")]
    assert load.proto.WhichOneof("data") is None  # no tags, no payload
    assert not load.proto.HasField("panel_id") and load.proto.to_panel == ""
    assert Load(link, "scene.qvr", send_absolute_path=0).proto.filepath[0] == "scene.qvr"
    assert engine.log() == []  # made, not sent


def test_save_then_load_into_a_panel(engine, link, tmp_path):
    board = panel(link, "board")
    left, right = panel(link, "left", board), panel(link, "right", board)
    names = {board.get_name(), left.get_name(), right.get_name()}
    path = str(tmp_path / "board.qvr")
    Save(link, path)
    WipeScene(link)
    target = panel(link, "target")

    load = Load(link, path, target)
    assert load.proto.to_panel == target.get_name()  # attached while made, before any send
    answers = load.update()
    (request,) = [e for e in engine.log() if e["kind"] == "REQUEST" and e["type"] == "Load"]
    assert request["to_panel"] == target.get_name() and request["panel_id"] == target.get_id()
    assert request["filepath"] == [path]

    assert {a.name for a in answers} == names
    assert objects_from_answers(load, answers, link) is load.objects()
    objects = load.objects()
    assert set(objects) == names
    for answer in answers:
        obj = objects[answer.name]
        assert type(obj) is Panel
        assert obj.get_name() == answer.name and obj.get_id() == answer.id and answer.id & ENGINE_BIT
        assert obj.type == "Panel" and obj.socket is link
        assert obj.proto.WhichOneof("data") is None  # the constructor did not run
        assert not hasattr(obj, "name")

    ordered = load.get_objects_sorted_by_name()
    assert [o.get_name() for o in ordered] == sorted(names)
    assert load.get_objects_sorted_by_name() is not ordered

    # the engine attached the loaded root to the target and the children to the root
    held = objects_by_id(engine)
    loaded_board = objects[board.get_name()]
    assert held[loaded_board.get_id()]["parent"] == target.get_id()
    assert {held[objects[n.get_name()].get_id()]["parent"] for n in (left, right)} == {loaded_board.get_id()}

    # later sends of the loaded objects reach the engine's objects
    before, count = len(held), len(engine.log())
    loaded_board.set_panel_name("renamed").update()
    objects[left.get_name()].delete()
    engine.wait_log(count + 2)
    held = objects_by_id(engine)
    assert len(held) == before - 1
    assert held[loaded_board.get_id()]["payload"]["name"] == "renamed"
    assert engine.problems() == []


def test_tags_go_with_one_send(engine, link):
    load = Load(link, "forms/components/xai_radio_buttons.qvr", send_absolute_path=False)
    tag = load_msg.LoadTag(id=4242, tag="gradcam")
    assert load.add_tag(tag) is None
    assert load.add_tag(load_msg.LoadTag(tag="guided_gradcam")) is None
    tag.tag = "changed after adding"  # the message keeps a copy
    assert [(t.id, t.tag) for t in load.proto.load.load_tag] == [(4242, "gradcam"), (0, "guided_gradcam")]
    with pytest.raises(TypeError):
        load.add_tag("gradcam")

    answers = load.update()
    (sent,) = [envelope(e) for e in engine.log() if e["kind"] == "REQUEST"]
    assert [(t.id, t.tag) for t in sent.load.load_tag] == [(4242, "gradcam"), (0, "guided_gradcam")]
    assert [(a.id, a.name) for a in answers][0] == (4242, "gradcam")
    assert [a.name for a in answers] == ["gradcam", "guided_gradcam"]

    # the tags are gone after the send; a later send loads the remembered file whole
    assert len(load.proto.load.load_tag) == 0
    answers = load.update()
    second = [envelope(e) for e in engine.log() if e["kind"] == "REQUEST"][1]
    assert len(second.load.load_tag) == 0 and list(second.filepath) == []
    assert len(answers) == 3


@pytest.mark.parametrize("path", sorted(ASSETS))
def test_engine_assets_by_relative_path(engine, link, path):
    load = Load(link, path, send_absolute_path=False)
    answers = load.update()
    (request,) = engine.log()
    assert request["filepath"] == [path]
    assert [(a.type, a.name) for a in answers] == ASSETS[path]
    objects_from_answers(load, answers, link)
    for kind, name in ASSETS[path]:
        module, cls = {"Text": ("qalvor.render.text", "Text"), "Panel": ("qalvor.render.panel", "Panel")}[kind]
        assert type(load.objects()[name]) is class_for(module, cls)
    held = {o["name"]: o for o in engine.scene()["objects"]}
    assert set(held) == {name for _, name in ASSETS[path]}


@pytest.mark.parametrize("path", ["../scene.qvr", "forms/../../../x.qvr", "forms/components/../../../../etc/passwd"])
def test_a_relative_path_out_of_the_assets_is_refused(engine, link, path):
    load = Load(link, path, send_absolute_path=False)
    with pytest.raises(RuntimeError, match="leads out of the engine's asset folder"):
        load.update()
    assert load.objects() == {}
    assert engine.scene()["objects"] == []


def test_a_missing_file_is_refused(engine, link, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(RuntimeError, match="no such scene file"):
        Load(link, "missing.qvr").update()
    (request,) = engine.log()
    assert request["filepath"] == [str(tmp_path / "missing.qvr")]


def test_load_path_checks(link):
    with pytest.raises(TypeError):
        Load(link, None)
    with pytest.raises(TypeError):
        Load(link, None, send_absolute_path=False)


def test_objects_from_answers_for_each_kind(link):
    load = Load(link, "x.qvr")
    earlier = Qobj(link, "Panel")
    load.objects()["kept"] = earlier
    answers = [qobj_msg.Qobj(id=ENGINE_BIT | n, type=t, name="o%d" % n)
               for n, t in enumerate(["Hologram", "Onnx", "Form", "Panel", ""], 1)]
    objects_from_answers(load, answers, link)
    objects = load.objects()
    assert objects["kept"] is earlier
    assert type(objects["o1"]) is Qobj and objects["o1"].type == "Hologram"
    assert type(objects["o2"]) is class_for("qalvor.render.model", "Model") and objects["o2"].type == "Onnx"
    assert type(objects["o3"]) is class_for("qalvor.render.form", "Form")
    assert type(objects["o4"]) is Panel
    assert type(objects["o5"]) is Qobj
    assert [objects["o%d" % n].get_id() for n in range(1, 6)] == [ENGINE_BIT | n for n in range(1, 6)]
    # an answer without a name or id keeps the ones the object was given
    objects_from_answers(load, [qobj_msg.Qobj(type="Panel")], link)
    (extra,) = [o for k, o in objects.items() if k not in {"kept", "o1", "o2", "o3", "o4", "o5"}]
    assert extra.get_name() and extra.get_id() != 0
