"""clone() of the scene classes that have one: the copy is an object of the same
class with an id of its own (and a name of its own where the class renames its
clones); changing it leaves the original as it was, and each reaches the engine
as an object of its own.

Each case below makes the original (up to its `yield`), receives the clone and
checks what is particular to its class; the test checks what every clone shares."""
import copy
import os

import pytest

from qalvor.headless.client import present
from qalvor.render.chart import Chart
from qalvor.render.mesh import Mesh
from qalvor.render.metric import Metric
from qalvor.render.particles import Particles
from qalvor.render.plot3D import Plot3D
from qalvor.render.table import Table
from qalvor.render.wedges import Wedges

from payloads import labels, series, xyz

TEN_ROWS = b"a,b\n" + b"".join(b"%d,%d\n" % (i, i * i) for i in range(10))


def chart_case(engine, link, files):
    chart = Chart(link, "orig")
    m = chart.metric(x=[1.0], label="m")
    twin = yield chart
    twin.set_title("twin").set_domain(5, 6).set_attribute(["wireframe"])
    twin.include_metrics([Metric(label="extra")])
    assert (chart.title, chart.domain, chart.proto.chart.title, list(chart.proto.chart.attributes)) == (
        "orig", [0.0, 1.0], "orig", [])
    assert list(chart.metrics.values()) == [m]
    assert [s[0] for s in series(engine.sent(twin, returns=twin))] == ["m", "extra"]
    assert series(engine.sent(chart, returns=chart)) == [("m", [1.0], [], [])]
    titles = sorted(o["payload"]["title"] for o in engine.scene()["objects"])
    assert titles == ["orig", "twin"]
    assert copy.copy(chart).metrics is not chart.metrics


def plot3d_case(engine, link, files):
    plot = Plot3D(link).wireframe(True).set_points([1], [2], [3])
    twin = yield plot
    twin.set_points([4], [5], [6]).wireframe(False)
    assert xyz(plot.proto.plot3D) == ([1], [2], [3]) and plot.proto.plot3D.wireframe is True
    assert engine.log() == []
    assert xyz(engine.sent(twin, returns=None).plot3D) == ([4.0], [5.0], [6.0])
    assert xyz(engine.sent(plot, returns=None).plot3D) == ([1.0], [2.0], [3.0])
    assert len(engine.scene()["objects"]) == 2


def table_case(engine, link, files):
    path = os.path.join(files, "data.csv")
    with open(path, "wb") as f:
        f.write(TEN_ROWS)
    table = Table(link, path).column([1])
    twin = yield table
    assert (twin.abs_path, twin.num_rows) == (path, 10)
    twin.column(["b"])
    twin[2]
    assert (list(table.proto.table.custom_column_str), list(table.proto.table.custom_row)) == ([], [])
    assert len(table.proto.filepath) == 1 and len(twin.proto.filepath) == 2
    assert engine.log() == []  # clone sends nothing
    engine.sent(twin)
    engine.sent(table)
    assert sorted(o["name"] for o in engine.scene()["objects"]) == sorted([table.get_name(), twin.get_name()])


def wedges_case(engine, link, files):
    wedges = Wedges(link).pielabels({"a": 1})
    twin = yield wedges
    twin.pielabels({"b": 2})
    assert labels(wedges) == {"a": 1.0} and labels(twin) == {"a": 1.0, "b": 2.0}
    assert engine.log() == []
    twin.update()
    wedges.update()
    got = [dict(e.pie.pielabels) for e in engine.envelopes(2)]
    assert got == [{"a": 1.0, "b": 2.0}, {"a": 1.0}]
    assert len(engine.scene()["objects"]) == 2


def file_object_case(cls, setter):
    def case(engine, link, files):
        obj = cls(link, "cloud.ply")
        twin = yield obj
        getattr(twin, setter)(0.5)
        twin.obj("cloud2.las")
        assert present(getattr(obj.proto, cls.__name__.lower())) == set()
        assert list(obj.proto.filepath) == [os.path.join(files, "cloud.ply")]
        assert engine.log() == []
        engine.sent(twin)
        engine.sent(obj)
        names = {o["name"]: o["filepath"] for o in engine.scene()["objects"]}
        assert names == {obj.get_name(): [os.path.join(files, "cloud.ply")],
                         twin.get_name(): [os.path.join(files, "cloud.ply"), os.path.join(files, "cloud2.las")]}
    return case


@pytest.mark.parametrize("cls, renamed, case", [
    pytest.param(Chart, False, chart_case, id="Chart"),
    pytest.param(Plot3D, False, plot3d_case, id="Plot3D"),
    pytest.param(Table, True, table_case, id="Table"),
    pytest.param(Wedges, False, wedges_case, id="Wedges"),
    pytest.param(Particles, True, file_object_case(Particles, "point_size"), id="Particles"),
    pytest.param(Mesh, True, file_object_case(Mesh, "transparency"), id="Mesh"),
])
def test_clone_is_independent(engine, link, files, cls, renamed, case):
    steps = case(engine, link, files)
    obj = next(steps)
    twin = obj.clone()
    assert type(twin) is cls and twin is not obj
    if renamed:
        assert twin.get_name() != obj.get_name() and twin.get_id() != obj.get_id()
    else:
        assert twin.get_name() == obj.get_name() and twin.get_id() != obj.get_id()
    with pytest.raises(StopIteration):
        steps.send(twin)
