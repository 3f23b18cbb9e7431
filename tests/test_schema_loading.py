"""Loading the message modules, each check in a fresh interpreter: which
files register, in which order, what a failed import leaves behind."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

import qalvor.proto.dictionary_msg  # noqa: F401
import qalvor.proto.snapshot_msg  # noqa: F401

WRAPPERS = "google/protobuf/wrappers.proto"
TIMESTAMP = "google/protobuf/timestamp.proto"


def q(*words):
    return ["qalvor/proto/%s.proto" % w for w in words]


# Loading the snapshot module in a process that holds none of the set.
FULL_ORDER = ([WRAPPERS] + q("types", "opcode", "numpy", "image", "onnx", "debug", "text",
                             "legacychart", "plot3D", "pie", "dial", "load", "mesh", "form",
                             "particles", "table", "metric", "chart", "wipescene", "shutwindow",
                             "panel", "qobj") + [TIMESTAMP] + q("snapshot"))
STEMS = sorted(path.rsplit("/", 1)[1][:-len(".proto")] for path in FULL_ORDER
               if path.startswith("qalvor/")) + ["dictionary"]

# Every file registration goes through the default pool's AddSerializedFile;
# wrap the pool so the child can report the order in which files arrive.
PRELUDE = """
import importlib, json, sys
from google.protobuf import descriptor_pb2, descriptor_pool, symbol_database
from google.protobuf.internal import builder
assert not [m for m in sys.modules if m.endswith("_pb2") and "descriptor" not in m]
_real = descriptor_pool.Default()
added = []
class _Recorder:
    def AddSerializedFile(self, data):
        added.append(descriptor_pb2.FileDescriptorProto.FromString(data).name)
        return _real.AddSerializedFile(data)
    def __getattr__(self, name):
        return getattr(_real, name)
_recorder = _Recorder()
descriptor_pool.Default = lambda: _recorder
def registered(path):
    try:
        _real.FindFileByName(path)
        return True
    except KeyError:
        return False
def loaded():
    return [m for m in sys.modules if m.startswith("qalvor.proto.")
            or (m.endswith("_pb2") and m != "google.protobuf.descriptor_pb2")]
def report(**values):
    print(json.dumps(dict(values, added=added)))
"""


def run(*parts):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    code = "".join(textwrap.dedent(part) for part in (PRELUDE,) + parts)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


def load_order(stem, done=None):
    """Files that loading one module registers, from the registered imports."""
    from google.protobuf import descriptor_pool
    done = [] if done is None else done
    path = stem if "/" in stem else "qalvor/proto/%s.proto" % stem
    for dep in descriptor_pool.Default().FindFileByName(path).dependencies:
        load_order(dep.name, done)
    if path not in done:
        done.append(path)
    return done


def test_snapshot_loads_the_set_in_import_order():
    out = run("""
        import qalvor.proto.snapshot_msg
        report(all_registered=all(map(registered, added)), modules=loaded())
    """)
    assert out["added"] == FULL_ORDER
    assert out["all_registered"]
    assert "qalvor.proto.dictionary_msg" not in out["modules"]
    assert len(out["modules"]) == len(FULL_ORDER)


@pytest.mark.parametrize("stem", STEMS)
def test_each_module_loads_its_imports_first(stem):
    out = run("""
        import qalvor.proto.%s_msg
        report()
    """ % stem)
    assert out["added"] == load_order(stem)


def test_metric_and_chart_load_unused_imports():
    assert load_order("metric") == [WRAPPERS] + q("types", "text", "metric")
    assert load_order("chart") == [WRAPPERS] + q("types", "text", "metric", "chart")
    assert load_order("dictionary") == q("numpy", "dictionary")


def test_debug_alone_loads_opcode_first_and_shares_it():
    out = run("""
        import qalvor.proto.debug_msg as debug_msg
        opcode_msg = sys.modules["qalvor.proto.opcode_msg"]
        field = debug_msg.Debug.DESCRIPTOR.fields_by_name["opcode"]
        report(shared=field.enum_type is opcode_msg.Opcode.DESCRIPTOR,
               dep=debug_msg.DESCRIPTOR.dependencies[0] is opcode_msg.DESCRIPTOR,
               remove=debug_msg.Debug(opcode=opcode_msg.REMOVE).opcode)
    """)
    assert out == dict(added=q("opcode", "debug"), shared=True, dep=True, remove=2)


def test_second_import_registers_nothing():
    out = run("""
        stems = %r
        first = [importlib.import_module("qalvor.proto.%%s_msg" %% s) for s in stems]
        count = len(added)
        again = [importlib.import_module("qalvor.proto.%%s_msg" %% s) for s in stems]
        import qalvor.proto.qobj_msg, qalvor.proto.types_msg
        report(count=count, same=all(a is b for a, b in zip(first, again)))
    """ % STEMS)
    assert out["same"]
    assert len(out["added"]) == out["count"] == len(set(out["added"])) == len(FULL_ORDER) + 1


HIDE_ONNX = """
class HideOnnx:
    raised = []
    def find_spec(self, name, path=None, target=None):
        if name == "qalvor.proto.onnx_msg":
            error = ModuleNotFoundError("No module named 'qalvor.proto.onnx_msg'", name=name)
            self.raised.append(error)
            raise error
        return None
sys.meta_path.insert(0, HideOnnx())
"""


@pytest.mark.parametrize("target", ["qobj", "snapshot"])
def test_missing_onnx_module_stops_the_envelope(target):
    out = run(HIDE_ONNX, """
        try:
            import qalvor.proto.%s_msg
            caught = None
        except ImportError as error:
            caught = error
        report(kind=type(caught).__name__, text=str(caught),
               original=caught is HideOnnx.raised[-1], modules=loaded(),
               kept=all(map(registered, added)),
               qobj=registered("qalvor/proto/qobj.proto"),
               snapshot=registered("qalvor/proto/snapshot.proto"))
    """ % target)
    assert out["kind"] == "ModuleNotFoundError"
    assert out["text"] == "No module named 'qalvor.proto.onnx_msg'"
    assert out["original"]
    before = [WRAPPERS] + q("types", "opcode", "numpy", "image")
    assert out["added"] == before and out["kept"]
    assert out["modules"] == ["google.protobuf.wrappers_pb2"] + [
        "qalvor.proto.%s_msg" % s for s in ("types", "opcode", "numpy", "image")]
    assert not out["qobj"] and not out["snapshot"]


def test_qobj_does_not_load_dictionary():
    out = run("""
        import qalvor.proto.qobj_msg
        report(modules=loaded())
    """)
    assert "qalvor.proto.dictionary_msg" not in out["modules"]
    assert q("dictionary")[0] not in out["added"]
    assert out["added"] == FULL_ORDER[:FULL_ORDER.index(q("qobj")[0]) + 1]
