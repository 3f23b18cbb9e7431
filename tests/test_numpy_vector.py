"""The array scene objects (qalvor.render.numpy, qalvor.render.vector) and the grid
layout of real scene objects, as the headless engine received them."""

import io
import os
import pathlib

import numpy as np
import pytest

from qalvor.array_codec import Bytes, grid, np_to_binary
from qalvor.render.image import Image
from qalvor.render.numpy import Numpy
from qalvor.render.text import Text
from qalvor.render.vector import Vector


def arrays(msg):
    return [np.load(io.BytesIO(raw), allow_pickle=False) for raw in msg.numpy.np_array]


def image_of(value):
    return np_to_binary(value).getvalue()


A = np.arange(6, dtype=np.float32).reshape(2, 3)
B = np.array([[True, False]])


# --------------------------------------------------------------------------
# Numpy


def test_numpy_types_differ():
    assert Numpy.get_type() != Vector.get_type()
    assert isinstance(Numpy.get_type(), str) and isinstance(Vector.get_type(), str)


@pytest.mark.parametrize("data, expected", [
    (A, [A]),
    ([A, "text", B, 3], [A, B]),
    ((A, B), [A, B]),
    ([[A], A], [A]),                   # an inner list is not walked
    (np.float64(2.5), [np.array(2.5)]),  # a numpy scalar comes back as a 0-d array
    ([np.int8(3), 3, 3.0], [np.array(3, np.int8)]),
    ("not an array", []),
    (7, []),
    ([], []),
])
def test_constructor_takes_numpy_values(engine, link, data, expected):
    obj = Numpy(link, data=data)
    assert engine.log() == []  # sends nothing
    assert list(obj.proto.numpy.np_array) == [image_of(x) for x in expected]
    assert obj.proto.numpy.visualize is True
    obj.update()
    (env,) = engine.received(link)
    got = arrays(env)
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        assert g.dtype == e.dtype and g.shape == e.shape and np.array_equal(g, e)
    assert env.type == "Numpy" and env.numpy.visualize is True
    assert engine.problems() == []


def test_paths_win_over_data(link, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    obj = Numpy(link, data=A, filepath="x.npy")
    assert list(obj.proto.filepath) == [str(tmp_path / "x.npy")]
    assert len(obj.proto.numpy.np_array) == 0


@pytest.mark.parametrize("filepath, expected", [
    ("a.npy", ["a.npy"]),
    (["a.npy", 7, "sub/b.npz"], ["a.npy", "sub/b.npz"]),
    (("a.npy",), ["a.npy"]),
    (pathlib.Path("c.npy"), ["c.npy"]),
    ([pathlib.Path("c.npy"), None], ["c.npy"]),
    (b"a.npy", []),
    (3, []),
])
def test_paths_are_made_absolute(link, tmp_path, monkeypatch, filepath, expected):
    monkeypatch.chdir(tmp_path)
    obj = Numpy(link, filepath=filepath)
    assert list(obj.proto.filepath) == [os.path.join(str(tmp_path), p) for p in expected]


def test_update_with_a_file_the_engine_reads(engine, link, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    np.save("weights.npy", A)
    obj = Numpy(link)
    assert obj.update(filepath="weights.npy") is None
    (env,) = engine.received(link)
    assert list(env.filepath) == [str(tmp_path / "weights.npy")]
    assert len(env.numpy.np_array) == 0
    assert engine.held(link)[obj.get_id()]["filepath"] == [str(tmp_path / "weights.npy")]
    assert engine.problems() == []


def test_update_with_data_and_then_without(engine, link):
    obj = Numpy(link, data=A)
    obj.update(data=B)
    obj.update()
    first, second = engine.received(link)
    assert [a.shape for a in arrays(first)] == [(2, 3), (1, 2)] and first.numpy.visualize
    # right after a send: no arrays and visualize false (its proto3 default)
    assert arrays(second) == [] and second.numpy.visualize is False
    assert len(obj.proto.numpy.np_array) == 0
    stored = engine.held(link)[obj.get_id()]["payload"]
    assert [x["npy"]["shape"] for x in stored["np_array"]] == [[2, 3], [1, 2]]


def test_update_takes_paths_before_data(engine, link, tmp_path):
    path = tmp_path / "p.npy"
    np.save(path, A)
    obj = Numpy(link)
    obj.update(data=B, filepath=str(path))
    (env,) = engine.received(link)
    assert list(env.filepath) == [str(path)] and len(env.numpy.np_array) == 0


def test_calls_between_sends_add_up(engine, link):
    obj = Numpy(link)
    obj._data(A)
    obj._data([B, A])
    obj._filepath("/tmp/one.npy")
    obj._filepath(["/tmp/two.npy"])
    assert [a.shape for a in (np.load(io.BytesIO(r)) for r in obj.proto.numpy.np_array)] == [(2, 3), (1, 2), (2, 3)]
    assert list(obj.proto.filepath) == ["/tmp/one.npy", "/tmp/two.npy"]


def test_visualize_and_read_as_1d(engine, link):
    obj = Numpy(link, data=A)
    assert obj.visualize(False) is obj
    assert obj.read_as_1d_data(True) is obj
    obj.update()
    obj.visualize().update(data=A)
    obj.read_as_1d_data().update()
    first, second, third = engine.received(link)
    assert (first.numpy.visualize, first.numpy.read_as_1d) == (False, True)
    assert (second.numpy.visualize, second.numpy.read_as_1d) == (True, True)  # read_as_1d stays
    assert third.numpy.read_as_1d is False


def test_numpy_placement_and_delete(engine, link):
    obj = Numpy(link, data=A).position(1, 2, 3)
    obj.update()
    assert engine.held(link)[obj.get_id()]["transformation"]["position"][:3] == [1, 2, 3]
    obj.delete()
    assert engine.held(link) == {}


def test_numpy_keeps_no_state_of_its_own(link):
    obj = Numpy(link, data=A)
    assert not [k for k in vars(obj) if not k.startswith("_qobj_") and k not in ("proto", "socket", "type")]


def test_memory_mapped_array(engine, link, tmp_path):
    path = tmp_path / "m.npy"
    mm = np.lib.format.open_memmap(path, mode="w+", dtype=np.float64, shape=(64, 64))
    mm[:] = 1.5
    obj = Numpy(link)
    obj.update(data=mm)
    (env,) = engine.received(link)
    (got,) = arrays(env)
    assert got.shape == (64, 64) and float(got.sum()) == 1.5 * 64 * 64


# --------------------------------------------------------------------------
# Vector


def test_vector(engine, link):
    v = np.linspace(0, 1, 5)
    vec = Vector(link, data=v)
    assert engine.log() == []
    assert vec.type == Vector.get_type()
    assert vec.proto.numpy.visualize is False and vec.proto.numpy.read_as_1d is True
    assert len(vec.proto.numpy.np_array) == 1
    other = Vector(link, data=v)
    assert vec.get_name() != other.get_name()
    vec.update()
    vec.update(data=v * 2)
    first, second = engine.received(link)
    assert first.type == second.type == Vector.get_type()
    assert first.name == vec.get_name()
    assert not first.numpy.visualize and first.numpy.read_as_1d
    assert not second.numpy.visualize and second.numpy.read_as_1d
    assert np.array_equal(arrays(second)[0], v * 2)
    assert isinstance(vec, Numpy)


def test_vector_from_a_path(link, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    vec = Vector(link, filepath="v.npy")
    assert list(vec.proto.filepath) == [str(tmp_path / "v.npy")] and len(vec.proto.numpy.np_array) == 0


# --------------------------------------------------------------------------
# grid of real scene objects, and Bytes


def test_grid_places_and_sends_scene_objects(engine, link):
    items = [Text(link, "t%d" % i) for i in range(3)] + [Image(link, data=np.zeros((2, 2))), Numpy(link, data=A)]
    assert grid(items) is None
    stored = engine.held(link)
    positions = [stored[o.get_id()]["transformation"]["position"][:3] for o in items]
    assert positions == [[0, 0, 0], [1, 0, 0], [2, 0, 0], [0, -1, 0], [1, -1, 0]]
    assert [stored[o.get_id()]["sends"] for o in items] == [1] * 5


def test_grid_without_update_only_places(engine, link):
    items = [Text(link, "a"), Text(link, "b")]
    grid(items, num_columns=1, cell_height=2, origin=(1, 2, 3), reverse_y=False, do_update=False)
    assert engine.log() == []
    second = items[1].copy.transformation["position"]
    assert (second.x, second.y, second.z) == (1, 4, 3)


def test_bytes_counts_what_it_holds():
    buf = Bytes(b"0123456789")
    buf.seek(7)
    assert len(buf) == 10


# --------------------------------------------------------------------------
# arrays sent from their own memory


@pytest.mark.parametrize("value", [
    np.arange(12, dtype=np.float64).reshape(3, 4),
    np.arange(5, dtype=">i4"),
    np.array(["ab", "c"]),
    np.array([True, False]),
    np.zeros((0, 3)),
    np.asfortranarray(np.arange(12.0).reshape(3, 4)),
    np.arange(20)[::2],
    np.float64(2.5),
], ids=["c-order", "big-endian", "unicode", "bool", "empty", "fortran", "strided", "scalar"])
def test_update_sends_the_image_numpy_writes(engine, link, value):
    obj = Numpy(link)
    obj.update(data=[value, A])
    (env,) = engine.received(link)
    assert list(env.numpy.np_array) == [image_of(value), image_of(A)]
    assert engine.problems() == []


def test_a_failed_update_keeps_the_arrays():
    from qalvor.headless.client import free_port
    from qalvor.socket import Socket
    obj = Numpy(Socket(port=free_port(), timeout=2))
    with pytest.raises(ConnectionRefusedError):
        obj.update(data=np.arange(6.0))
    assert list(obj.proto.numpy.np_array) == [image_of(np.arange(6.0))]
