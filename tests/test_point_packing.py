"""Point lists of the chart series, the 3-D plot and the older chart are packed into
their messages from the array's memory (or the sequence's items) in one piece: an
array is never walked element by element through the interpreter. An array type
whose element access fails shows that: its values still arrive whole and exact."""

import numpy as np
import pytest
from google.protobuf import json_format

from qalvor.proto import qobj_msg
from qalvor.render.chart import Chart
from qalvor.render.legacychart import LegacyChart
from qalvor.render.plot3D import Plot3D


class Untouchable(np.ndarray):
    """An array whose items cannot be reached through the interpreter."""

    def _refuse(self, *args, **kwargs):
        raise AssertionError("an element was read through the interpreter")

    __iter__ = __getitem__ = __float__ = tolist = item = _refuse


def untouchable(values, dtype=np.float64):
    return np.asarray(values, dtype=dtype).view(Untouchable)


def last_envelope(engine, count):
    entries = engine.wait_log(count)
    assert len(entries) == count
    return json_format.ParseDict(entries[-1]["envelope"], qobj_msg.Qobj())


N = 2_000
VALUES = np.random.default_rng(3).standard_normal(N)


def chart_series(link, dtype):
    chart = Chart(link)
    chart.metric(x=untouchable(np.arange(N), dtype), y=untouchable(VALUES, dtype), label="s")
    return chart, lambda env: (env.chart.metrics[0].points_x, env.chart.metrics[0].points_y)


def chart_points(link, dtype):
    chart = Chart(link)
    chart.metric(label="s").set_3Dpoints(untouchable(np.stack([np.arange(N), VALUES, VALUES], axis=1), dtype))
    return chart, lambda env: (env.chart.metrics[0].points_x, env.chart.metrics[0].points_y)


def plot_points(link, dtype):
    plot = Plot3D(link).set_points(untouchable(np.arange(N), dtype), untouchable(VALUES, dtype),
                                   untouchable(VALUES, dtype))
    return plot, lambda env: (env.plot3D.points_X, env.plot3D.points_Y)


def plot_3dpoints(link, dtype):
    plot = Plot3D(link).set_3Dpoints(untouchable(np.stack([np.arange(N), VALUES, VALUES], axis=1), dtype))
    return plot, lambda env: (env.plot3D.points_X, env.plot3D.points_Y)


def legacy_points(link, dtype):
    chart = LegacyChart(link).points(untouchable(VALUES, dtype))
    return chart, lambda env: (np.arange(N), env.legacychart.points)


@pytest.mark.parametrize("make", [chart_series, chart_points, plot_points, plot_3dpoints, legacy_points])
@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64], ids=["f8", "f4", "i8"])
def test_arrays_are_packed_from_memory(engine, link, make, dtype):
    obj, fields = make(link, dtype)
    obj.update()
    xs, ys = fields(last_envelope(engine, 1))
    expected = untouchable(VALUES, dtype).view(np.ndarray).astype(np.float32)
    assert np.array_equal(np.asarray(xs, dtype=np.float32), np.arange(N, dtype=np.float32))
    assert np.array_equal(np.asarray(ys, dtype=np.float32), expected)
    kept = engine.scene()["objects"][0]["payload"]
    assert sum(len(v) for v in kept.values() if isinstance(v, list)) > 0


@pytest.mark.parametrize("sequence", [list, tuple, range], ids=["list", "tuple", "range"])
def test_sequences_are_packed_whole(engine, link, sequence):
    values = range(-5, 5) if sequence is range else sequence(float(v) / 4 for v in range(-5, 5))
    chart = Chart(link)
    chart.metric(x=values, y=values, z=values, label="s")
    plot = Plot3D(link).set_points(values, values, values)
    legacy = LegacyChart(link).points(values)
    for obj in (chart, plot, legacy):
        obj.update()
    env = last_envelope(engine, 3)
    expected = [float(v) for v in values]
    assert list(env.legacychart.points) == expected
    kept = engine.scene()["objects"]
    assert kept[0]["payload"]["metrics"][0]["points_z"] == expected
    assert kept[1]["payload"]["points_Z"] == expected
