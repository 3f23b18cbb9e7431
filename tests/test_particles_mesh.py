"""qalvor.render.particles and qalvor.render.mesh: file paths made absolute, on/off
settings carried as 1.0 and 0.0, the payload emptied after each send, and what
the headless engine receives."""

import os

import pytest

from qalvor.headless.client import present
from qalvor.render.mesh import Mesh
from qalvor.render.particles import Particles


@pytest.mark.parametrize("cls", [Particles, Mesh])
def test_paths(engine, link, files, cls):
    assert list(cls(link).proto.filepath) == []
    obj = cls(link, "cloud.ply")
    assert list(obj.proto.filepath) == [os.path.join(files, "cloud.ply")]
    assert obj.obj(os.path.join(files, "bunny.obj")) is obj
    env = engine.sent(obj)
    assert list(env.filepath) == [os.path.join(files, "cloud.ply"), os.path.join(files, "bunny.obj")]
    assert env.WhichOneof("data") is None  # a path alone selects no payload
    assert env.type == cls.__name__
    assert engine.problems() == []


@pytest.mark.parametrize("cls", [Particles, Mesh])
@pytest.mark.parametrize("path, error", [("", ValueError), (None, TypeError), (3, TypeError)])
def test_no_file_is_refused(files, cls, path, error):
    obj = cls(None)
    with pytest.raises(error, match=r"\.obj: filepath"):
        obj.obj(path)
    with pytest.raises(ValueError, match="empty"):
        obj.obj()  # the default would name the working directory
    assert list(obj.proto.filepath) == []


def test_bytes_and_pathlike_paths(files):
    import pathlib
    obj = Mesh(None, pathlib.Path("bunny.obj")).obj(b"cloud.ply")
    assert list(obj.proto.filepath) == [os.path.join(files, "bunny.obj"), os.path.join(files, "cloud.ply")]


# --------------------------------------------------------------------------
# particle settings


@pytest.mark.parametrize("args, value", [((), 0.1), ((0,), 0.1), ((-2,), 0.1), ((0.5,), 0.5), ((3,), 3.0)])
def test_point_size(args, value):
    particles = Particles(None).point_size(*args)
    assert particles.proto.particles.point_size.value == pytest.approx(value)


@pytest.mark.parametrize("size", [None, "big"])
def test_point_size_needs_a_number(size):
    particles = Particles(None)
    with pytest.raises(TypeError, match="point_size: size must be a number"):
        particles.point_size(size)
    assert particles.proto.WhichOneof("data") is None


@pytest.mark.parametrize("setter", ["point_is_circle", "point_is_deep"])
@pytest.mark.parametrize("args, value", [((), 0.0), ((None,), 0.0), ((False,), 0.0), ((1,), 1.0),
                                         (("yes",), 1.0), ((True,), 1.0), (([],), 0.0)])
def test_particle_switches(setter, args, value):
    particles = getattr(Particles(None), setter)(*args)
    field = getattr(particles.proto.particles, setter)
    assert particles.proto.particles.HasField(setter)
    assert field.value == value and type(field.value) is float


def test_particles_reach_the_engine_and_are_cleared(engine, link, files):
    particles = (Particles(link, "cloud.ply").elevation_texture("height.png").particle_texture("dot.png")
                 .point_is_circle(True).point_is_deep(False).point_size(2))
    got = engine.sent(particles).particles
    assert present(got) == {"elevation_texture", "particle_texture", "point_is_circle", "point_is_deep", "point_size"}
    assert got.elevation_texture.value == os.path.join(files, "height.png")
    assert got.particle_texture.value == os.path.join(files, "dot.png")
    assert (got.point_is_circle.value, got.point_is_deep.value, got.point_size.value) == (1.0, 0.0, 2.0)
    assert present(particles.proto.particles) == set()
    assert engine.problems() == []
    kept = engine.scene()["objects"][0]
    assert kept["payload"]["point_is_circle"] == 1.0 and kept["filepath"] == [os.path.join(files, "cloud.ply")]
    # the next send carries only what was set since
    assert present(engine.sent(particles.point_size(0.5)).particles) == {"point_size"}


@pytest.mark.parametrize("setter", ["elevation_texture", "particle_texture"])
def test_texture_needs_a_file(files, setter):
    particles = Particles(None)
    with pytest.raises(ValueError, match=setter):
        getattr(particles, setter)()
    assert particles.proto.WhichOneof("data") is None


# --------------------------------------------------------------------------
# mesh settings


@pytest.mark.parametrize("setter, args, value", [
    ("backface_culling", (), 1.0), ("backface_culling", (False,), 0.0), ("backface_culling", (7,), 1.0),
    ("wireframe", (), 1.0), ("wireframe", (0,), 0.0), ("transparency", (), 0.0),
    ("transparency", (1.7,), 1.7), ("transparency", (-1,), -1.0),
])
def test_mesh_values(setter, args, value):
    mesh = getattr(Mesh(None), setter)(*args)
    assert getattr(mesh.proto.mesh, setter).value == pytest.approx(value)


def test_wireframe_keyword_is_show():
    assert Mesh(None).wireframe(show=False).proto.mesh.wireframe.value == 0.0


@pytest.mark.parametrize("args, rgba", [((), (0, 0, 0, 0)), ((1, 0.5), (1, 0.5, 0, 0)), ((2, -1, 0.25, 9), (2, -1, 0.25, 9))])
def test_highlight(args, rgba):
    mesh = Mesh(None).highlight(*args)
    h = mesh.proto.mesh.highlight
    assert mesh.proto.mesh.HasField("highlight")
    assert (h.x, h.y, h.z, h.w) == rgba


@pytest.mark.parametrize("args", [(1, 0, "red"), (1, 0, 0, None)])
def test_highlight_refused_writes_nothing(args):
    mesh = Mesh(None)
    with pytest.raises(TypeError, match="Mesh.highlight"):
        mesh.highlight(*args)
    assert mesh.proto.WhichOneof("data") is None


def test_mesh_chain_reaches_the_engine(engine, link, files):
    mesh = Mesh(link, "bunny.obj")
    assert mesh.highlight(1, 0, 0, 0.5).wireframe(False).update() is None
    env = engine.envelopes(1)[0]
    h = env.mesh.highlight
    assert (h.x, h.y, h.z, h.w) == (1.0, 0.0, 0.0, 0.5)
    assert env.mesh.HasField("wireframe") and env.mesh.wireframe.value == 0.0
    assert list(env.filepath) == [os.path.join(files, "bunny.obj")]
    assert present(mesh.proto.mesh) == set() and mesh.proto.WhichOneof("data") == "mesh"
    kept = engine.scene()["objects"][0]["payload"]
    assert kept["highlight"] == {"x": 1.0, "w": 0.5} and kept["wireframe"] == 0.0  # JSON leaves out zero fields
