"""The text and image scene objects (qalvor.render.text, qalvor.render.image):
what their setters put on the wire, as the headless engine received it."""

import copy
import io
import os

import numpy as np
import pytest

from qalvor.render.image import Image
from qalvor.render.panel import Panel
from qalvor.render.text import Text


def xyz(v):
    return (v.x, v.y, v.z)


def xyzw(v):
    return (v.x, v.y, v.z, v.w)


def npy_of(raw):
    return np.load(io.BytesIO(raw), allow_pickle=False)


# --------------------------------------------------------------------------
# Text


def test_dashboard_text_end_to_end(engine, link):
    panel = Panel(link, "metrics", 0.3, 1, 0, 0, "", 0)
    panel.update()
    txt = (Text(link, "")
           .font("roboto-mono-bold").font_size(0.4).color((0.9, 0.9, 0.9)).align("center")
           .billboard(True).chars_per_line(50).precision(5).prefix("acc: ").postfix(" %")
           .gradient(color_list=((1, 0, 0), (0, 1, 0), (0, 0, 1)))
           .position(0, 1.5, 0).scale(1, 1, 1).send_to(panel))
    assert len(engine.received(link)) == 1  # the panel; nothing of the text before update()
    env = engine.sent(txt.text("Accuracy"), returns=None)
    t = env.text
    assert env.type == "Text" and env.WhichOneof("data") == "text"
    assert t.WhichOneof("text_types") == "str_text" and t.str_text == "Accuracy"
    assert t.font.value == "roboto-mono-bold"
    assert t.font_size.value == pytest.approx(0.4)
    assert xyz(t.color) == pytest.approx((0.9, 0.9, 0.9))
    assert t.align.value == "center" and t.billboard.value == "true"
    assert (t.chars_per_line.value, t.precision.value) == (50, 5)
    assert (t.prefix.value, t.postfix.value) == ("acc: ", " %")
    assert [xyzw(c) for c in t.gradient] == [(1, 0, 0, 1), (0, 1, 0, 1), (0, 0, 1, 1)]
    assert env.panel_id.value == panel.get_id()
    assert engine.held(link)[txt.get_id()]["parent"] == panel.get_id()
    # a shown text changes with text() then update()
    env = engine.sent(txt.text("Accuracy 0.97"), returns=None)
    assert env.text.str_text == "Accuracy 0.97"
    assert engine.held(link)[txt.get_id()]["payload"]["str_text"] == "Accuracy 0.97"
    assert engine.problems() == []


@pytest.mark.parametrize("call, field, expected", [
    (lambda t: t.text("hi"), "str_text", "hi"),
    (lambda t: t.text(""), "str_text", ""),
    (lambda t: t.text(0.25), "num_text", 0.25),
    (lambda t: t.text(7), "num_text", 7.0),
    (lambda t: t.text(np.float32(2.5)), "num_text", 2.5),
    (lambda t: t.text(2**40 + 1), "str_text", str(2**40 + 1)),  # beyond float precision: exact digits
    (lambda t: t.font("roboto-mono"), "font", "roboto-mono"),
    (lambda t: t.font_size(12), "font_size", 12.0),
    (lambda t: t.chars_per_line(50), "chars_per_line", 50),
    (lambda t: t.precision(5), "precision", 5),
    (lambda t: t.precision(np.int64(0)), "precision", 0),
    (lambda t: t.align("left"), "align", "left"),
    (lambda t: t.align("right"), "align", "right"),
    (lambda t: t.valign("bottom"), "valign", "bottom"),
    (lambda t: t.billboard(True), "billboard", "true"),
    (lambda t: t.billboard(False), "billboard", "false"),
    (lambda t: t.fixed(True), "fixed", "true"),
    (lambda t: t.prefix("$"), "prefix", "$"),
    (lambda t: t.postfix(None), "postfix", ""),
    (lambda t: t.color((1, 0.5, 0)), "color", (1, 0.5, 0)),
    (lambda t: t.color([0, 0, 0]), "color", (0, 0, 0)),  # black is sent, not dropped
    (lambda t: t.highlight((1, 1, 0)), "highlight", (1, 1, 0, 1)),
    (lambda t: t.highlight((1, 1, 0, 0.5)), "highlight", (1, 1, 0, 0.5)),
])
def test_setter_writes_its_field(engine, link, call, field, expected):
    txt = Text(link)
    assert call(txt) is txt
    t = engine.sent(txt, returns=None).text
    assert t.HasField(field)
    value = getattr(t, field)
    if field in ("color",):
        value = xyz(value)
    elif field == "highlight":
        value = xyzw(value)
    elif hasattr(value, "value"):
        value = value.value
    assert value == pytest.approx(expected) if not isinstance(expected, str) else value == expected


@pytest.mark.parametrize("call, error, words", [
    (lambda t: t.text(None), TypeError, "text() needs a string or a number"),
    (lambda t: t.text(True), TypeError, "text() needs a string or a number"),
    (lambda t: t.font(3), TypeError, "font() needs a string"),
    (lambda t: t.font_size(0), ValueError, "font_size() needs a size above 0"),
    (lambda t: t.font_size("big"), TypeError, "font_size() needs a number"),
    (lambda t: t.font_size(float("nan")), ValueError, "font_size() needs a finite number"),
    (lambda t: t.chars_per_line(0), ValueError, "chars_per_line() must be from 1"),
    (lambda t: t.chars_per_line(2.5), TypeError, "chars_per_line() needs a whole number"),
    (lambda t: t.precision(-1), ValueError, "precision() must be from 0"),
    (lambda t: t.precision(2**31), ValueError, "precision() must be from 0 to 2147483647"),
    (lambda t: t.color((1, 0)), ValueError, "color() needs 3 numbers"),
    (lambda t: t.color("red"), TypeError, "color() needs a colour"),
    (lambda t: t.color((1, "x", 0)), TypeError, "color() needs a number"),
    (lambda t: t.align("middle"), ValueError, 'align() must be one of "left", "center", "right"'),
    (lambda t: t.valign("center"), ValueError, "valign() must be one of"),
    (lambda t: t.billboard(1), TypeError, "billboard() needs True, False or a mode string"),
    (lambda t: t.gradient(color_list="red"), TypeError, "gradient() needs a sequence of colours"),
    (lambda t: t.gradient(color_list=((1, 0, 0), (1, 0))), ValueError, "gradient() colour needs 3 or 4"),
    (lambda t: t.prefix(5), TypeError, "prefix() needs a string"),
])
def test_bad_values_are_named_and_change_nothing(link, call, error, words):
    txt = Text(link, "kept").gradient(color_list=((0, 0, 0),))
    before = txt.proto.SerializeToString()
    with pytest.raises(error) as info:
        call(txt)
    assert words in str(info.value)
    assert txt.proto.SerializeToString() == before


def test_gradient_replaces_the_list(engine, link):
    txt = Text(link, "g").gradient(color_list=((1, 0, 0), (0, 1, 0)))
    txt.update()
    txt.gradient(color_list=[(0, 0, 1, 0.5)])
    t = engine.sent(txt, returns=None).text
    assert [xyzw(c) for c in t.gradient] == [(0, 0, 1, 0.5)]
    assert engine.held(link)[txt.get_id()]["payload"]["gradient"] == [{"z": 1.0, "w": 0.5}]


def test_text_settings_stay_and_every_send_carries_the_whole_text(engine, link):
    txt = Text(link, "a").font("roboto-mono").color((1, 0, 0)).precision(3)
    first = engine.sent(txt, returns=None).text
    second = engine.sent(txt.text(1.5), returns=None).text
    assert second.font.value == "roboto-mono" and second.precision.value == 3
    assert second.WhichOneof("text_types") == "num_text" and second.num_text == 1.5
    assert first.str_text == "a"
    assert engine.held(link)[txt.get_id()]["payload"] == {"num_text": 1.5, "color": {"x": 1.0}, "font": "roboto-mono",
                                                   "precision": 3}


def test_an_empty_text_is_still_a_text(engine, link):
    bare = Text(link)
    assert engine.sent(bare, returns=None).WhichOneof("data") == "text"
    assert engine.held(link)[bare.get_id()]["member"] == "text"
    empty = Text(link, "")
    assert empty.proto.text.WhichOneof("text_types") == "str_text"
    assert engine.sent(empty, returns=None).text.WhichOneof("text_types") == "str_text"


def test_text_delete(engine, link):
    txt = Text(link, "bye")
    txt.update()
    txt.delete()
    link.control('{"cmd": "ping"}')
    assert engine.scene()["objects"] == []


def test_text_copy_is_independent(engine, link):
    txt = Text(link, "one").font("roboto-mono").position(1, 2, 3)
    twin = copy.copy(txt)
    assert twin.proto is not txt.proto and twin.get_id() != txt.get_id()
    twin.text("two").font("roboto-mono-bold").set_random_unique_name()
    assert txt.proto.text.str_text == "one" and txt.proto.text.font.value == "roboto-mono"
    assert twin.get_name() != txt.get_name()
    txt.update()
    twin.update()
    assert engine.held(link)[txt.get_id()]["payload"]["str_text"] == "one"
    assert engine.held(link)[twin.get_id()]["payload"] == {"str_text": "two", "font": "roboto-mono-bold"}
    assert engine.held(link)[twin.get_id()]["transformation"]["position"][:3] == [1, 2, 3]


# --------------------------------------------------------------------------
# Image


PICTURES = [
    np.zeros((4, 5, 3), np.uint8),
    np.random.default_rng(1).random((6, 2, 4)).astype(np.float32),
    np.arange(12, dtype=np.int16).reshape(3, 4),
    np.ones((2, 2, 1), bool),
]


@pytest.mark.parametrize("picture", PICTURES, ids=lambda a: "%s%s" % (a.dtype, a.shape))
def test_image_from_an_array(engine, link, picture):
    img = Image(link, data=picture)
    assert engine.log() == []
    env = engine.sent(img, returns=None)
    assert env.type == "Image" and env.WhichOneof("data") == "image"
    (raw,) = env.image.np_array
    got = npy_of(raw)
    assert got.dtype == picture.dtype and np.array_equal(got, picture)
    assert engine.held(link)[img.get_id()]["payload"]["np_array"][0]["npy"]["shape"] == list(picture.shape)
    assert engine.problems() == []


def test_data_replaces_the_picture_without_sending(engine, link):
    img = Image(link)
    assert img.data(np.zeros((2, 2, 3))) is img
    assert img.data(np.full((3, 3, 3), 7, np.uint8)) is img
    assert engine.log() == []
    (raw,) = engine.sent(img, returns=None).image.np_array
    assert npy_of(raw).shape == (3, 3, 3)


def test_update_with_data_sends_once_and_then_only_what_changed(engine, link):
    img = Image(link)
    assert img.update(data=np.ones((2, 3, 3))) is None
    img.position(1, 0, 0).update()
    first, second = engine.received(link)
    assert len(first.image.np_array) == 1
    assert len(second.image.np_array) == 0 and "position" in second.transformation
    assert engine.held(link)[img.get_id()]["payload"]["np_array"][0]["npy"]["shape"] == [2, 3, 3]  # the engine keeps it


def test_update_with_a_relative_file_sends_it_absolute(engine, link, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "plots").mkdir()
    (tmp_path / "plots" / "loss.png").write_bytes(b"\x89PNG\r\n\x1a\n")
    img = Image(link)
    img.update(filepath=os.path.join("plots", "loss.png"))
    (env,) = engine.received(link)
    assert list(env.filepath) == [str(tmp_path / "plots" / "loss.png")]
    assert len(env.image.np_array) == 0
    assert engine.held(link)[img.get_id()]["filepath"] == [str(tmp_path / "plots" / "loss.png")]
    assert engine.problems() == []


def test_filepath_replaces_an_array_picture(link, tmp_path):
    png = tmp_path / "a.png"
    png.write_bytes(b"x")
    img = Image(link, data=np.zeros((2, 2)))
    img.filepath(png)
    assert len(img.proto.image.np_array) == 0 and list(img.proto.filepath) == [str(png)]
    img = Image(link, filepath=str(png))
    assert list(img.proto.filepath) == [str(png)]


@pytest.mark.parametrize("call, error, words", [
    (lambda i, d: i.update(filepath=str(d / "missing.png")), FileNotFoundError, "no image file at"),
    (lambda i, d: i.update(filepath=3), TypeError, "image filepath needs a path string"),
    (lambda i, d: i.update(data=np.zeros((2, 2)), filepath="x.png"), ValueError, "data or filepath, not both"),
    (lambda i, d: i.data(np.zeros((2, 2, 5))), ValueError, "1 to 4 channels"),
    (lambda i, d: i.data(np.zeros(4)), ValueError, "(height, width)"),
    (lambda i, d: i.data(np.zeros((0, 3))), ValueError, "(height, width)"),
    (lambda i, d: i.data(np.array([["a", "b"]])), TypeError, "image data needs numbers"),
    (lambda i, d: i.data(np.empty((2, 2), object)), TypeError, "image data needs numbers"),
    (lambda i, d: i.highlight((1, 0)), ValueError, "highlight() needs 3 or 4 numbers"),
    (lambda i, d: i.highlight((1, 0, float("inf"))), ValueError, "finite"),
])
def test_image_bad_input_is_named_and_nothing_is_sent(engine, link, tmp_path, call, error, words):
    img = Image(link)
    with pytest.raises(error) as info:
        call(img, tmp_path)
    assert words in str(info.value)
    assert len(img.proto.image.np_array) == 0 and len(img.proto.filepath) == 0
    assert engine.log() == []


def test_image_highlight_stays_and_placement(engine, link):
    img = Image(link, data=np.zeros((2, 2, 3)))
    assert img.highlight((1, 0, 0)).rotation(0, -1.5708, 0).scale(2, 2, 2) is img
    img.update()
    img.update()
    first, second = engine.received(link)
    assert xyzw(first.image.highlight) == (1, 0, 0, 1)
    assert xyzw(second.image.highlight) == (1, 0, 0, 1) and len(second.image.np_array) == 0
    assert sorted(first.transformation) == ["rotation", "scale"]
    assert first.transformation["rotation"].y == pytest.approx(-1.5708)


def test_image_send_to_and_delete(engine, link):
    panel = Panel(link, "p", 0.5, 0.5, 0, 0, "", 0)
    panel.update()
    img = Image(link, data=np.zeros((2, 2))).send_to(panel)
    img.update()
    assert engine.held(link)[img.get_id()]["parent"] == panel.get_id()
    img.delete()
    link.control('{"cmd": "ping"}')
    assert [o["id"] for o in engine.scene()["objects"]] == [panel.get_id()]


def test_image_copy_is_independent(engine, link):
    img = Image(link, data=np.zeros((2, 2, 3), np.uint8))
    twin = copy.copy(img)
    twin.data(np.ones((5, 5, 3), np.uint8))
    assert npy_of(img.proto.image.np_array[0]).shape == (2, 2, 3)
    img.update()
    twin.update()
    assert engine.held(link)[img.get_id()]["payload"]["np_array"][0]["npy"]["shape"] == [2, 2, 3]
    assert engine.held(link)[twin.get_id()]["payload"]["np_array"][0]["npy"]["shape"] == [5, 5, 3]
    assert twin.get_id() != img.get_id()
