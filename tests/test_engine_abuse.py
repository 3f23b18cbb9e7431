"""The headless engine and the link under abuse: memory that follows the scene, an
answer to every bad input, files that stay in their folders, limits on links.

Every engine here is its own process, driven over real sockets.
"""
import json
import os
import resource
import socket
import threading
import time

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from qalvor.headless.client import EngineProcess
from qalvor.proto import opcode_msg, qobj_msg
from qalvor.socket import Socket
from rawlink import (CONTROL, ERROR, HELLO, REPLY, REQUEST, FakeEngine, Q, Raw, form_query, header, load_request,
                     npy, panel, save_request, text)

MiB = 1 << 20


def control(raw, cmd, **kw):
    raw.send(CONTROL, json.dumps(dict(kw, cmd=cmd)).encode())
    kind, payload = raw.read()
    assert kind == CONTROL
    return json.loads(payload)


def memory(process, field="VmRSS"):
    """A memory figure of the engine process in bytes: its resident size (VmRSS), or
    its peak (VmHWM)."""
    with open("/proc/%d/status" % process.process.pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) << 10
    raise AssertionError("no " + field)


def rss(process):
    return memory(process)


# --------------------------------------------------------------------------
# no lock while a model runs


def slow_model(rounds):
    """y = tanh(y @ x) `rounds` times over, in an ONNX Loop: a model that takes a while."""
    body = helper.make_graph(
        [helper.make_node("MatMul", ["v", "x"], ["m"]), helper.make_node("Tanh", ["m"], ["v_out"]),
         helper.make_node("Identity", ["cond"], ["cond_out"])],
        "body",
        [helper.make_tensor_value_info("i", TensorProto.INT64, []),
         helper.make_tensor_value_info("cond", TensorProto.BOOL, []),
         helper.make_tensor_value_info("v", TensorProto.FLOAT, [256, 256])],
        [helper.make_tensor_value_info("cond_out", TensorProto.BOOL, []),
         helper.make_tensor_value_info("v_out", TensorProto.FLOAT, [256, 256])])
    graph = helper.make_graph(
        [helper.make_node("Constant", [], ["n"], value=numpy_helper.from_array(np.array(rounds, np.int64))),
         helper.make_node("Constant", [], ["t"], value=numpy_helper.from_array(np.array(True))),
         helper.make_node("Loop", ["n", "t", "x"], ["y"], body=body)],
        "slow", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [256, 256])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [256, 256])])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], ir_version=8)


def model_view(engine, oid):
    for view in engine.scene()["objects"]:
        if view["id"] == oid:
            return view["model"]
    return None


def test_other_links_are_answered_while_a_model_runs(engine, wait_until):
    first = Raw(engine)
    q = Q(1, "Model")
    q.onnx.onnx_bytes = slow_model(1000).SerializeToString()
    q.onnx.execute_model = True
    q.onnx.np_bytes = npy(np.full((256, 256), 0.01, np.float32))
    first.send(REQUEST, q.SerializeToString())
    # other links (each CONTROL here is a new one) see the model while it runs
    def running():
        view = model_view(engine, 1)
        return view if view and view["running"] else None

    view = wait_until(running, timeout=60, interval=0, message="the engine never answered while the model ran")
    assert engine.control("ping")["ok"] and view["run"] is None
    kind, payload = first.read()
    assert kind == 5 and payload == b""  # DONE once the run is over
    view = model_view(engine, 1)
    assert not view["running"] and view["run"]["outputs"][0]["shape"] == [256, 256]
    first.close()


# --------------------------------------------------------------------------
# memory


def test_memory_follows_the_scene_not_its_history():
    with EngineProcess(["--log-mb", "1"]) as process:
        raw = Raw(process)
        word = "x" * (100 * 1024)
        for i in range(50):
            raw.envelope(text(1, word + str(i)))
        control(raw, "ping")
        before = rss(process)
        for i in range(1000):  # 100 MB of history for one 100 KB object
            raw.envelope(text(1, word + str(i)))
            q = Q(2, "Chart")
            q.chart.title = word + str(i)
            raw.envelope(q)
        control(raw, "ping")
        assert rss(process) - before < 40 * MiB
        received = process.summary()["received"]
        assert received["envelopes"] == 2050 and received["log_dropped"] > 2000 - 20
        entries = process.log()
        assert "dropped" in entries[0]["envelope_omitted"] and entries[-1]["envelope"]["chart"]["title"].endswith("999")
        assert process.scene()["objects"][0]["payload"]["str_text"] == word + "999"
        raw.close()


def peak_rss(process):
    return memory(process, "VmHWM")


def test_a_save_does_not_copy_the_scene(tmp_path):
    """The arrays of a saved scene are written from the engine's own memory: the save
    costs far less than the scene (it took about five times the scene)."""
    with EngineProcess(["--save-root", str(tmp_path)]) as process:
        raw = Raw(process)
        scene = 0
        for i in range(4):
            q = Q(10 + i, "Numpy")
            q.numpy.np_array.append(npy(np.arange(3 * MiB, dtype=np.float64) + i))  # 24 MB each
            scene += len(q.numpy.np_array[0])
            raw.envelope(q)
        control(raw, "ping")
        before = rss(process)
        with open("/proc/%d/clear_refs" % process.process.pid, "w") as f:
            f.write("5")  # the peak starts again from here
        assert raw.request(save_request(20, tmp_path / "big.qvr")) == ([], None)
        grown = peak_rss(process) - before
        assert grown < scene // 4, "the save took %d MB more for a scene of %d MB" % (grown >> 20, scene >> 20)
        assert scene < os.path.getsize(tmp_path / "big.qvr") < scene + 4096
        raw.close()


# --------------------------------------------------------------------------
# bad input gets an answer


def test_unknown_opcode_is_kept_as_a_number(engine, raw):
    raw.envelope(Q(5, "Text", opcode=77))
    replies, error = raw.request(form_query("scene"))
    assert error is None
    assert [o["opcode"] for o in engine.scene()["objects"]] == [77]
    assert [e["opcode"] for e in engine.log()][:1] == [77]
    assert engine.summary()["objects"] == 1


@pytest.mark.parametrize("request_", [
    save_request(6, "/tmp/with\0nul.qvr"),
    load_request(7, "/tmp/with\0nul.qvr"),
    load_request(8, "relative\0nul.qvr"),
])
def test_nul_in_a_path_is_an_error(raw, request_):
    replies, error = raw.request(request_)
    assert "holds a NUL byte" in error
    assert control(raw, "ping")["ok"]


def padded_varint(value, size):
    """`value` written as a varint of exactly `size` bytes (padded with continuation bits)."""
    out = bytearray()
    for i in range(size):
        out.append((value & 0x7F) | (0x80 if i < size - 1 else 0))
        value >>= 7
    assert value == 0
    return bytes(out)


NUMPY_FIELD = qobj_msg.Qobj.DESCRIPTOR.fields_by_name["numpy"].number


@pytest.mark.parametrize("bad_record", [
    pytest.param(lambda body: padded_varint(NUMPY_FIELD << 3 | 2, 6) + padded_varint(len(body), 4) + body,
                 id="payload-key-of-six-bytes"),
    pytest.param(lambda body: padded_varint(1 << 32 | NUMPY_FIELD << 3 | 2, 5) + padded_varint(len(body), 4) + body,
                 id="key-of-2**32-or-more"),
    pytest.param(lambda body: b"\x02\x01x" + bytes([NUMPY_FIELD << 3 | 2]) + padded_varint(len(body), 4) + body,
                 id="field-number-0"),
])
@pytest.mark.parametrize("elements", [1000, 200_000], ids=["small-envelope", "large-envelope"])
def test_a_field_key_protocol_buffers_refuse_is_refused_at_any_size(engine, raw, bad_record, elements):
    """Large array envelopes are walked by hand (their images kept in the frame);
    the walk takes the keys protocol buffers take, no more."""
    payload = qobj_msg.Qobj()
    payload.numpy.np_array.append(npy(np.arange(elements, dtype=np.float64)))
    body = payload.numpy.SerializeToString()
    wire = Q(20, "Numpy").SerializeToString() + bad_record(body)
    assert (len(wire) >= MiB) == (elements > 1000)
    raw.send(REQUEST, wire)
    kind, answer = raw.read()
    assert kind == ERROR
    assert answer.decode().startswith("the REQUEST is not a qalvor.Qobj envelope (%d bytes): " % len(wire))
    assert engine.scene()["objects"] == []


def test_deep_control_json_is_an_error(raw):
    raw.send(CONTROL, b"[" * 200000 + b"]" * 200000)
    kind, payload = raw.read()
    answer = json.loads(payload)
    assert kind == CONTROL and not answer["ok"] and "nested too deep" in answer["error"]
    assert control(raw, "ping")["ok"]


def test_panels_nest_at_most_64_deep(engine, raw, tmp_path):
    parent = None
    for depth in range(1, 65):
        q = panel(depth, "p%d" % depth, parent=parent)
        assert raw.request(q) == ([], None)
        parent = q
    replies, error = raw.request(panel(65, "p65", parent=parent))
    assert "more than 64 panels deep" in error
    raw.envelope(panel(66, "p66", parent=parent))
    replies, error = raw.request(form_query("scene", children=True))
    assert error is None
    form, depth = replies[0].form, 0
    while form.subforms:
        form, depth = form.subforms[0], depth + 1
    assert depth == 64
    assert engine.summary()["objects"] == 64
    assert "more than 64 panels deep" in engine.problems()[-1]["problem"]
    # a scene file cannot nest deeper either
    assert raw.request(save_request(80, tmp_path / "deep.qvr")) == ([], None)
    replies, error = raw.request(load_request(81, tmp_path / "deep.qvr", into=parent))
    assert error is None and "more than 64 panels deep" in engine.problems()[-1]["problem"]
    assert json.dumps(engine.summary())


# --------------------------------------------------------------------------
# files


@pytest.fixture
def folders(tmp_path):
    allowed, outside = tmp_path / "allowed", tmp_path / "outside"
    (allowed / "sub").mkdir(parents=True)
    outside.mkdir()
    return allowed, outside


def test_save_cannot_be_moved_out_by_a_swapped_folder(folders):
    allowed, outside = folders
    sub, real = allowed / "sub", allowed / "sub_real"
    stop = threading.Event()

    def swap():
        while not stop.is_set():
            os.rename(sub, real)
            os.symlink(outside, sub)
            os.unlink(sub)
            os.rename(real, sub)

    with EngineProcess(["--save-root", str(allowed)]) as process:
        raw = Raw(process)
        raw.envelope(text(1, "x"))
        swapper = threading.Thread(target=swap)
        swapper.start()
        try:
            errors = [raw.request(save_request(10 + i, sub / "s.qvr"))[1] for i in range(200)]
        finally:
            stop.set()
            swapper.join()
        raw.close()
    assert os.listdir(outside) == []
    odd = [e for e in errors if not (e is None or "lies outside" in e or "cannot write" in e)]
    assert not odd, odd


def test_stale_temporaries_are_removed(folders):
    allowed, outside = folders
    dead = 4194999  # above the kernel's largest pid
    stale_top = allowed / (".old.qvr.%d-0123abcd.qalvor-tmp" % dead)
    stale_sub = allowed / "sub" / (".s.qvr.%d-89abcdef.qalvor-tmp" % dead)
    live = allowed / "sub" / (".s.qvr.%d-01234567.qalvor-tmp" % os.getpid())
    for path in (stale_top, stale_sub, live):
        path.write_bytes(b"half a scene")
    with EngineProcess(["--save-root", str(allowed)]) as process:
        assert not stale_top.exists() and stale_sub.exists()  # at start: the save folders themselves
        raw = Raw(process)
        assert raw.request(save_request(6, allowed / "sub" / "s.qvr")) == ([], None)
        raw.close()
    assert sorted(os.listdir(allowed / "sub")) == sorted(["s.qvr", live.name])


@pytest.mark.parametrize("path", ["fifo", "/dev/zero", "folder"])
def test_loads_only_regular_files(engine, raw, tmp_path, path):
    if path == "fifo":
        path = str(tmp_path / "pipe.qvr")
        os.mkfifo(path)
    elif path == "folder":
        path = str(tmp_path)
    replies, error = raw.request(load_request(7, path))
    assert "is not a regular file" in error
    q = Q(8, "Numpy")
    q.filepath.append(path)
    raw.envelope(q)
    assert control(raw, "ping")["ok"]


def external_model(folder, location):
    """A model whose weight keeps its data in the file `location` next to `folder`/model.onnx."""
    w = numpy_helper.from_array(np.arange(6, dtype=np.float32).reshape(3, 2), "w")
    graph = helper.make_graph([helper.make_node("MatMul", ["x", "w"], ["y"])], "ext",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 2])], [w])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], ir_version=8)
    data = model.graph.initializer[0].raw_data
    tensor = model.graph.initializer[0]
    tensor.ClearField("raw_data")
    tensor.data_location = TensorProto.EXTERNAL
    for key, value in (("location", location), ("offset", "0"), ("length", str(len(data)))):
        entry = tensor.external_data.add()
        entry.key, entry.value = key, value
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, location), "wb") as f:
        f.write(data)
    path = os.path.join(folder, "model.onnx")
    onnx.save(model, path)
    return path


@pytest.mark.parametrize("how, expected", [
    ("bytes", "a model sent by value may not refer to files"),
    ("outside", "outside the model's folder"),
    ("beside", None),
])
def test_external_data_of_models(engine, raw, tmp_path, how, expected):
    folder = tmp_path / "model"
    if how == "outside":
        os.makedirs(folder)
        path = external_model(str(tmp_path), "w.bin")
        os.rename(path, folder / "model.onnx")
        path = str(folder / "model.onnx")
        with open(path, "rb") as f:
            model = onnx.load_model_from_string(f.read())
        model.graph.initializer[0].external_data[0].value = "../w.bin"
        onnx.save(model, path)
    else:
        path = external_model(str(folder), "w.bin")
    q = Q(9, "Model")
    if how == "bytes":
        with open(path, "rb") as f:
            q.onnx.onnx_bytes = f.read()
    else:
        q.onnx.onnx_filepath = path
    q.onnx.execute_model = True
    q.onnx.np_bytes = npy(np.ones((1, 3), np.float32))
    raw.envelope(q)
    control(raw, "ping")
    view = model_view(engine, 9)
    if expected is None:
        assert view["error"] is None and view["run"]["outputs"][0]["values"] == [[6.0, 9.0]]
    else:
        assert expected in view["error"] and view["run"] is None


# --------------------------------------------------------------------------
# links


@pytest.mark.parametrize("greeted, frame, expected", [
    pytest.param(False, header(REQUEST, 300 * MiB), "first frame is REQUEST, not HELLO", id="request-first"),
    pytest.param(False, header(HELLO, 16 * MiB), "HELLO of 16777216 bytes, more than the 8192", id="huge-hello"),
    pytest.param(True, header(HELLO, 16 * MiB), "HELLO of 16777216 bytes, more than the 8192",
                 id="huge-second-hello"),
    pytest.param(True, header(REPLY, 300 * MiB), "REPLY frames go from the engine to the client",
                 id="engine-only-kind"),
])
def test_a_frame_refused_by_its_header_is_not_read(engine, greeted, frame, expected):
    """The link is closed at once, without waiting for the payload the header announces."""
    raw = Raw(engine, hello=greeted)
    start = time.monotonic()
    raw.sock.sendall(frame + b"x\n" * 8)
    assert raw.closed_by_engine() and time.monotonic() - start < 5
    problems = [p["problem"] for p in engine.problems()]
    assert len(problems) == 1 and expected in problems[0] and problems[0].endswith("link closed"), problems
    raw.close()


@pytest.mark.parametrize("hello, expected", [
    pytest.param(b"".join(b"bad%d\n" % i for i in range(1000)),
                 "1000 HELLO lines are not key=value: 'bad0', 'bad1', 'bad2', ...", id="many"),
    pytest.param(b"=no key\n", "1 HELLO line is not key=value: '=no key'", id="one"),
    pytest.param(b"y" * 5000, "1 HELLO line is not key=value: '%s... (5000 characters)'" % ("y" * 80), id="long"),
])
def test_bad_hello_lines_make_one_problem(engine, hello, expected):
    raw = Raw(engine, hello=False)
    raw.send(HELLO, hello + b"\nclient=qalvor test\nmachine=m\n")
    assert raw.read()[0] == HELLO  # answered: the link goes on
    assert control(raw, "ping")["ok"]
    problems = [p["problem"] for p in engine.problems()]
    assert len(problems) == 1 and problems[0].endswith(": " + expected), problems
    raw.close()


def test_silent_link_is_closed():
    with EngineProcess(["--idle-timeout", "0.5"]) as process:
        raw = Raw(process)
        assert raw.closed_by_engine()
        assert "nothing received for 0.5 s" in process.problems()[-1]["problem"]


def test_links_beyond_the_cap_are_refused(wait_until):
    with EngineProcess(["--max-links", "2"]) as process:
        first, second = Raw(process), Raw(process)
        third = Raw(process, hello=False)
        third.send(HELLO, b"client=qalvor test\nmachine=x\n")
        kind, payload = third.read()
        assert kind == ERROR and "engine busy: 2 links open" in payload.decode()
        assert third.closed_by_engine()
        with pytest.raises(ConnectionRefusedError, match="refused the link: engine busy"):
            Socket(port=process.port).connect()
        first.close()

        def admitted():  # the engine notices the closed link when it next reads it
            try:
                return Raw(process)
            except AssertionError:
                return None

        fourth = wait_until(admitted, interval=0.05)
        assert "link refused" in control(fourth, "problems")["problems"][-1]["problem"]
        second.close()
        fourth.close()


# --------------------------------------------------------------------------
# the client link


def test_a_huge_announced_reply_costs_only_what_arrives(limited_python, tmp_path):
    code = """
import resource, socket, struct, sys
sys.path.insert(0, %r)
from rawlink import FakeEngine, header
from qalvor.socket import Socket
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, resource.RLIM_INFINITY))
fake = FakeEngine(lambda conn: conn.sendall(header(7, 2_000_000_000) + b"x" * 1000))
try:
    Socket(port=fake.port, timeout=10).control('{"cmd": "ping"}')
except Exception as exc:
    print(type(exc).__name__, exc)
""" % os.path.dirname(os.path.abspath(__file__))
    result = limited_python(code, 1 << 20, str(tmp_path))
    assert "ConnectionError" in result.stdout and "closed the connection" in result.stdout, result


def test_the_time_limit_is_for_the_whole_answer():
    def trickle(conn):
        reply = b'{"ok": true}'
        try:
            for byte in header(7, len(reply)) + reply:  # 24 bytes, one each 0.25 s
                conn.sendall(bytes([byte]))
                time.sleep(0.25)
        except OSError:
            pass  # the client gave up

    fake = FakeEngine(trickle)
    with pytest.raises(TimeoutError, match="within 1.0 s"):
        Socket(port=fake.port, timeout=1.0).control('{"cmd": "ping"}')
    fake.close()


def test_a_connect_that_times_out_is_a_timeout():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    queued = socket.create_connection(("127.0.0.1", port), timeout=5)  # the backlog is full now
    try:
        with pytest.raises(TimeoutError, match="no Qalvor Engine answered at 127.0.0.1:%d within 0.3 s" % port):
            Socket(port=port, timeout=0.3).connect()
    finally:
        queued.close()
        listener.close()


# --------------------------------------------------------------------------
# the scene's index


def test_the_tree_follows_attachments_names_and_removals(engine, raw):
    left, right = panel(1, "left"), panel(2, "right")
    for q in (left, right):
        raw.envelope(q)
    for oid in range(10, 2010):  # a large scene, updated often: the tree is kept, not rebuilt per request
        raw.envelope(text(oid, "t", parent=left if oid % 2 else right))
    moved = text(11, "moved", parent=right)
    raw.envelope(moved)
    renamed = panel(2, "right")
    renamed.name = "renamed"
    raw.envelope(renamed)
    replies, error = raw.request(form_query("renamed", children=True))
    assert error is None
    form = replies[0].form
    assert form.words[0] == "renamed" and form.values[-1] == 1001
    assert "text_11" in [sub.words[0] for sub in form.subforms]
    replies, error = raw.request(form_query("text_11"))
    assert replies[0].form.parent_name == "renamed"
    raw.envelope(Q(2, "Panel", opcode=opcode_msg.REMOVE))
    replies, error = raw.request(form_query("scene"))
    assert list(replies[0].form.values[:3]) == [1000.0, 1.0, 1.0]


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_out_of_descriptors_the_engine_waits_then_goes_on():
    with EngineProcess() as process:
        pid = process.process.pid
        soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (len(os.listdir("/proc/%d/fd" % pid)), hard))
        waiting = [socket.create_connection(("127.0.0.1", process.port), timeout=5) for _ in range(4)]
        before, start = cpu_seconds(pid), time.monotonic()
        time.sleep(1.0)  # accept fails all along: the engine backs off instead of spinning
        spent = cpu_seconds(pid) - before
        assert spent < 0.5 * (time.monotonic() - start), spent
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
        for sock in waiting:
            sock.close()
        assert process.control("ping")["ok"]


# --------------------------------------------------------------------------
# what the engine records stays within its budget


def test_long_names_and_paths_are_recorded_cut():
    with EngineProcess(["--log-mb", "1"]) as process:
        raw = Raw(process)
        for i in range(20):  # the log's envelopes are full
            raw.envelope(text(1, "x" * 100_000 + str(i)))
        control(raw, "ping")
        before = rss(process)
        path = "/" + "p" * MiB
        for i in range(100):  # 1 MB names and paths, 200 MB in all
            q = text(1, "t")
            q.name = "%d" % (i % 10) + "n" * MiB
            q.filepath.append(path)
            raw.envelope(q)
        control(raw, "ping")
        assert rss(process) - before < 100 * MiB
        entry = process.log()[-1]
        assert entry["name"] == "9" + "n" * 199 + "... (1048577 characters)"
        assert entry["filepath"] == ["/" + "p" * 199 + "... (1048577 characters)"]
        problem = process.problems()[-1]
        assert problem["name"] == entry["name"]
        assert "no such file '/ppp" in problem["problem"] and "(1048577 characters)" in problem["problem"]
        assert len(problem["problem"]) < 500 and entry["problems"] == [problem["problem"]]
        raw.close()


def test_problems_are_kept_within_a_count_and_a_size(engine, raw):
    for i in range(6):  # 12,000 problems of 2 KB
        q = text(1, "t")
        q.filepath.extend(["relative/%d/%d/" % (i, j) + "p" * 3000 for j in range(2000)])
        raw.envelope(q)
    control(raw, "ping")
    kept = engine.problems()
    summary = engine.summary()
    assert 1000 < len(kept) < 10000 and sum(len(p["problem"]) for p in kept) < 16 * MiB
    assert kept[-1]["index"] == 11999 and summary["problems"] == 12000
    assert summary["received"]["problems_dropped"] == 12000 - len(kept)
    entry = engine.log()[-1]
    assert len(entry["problems"]) == 33 and entry["problems"][-1] == "... (2000 in all)"
    assert len(entry["filepath"]) == 33


def test_a_reset_gives_the_memory_back():
    with EngineProcess() as process:
        raw = Raw(process)
        raw.envelope(text(1, "warm up"))
        control(raw, "ping")
        control(raw, "reset")
        idle = rss(process)
        for i in range(10):  # 10 MB names and 10 x 1 MB paths, for objects then removed
            q = text(100 + i, "t")
            q.name = "%d" % i + "n" * (10 * MiB)
            q.filepath.extend(["/%d/" % j + "p" * MiB for j in range(10)])
            raw.envelope(q)
        for i in range(10):
            raw.envelope(Q(100 + i, "Text", opcode=opcode_msg.REMOVE))
        control(raw, "ping")
        control(raw, "reset")
        assert rss(process) < 2 * idle, (idle, rss(process))
        raw.close()
