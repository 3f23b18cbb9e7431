"""qalvor.render.chart and qalvor.render.metric: the chart's series registry, what
every update() puts on the wire (checked in the envelopes the headless engine
received) and what the engine keeps."""

import numpy as np
import pytest

from qalvor.headless.client import free_port
from qalvor.render.chart import Chart
from qalvor.render.metric import Metric
from qalvor.socket import Socket

from payloads import series


def colour(m):
    c = m.color
    return (c.vector.x, c.vector.y, c.vector.z) if c.HasField("vector") else None, c.random_color


# --------------------------------------------------------------------------
# construction and the payload that stays


def test_new_chart_defaults_and_nothing_sent(engine, link):
    chart = Chart(link)
    assert (chart.title, chart.type, chart.domain, chart.range, chart.metrics) == ("", "Line", [0.0, 1.0], [0.0, 1.0], {})
    assert engine.log() == []
    env = engine.sent(chart, returns=chart)
    assert env.WhichOneof("data") == "chart"
    assert env.type == "Line"  # the visual type goes out as the envelope's type
    got = env.chart
    assert (got.title, got.visual_type) == ("", "Line")
    assert (got.domain.min, got.domain.max, got.range.min, got.range.max) == (0.0, 1.0, 0.0, 1.0)
    assert got.WhichOneof("data") is None  # no window
    assert list(got.metrics) == [] and list(got.attributes) == []


def test_context_style_chart(engine, link):
    # what the context's chart(name, domain=..., range=...) makes
    chart = Chart(link, title="VAL_ACC", data_domain=[0.0, 0.0], data_range=[0.0, 1.0])
    assert chart.domain == [0.0, 0.0] and chart.range == [0.0, 1.0]
    chart.set_domain(3, 1.5)  # a minimum above the maximum is taken
    got = engine.sent(chart, returns=chart).chart
    assert got.title == "VAL_ACC"
    assert (got.domain.min, got.domain.max) == (3.0, 1.5)


def test_settings_go_out_again_and_series_are_rebuilt(engine, link):
    chart = Chart(link, "Loss", (0, 100), (0, 2), "Bar").set_window(20).set_attribute(["wireframe"])
    m = chart.metric(x=[1, 2], y=[0.5, 0.4], label="train")
    first = engine.sent(chart, returns=chart)
    assert chart.proto.chart.metrics == []  # emptied after the send
    m.append_values(x=[3], y=[0.3])
    second = engine.sent(chart, returns=chart)
    for env in (first, second):
        got = env.chart
        assert (got.title, got.visual_type, got.sequential_window.value, list(got.attributes)) == (
            "Loss", "Bar", 20, ["wireframe"])
        assert (got.range.min, got.range.max) == (0.0, 2.0)
    assert series(first) == [("train", [1.0, 2.0], pytest.approx([0.5, 0.4]), [])]
    assert series(second) == [("train", [1.0, 2.0, 3.0], pytest.approx([0.5, 0.4, 0.3]), [])]
    # the engine keeps the series of the last send, not a pile of them
    kept = engine.scene()["objects"][0]["payload"]["metrics"]
    assert len(kept) == 1 and kept[0]["points_x"] == [1.0, 2.0, 3.0]


def test_set_type_changes_visual_type_and_envelope_type(engine, link):
    chart = Chart(link).set_type("Dial")
    env = engine.sent(chart, returns=chart)
    assert (chart.type, env.type, env.chart.visual_type) == ("Dial", "Dial", "Dial")
    chart.set_type("Pie")
    assert engine.sent(chart, returns=chart).chart.visual_type == "Pie"
    assert engine.scene()["objects"][0]["type"] == "Pie"


@pytest.mark.parametrize("args, member, value", [
    ((), "sequential_window", 50),
    ((10,), "sequential_window", 10),
    ((10, True), "sparse_window", 10),
    ((0, False), "sequential_window", 0),
])
def test_window(engine, link, args, member, value):
    chart = Chart(link).set_window(7, sparse=True)
    assert chart.set_window(*args) is chart
    got = engine.sent(chart, returns=chart).chart
    assert got.WhichOneof("data") == member
    assert getattr(got, member).value == value


@pytest.mark.parametrize("sparse", [None, 0, 1, "yes"])
def test_window_with_other_sparse_writes_nothing(link, sparse):
    chart = Chart(link).set_window(5)
    assert chart.set_window(10, sparse=sparse) is chart
    assert chart.proto.chart.sequential_window.value == 5


@pytest.mark.parametrize("window, error", [(-1, ValueError), (2.5, TypeError), (True, TypeError), ("9", TypeError)])
def test_bad_window_names_it(link, window, error):
    chart = Chart(link)
    with pytest.raises(error, match="window"):
        chart.set_window(window)
    assert chart.proto.chart.WhichOneof("data") is None


def test_chart_attributes(link):
    chart = Chart(link)
    chart.set_attribute(["wireframe"]).set_attribute(["wireframe"])
    assert list(chart.proto.chart.attributes) == ["wireframe", "wireframe"]
    chart.set_attribute(["wireframe"], clear_attributes=True)
    assert list(chart.proto.chart.attributes) == ["wireframe"]
    chart.set_attribute("ab", clear_attributes=1)  # only True clears; a string goes letter by letter
    assert list(chart.proto.chart.attributes) == ["wireframe", "a", "b"]
    with pytest.raises(TypeError, match=r"attributes\[1\]"):
        chart.set_attribute(["x", 3])
    assert list(chart.proto.chart.attributes) == ["wireframe", "a", "b"]


@pytest.mark.parametrize("call, attr", [
    (lambda c: c.set_title(5), "title"),
    (lambda c: c.set_type(None), "type"),
    (lambda c: c.set_domain("a", 1), "domain"),
    (lambda c: c.set_range(0, [1]), "range"),
])
def test_refused_value_leaves_chart_as_it_was(engine, link, call, attr):
    chart = Chart(link, "T")
    before = getattr(chart, attr)
    with pytest.raises(TypeError, match="Chart.set_"):
        call(chart)
    assert getattr(chart, attr) == before
    env = engine.sent(chart, returns=chart)  # still sendable, with its old settings
    assert (env.type, env.chart.title, env.chart.domain.max) == ("Line", "T", 1.0)


# --------------------------------------------------------------------------
# the series registry


def test_series_order_and_registry(engine, link):
    m1, m2, m3 = Metric(label="a"), Metric(label="b"), Metric(label="c")
    chart = Chart(link, metrics=[m1, m2])
    assert list(chart.metrics.values()) == [m1, m2]
    assert list(chart.metrics) == [id(m1), id(m2)]
    m4 = chart.metric(label="d")
    chart.include_metrics([m4, m1])  # already registered: keep their places
    assert [m.label for m in chart.metrics.values()] == ["a", "b", "d"]
    assert [m.label for m in engine.sent(chart, returns=chart).chart.metrics] == ["a", "b", "d"]
    chart.include_metrics([m3], append=False)
    assert list(chart.metrics.values()) == [m3]
    chart.include_metrics([m1, m2])
    chart.include_metrics([m2], append=1)  # only True appends
    assert list(chart.metrics.values()) == [m2]
    with pytest.raises(TypeError):
        chart.include_metrics(5, append=False)
    assert list(chart.metrics.values()) == [m2]  # a failure leaves the registry as it was


def test_two_updates_send_every_series_once(engine, link):
    chart = Chart(link)
    chart.metric(x=[1], label="a")
    chart.metric(x=[2], label="b")
    for _ in range(2):
        assert [s[0] for s in series(engine.sent(chart, returns=chart))] == ["a", "b"]


def test_one_series_in_two_charts(engine, link):
    shared = Metric(x=[1.0], label="shared")
    first, second = Chart(link, metrics=[shared]), Chart(link, metrics=[shared])
    shared.append_values(x=[2.0])
    assert series(engine.sent(first, returns=first)) == series(engine.sent(second, returns=second)) == [("shared", [1.0, 2.0], [], [])]


def test_colours(engine, link):
    chart = Chart(link)
    m = chart.metric(label="loss")
    assert colour(engine.sent(chart, returns=chart).chart.metrics[0]) == (None, True)
    m.set_color(r=1.0)
    assert (m.has_color, m.r, m.g, m.b) == (True, 1.0, 0.0, 0.0)
    assert colour(engine.sent(chart, returns=chart).chart.metrics[0]) == ((1.0, 0.0, 0.0), False)
    m.set_color(0.2, 0.4, 1.5)  # not clamped
    assert colour(engine.sent(chart, returns=chart).chart.metrics[0]) == (pytest.approx((0.2, 0.4, 1.5)), False)
    m.set_color()
    assert (m.has_color, m.r) == (False, 0.2)
    assert colour(engine.sent(chart, returns=chart).chart.metrics[0]) == (None, True)
    # what the engine keeps for the series: the random colour again
    assert engine.scene()["objects"][0]["payload"]["metrics"][0]["color"] == {"random_color": True}


def test_series_tags_and_labels(engine, link):
    chart = Chart(link)
    a = chart.metric(label="a")
    b = chart.metric(label="b")
    a.set_attribute(["smooth"])
    assert b.attributes == [] and a.attributes is not b.attributes
    a.set_attribute(["points", "linked"])
    b.set_attribute(["filled"]).set_attribute(["points"], clear_attributes=True)
    a.set_attribute(a.attributes)  # its own list: doubled, not endless
    got = engine.sent(chart, returns=chart).chart.metrics
    assert [list(m.attributes) for m in got] == [["smooth", "points", "linked"] * 2, ["points"]]
    assert a.set_label("acc") is a
    assert engine.sent(chart, returns=chart).chart.metrics[0].label == "acc"


# --------------------------------------------------------------------------
# series values


def test_series_hold_the_callers_lists():
    xs, tags = [1.0], ["smooth"]
    m = Metric(x=xs, attributes=tags)
    assert m.points_X is xs and m.attributes is tags
    assert m.append_values(x=[2.0]) is m
    assert xs == [1.0, 2.0]
    xs.append(3.0)
    assert m.points_X == [1.0, 2.0, 3.0]
    m.set_values(y=[5])
    assert (m.points_X, m.points_Y, m.points_Z) == ([1.0, 2.0, 3.0], [5], [])
    m.init_values()
    assert (m.points_X, m.points_Y, m.points_Z) == ([], [], [])


def test_append_values_on_a_new_series():
    m = Metric()
    m.append_values(x=[4.0])
    assert (m.points_X, m.points_Y, m.points_Z) == ([4.0], [], [])


def test_list_given_to_chart_metric_grows(engine, link):
    xs, ys = [0], [1.0]
    chart = Chart(link)
    m = chart.metric(x=xs, y=ys, label="acc")
    for step in range(1, 4):
        m.append_values(x=[step], y=np.array([1.0 / (step + 1)], dtype=np.float32))
    assert m.points_X is xs and xs == [0, 1, 2, 3]
    assert m.points_Y is ys and [type(v) for v in ys] == [float] * 4  # array values go in as plain numbers
    assert series(engine.sent(chart, returns=chart)) == [("acc", [0.0, 1.0, 2.0, 3.0], pytest.approx([1, 1 / 2, 1 / 3, 1 / 4]), [])]


def test_set_values_keeps_the_array_itself():
    a = np.arange(3.0)
    m = Metric().set_values(x=a)
    assert m.points_X is a
    a[0] = 7.0
    assert m.points_X[0] == 7.0


@pytest.mark.parametrize("start", [np.array([1.0, 2.0]), np.array([1, 2], dtype=np.int32), (1.0, 2.0), range(1, 3)],
                         ids=["float64", "int32", "tuple", "range"])
def test_append_values_appends_to_any_vector(engine, link, start):
    chart = Chart(link)
    m = chart.metric(x=start, label="s")
    m.append_values(x=[3.0, 4.0])
    m.append_values(x=np.array([5.0]))
    assert list(m.points_X) == [1.0, 2.0, 3.0, 4.0, 5.0]
    assert series(engine.sent(chart, returns=chart))[0][1] == [1.0, 2.0, 3.0, 4.0, 5.0]


@pytest.mark.parametrize("value", [3.0, "12", np.float64(2.0), np.array(2.0), None])
def test_append_values_needs_sequences(value):
    m = Metric(x=[1.0], y=[2.0])
    if value is None:
        m.append_values(x=None, y=[3.0])
        assert (m.points_X, m.points_Y) == ([1.0], [2.0, 3.0])
        return
    with pytest.raises(TypeError, match="append_values: y"):
        m.append_values(x=[9.0], y=value)
    assert (m.points_X, m.points_Y) == ([1.0], [2.0])  # nothing appended


def test_numpy_vectors_are_sent(engine, link):
    chart = Chart(link)
    chart.metric(x=np.arange(4, dtype=np.float32), y=np.linspace(0, 1, 4), z=np.array([True, False]), label="np")
    label, xs, ys, zs = series(engine.sent(chart, returns=chart))[0]
    assert xs == [0.0, 1.0, 2.0, 3.0]
    assert ys == pytest.approx([0, 1 / 3, 2 / 3, 1])
    assert zs == [1.0, 0.0]


def test_set_3Dpoints_order_0_2_1(engine, link):
    p = [(i * 10 + 1.0, i * 10 + 2.0, i * 10 + 3.0) for i in range(4)]
    chart = Chart(link)
    m = chart.metric(label="grid")
    m.set_3Dpoints(np.array([[p[0], p[1]], [p[2], p[3]]]))
    x = [q[0] for q in p]
    y = [q[1] for q in p]
    z = [q[2] for q in p]
    assert m.points_X == [x[0], x[2], x[1], x[3]]
    assert m.points_Y == [z[0], z[2], z[1], z[3]]
    assert m.points_Z == [y[0], y[2], y[1], y[3]]
    assert series(engine.sent(chart, returns=chart))[0][1:] == (m.points_X, m.points_Y, m.points_Z)
    m.set_3Dpoints(np.array(p, dtype=np.float32))  # N x 3: the columns 0, 2, 1
    assert (m.points_X, m.points_Y, m.points_Z) == (x, z, y)
    assert m.set_3Dpoints(None) is m and m.points_X == x


@pytest.mark.parametrize("points, error", [([(1, 2, 3)], AttributeError), (np.zeros((4, 2)), IndexError)])
def test_set_3Dpoints_refuses(points, error):
    m = Metric(x=[1.0])
    with pytest.raises(error, match="points"):
        m.set_3Dpoints(points)
    assert m.points_X == [1.0]


@pytest.mark.parametrize("bad, match", [
    (dict(x=[1.0, "2"]), r"points_X\[1\] must be a number, not str"),
    (dict(y=np.zeros((2, 2))), "points_Y must be one-dimensional"),
    (dict(label=3), "label must be a string"),
    (dict(attributes=["ok", 1]), r"attributes\[1\] must be a string"),
])
def test_failed_update_sends_nothing_and_leaves_nothing_behind(engine, link, bad, match):
    chart = Chart(link)
    good = chart.metric(x=[1.0], label="good")
    broken = chart.metric(label="broken")
    for name, value in bad.items():
        setattr(broken, {"x": "points_X", "y": "points_Y"}.get(name, name), value)
    with pytest.raises(ValueError if "one-dimensional" in match else TypeError, match=match):
        chart.update()
    assert len(chart.proto.chart.metrics) == 0
    assert engine.log() == []
    chart.include_metrics([good], append=False)
    assert series(engine.sent(chart, returns=chart)) == [("good", [1.0], [], [])]  # once, not twice


def test_series_on_the_wire_match_the_message_api(engine, link):
    """The series are encoded in C++; what arrives is what the message API builds."""
    from qalvor.proto import chart_msg, metric_msg
    chart = Chart(link)
    chart.metric()  # nothing but a random colour
    chart.metric(x=[1, 2.5, -0.0], y=np.array([3e38, -1e-40, 7], dtype=np.float64), z=(np.float32(0.1),),
                 label="Gen\u00e9ration \u2713", attributes=["", "smooth", "points"]).set_color(0, 0, 0)
    chart.metric(y=range(300), label="long").set_color(0.25, b=2)
    expected = chart_msg.Chart()
    for m in chart.metrics.values():
        proto = metric_msg.Metric_Proto()
        proto.points_x.extend(m.points_X)
        proto.points_y.extend(m.points_Y)
        proto.points_z.extend(m.points_Z)
        proto.attributes.extend(m.attributes)
        proto.label = m.label
        if m.has_color:
            proto.color.vector.x, proto.color.vector.y, proto.color.vector.z = m.r, m.g, m.b
            proto.color.random_color = False
        else:
            proto.color.random_color = True
        expected.metrics.append(proto)
    got = engine.sent(chart, returns=chart).chart.metrics
    assert list(got) == list(expected.metrics)
    assert got[1].color.HasField("vector") and list(got[1].attributes) == ["", "smooth", "points"]
    assert engine.problems() == []


def test_every_update_sends_the_values_as_they_are_now(engine, link):
    """Values read at one update are reused at the next only while they are still the
    same objects in the same list; any change in between is sent as it is."""
    import random
    rng = random.Random(11)

    class Knob:  # a mutable number: read again at every update
        def __init__(self, v):
            self.v = v

        def __float__(self):
            return float(self.v)

    chart = Chart(link)
    lines = [chart.metric(x=[], y=[], label="s%d" % k) for k in range(3)]
    knobs = []
    updates = 120
    for step in range(updates):
        for m in lines:
            op = rng.random()
            ys = m.points_Y
            if op < 0.4 or not len(ys):
                m.append_values(x=[step], y=[rng.random()])
            elif op < 0.5 and isinstance(ys, list):
                ys[rng.randrange(len(ys))] = rng.random()  # same length, another object
            elif op < 0.55 and isinstance(ys, list):
                del ys[rng.randrange(len(ys))]
            elif op < 0.6 and isinstance(ys, list):
                ys.insert(rng.randrange(len(ys)), np.float32(rng.random()))
            elif op < 0.65 and isinstance(ys, list):
                knobs.append(Knob(rng.random()))
                ys.append(knobs[-1])
            elif op < 0.7:
                m.set_values(y=tuple(float(v) for v in ys))
            elif op < 0.75:
                m.set_values(y=np.asarray([float(v) for v in ys]))
            elif op < 0.8:
                m.set_values(y=[float(v) for v in ys] + [1.0])
            elif op < 0.85:
                ys = m.points_Y = list(ys)
                ys.extend([2 ** 20 + step, True])
            elif op < 0.9 and knobs:
                rng.choice(knobs).v = rng.random()
            if rng.random() < 0.05:
                m.init_values()
        if step % 30 == 29:
            chart.include_metrics([lines[step % 3]], append=False)
            chart.include_metrics(lines)
        chart.update()
        want = [np.asarray([float(v) for v in m.points_Y], dtype=np.float32).tolist() for m in chart.metrics.values()]
        env = engine.logged(step)
        assert [list(m.points_y) for m in env.chart.metrics] == want, step


def test_values_read_once_are_released_with_their_series(link):
    import sys
    chart = Chart(link)
    value = 12345.678
    m = chart.metric(y=[value], label="s")
    before = sys.getrefcount(value)
    chart.update()
    chart.update()
    assert sys.getrefcount(value) == before + 1  # held while the series is registered
    chart.include_metrics([], append=False)
    chart.update()
    assert sys.getrefcount(value) == before and m.points_Y == [value]


def test_a_list_changed_while_read_is_refused(link):
    xs = [1.0, 2.0, 3.0]

    class Shrinking:
        def __float__(self):
            xs.clear()
            return 0.0

    xs.insert(1, Shrinking())
    chart = Chart(link)
    chart.metric(x=xs, label="s")
    with pytest.raises(RuntimeError, match="points_X changed length"):
        chart.update()


def test_failed_send_leaves_no_series_behind(engine, link):
    chart = Chart(Socket(port=free_port(), timeout=2.0))
    chart.metric(x=[1.0], label="a")
    with pytest.raises(OSError):
        chart.update()
    assert len(chart.proto.chart.metrics) == 0
    chart.socket = link
    assert series(engine.sent(chart, returns=chart)) == [("a", [1.0], [], [])]


def test_a_bad_colour_names_the_series(engine, link):
    chart = Chart(link)
    chart.metric(label="loss").set_color(r="red")
    with pytest.raises(TypeError, match=r"series 0 \('loss'\): colour r must be a number, not str"):
        chart.update()
    chart.include_metrics([object()], append=False)
    with pytest.raises(TypeError, match="not a series"):
        chart.update()
    assert engine.log() == []


# --------------------------------------------------------------------------
# what the engine keeps


def test_engine_keeps_the_chart_as_it_is_now(engine, link):
    chart = Chart(link, "Loss").set_attribute(["wireframe"])
    train = chart.metric(x=[0, 1], y=[0.9, 0.7], label="train").set_color(0, 0, 1)
    chart.metric(x=[0], y=[0.95], label="val")
    engine.sent(chart, returns=chart)
    kept = engine.scene()["objects"][0]["payload"]
    assert [m["label"] for m in kept["metrics"]] == ["train", "val"]
    assert kept["metrics"][0]["points_y"] == pytest.approx([0.9, 0.7])
    assert kept["metrics"][0]["color"] == {"vector": {"z": 1.0}}  # JSON leaves out false and zeros
    assert kept["metrics"][1]["color"] == {"random_color": True}
    # a series taken out, the tags emptied, the title emptied: gone in the engine too
    chart.include_metrics([train], append=False)
    chart.set_attribute([], clear_attributes=True).set_title("")
    engine.sent(chart, returns=chart)
    kept = engine.scene()["objects"][0]["payload"]
    assert [m["label"] for m in kept["metrics"]] == ["train"]
    assert "attributes" not in kept and "title" not in kept
    chart.include_metrics([], append=False)
    engine.sent(chart, returns=chart)
    kept = engine.scene()["objects"][0]["payload"]
    assert "metrics" not in kept and kept["visual_type"] == "Line"
    assert engine.problems() == []


def test_training_loop(engine, link):
    """Five series, one point appended to each per step, an update every step: every
    send carries every point so far, and the engine ends with all of them."""
    chart = Chart(link, "ACC", data_domain=[0.0, 0.0], data_range=[0.0, 1.0]).set_window(100)
    names = ["loss", "acc", "val_loss", "val_acc", "lr"]
    lines = [chart.metric(label=n) for n in names]
    steps = 40
    for step in range(steps):
        for k, m in enumerate(lines):
            m.append_values(x=[step], y=[k + step / 100])
        chart.update()
    envelopes = engine.envelopes(steps)
    for step, env in enumerate(envelopes):
        assert [len(m.points_x) for m in env.chart.metrics] == [step + 1] * 5
    kept = engine.scene()["objects"][0]["payload"]["metrics"]
    assert [m["label"] for m in kept] == names
    for k, m in enumerate(kept):
        assert m["points_x"] == [float(s) for s in range(steps)]
        assert m["points_y"] == pytest.approx([k + s / 100 for s in range(steps)])


@pytest.mark.parametrize("kwargs, domain, rng", [
    ({}, [0.0, 1.0], [0.0, 1.0]),
    (dict(domain=[0.0, 0.0], range=[0.0, 1.0]), [0.0, 0.0], [0.0, 1.0]),
    (dict(domain=(2, 5), range=[-1.0, 3.5]), [2, 5], [-1.0, 3.5]),
])
def test_context_chart(engine, kwargs, domain, rng):
    from qalvor.context import Context
    ctx = Context()
    try:
        chart = ctx.chart("VAL_Loss", **kwargs)
        assert type(chart) is Chart
        assert (chart.title, chart.domain, chart.range, chart.type) == ("VAL_Loss", domain, rng, "Line")
        assert engine.log() == []  # made unsent
        chart.metric(x=[1], y=[0.5], label="val")
        chart.update()
        got = engine.envelopes(1)[0].chart
        assert got.title == "VAL_Loss"
        assert [got.domain.min, got.domain.max, got.range.min, got.range.max] == [float(v) for v in domain + rng]
        assert series(engine.envelopes(1)[0]) == [("val", [1.0], [0.5], [])]
    finally:
        ctx.disconnect()
