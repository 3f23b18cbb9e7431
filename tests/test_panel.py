"""qalvor.render.panel: what a panel's setters put on the wire, checked field by
field in the envelope the headless engine received."""

import collections
import os

import pytest

from qalvor.headless.client import present
from qalvor.render.panel import Panel

PANEL_FIELDS = ("name", "width", "height", "screen_x", "screen_y", "navigation", "depth_priority", "dynamic",
                "border_thickness", "border_color", "border_alpha", "light_intensity", "camera", "movable",
                "resizable", "maximizable", "bg_color", "bg_image", "bg_gradient", "bg_removed", "bg_alpha")

Rgb = collections.namedtuple("Rgb", "r g b")


class Word(str):
    pass


def sent_panel(engine, panel):
    """Sends the panel and returns the payload that reached the engine."""
    envelope = engine.sent(panel, returns=panel)
    assert envelope.WhichOneof("data") == "panel"
    return envelope.panel


def xyz(vec):
    return (vec.x, vec.y, vec.z)


def make(link, **kw):
    args = dict(name="p", width=0.5, height=0.5, screen_x=0, screen_y=0, navigation=None, depth_priority=0)
    args.update(kw)
    return Panel(link, **args)


def test_one_request_end_to_end(engine, link):
    # the metrics panel of a dashboard: made, coloured, sent, and given a child
    panel = Panel(link, "metrics_panel", 0.3, 1, 0, 0, "", 0, has_border=False)
    assert engine.log() == []  # the constructor sends nothing
    got = sent_panel(engine, panel.set_background_color((0.01, 0.005, 0.02)).set_background_alpha(1))
    assert present(got) == {"name", "width", "height", "screen_x", "screen_y", "navigation", "depth_priority",
                            "dynamic", "light_intensity", "camera", "bg_color", "bg_alpha"}
    assert got.name == "metrics_panel"
    assert got.width.value == pytest.approx(0.3)
    assert got.height.value == 1.0
    assert (got.screen_x.value, got.screen_y.value) == (0.0, 0.0)
    assert got.navigation.value == ""
    assert got.depth_priority.value == 0.0
    assert got.dynamic.value is True
    assert got.light_intensity.value == 1.0
    assert xyz(got.camera.position) == (0, 0, 10) and not got.camera.HasField("aim")
    assert not got.camera.HasField("zoom")
    assert xyz(got.bg_color) == pytest.approx((0.01, 0.005, 0.02))
    assert got.bg_alpha.value == 1.0

    child = make(link, name="loss")
    panel.add_qobj(child)
    child.update()
    engine.envelopes(2, exact=False)
    scene = engine.scene()
    by_id = {o["id"]: o for o in scene["objects"]}
    assert by_id[panel.get_id()]["type"] == "Panel"
    assert by_id[panel.get_id()]["payload"]["name"] == "metrics_panel"
    assert by_id[child.get_id()]["parent"] == panel.get_id()
    assert engine.problems() == []


def test_constructor_edges(engine, link):
    panel = Panel(link, "title", -0.5, 2.0, 0, 0, None, 0)
    assert panel.width == -0.5 and panel.height == 2.0  # kept before the clamp
    assert panel.get_type() == "Panel" and panel.type == "Panel"
    got = sent_panel(engine, panel)
    assert present(got) == {"name", "width", "height", "screen_x", "screen_y", "depth_priority", "dynamic",
                            "border_thickness", "light_intensity", "camera"}
    assert got.width.value == 0.0
    assert got.height.value == 2.0
    assert got.depth_priority.value == 0
    assert got.dynamic.value is True
    assert got.border_thickness.value == 1.0
    assert got.light_intensity.value == 1.0
    assert xyz(got.camera.position) == (0, 0, 10)


def test_constructor_options(engine, link):
    panel = Panel(link, "t", 1, 1, -0.25, 1.5, "3d", 2, is_dynamic=False, has_border=False, light=0.4)
    got = sent_panel(engine, panel)
    assert not got.HasField("border_thickness")
    assert got.dynamic.value is False and got.HasField("dynamic")
    assert got.navigation.value == "3d"
    assert (got.screen_x.value, got.screen_y.value) == (-0.25, 1.5)  # outside the parent is allowed
    assert got.depth_priority.value == 2
    assert got.light_intensity.value == pytest.approx(0.4)
    assert (panel.screen_X, panel.screen_Y, panel.navigation_mode, panel.depth_priority) == (-0.25, 1.5, "3d", 2)


@pytest.mark.parametrize("setter, value, field, written, kept", [
    ("set_background_alpha", 1.7, "bg_alpha", 1.0, 1.0),
    ("set_background_alpha", -3, "bg_alpha", 0.0, 0.0),
    ("set_background_alpha", 0.5, "bg_alpha", 0.5, 0.5),
    ("set_background_alpha", "0.25", "bg_alpha", 0.25, 0.25),
    ("set_border_alpha", 0.25, "border_alpha", 0.25, 0.25),
    ("set_border_alpha", 2, "border_alpha", 1.0, 1.0),
    ("set_border_alpha", -1, "border_alpha", 0.0, 0.0),
    ("set_width", -0.1, "width", 0.0, -0.1),
    ("set_width", 0.0, "width", 0.0, 0.0),
    ("set_width", 3, "width", 3.0, 3),
    ("set_height", -7, "height", 0.0, -7),
    ("set_height", 1.25, "height", 1.25, 1.25),
])
def test_clamps(engine, link, setter, value, field, written, kept):
    panel = make(link)
    getattr(panel, setter)(value)
    got = sent_panel(engine, panel)
    assert got.HasField(field)
    assert getattr(got, field).value == written
    attribute = {"bg_alpha": "bg_alpha", "border_alpha": "border_alpha"}.get(field, field)
    assert getattr(panel, attribute) == kept


def test_alpha_conversions_kept_on_the_object(link):
    panel = make(link)
    assert type(panel.set_background_alpha(1).bg_alpha) is float  # converted
    assert type(panel.set_border_alpha(1).border_alpha) is int  # compared only, written as given


@pytest.mark.parametrize("calls, member", [
    ([("set_background_color", (1, 0, 0))], "bg_color"),
    ([("set_background_color", (1, 0, 0)), ("set_background_image", "bg.png")], "bg_image"),
    ([("set_background_image", "bg.png"), ("set_background_color", (0, 0, 0))], "bg_color"),
    ([("set_background_color", (1, 0, 0)), ("remove_background",)], "bg_removed"),
    ([("set_background_image", "bg.png"), ("remove_background",)], "bg_removed"),
    ([("remove_background",), ("set_background_gradient", (0, 0, 0))], "bg_gradient"),
    ([("set_background_color", (1, 0, 0)), ("set_background_gradient",)], "bg_color"),
    ([("set_background_color", None)], None),
    ([("set_background_image", None)], None),
    ([("set_background_gradient",)], None),
])
def test_background_oneof(engine, link, calls, member):
    panel = make(link)
    for name, *args in calls:
        getattr(panel, name)(*args)
    panel.set_background_alpha(0.5)  # outside the oneof, kept beside any member
    got = sent_panel(engine, panel)
    assert got.WhichOneof("background") == member
    assert got.bg_alpha.value == 0.5


def test_black_background_and_gradient_corners(engine, link):
    panel = make(link).set_background_color((0, 0, 0))
    got = sent_panel(engine, panel)
    assert got.WhichOneof("background") == "bg_color" and xyz(got.bg_color) == (0, 0, 0)

    panel.set_background_gradient(top_left=(1, 1, 1), bottom_right=(0.5, 0.25, 0, 9))
    got = sent_panel(engine, panel)
    gradient = got.bg_gradient
    assert {f.name for f, _ in gradient.ListFields()} == {"top_left", "bottom_right"}
    assert xyz(gradient.top_left) == (1, 1, 1)
    assert xyz(gradient.bottom_right) == (0.5, 0.25, 0)  # items after the third are ignored


def test_background_image_goes_out_absolute(engine, link, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    panel = make(link).set_background_image(os.path.join("pictures", "bg.png"))
    assert panel.bg_image == os.path.join("pictures", "bg.png")
    got = sent_panel(engine, panel)
    assert got.bg_image.value == str(tmp_path / "pictures" / "bg.png")
    absolute = str(tmp_path / "wall.jpg")
    assert sent_panel(engine, panel.set_background_image(absolute)).bg_image.value == absolute
    with pytest.raises(ValueError, match="image_path is empty"):
        panel.set_background_image("")


@pytest.mark.parametrize("call, argument", [
    (lambda p: p.set_background_color([1, 0, 0]), "rgb"),
    (lambda p: p.set_background_color(Rgb(1, 0, 0)), "rgb"),
    (lambda p: p.set_background_color("red"), "rgb"),
    (lambda p: p.set_background_gradient((1, 1, 1), [0, 0, 0]), "top_right"),
    (lambda p: p.set_background_gradient(bottom_left=Rgb(0, 0, 0)), "bottom_left"),
    (lambda p: p.set_camera(position=[0, 0, 5]), "position"),
    (lambda p: p.set_camera((0, 0, 5), aim=Rgb(0, 0, 0)), "aim"),
    (lambda p: p.set_navigation_mode(3), "mode"),
    (lambda p: p.set_navigation_mode(Word("2d")), "mode"),
    (lambda p: p.set_background_image(Word("bg.png")), "image_path"),
    (lambda p: p.set_background_image(b"bg.png"), "image_path"),
])
def test_exact_types_refused_before_writing(link, call, argument):
    panel = make(link)
    before = panel.proto.SerializeToString()
    with pytest.raises(TypeError, match=argument) as err:
        call(panel)
    assert "None" in str(err.value)  # names what is accepted
    assert panel.proto.SerializeToString() == before


@pytest.mark.parametrize("call, error", [
    (lambda p: p.set_background_alpha(None), TypeError),
    (lambda p: p.set_background_alpha("opaque"), TypeError),
    (lambda p: p.set_border_alpha(None), TypeError),
    (lambda p: p.set_border_alpha("0.5"), TypeError),
    (lambda p: p.set_screen_X("left"), TypeError),
    (lambda p: p.set_depth_order("front"), TypeError),
    (lambda p: p.content_brightness(None), TypeError),
])
def test_bad_values_raise(link, call, error):
    panel = make(link)
    with pytest.raises(error):
        call(panel)


@pytest.mark.parametrize("setter", ["set_width", "set_height"])
def test_size_without_a_number(link, setter):
    panel = make(link)
    field = setter[4:]
    before = getattr(panel.proto.panel, field).value
    with pytest.raises(TypeError, match=field):
        getattr(panel, setter)(None)
    assert getattr(panel, field) is None  # the attribute was set first
    assert getattr(panel.proto.panel, field).value == before


def test_border_colour_takes_any_indexable(engine, link):
    panel = make(link).set_border_color([1, 0.5, 0]).set_border_alpha(0.75)
    got = sent_panel(engine, panel)
    assert xyz(got.border_color) == (1, 0.5, 0)
    assert got.border_alpha.value == 0.75
    assert panel.border_color == [1, 0.5, 0]


def test_short_colour_writes_the_components_before_the_missing_one(link):
    panel = make(link)
    with pytest.raises(IndexError):
        panel.set_border_color((0.5, 0.25))
    assert (panel.proto.panel.border_color.x, panel.proto.panel.border_color.y) == (0.5, 0.25)


def test_camera(engine, link):
    panel = make(link).set_camera(aim=(0, 0, 0))
    got = sent_panel(engine, panel)
    assert xyz(got.camera.position) == (0, 0, 10)  # from the constructor, still unsent
    assert got.camera.HasField("aim") and xyz(got.camera.aim) == (0, 0, 0)

    got = sent_panel(engine, panel.set_camera((1, 2, 3)))
    assert not got.camera.HasField("aim") and xyz(got.camera.position) == (1, 2, 3)

    got = sent_panel(engine, panel.set_camera())
    assert not got.HasField("camera")


@pytest.mark.parametrize("calls, field, value", [
    ([("set_navigation_mode", "")], "navigation", ""),
    ([("set_navigation_mode", "2d")], "navigation", "2d"),
    ([("set_navigation_mode",)], "navigation", None),
    ([("border", None)], "border_thickness", None),
    ([("border",)], "border_thickness", 1.0),
    ([("border", 3)], "border_thickness", 3.0),
    ([("movable",)], "movable", False),
    ([("movable", True)], "movable", True),
    ([("maximizable", True)], "maximizable", True),
    ([("dynamic",)], "dynamic", True),
    ([("content_brightness", 0.2)], "light_intensity", pytest.approx(0.2)),
    ([("set_depth_order", 5)], "depth_priority", 5.0),
    ([("set_panel_name", "renamed")], "name", "renamed"),
])
def test_setters_after_a_send(engine, link, calls, field, value):
    panel = make(link)
    sent_panel(engine, panel)
    for name, *args in calls:
        assert getattr(panel, name)(*args) is panel
    got = sent_panel(engine, panel)
    if value is None:
        assert present(got) == set()
    else:
        assert present(got) == {field}
        assert (getattr(got, field) if field == "name" else getattr(got, field).value) == value


def test_update_empties_the_payload(engine, link):
    panel = make(link, navigation="2d").movable(True).maximizable(True).set_border_color((1, 1, 1))
    panel.set_background_color((1, 0, 0)).set_background_alpha(0.5).set_border_alpha(0.5)
    panel.proto.panel.resizable.value = True  # no setter writes it; the clear still removes it
    assert set(present(panel.proto.panel)) >= {"movable", "maximizable", "border_color", "resizable", "bg_color"}
    assert panel.update() is panel
    assert panel.proto.WhichOneof("data") == "panel"
    assert present(panel.proto.panel) == set()
    assert panel.name == "p" and panel.navigation_mode == "2d"  # the object keeps its values
    got = sent_panel(engine, panel)
    assert present(got) == set()
    # the engine keeps what the first send carried
    stored = next(o for o in engine.scene()["objects"] if o["id"] == panel.get_id())
    assert stored["payload"]["navigation"] == "2d" and stored["payload"]["movable"] is True
    assert stored["sends"] == 2


def test_update_with_debug(engine, link):
    panel = make(link)
    assert panel.update(True) is panel
    assert panel.update(debug=False) is panel
    engine.envelopes(2, exact=False)
    assert [e["debug"] for e in engine.log()] == [True, False]


def test_a_refused_setter_ends_the_constructor(link):
    with pytest.raises(TypeError, match="mode"):
        Panel(link, "p", 1, 1, 0, 0, ["2d"], 0)
    with pytest.raises(TypeError, match="width"):
        Panel(link, "p", None, 1, 0, 0, None, 0)
