"""The headless engine, driven over a real socket with a raw-frame client (rawlink)."""
import io
import json
import os
import socket
import struct
import subprocess
import sys
import threading

import numpy as np
import pytest

import qalvor.headless
from qalvor.headless.client import EngineProcess, envelope_of
from qalvor.headless.frames import machine_token
from qalvor.proto import opcode_msg, qobj_msg, snapshot_msg
from rawlink import (ENVELOPE, REQUEST, REPLY, ERROR, CONTROL, header, Raw, npy, Q, panel, text, save_request, load_request, form_query)

TOP_BIT = 1 << 63
ASSETS = [
    "forms/components/panel/animate_border.qvr",
    "forms/components/panel/stop_animate_border.qvr",
    "forms/components/xai_radio_buttons.qvr",
]


def sync(raw):
    """Envelopes get no answer; a request after them returns once they are applied."""
    replies, error = raw.request(Q(999999, "Form"))
    assert error is None


# --------------------------------------------------------------------------
# handshake and frames

def test_handshake_names_engine_and_machine(raw):
    assert raw.hello["engine"].startswith("qalvor-headless ")
    assert raw.hello["machine"]


def test_machine_token_is_a_digest_shared_by_both_sides():
    import qalvor.socket
    token = machine_token()
    assert token == qalvor.socket.machine_token()
    assert len(token) == 32 and int(token, 16) >= 0
    for path in ("/etc/machine-id", "/proc/sys/kernel/random/boot_id"):
        try:
            with open(path, encoding="ascii", errors="replace") as f:
                raw = f.readline().strip()
        except OSError:
            continue
        assert raw and raw not in token  # the raw id never goes on the wire


@pytest.mark.parametrize("frame", [
    pytest.param(header(ENVELOPE, 0, magic=b"XLVR"), id="bad-magic"),
    pytest.param(header(ENVELOPE, 0, version=2), id="bad-version"),
    pytest.param(header(ENVELOPE, 0x80000000), id="oversize"),
    pytest.param(header(9, 0), id="unknown-kind"),
    pytest.param(header(REPLY, 0), id="engine-only-kind"),
    pytest.param(header(ENVELOPE, 0, reserved=1), id="reserved-not-zero"),
])
def test_bad_frame_closes_only_that_link(engine, frame):
    bystander = Raw(engine)
    bad = Raw(engine)
    bad.sock.sendall(frame)
    assert bad.closed_by_engine()
    bad.close()
    bystander.envelope(text(1, "still here"))
    sync(bystander)
    assert engine.held()[1]["payload"]["str_text"] == "still here"
    assert any("bad frame" in p["problem"] for p in engine.problems())
    bystander.close()


def test_first_frame_must_be_hello(engine):
    raw = Raw(engine, hello=False)
    raw.envelope(text(1, "x"))
    assert raw.closed_by_engine()
    assert 1 not in engine.held()
    assert any("not HELLO" in p["problem"] for p in engine.problems())


def test_link_dropped_mid_frame_is_logged(engine, wait_until):
    raw = Raw(engine)
    raw.sock.sendall(header(ENVELOPE, 100) + b"abc")
    raw.close()
    wait_until(lambda: any("middle of a frame payload (3 of 100 bytes)" in p["problem"] for p in engine.problems()))


def test_unparseable_request_gets_error_and_link_goes_on(raw, engine):
    raw.send(REQUEST, b"\xff\xff\xff")
    kind, payload = raw.read()
    assert kind == ERROR and b"not a qalvor.Qobj" in payload
    replies, error = raw.request(Q(5, "Form"))
    assert error is None and len(replies) == 1


def test_log_shows_envelopes_also_after_an_unparseable_one(raw, engine):
    raw.send(ENVELOPE, b"\xff\xff\xff")
    raw.envelope(text(6, "after"))
    sync(raw)
    bad, good = engine.log()[:2]
    assert bad["result"] == "unparseable" and bad["envelope"] == {}
    assert good["envelope"]["text"] == {"str_text": "after"}
    assert engine.log(since=good["index"])[0]["envelope"] == good["envelope"]  # made once, kept


def test_request_of_a_scene_object_is_applied_then_done(raw, engine):
    replies, error = raw.request(text(3, "asked"))
    assert (replies, error) == ([], None)
    assert engine.held()[3]["payload"]["str_text"] == "asked"


def test_concurrent_links(engine):
    def client(base):
        raw = Raw(engine)
        for i in range(25):
            raw.envelope(text(base + i, "t%d" % i))
        sync(raw)
        raw.close()

    threads = [threading.Thread(target=client, args=(1000 * (k + 1),)) for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(engine.held()) == 150


# --------------------------------------------------------------------------
# the scene: create, merge, placement, attachment, remove, wipe, window

def test_partial_payload_merges_into_stored(raw, engine):
    p = panel(1, "Main", width=0.5, height=0.25, border_alpha=1.0)
    p.panel.bg_color.x = 1.0
    raw.envelope(p)
    later = Q(1, "Panel", name=p.name)
    later.panel.border_color.y = 1.0
    later.panel.border_alpha.value = 0.0       # a present zero replaces the stored value
    later.panel.bg_color.SetInParent()         # black: (0, 0, 0) is a chosen colour
    raw.envelope(later)
    sync(raw)
    stored = engine.held()[1]["payload"]
    assert stored["name"] == "Main" and stored["width"] == 0.5 and stored["height"] == 0.25
    assert stored["border_color"] == {"y": 1.0}
    assert stored["border_alpha"] == 0.0
    assert stored["bg_color"] == {}


def test_background_member_switch_keeps_alpha(raw, engine):
    p = panel(1, bg_alpha=0.5)
    p.panel.bg_color.x = 1.0
    raw.envelope(p)
    later = Q(1, "Panel", name=p.name)
    later.panel.bg_removed.value = True
    raw.envelope(later)
    sync(raw)
    stored = engine.held()[1]["payload"]
    assert "bg_color" not in stored and stored["bg_removed"] is True and stored["bg_alpha"] == 0.5


def test_repeated_fields_are_replaced_not_piled_up(raw, engine):
    q = Q(2, "Numpy")
    q.numpy.np_array.extend([npy(np.zeros((2, 3))), npy(np.ones(4, dtype=np.int32))])
    q.numpy.visualize = True
    raw.envelope(q)
    for _ in range(3):
        again = Q(2, "Numpy")
        again.numpy.np_array.append(npy(np.arange(5, dtype=np.uint8)))
        raw.envelope(again)
    sync(raw)
    stored = engine.held()[2]["payload"]
    assert stored["np_array"] == [{"bytes": len(npy(np.arange(5, dtype=np.uint8))),
                                   "npy": {"shape": [5], "dtype": "uint8"}}]
    assert stored["visualize"] is True


def test_large_envelope(raw, engine):
    big = np.random.default_rng(0).random((1024, 1024, 3))  # 24 MB
    q = Q(2, "Numpy")
    q.numpy.np_array.append(npy(big))
    raw.envelope(q)
    sync(raw)
    assert engine.held()[2]["payload"]["np_array"][0]["npy"] == {"shape": [1024, 1024, 3], "dtype": "float64"}
    entry = [e for e in engine.log() if e["id"] == 2][0]
    assert entry["envelope"] is None and "more than 8 MB" in entry["envelope_omitted"]
    assert engine.problems() == []


def test_append_flag_adds_points(raw, engine):
    q = Q(3, "LegacyChart")
    q.legacychart.points.extend([1, 2])
    raw.envelope(q)
    more = Q(3, "LegacyChart")
    more.legacychart.points.extend([3])
    more.legacychart.append.value = True
    raw.envelope(more)
    sync(raw)
    assert engine.held()[3]["payload"]["points"] == [1.0, 2.0, 3.0]
    fresh = Q(3, "LegacyChart")
    fresh.legacychart.points.extend([7, 8])
    fresh.legacychart.append.value = False
    raw.envelope(fresh)
    sync(raw)
    assert engine.held()[3]["payload"]["points"] == [7.0, 8.0]
    entries = [e for e in engine.log() if e["id"] == 3]
    assert [e["result"] for e in entries if e["type"] == "LegacyChart"] == ["created", "updated", "updated"]


def test_other_member_replaces_payload(raw, engine):
    raw.envelope(text(4, "words"))
    q = Q(4, "Image", name="text_4")
    q.image.np_array.append(npy(np.zeros((2, 2, 3), dtype=np.uint8)))
    raw.envelope(q)
    sync(raw)
    obj = engine.held()[4]
    assert obj["member"] == "image" and obj["type"] == "Image" and "str_text" not in obj["payload"]


def test_placement_attachment_and_paths_are_kept(raw, engine, tmp_path):
    p = panel(10)
    raw.envelope(p)
    data = tmp_path / "a.npy"
    np.save(data, np.zeros(3))
    q = text(11, "child", parent=p, position=(1, 2, 3))
    q.filepath.append(str(data))
    raw.envelope(q)
    later = Q(11, "Text", name=q.name)
    later.transformation["scale"].x = 2
    later.text.str_text = "renamed"
    raw.envelope(later)
    sync(raw)
    obj = engine.held()[11]
    assert obj["transformation"] == {"position": [1, 2, 3, 0], "scale": [2, 0, 0, 0]}
    assert obj["parent"] == 10 and obj["parent_name"] == p.name and obj["to_panel"] == p.name
    assert obj["filepath"] == [str(data)]
    assert obj["sends"] == 2
    assert engine.problems() == []


def test_debug_send_is_recorded(raw, engine):
    q = text(12, "d")
    q.debug.id, q.debug.type = 12, "Text"
    raw.envelope(q)
    raw.envelope(text(13, "plain"))
    sync(raw)
    objs = engine.held()
    assert objs[12]["debug"] is True and objs[12]["debug_record"]["type"] == "Text"
    assert objs[13]["debug"] is False


def test_remove_takes_what_is_attached(raw, engine):
    outer, other = panel(1), panel(2)
    inner = panel(3, parent=outer)
    for q in (outer, other, inner, text(4, "a", parent=outer), text(5, "b", parent=inner), text(6, "c", parent=other)):
        raw.envelope(q)
    raw.envelope(qobj_msg.Qobj(id=1, type="Panel", name=outer.name, opcode=opcode_msg.REMOVE))
    sync(raw)
    assert sorted(engine.held()) == [2, 6]
    assert engine.log()[-2]["result"] == "removed 4 objects"


def test_wipe_and_shutwindow(raw, engine):
    raw.envelope(text(1, "a"))
    shut = Q(50, "ShutWindow")
    shut.shutwindow.close = True
    raw.envelope(shut)
    raw.envelope(text(2, "ignored"))
    sync(raw)
    scene = engine.scene()
    assert scene["window_open"] is False and [o["id"] for o in scene["objects"]] == [1]
    assert any("window is closed" in p["problem"] for p in engine.problems())
    replies, error = raw.request(load_request(51, ASSETS[0]))
    assert "window is closed" in error

    wipe = Q(52, "WipeScene")
    wipe.wipescene.clear = True
    raw.envelope(wipe)
    raw.envelope(text(3, "after"))
    sync(raw)
    scene = engine.scene()
    assert scene["window_open"] is True and [o["id"] for o in scene["objects"]] == [3]


def test_wipe_with_clear_false_changes_nothing(raw, engine):
    raw.envelope(text(1, "a"))
    wipe = Q(52, "WipeScene")
    wipe.wipescene.SetInParent()
    raw.envelope(wipe)
    sync(raw)
    assert list(engine.held()) == [1]


# --------------------------------------------------------------------------
# what the engine checks

def pickled_npy():
    buf = io.BytesIO()
    np.save(buf, np.array([{"a": 1}], dtype=object), allow_pickle=True)
    return buf.getvalue()


def numpy_with(data):
    q = Q(20, "Numpy")
    q.numpy.np_array.append(data)
    return q


def image_with(data):
    q = Q(20, "Image")
    q.image.np_array.append(data)
    return q


def onnx_with(**fields):
    q = Q(20, "Onnx")
    for key, value in fields.items():
        setattr(q.onnx, key, value)
    return q


def dict_inputs_with(data, keys=("x",)):
    q = Q(20, "Onnx")
    q.onnx.dict_inputs.key.extend(keys)
    q.onnx.dict_inputs.np_array.add().np_array.append(data)
    return q


def xai_with(data):
    q = Q(20, "Onnx")
    preview = q.onnx.xai_dict.add()
    preview.node_name, preview.type, preview.preview_data = "conv1", "gradcam", data
    return q


def path_with(path):
    q = Q(20, "Table")
    q.table.header.value = 0
    q.filepath.append(path)
    return q


def texture_with(path):
    q = Q(20, "Particles")
    q.particles.particle_texture.value = path
    return q


GOOD = npy(np.arange(6, dtype=np.float32).reshape(2, 3))


@pytest.mark.parametrize("qobj, expected", [
    (numpy_with(b"not an array"), "numpy.np_array[0]: not an NPY image"),
    (numpy_with(GOOD[:-4]), "numpy.np_array[0]: unreadable NPY image"),
    (numpy_with(GOOD + b"junk"), "numpy.np_array[0]: 4 bytes follow the NPY image"),
    (numpy_with(pickled_npy()), "numpy.np_array[0]: unreadable NPY image"),
    (image_with(b""), "image.np_array[0]: empty"),
    (onnx_with(np_bytes=b"\x93NUMPY garbage"), "onnx.np_bytes: unreadable NPY image"),
    (dict_inputs_with(b"xx"), "onnx.dict_inputs['x'].np_array[0]: not an NPY image"),
    (dict_inputs_with(GOOD, keys=()), "onnx.dict_inputs: 0 keys for 1 arrays"),
    (xai_with(b"zz"), "onnx.xai_dict[0] (gradcam, node 'conv1').preview_data: not an NPY image"),
    (onnx_with(onnx_filepath="model.onnx"), "onnx.onnx_filepath: path 'model.onnx' is not absolute"),
    (onnx_with(numpy_filepath="in.npy"), "onnx.numpy_filepath: path 'in.npy' is not absolute"),
    (onnx_with(verbosity="loud"), "onnx.verbosity: 'loud' is none of"),
    (path_with("data/table.csv"), "filepath[0]: path 'data/table.csv' is not absolute"),
    (path_with("/nonexistent/qalvor/table.csv"), "filepath[0]: no such file '/nonexistent/qalvor/table.csv'"),
    (texture_with("dot.png"), "particles.particle_texture: path 'dot.png' is not absolute"),
], ids=lambda v: v.split(":")[0] if isinstance(v, str) else v.type)
def test_bad_input_is_reported_not_fatal(raw, engine, qobj, expected):
    raw.envelope(qobj)
    sync(raw)
    problems = [p["problem"] for p in engine.problems()]
    assert any(p.startswith(expected) for p in problems), problems
    assert [e["problems"] for e in engine.log() if e["id"] == 20][0]
    assert 20 in engine.held()


def test_good_input_has_no_problems(raw, engine, tmp_path):
    table = tmp_path / "t.csv"
    table.write_text("a,b\n1,2\n")
    array = tmp_path / "x.npy"
    np.save(array, np.zeros((2, 2)))
    q = Q(21, "Onnx")
    q.onnx.np_bytes = GOOD
    q.onnx.numpy_filepath = str(array)
    q.onnx.dict_inputs.key.append("x")
    q.onnx.dict_inputs.np_array.add().np_array.append(GOOD)
    preview = q.onnx.xai_dict.add()
    preview.preview_data = GOOD
    q.onnx.verbosity = "default"
    raw.envelope(q)
    raw.envelope(path_with(str(table)))
    sync(raw)
    assert engine.problems() == []


# --------------------------------------------------------------------------
# form queries

@pytest.fixture
def small_scene(raw):
    main = panel(1, "Main")
    side = panel(2, "Side")
    for q in (main, side, text(3, "hello", parent=main, position=(1, 2, 3)), text(4, "bye", parent=main),
              panel(5, "Inner", parent=main), text(6, "deep", parent=panel(5, "Inner", parent=main))):
        raw.envelope(q)
    return raw


def test_form_query_for_the_scene(small_scene):
    replies, error = small_scene.request(form_query("scene", children=True))
    assert error is None and len(replies) == 1
    reply = replies[0]
    assert (reply.id, reply.type, reply.name, reply.opcode) == (70, "Form", "query", 5)
    form = reply.form
    assert form.type == "scene" and list(form.values) == [6, 3, 2, 1]
    assert list(form.words) == ["panel_1", "panel_2"]
    assert [f.words[0] for f in form.subforms] == ["panel_1", "panel_2"]
    assert [f.words[0] for f in form.subforms[0].subforms] == ["text_3", "text_4", "panel_5"]
    assert [f.words[0] for f in form.subforms[0].subforms[2].subforms] == ["text_6"]


@pytest.mark.parametrize("form_type, children, words, values, parent, subforms", [
    ("text_3", False, ["text_3", "Text", "text", "hello"], [1, 2, 3, 1, 1, 1, 0, 0, 0, 0], "panel_1", 0),
    ("Text", False, ["text_3", "Text", "text", "hello"], [1, 2, 3, 1, 1, 1, 0, 0, 0, 0], "panel_1", 0),
    ("panel", False, ["panel_1", "Panel", "panel", "Main"], [0, 0, 0, 1, 1, 1, 0, 0, 0, 3], "scene", 0),
    ("panel_1", True, ["panel_1", "Panel", "panel", "Main"], [0, 0, 0, 1, 1, 1, 0, 0, 0, 3], "scene", 3),
    ("panel_5", True, ["panel_5", "Panel", "panel", "Inner"], [0, 0, 0, 1, 1, 1, 0, 0, 0, 1], "panel_1", 1),
    ("vertex", True, [], [], "", 0),
])
def test_form_query_for_an_element(small_scene, form_type, children, words, values, parent, subforms):
    replies, error = small_scene.request(form_query(form_type, children))
    assert error is None
    form = replies[0].form
    assert list(form.words) == words
    assert list(form.values) == values
    assert form.parent_name == parent
    assert len(form.subforms) == subforms
    assert form.has_subform_data == children


def test_form_query_as_envelope_is_a_problem(raw, engine):
    raw.envelope(form_query("scene"))
    sync(raw)
    assert any("form query sent as ENVELOPE" in p["problem"] for p in engine.problems())


# --------------------------------------------------------------------------
# save and load

def build_scene(raw):
    main = panel(1, "Main", width=0.5)
    raw.envelope(main)
    raw.envelope(text(2, "hello", parent=main, position=(1, 2, 3)))
    arr = Q(3, "Numpy")
    arr.numpy.np_array.append(GOOD)
    raw.envelope(arr)
    return main


def test_save_and_load_round_trip_into_a_panel(raw, engine, tmp_path):
    build_scene(raw)
    path = tmp_path / "scene.qvr"
    assert raw.request(save_request(40, path)) == ([], None)
    snap = snapshot_msg.Snapshot.FromString(path.read_bytes())
    assert [q.name for q in snap.qobj_pack] == ["panel_1", "text_2", "numpy_3"]
    assert snap.timestamp.seconds > 0
    saved = {q["name"]: q for q in engine.scene()["objects"]}

    target = panel(100, "Target")
    raw.envelope(target)
    replies, error = raw.request(load_request(41, path, into=target))
    assert error is None
    assert [(r.type, r.name, r.opcode) for r in replies] == [
        ("Panel", "panel_1~2", 5), ("Text", "text_2~2", 5), ("Numpy", "numpy_3~2", 5)]
    assert all(r.id & TOP_BIT for r in replies)
    assert len({r.id for r in replies}) == 3
    by_name = {r.name: r for r in replies}
    assert (by_name["panel_1~2"].panel_id.value, by_name["panel_1~2"].to_panel) == (100, target.name)
    assert (by_name["text_2~2"].panel_id.value, by_name["text_2~2"].to_panel) == (by_name["panel_1~2"].id, "panel_1~2")
    assert by_name["numpy_3~2"].panel_id.value == 100

    scene = {o["id"]: o for o in engine.scene()["objects"]}
    for reply in replies:
        loaded = scene[reply.id]
        original = saved[reply.name.split("~")[0]]
        assert loaded["payload"] == original["payload"]
        assert loaded["transformation"] == original["transformation"]
    assert scene[by_name["panel_1~2"].id]["parent"] == 100
    assert engine.problems() == []


def test_repeated_save_and_load_use_remembered_paths(raw, engine, tmp_path):
    build_scene(raw)
    path = tmp_path / "again.qvr"
    assert raw.request(save_request(40, path)) == ([], None)
    path.unlink()
    assert raw.request(save_request(40)) == ([], None)
    assert path.exists()

    target = panel(100, "Target")
    raw.envelope(target)
    first, error = raw.request(load_request(41, path, into=target))
    second, error2 = raw.request(load_request(41))
    assert error is None and error2 is None
    assert len(first) == len(second) == 3
    assert {r.panel_id.value for r in second if r.type != "Text"} == {100}
    assert [r.name for r in second] == ["panel_1~3", "text_2~3", "numpy_3~3"]


def test_load_without_any_path_is_an_error(raw):
    replies, error = raw.request(load_request(42))
    assert "load command without a file path" in error
    replies, error = raw.request(save_request(43))
    assert "save command without a file path" in error


@pytest.mark.parametrize("asset", ASSETS)
def test_engine_assets_load(raw, engine, asset):
    target = panel(1, "Target")
    raw.envelope(target)
    replies, error = raw.request(load_request(2, asset, into=target))
    assert error is None and replies
    assert engine.problems() == []
    assert all(o["parent"] is not None for o in engine.scene()["objects"] if o["id"] & TOP_BIT)


def test_radio_button_asset_holds_the_explainer_names(raw, engine):
    replies, _ = raw.request(load_request(2, ASSETS[2]))
    texts = [o["payload"]["str_text"] for o in engine.scene()["objects"] if o["member"] == "text"]
    assert texts == ["gradcam", "guided_gradcam"]


def test_load_tags_select_and_give_ids(raw, engine):
    target = panel(1, "Target")
    raw.envelope(target)
    replies, error = raw.request(load_request(2, ASSETS[2], into=target, tags=[(77, "gradcam")]))
    assert error is None
    assert [(r.id, r.name) for r in replies] == [(77, "gradcam")]
    assert replies[0].panel_id.value == 1
    # the same tagged load again updates object 77 instead of adding one
    replies, error = raw.request(load_request(2, tags=[(77, "gradcam")]))
    assert [(r.id, r.name) for r in replies] == [(77, "gradcam")]
    assert sorted(engine.held()) == [1, 77]
    # a tagged panel brings what is attached to it
    replies, error = raw.request(load_request(3, ASSETS[2], tags=[(0, "xai_radio_buttons")]))
    assert [r.name for r in replies] == ["xai_radio_buttons", "gradcam~2", "guided_gradcam"]


def test_load_tag_naming_nothing_is_an_error(raw, engine):
    replies, error = raw.request(load_request(2, ASSETS[2], tags=[(5, "nope")]))
    assert "load tag 'nope' names no object" in error
    assert engine.held() == {}


def test_link_goes_on_after_an_error(raw):
    assert raw.request(load_request(2, "missing.qvr"))[1]
    assert raw.request(load_request(3, ASSETS[0]))[1] is None


@pytest.fixture(scope="module")
def confined(tmp_path_factory):
    """An engine with its own asset folder and one folder it may write."""
    base = tmp_path_factory.mktemp("confined")
    assets, allowed, outside = base / "assets", base / "allowed", base / "outside"
    for folder in (assets / "forms", allowed, outside):
        folder.mkdir(parents=True)
    snap = snapshot_msg.Snapshot()
    snap.qobj_pack.add().CopyFrom(text(1, "outside"))
    (outside / "secret.qvr").write_bytes(snap.SerializeToString())
    (assets / "forms" / "inside.qvr").write_bytes(snap.SerializeToString())
    (assets / "escape.qvr").symlink_to(outside / "secret.qvr")
    (assets / "notascene.qvr").write_bytes(b"\xff\xfe not protobuf")
    (allowed / "link_out").symlink_to(outside)
    with EngineProcess(["--assets", str(assets), "--save-root", str(allowed)]) as process:
        yield process, assets, allowed, outside


@pytest.fixture
def confined_link(confined):
    process = confined[0]
    process.reset()
    raw = Raw(process)
    yield (raw,) + confined
    raw.close()


@pytest.mark.parametrize("path, expected", [
    ("forms/../../outside/secret.qvr", "leads out of the engine's asset folder"),
    ("escape.qvr", "leads out of the engine's asset folder"),
    ("forms/missing.qvr", "no such scene file 'forms/missing.qvr'"),
    ("notascene.qvr", "'notascene.qvr' is not a scene file"),
    ("forms", "cannot read scene file 'forms'"),
])
def test_load_refusals(confined_link, path, expected):
    raw, process = confined_link[:2]
    replies, error = raw.request(load_request(5, path))
    assert replies == [] and expected in error
    assert process.scene()["objects"] == []


def test_load_inside_confined_assets_works(confined_link):
    raw, process = confined_link[:2]
    replies, error = raw.request(load_request(5, "forms/inside.qvr"))
    assert error is None and [r.name for r in replies] == ["text_1"]


@pytest.mark.parametrize("where, expected", [
    (lambda allowed, outside: "relative.qvr", "save path 'relative.qvr' is not absolute"),
    (lambda allowed, outside: outside / "x.qvr", "lies outside the folders the engine may write"),
    (lambda allowed, outside: allowed / "link_out" / "x.qvr", "lies outside the folders the engine may write"),
    (lambda allowed, outside: allowed / ".." / "outside" / "x.qvr", "lies outside the folders the engine may write"),
    (lambda allowed, outside: allowed, "is a folder"),
    (lambda allowed, outside: allowed / "no" / "such" / "x.qvr", "cannot write scene file"),
])
def test_save_refusals(confined_link, where, expected):
    raw, process, assets, allowed, outside = confined_link
    path = where(allowed, outside)
    replies, error = raw.request(save_request(6, path))
    assert expected in error
    assert os.listdir(outside) == ["secret.qvr"]
    assert sorted(os.listdir(allowed)) == ["link_out"]


def test_save_inside_the_root_leaves_no_temp_file(confined_link):
    raw, process, assets, allowed, outside = confined_link
    raw.envelope(text(1, "x"))
    assert raw.request(save_request(6, allowed / "s.qvr")) == ([], None)
    assert sorted(os.listdir(allowed)) == ["link_out", "s.qvr"]


# --------------------------------------------------------------------------
# a remote client, logging, summary, CONTROL

def test_remote_client_paths(tmp_path):
    data = tmp_path / "x.npy"
    np.save(data, np.zeros(2))
    with EngineProcess(["--machine", "another-machine"]) as process:
        raw = Raw(process)
        assert raw.hello["machine"] == "another-machine"
        raw.envelope(numpy_with(GOOD))
        q = Q(21, "Numpy")
        q.filepath.append(str(data))
        raw.envelope(q)
        replies, error = raw.request(load_request(22, str(tmp_path / "s.qvr")))
        assert "another machine" in error
        replies, error = raw.request(load_request(23, ASSETS[0]))
        assert error is None
        problems = [p["problem"] for p in process.problems()]
        assert len(problems) == 1 and "engine on another machine" in problems[0]
        raw.close()


def test_log_and_summary_files(tmp_path):
    log, summary = tmp_path / "engine.jsonl", tmp_path / "summary.json"
    with EngineProcess(["--log", str(log), "--summary", str(summary)]) as process:
        raw = Raw(process)
        raw.envelope(panel(1, "Main"))
        raw.envelope(numpy_with(b"bad"))
        raw.request(form_query("scene"))
        on_demand = process.summary()
        assert json.loads(summary.read_text()) == on_demand
        raw.close()
    lines = [json.loads(line) for line in log.read_text().splitlines()]
    assert [(e["kind"], e["type"], e["member"]) for e in lines] == [
        ("ENVELOPE", "Panel", "panel"), ("ENVELOPE", "Numpy", "numpy"), ("REQUEST", "Form", "form")]
    assert lines[1]["problems"] and lines[0]["sizes"]["envelope"] == len(panel(1, "Main").SerializeToString())
    final = json.loads(summary.read_text())
    assert final["objects"] == 2 and final["types"] == {"Panel": 1, "Numpy": 1}
    assert final["received"]["envelopes"] == 2 and final["received"]["requests"] == 1
    assert final["problems"] == 1


def test_control_commands(raw, engine):
    raw.envelope(text(1, "a"))
    raw.envelope(numpy_with(b"bad"))
    sync(raw)
    entries = engine.log()
    assert [e["index"] for e in entries] == [0, 1, 2]
    assert engine.log(since=2) == entries[2:]
    assert entries[0]["envelope"]["text"] == {"str_text": "a"}
    assert envelope_of(entries[1]) == numpy_with(b"bad")
    assert len(engine.problems()) == 1
    with pytest.raises(RuntimeError, match="unknown CONTROL command 'dance'"):
        engine.control("dance")
    engine.reset()
    assert engine.scene()["objects"] == [] and engine.log() == [] and engine.problems() == []


def test_control_payload_that_is_not_json(raw):
    raw.send(CONTROL, b"not json")
    kind, payload = raw.read()
    answer = json.loads(payload)
    assert kind == CONTROL and answer["ok"] is False and "not a JSON object" in answer["error"]


def test_port_in_use_is_a_clear_failure(engine):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.dirname(os.path.dirname(os.path.dirname(qalvor.headless.__file__)))]
        + ([os.environ["PYTHONPATH"]] if os.environ.get("PYTHONPATH") else [])))
    done = subprocess.run([sys.executable, "-m", "qalvor.headless", "--port", str(engine.port), "--quiet"],
                          capture_output=True, text=True, timeout=60, env=env)
    assert done.returncode == 1
    assert "cannot listen on 127.0.0.1:%d" % engine.port in done.stderr


def test_shutdown_ends_the_process():
    process = EngineProcess()
    process.control("shutdown")
    assert process.process.wait(10) == 0
    process.stop()


# --------------------------------------------------------------------------
# a model's inputs, sent in one form after another

def plus_one_model():
    """y = x + 1 for a float32 [1, 2] input."""
    from onnx import TensorProto, helper, numpy_helper
    one = numpy_helper.from_array(np.ones((1, 2), np.float32), "one")
    graph = helper.make_graph([helper.make_node("Add", ["x", "one"], ["y"])], "plus_one",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 2])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 2])], [one])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], ir_version=8)


def with_inputs(q, form, value, tmp_path):
    array = np.full((1, 2), value, np.float32)
    if form == "dict_inputs":
        q.onnx.dict_inputs.key.append("x")
        q.onnx.dict_inputs.np_array.add().np_array.append(npy(array))
    elif form == "np_bytes":
        q.onnx.np_bytes = npy(array)
    else:
        path = tmp_path / ("inputs_%g.npy" % value)
        np.save(path, array)
        q.onnx.numpy_filepath = str(path)
    return q


@pytest.mark.parametrize("first, later", [
    ("dict_inputs", "np_bytes"),
    ("np_bytes", "dict_inputs"),
    ("numpy_filepath", "np_bytes"),
    ("dict_inputs", "numpy_filepath"),
])
def test_a_later_input_form_replaces_the_earlier_ones(raw, engine, tmp_path, first, later):
    q = with_inputs(Q(30, "Model"), first, 1, tmp_path)
    q.onnx.onnx_bytes = plus_one_model().SerializeToString()
    q.onnx.execute_model = True
    raw.envelope(q)
    q = with_inputs(Q(30, "Model"), later, 5, tmp_path)
    q.onnx.execute_model = True
    raw.envelope(q)
    sync(raw)
    held = engine.held()[30]
    assert held["model"]["run"]["input_form"] == later
    assert held["model"]["run"]["outputs"][0]["values"] == [[6.0, 6.0]]
    assert first not in held["payload"]
    # the saved scene holds the later inputs only: loaded, the model runs on them
    assert raw.request(save_request(31, tmp_path / "model.qvr")) == ([], None)
    wipe = Q(32, "WipeScene")
    wipe.wipescene.clear = True
    raw.envelope(wipe)
    replies, error = raw.request(load_request(33, tmp_path / "model.qvr"))
    assert error is None
    run = engine.held()[replies[0].id]["model"]["run"]
    assert run["input_form"] == later and run["outputs"][0]["values"] == [[6.0, 6.0]]
    assert engine.problems() == []


# --------------------------------------------------------------------------
# a link reset in the middle of a frame

KILLED_CLIENT = """
import select, socket, struct, sys, time
sock = socket.create_connection(("127.0.0.1", %d))
hello = b"client=qalvor test\\nmachine=x\\n"
sock.sendall(struct.pack("<4sBBHI", b"QLVR", 1, 1, 0, len(hello)) + hello)
select.select([sock], [], [], 20)  # the engine's HELLO has arrived, and stays unread
sock.sendall(struct.pack("<4sBBHI", b"QLVR", 1, 2, 0, 100) + b"abc")
print("ready", flush=True)
time.sleep(60)
"""


@pytest.mark.parametrize("how", ["no-linger", "killed"])
def test_link_reset_mid_frame_is_logged(engine, how, wait_until):
    if how == "no-linger":
        raw = Raw(engine)
        raw.sock.sendall(header(ENVELOPE, 100) + b"abc")
        raw.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        raw.close()  # a reset, not a close: the linger time is zero
    else:
        client = subprocess.Popen([sys.executable, "-c", KILLED_CLIENT % engine.port], stdout=subprocess.PIPE,
                                  text=True)
        assert client.stdout.readline() == "ready\n"
        client.kill()  # the unread HELLO makes the kernel reset the link
        client.wait()
        client.stdout.close()
    wait_until(lambda: any("reset the link in the middle of a frame payload" in p["problem"]
                           and "of 100 bytes" in p["problem"] for p in engine.problems()),
               message="no problem recorded for the reset link")
    assert engine.control("ping")["ok"]


# --------------------------------------------------------------------------
# large arrays: the same checks and answers as small ones

BIG = npy(np.arange(300_000, dtype=np.float64))  # 2.4 MB


@pytest.mark.parametrize("data", [GOOD, GOOD + b"junk", GOOD[:-4], pickled_npy(), b"", b"not an array",
                                  npy(np.zeros((0, 3), ">i2")), BIG[:-1]],
                         ids=["good", "trailing", "short", "pickled", "empty", "not-npy", "empty-array", "big-short"])
@pytest.mark.parametrize("member", ["numpy", "image"])
def test_large_envelopes_get_the_same_checks(raw, engine, member, data):
    small = Q(20, member.capitalize())
    getattr(small, member).np_array.append(data)
    raw.envelope(small)
    sync(raw)
    expected = [p["problem"] for p in engine.problems()]
    engine.reset()
    # a large envelope whose payload comes in several records (as the client writes it),
    # after a record of another member that clears what came before it
    def record(**fields):
        q = qobj_msg.Qobj()
        for name, value in fields.items():
            if name == "text":
                q.text.str_text = value
            else:
                getattr(q, name).np_array.append(value)
        return q.SerializeToString()

    first = Q(21, member.capitalize())
    getattr(first, member).np_array.append(BIG)
    raw.send(ENVELOPE, first.SerializeToString() + record(text="clears")
             + record(**{member: BIG}) + record(**{member: data}))
    sync(raw)
    problems = [p["problem"] for p in engine.problems()]
    held = engine.held()[21]
    assert held["payload"]["np_array"][0]["bytes"] == len(BIG) and len(held["payload"]["np_array"]) == 2
    assert problems == [p.replace("[0]", "[1]", 1) for p in expected]


def test_large_arrays_are_kept_merged_saved_and_replaced(raw, engine, tmp_path):
    def held_arrays():
        sync(raw)
        return [x["bytes"] for x in engine.held()[20]["payload"]["np_array"]]

    first = numpy_with(BIG)
    first.numpy.visualize = True
    raw.envelope(first)
    later = Q(20, "Numpy")
    later.numpy.read_as_1d = True
    raw.envelope(later)  # no arrays: the stored ones stay
    assert held_arrays() == [len(BIG)]
    payload = engine.held()[20]["payload"]
    assert payload["visualize"] is True and payload["read_as_1d"] is True
    assert payload["np_array"][0]["npy"] == {"shape": [300000], "dtype": "float64"}
    assert raw.request(save_request(40, tmp_path / "big.qvr")) == ([], None)
    saved = snapshot_msg.Snapshot.FromString((tmp_path / "big.qvr").read_bytes()).qobj_pack[0]
    assert list(saved.numpy.np_array) == [BIG] and saved.numpy.read_as_1d
    raw.envelope(numpy_with(GOOD))  # small arrays replace large ones, and the other way round
    assert held_arrays() == [len(GOOD)]
    raw.envelope(numpy_with(BIG))
    assert held_arrays() == [len(BIG)]
    replies, error = raw.request(load_request(41, tmp_path / "big.qvr"))
    loaded = engine.held()[replies[0].id]["payload"]
    assert [x["bytes"] for x in loaded["np_array"]] == [len(BIG)] and loaded["read_as_1d"] is True
    assert engine.problems() == []


# --------------------------------------------------------------------------
# a save writes the scene object by object, the same bytes as one Snapshot message

@pytest.fixture(scope="module")
def engine_here(tmp_path_factory):
    """The headless engine served from this process (over a real socket), so a test can
    read the scene it holds."""
    from qalvor.headless.__main__ import DEFAULT_ASSETS
    from qalvor.headless.server import make_engine

    class Here:
        pass

    here = Here()
    here.engine = make_engine(DEFAULT_ASSETS, [str(tmp_path_factory.getbasetemp())], quiet=True)
    here.host, here.port = here.engine.bind("127.0.0.1", 0)
    thread = threading.Thread(target=here.engine.serve_forever, daemon=True)
    thread.start()
    yield here
    here.engine.shutdown()
    thread.join(10)


@pytest.fixture
def raw_here(engine_here):
    engine_here.engine._reset(0)
    raw = Raw(engine_here)
    yield raw
    raw.close()


def with_unknown_field(qobj, member):
    """The envelope's bytes followed by a record of `member` holding a field its schema
    does not know (number 15, "abc")."""
    number = qobj.DESCRIPTOR.fields_by_name[member].number
    return qobj.SerializeToString() + bytes([number << 3 | 2, 5, 15 << 3 | 2, 3]) + b"abc"


def arrays_kept_as_views(raw, tmp_path):
    first = numpy_with(BIG)
    first.numpy.visualize = True
    raw.envelope(first)
    later = Q(20, "Numpy")
    later.numpy.read_as_1d = True
    raw.envelope(later)  # merged: the stored images stay
    two = Q(21, "Image")
    two.image.np_array.extend([BIG, npy(np.ones((500, 600), np.float32))])
    two.image.highlight.x = 1.0
    raw.envelope(two)
    odd = Q(22, "Numpy")
    odd.numpy.np_array.append(BIG)
    raw.send(ENVELOPE, with_unknown_field(odd, "numpy"))


def arrays_parsed_whole(raw, tmp_path):
    raw.envelope(numpy_with(GOOD))
    two = Q(21, "Numpy")
    two.numpy.np_array.extend([GOOD, npy(np.zeros((3, 4)))])
    two.numpy.visualize = True
    raw.envelope(two)
    picture = Q(22, "Image")
    picture.image.np_array.append(GOOD)
    picture.image.highlight.w = 0.5
    raw.envelope(picture)
    raw.send(ENVELOPE, with_unknown_field(numpy_with(GOOD), "numpy"))  # id 20 again: merged
    raw.envelope(text(23, "x" * (2 << 20)))  # a large envelope without arrays


def models(raw, tmp_path):
    q = Q(30, "Model")
    q.onnx.onnx_bytes = plus_one_model().SerializeToString()
    q.onnx.np_bytes = npy(np.ones((1, 2), np.float32))
    preview = q.onnx.xai_dict.add()
    preview.node_name, preview.type, preview.preview_data = "add", "gradcam", GOOD
    raw.envelope(q)
    later = Q(30, "Model")
    later.onnx.verbosity = "info"
    later.onnx.dict_inputs.key.append("x")
    later.onnx.dict_inputs.np_array.add().np_array.append(npy(np.ones((1, 2), np.float32)))
    raw.envelope(later)


def panels_charts_and_attachments(raw, tmp_path):
    main = panel(1, "Main", width=0.5)
    main.transformation["position"].x = 2.0
    raw.envelope(main)
    inner = panel(2, "Inner", parent=main)
    raw.envelope(inner)
    raw.envelope(text(3, "hello", parent=inner, position=(1, 2, 3)))
    chart = Q(4, "Chart")
    chart.chart.title = "loss"
    series = chart.chart.metrics.add(label="train")
    series.points_x.extend([0, 1, 2])
    series.points_y.extend([0.5, 0.25, 0.125])
    chart.chart.sequential_window.value = 10
    chart.panel_id.value, chart.to_panel = 1, main.name
    raw.envelope(chart)
    moved = Q(5, "Text")
    moved.text.str_text = "moved"
    for key in ("position", "scale", "rotation", "zz", "aa", "mm"):
        vec = moved.transformation[key]
        vec.x, vec.y, vec.z = 1, 2, 3
    moved.to_panel = "nowhere"
    moved.debug.id = 5
    moved.filepath.append(str(tmp_path))
    raw.envelope(moved)
    raw.envelope(Q(6, "Text"))  # a header, no payload
    empty = Q(7, "Numpy")
    empty.numpy.SetInParent()
    raw.envelope(empty)
    later = panel(1, "Main", height=0.25)
    later.panel.bg_color.x = 1.0
    raw.envelope(later)


def loaded_back(raw, tmp_path):
    arrays_kept_as_views(raw, tmp_path)
    panels_charts_and_attachments(raw, tmp_path)
    assert raw.request(save_request(98, tmp_path / "first.qvr")) == ([], None)
    replies, error = raw.request(load_request(97, tmp_path / "first.qvr"))
    assert error is None and len(replies) == 10


@pytest.mark.parametrize("build", [arrays_kept_as_views, arrays_parsed_whole, models,
                                   panels_charts_and_attachments, loaded_back])
def test_a_save_writes_the_bytes_of_the_scene_as_one_snapshot(engine_here, raw_here, tmp_path, build):
    from qalvor.headless import scenefiles
    build(raw_here, tmp_path)
    path = tmp_path / "scene.qvr"
    assert raw_here.request(save_request(99, path)) == ([], None)
    data = path.read_bytes()
    engine = engine_here.engine
    with engine.lock:
        whole = scenefiles.snapshot(engine.scene)
        views = [obj.images is not None for obj in engine.scene.objects.values()]
    whole.timestamp.CopyFrom(snapshot_msg.Snapshot.FromString(data).timestamp)
    assert data == whole.SerializeToString()
    assert len(whole.qobj_pack) == len(views) > 0
    assert any(views) == (build in (arrays_kept_as_views, loaded_back))
    problems = [p["problem"] for p in engine.problem_list.items]
    assert all(p.startswith("transformation: unknown key") for p in problems), problems


def test_a_save_writes_the_scene_as_it_was_when_it_began(engine_here, raw_here, tmp_path):
    """What arrives while a save writes (payloads merged, images and headers replaced,
    objects removed) is not in the file; the scene takes it in all the same."""
    from qalvor.headless import scenefiles
    arrays_kept_as_views(raw_here, tmp_path)
    models(raw_here, tmp_path)
    panels_charts_and_attachments(raw_here, tmp_path)
    sync(raw_here)
    engine = engine_here.engine
    with engine.lock:
        lent = scenefiles.LentScene(engine.scene)
        before = scenefiles.snapshot(engine.scene)
    before.timestamp.CopyFrom(lent.head.timestamp)
    model = Q(30, "Model")
    model.onnx.verbosity = "error"  # a model payload is merged into
    raw_here.envelope(model)
    raw_here.envelope(panel(2, "Renamed"))
    raw_here.envelope(numpy_with(npy(np.full(300_000, 7.0))))  # new images for id 20
    raw_here.envelope(Q(6, "Text", opcode=opcode_msg.REMOVE))
    sync(raw_here)
    assert b"".join(lent.parts()) == before.SerializeToString()
    with engine.lock:
        lent.give_back()
        objects = engine.scene.objects
        assert objects[30].payload.verbosity == "error" and 6 not in objects
        assert all(obj.lent == 0 for obj in objects.values())


# --------------------------------------------------------------------------
# saves of one file that overlap: the file holds the scene of the save that began last

@pytest.mark.parametrize("paths, finish, expected", [
    (["shared.qvr", "shared.qvr"], [1, 0], {"shared.qvr": 1}),
    (["shared.qvr", "shared.qvr", "shared.qvr"], [0, 2, 1], {"shared.qvr": 2}),
    (["shared.qvr", "other.qvr", "shared.qvr"], [2, 1, 0], {"shared.qvr": 2, "other.qvr": 1}),
    (["shared.qvr", "via/shared.qvr"], [1, 0], {"shared.qvr": 1}),
    (["alias.qvr", "shared.qvr"], [1, 0], {"shared.qvr": 1}),
], ids=["later-finishes-first", "first-then-last-then-middle", "another-file-between",
        "through-a-folder-link", "through-a-file-link"])
def test_overlapping_saves_of_one_file_keep_the_scene_of_the_last_begun(engine_here, raw_here, tmp_path,
                                                                        monkeypatch, paths, finish, expected):
    """Save i comes from a link of its own, which wipes the scene, puts the text "scene i"
    into it and saves to paths[i] (in tmp_path, where "via" links to tmp_path itself and
    "alias.qvr" to "shared.qvr"); each save is held as it begins writing, until all have
    begun, and then let go in the order `finish`, each answering DONE before the next goes
    on. Each file of `expected` holds the scene of the save given, and no temporary file
    is left."""
    from qalvor.headless import scenefiles
    os.symlink(tmp_path, tmp_path / "via")
    os.symlink("shared.qvr", tmp_path / "alias.qvr")
    gates = [(threading.Event(), threading.Event()) for _ in paths]  # (began writing, go on)
    turns = iter(gates)
    parts = scenefiles.LentScene.parts

    def held(lent):
        began, go = next(turns)
        began.set()
        assert go.wait(30), "the test never let this save go on"
        yield from parts(lent)

    monkeypatch.setattr(scenefiles.LentScene, "parts", held)
    links = [Raw(engine_here) for _ in paths]
    wipe = Q(50, "WipeScene")
    wipe.wipescene.clear = True
    try:
        for i, (link, path, (began, go)) in enumerate(zip(links, paths, gates)):
            link.envelope(wipe)
            link.envelope(text(1, "scene %d" % i))
            link.send(REQUEST, save_request(60 + i, tmp_path / path).SerializeToString())
            assert began.wait(30), "save %d did not begin" % i
        for i in finish:
            gates[i][1].set()
            assert links[i].answer() == ([], None), "save %d" % i
    finally:
        for began, go in gates:
            go.set()
        for link in links:
            link.close()
    held_scenes = {name: [q.text.str_text for q in
                          snapshot_msg.Snapshot.FromString((tmp_path / name).read_bytes()).qobj_pack]
                   for name in expected}
    assert held_scenes == {name: ["scene %d" % i] for name, i in expected.items()}
    assert sorted(os.listdir(tmp_path)) == sorted(["alias.qvr", "via"] + list(expected))
    assert engine_here.engine.commands.files.order._files == {}  # no save under way: nothing kept
