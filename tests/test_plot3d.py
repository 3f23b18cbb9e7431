"""qalvor.render.plot3D: point order (coordinates 0, 2, 1 into X, Y, Z), the
append flag, the display flags that stay, and what the headless engine keeps."""


import numpy as np
import pytest

from qalvor.headless.client import present
from qalvor.render.plot3D import Plot3D

from payloads import xyz


def test_points_array_order_0_2_1(engine, link):
    plot = Plot3D(link).set_3Dpoints(np.array([[1, 2, 3], [4, 5, 6]]))
    assert xyz(plot.proto.plot3D) == ([1, 4], [3, 6], [2, 5])
    got = engine.sent(plot, returns=None).plot3D
    assert xyz(got) == ([1.0, 4.0], [3.0, 6.0], [2.0, 5.0])
    assert got.HasField("append") and got.append.value is False


def test_grid_goes_column_by_column():
    p = np.arange(2 * 3 * 3, dtype=np.float32).reshape(2, 3, 3)  # p[r][c] = (x, y, z)
    plot = Plot3D(None, points=p)
    order = [p[r][c] for c in range(3) for r in range(2)]
    assert xyz(plot.proto.plot3D) == ([q[0] for q in order], [q[2] for q in order], [q[1] for q in order])


@pytest.mark.parametrize("points", [
    np.array([7.0, 8.0, 9.0]),                      # one point
    np.array([[1, 2, 3, 99]]),                      # a fourth coordinate is ignored
    np.asfortranarray(np.arange(12.0).reshape(4, 3)),
    np.arange(24.0).reshape(8, 3)[::2],             # not contiguous
    np.zeros((0, 3)),
])
def test_points_match_numpy_transpose(points):
    t = points.transpose()
    expected = [t[k].flatten().tolist() for k in (0, 2, 1)]
    assert list(xyz(Plot3D(None).set_3Dpoints(points).proto.plot3D)) == expected


def test_separate_sequences_in_order(engine, link):
    plot = Plot3D(link).set_points([1, 4], (2, 5), np.array([3, 6]), append=True)
    got = engine.sent(plot, returns=None).plot3D
    assert xyz(got) == ([1.0, 4.0], [2.0, 5.0], [3.0, 6.0])
    assert got.append.value is True


def test_constructor_choices():
    assert present(Plot3D(None, x=[], y=[1], z=[2]).proto.plot3D) == set()
    both = Plot3D(None, points=np.array([[1, 2, 3]]), x=[9], y=[9], z=[9])
    assert xyz(both.proto.plot3D) == ([1], [3], [2])
    xs = Plot3D(None, x=[1], y=[2], z=[3])
    assert xyz(xs.proto.plot3D) == ([1], [2], [3]) and xs.proto.plot3D.append.value is False


def test_only_the_last_points_go_out_and_none_writes_nothing(engine, link):
    plot = Plot3D(link).set_points([1], [1], [1]).set_points([2, 3], [2, 3], [2, 3])
    plot.set_3Dpoints(None, append=True)
    got = engine.sent(plot, returns=None).plot3D
    assert xyz(got) == ([2.0, 3.0], [2.0, 3.0], [2.0, 3.0]) and got.append.value is False


def test_flags_stay_points_go(engine, link):
    plot = Plot3D(link)
    plot.as_surface(True).wireframe(False)
    plot.as_surface().wireframe()
    assert (plot.proto.plot3D.as_surface, plot.proto.plot3D.wireframe) == (False, True)
    plot.as_surface(True).set_points([1], [2], [3])
    engine.sent(plot, returns=None)
    assert present(plot.proto.plot3D) == {"as_surface", "wireframe"}
    got = engine.sent(plot, returns=None).plot3D
    assert (got.as_surface, got.wireframe, xyz(got), got.HasField("append")) == (True, True, ([], [], []), False)


def test_engine_appends_or_starts_over(engine, link):
    plot = Plot3D(link, points=np.array([[0, 0, 0], [1, 1, 1]]))
    engine.sent(plot, returns=None)
    engine.sent(plot.set_points([2], [2], [2], append=True), returns=None)
    kept = engine.scene()["objects"][0]["payload"]
    assert kept["points_X"] == [0.0, 1.0, 2.0]
    engine.sent(plot.set_points([5], [6], [7]), returns=None)
    kept = engine.scene()["objects"][0]["payload"]
    assert (kept["points_X"], kept["points_Y"], kept["points_Z"]) == ([5.0], [6.0], [7.0])


@pytest.mark.parametrize("call, error, match", [
    (lambda p: p.set_3Dpoints([(1, 2, 3)]), AttributeError, "numpy array"),
    (lambda p: p.set_3Dpoints(np.zeros((4, 2))), IndexError, r"shape \(4, 2\)"),
    (lambda p: p.set_3Dpoints(np.array(["a", "b", "c"])), TypeError, "cannot be read as numbers"),
    (lambda p: p.set_points([1], [2], ["z"]), TypeError, r"z\[0\] must be a number, not str"),
    (lambda p: p.set_points([1], [2], 3), TypeError, "z must be a sequence of numbers"),
    (lambda p: p.set_points([1], [2], [3], append="yes"), TypeError, "append"),
])
def test_refused_input_writes_nothing(call, error, match):
    plot = Plot3D(None).set_points([9], [9], [9])
    with pytest.raises(error, match=match):
        call(plot)
    assert xyz(plot.proto.plot3D) == ([9], [9], [9])
