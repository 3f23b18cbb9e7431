"""qalvor.render.legacychart: the values and switches of the older chart, which
of them are cleared after a send and which go out again, and what the headless
engine keeps."""


import numpy as np
import pytest

from qalvor.headless.client import present
from qalvor.render.legacychart import LegacyChart

FLAGS = [("compress", "compress"), ("smooth", "smooth"), ("as_bar_graph", "bar_graph"),
         ("color_floor", "color_floor"), ("add_border", "add_border"), ("filled", "filled"),
         ("wireframe", "wireframe")]


def test_construction():
    assert LegacyChart(None).proto.WhichOneof("data") is None
    chart = LegacyChart(None, [1, 2, 3])
    assert list(chart.proto.legacychart.points) == [1.0, 2.0, 3.0]
    assert chart.proto.legacychart.HasField("append") and chart.proto.legacychart.append.value is False
    given = LegacyChart(None, data_domain=4, data_range=2.5).proto.legacychart
    assert (given.domain, given.range) == (4.0, 2.5)


def test_points_replace_and_none_writes_nothing():
    chart = LegacyChart(None).points([1, 2, 3]).points(np.array([4.0, 5.0]))
    assert list(chart.proto.legacychart.points) == [4.0, 5.0]
    chart.points(None, append=True)
    assert list(chart.proto.legacychart.points) == [4.0, 5.0] and chart.proto.legacychart.append.value is False


@pytest.mark.parametrize("values, error, match", [
    ([1, "2"], TypeError, r"points\[1\] must be a number"),
    (np.zeros((2, 2)), ValueError, "one-dimensional"),
    (5, TypeError, "sequence of numbers"),
])
def test_refused_points_write_nothing(values, error, match):
    chart = LegacyChart(None, [1.0])
    with pytest.raises(error, match=match):
        chart.points(values, append=True)
    assert list(chart.proto.legacychart.points) == [1.0] and chart.proto.legacychart.append.value is False


def test_color_defaults_to_black():
    chart = LegacyChart(None).color()
    c = chart.proto.legacychart.color
    assert chart.proto.legacychart.HasField("color") and (c.x, c.y, c.z) == (0.0, 0.0, 0.0)
    c = chart.color(0.25, b=1).proto.legacychart.color
    assert (c.x, c.y, c.z) == (0.25, 0.0, 1.0)


@pytest.mark.parametrize("method, field", FLAGS)
def test_flags(method, field):
    chart = getattr(LegacyChart(None), method)()
    assert getattr(chart.proto.legacychart, field) is True
    assert getattr(getattr(chart, method)(False).proto.legacychart, field) is False


@pytest.mark.parametrize("args, heightmap, width, length", [
    ((10, 20), True, 10, 20),
    ((0, 20), True, 0, 0),
    ((None, None), True, 0, 0),
    ((10, 20, False), False, 10, 20),
])
def test_heightmap(args, heightmap, width, length):
    got = LegacyChart(None).heightmap(*args).proto.legacychart
    assert (got.heightmap, got.heightmap_width, got.heightmap_length) == (heightmap, width, length)


@pytest.mark.parametrize("args, error", [((True, 4), TypeError), ((4, 2.5), TypeError), ((4, 2 ** 31), ValueError)])
def test_heightmap_size_must_be_int32(args, error):
    chart = LegacyChart(None)
    with pytest.raises(error, match="LegacyChart.heightmap"):
        chart.heightmap(*args)
    assert chart.proto.WhichOneof("data") is None


def test_labels_merge_and_are_checked():
    chart = LegacyChart(None).set_labels_with_indices({"a": 1, "b": 2}).set_labels_with_indices({"b": 5, "c": 0})
    assert dict(chart.proto.legacychart.labels_with_indices) == {"a": 1, "b": 5, "c": 0}
    for bad, error in [(None, TypeError), (["a"], TypeError), ({"d": 1, "e": True}, TypeError),
                       ({"d": 1, 2: 3}, TypeError), ({"d": 2 ** 40}, ValueError)]:
        with pytest.raises(error, match="set_labels_with_indices"):
            chart.set_labels_with_indices(bad)
    assert dict(chart.proto.legacychart.labels_with_indices) == {"a": 1, "b": 5, "c": 0}


def test_kept_and_cleared_fields(engine, link):
    chart = (LegacyChart(link, [1, 2]).color(1, 0, 0).smooth().as_bar_graph().color_floor().add_border()
             .filled().heightmap(3, 4).dimensions(10, 2).compress().wireframe()
             .set_labels_with_indices({"start": 0}))
    first = engine.sent(chart).legacychart
    assert list(first.points) == [1.0, 2.0] and first.smooth and first.color.x == 1.0
    kept = {"bar_graph", "color_floor", "add_border", "filled", "heightmap", "domain", "range", "heightmap_width",
            "heightmap_length", "compress", "labels_with_indices", "wireframe"}
    assert present(chart.proto.legacychart) == kept
    second = engine.sent(chart.set_labels_with_indices({"end": 1})).legacychart
    assert {f.name for f, _ in second.ListFields()} == kept
    assert dict(second.labels_with_indices) == {"start": 0, "end": 1}
    assert (second.domain, second.range, second.heightmap_width, second.heightmap_length) == (10.0, 2.0, 3, 4)


def test_engine_keeps_and_appends_points(engine, link):
    chart = LegacyChart(link, [1, 2])
    engine.sent(chart)
    engine.sent(chart.points([3], append=True))
    assert engine.scene()["objects"][0]["payload"]["points"] == [1.0, 2.0, 3.0]
    engine.sent(chart.points([9]))
    assert engine.scene()["objects"][0]["payload"]["points"] == [9.0]


def test_chain_and_clone(engine, link):
    chart = LegacyChart(link, [1.0]).as_bar_graph()
    twin = chart.clone()
    assert type(twin) is LegacyChart and twin is not chart
    assert twin.get_name() == chart.get_name() and twin.get_id() != chart.get_id()
    twin.points([5.0, 6.0]).as_bar_graph(False).set_labels_with_indices({"x": 1})
    got = chart.proto.legacychart
    assert (list(got.points), got.bar_graph, dict(got.labels_with_indices)) == ([1.0], True, {})
    assert engine.log() == []
    assert list(engine.sent(twin).legacychart.points) == [5.0, 6.0]
    assert list(engine.sent(chart).legacychart.points) == [1.0]
    assert len(engine.scene()["objects"]) == 2


def test_engine_keeps_labels_and_switches(engine, link):
    chart = LegacyChart(link, [1, 2]).set_labels_with_indices({"start": 0, "peak": 1}).as_bar_graph()
    engine.sent(chart)
    engine.sent(chart.set_labels_with_indices({"end": 2}).points([3], append=True))
    kept = engine.scene()["objects"][0]["payload"]
    assert kept["labels_with_indices"] == {"start": 0, "peak": 1, "end": 2}
    assert kept["points"] == [1.0, 2.0, 3.0] and kept["bar_graph"] is True
    assert engine.problems() == []
