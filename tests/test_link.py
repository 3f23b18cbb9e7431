"""The scene-object base (qalvor.render.qobj) and the engine link (qalvor.socket):
what every scene object puts on the wire, and how the link fails.

Everything goes through the headless engine over a real socket; the envelopes are
checked as the engine received them."""

import copy
import io
import os
import signal

import numpy as np
import pytest

from qalvor.headless.client import EngineProcess, free_port
from qalvor.proto import opcode_msg, qobj_msg
from qalvor.render.image import Image
from qalvor.render.numpy import Numpy
from qalvor.render.panel import Panel
from qalvor.render.qobj import Qobj, chained
from qalvor.render.text import Text
from qalvor.socket import MAX_MESSAGE_SIZE, Socket

MiB = 1 << 20


class Note(Qobj):
    """A scene object written in Python on top of the base, as a subclass would be."""

    def __init__(self, nsocket, words=""):
        super().__init__(nsocket, Note.get_type())
        self.cleared = 0
        self.events = []
        self.say(words)

    @staticmethod
    def get_type():
        return "Note"

    @chained
    def say(self, words):
        """Sets the words."""
        self.proto.text.str_text = words
        return "ignored"

    def _clear_data(self):
        self.cleared += 1
        self.events.append("clear")
        self.proto.ClearField("text")


class Ask(Qobj):
    """A form query written on the base: the engine answers it."""
    _reply_wanted = True

    def __init__(self, nsocket):
        super().__init__(nsocket, "Form")
        self.events = []
        self.proto.form.type = "scene"

    def _clear_data(self):
        self.events.append(("clear", self.proto.HasField("form")))
        self.proto.ClearField("form")

    def _receive(self, qobj):
        self.events.append(("receive", qobj.form.type))


# --------------------------------------------------------------------------
# the base


def test_constructor_keeps_link_and_type_and_sends_nothing(engine, link):
    obj = Qobj(link, "Thing")
    assert obj.socket is link and obj.type == "Thing"
    assert isinstance(obj.proto, qobj_msg.Qobj) and obj.proto.type == "Thing"
    assert obj.proto.WhichOneof("data") is None
    assert engine.log() == []
    assert not link.connected()  # the link connects on first use


@pytest.mark.parametrize("bad", [None, 3, b"Thing"])
def test_type_must_be_a_string(link, bad):
    with pytest.raises(TypeError, match="type needs to be a string"):
        Qobj(link, bad)


def test_update_sends_an_envelope_without_payload(engine, link):
    obj = Qobj(link, "Thing")
    assert obj.update() is None
    (env,) = engine.received(link)
    assert env.type == "Thing" and env.WhichOneof("data") is None
    assert env.id == obj.get_id() != 0 and env.name == obj.get_name()
    assert engine.held(link)[obj.get_id()]["type"] == "Thing"


def test_type_strings_differ_per_class():
    types = [cls.get_type() for cls in (Qobj, Text, Image, Numpy, Panel)]
    assert len(set(types)) == len(types) and all(isinstance(t, str) for t in types)


def test_type_attribute_at_the_moment_of_sending_goes_out(engine, link):
    note = Note(link, "a")
    note.update()
    note.type = "Other"
    note.say("b").update()
    first, second = engine.received(link)
    assert (first.type, second.type) == ("Note", "Other")


def test_clear_data_runs_after_each_send(engine, link):
    note = Note(link, "hello")
    note.update()
    assert note.cleared == 1 and not note.proto.HasField("text")
    note.update()
    first, second = engine.received(link)
    assert first.text.str_text == "hello"
    assert second.WhichOneof("data") is None  # cleared: not sent again
    assert engine.held(link)[note.get_id()]["payload"] == {"str_text": "hello"}  # the engine keeps it


def test_answers_reach_receive_after_clear_data(engine, link):
    ask = Ask(link)
    replies = ask.update()
    assert ask.events == [("clear", True), ("receive", "scene")]
    assert [r.form.type for r in replies] == ["scene"]
    assert engine.scene()["objects"] == []  # a query is not a scene object


def test_chained_returns_the_object_and_keeps_the_name():
    note = Note(None)
    assert note.say("x") is note
    assert Note.say.__name__ == "say" and "Sets the words." in Note.say.__doc__
    assert chained(lambda self: 5)(note) is note


def test_an_object_without_a_link_cannot_be_sent():
    with pytest.raises(ValueError, match="without an engine link"):
        Note(None, "x").update()


@pytest.mark.parametrize("call, key, expected", [
    (lambda o: o.position(1, 2, 3), "position", (1, 2, 3)),
    (lambda o: o.position(x=1, y=2, z=3), "position", (1, 2, 3)),
    (lambda o: o.position((4, 5, 6)), "position", (4, 5, 6)),
    (lambda o: o.position(x=1), "position", (1, 0, 0)),
    (lambda o: o.position(), "position", (0, 0, 0)),
    (lambda o: o.scale(2, 2, 2), "scale", (2, 2, 2)),
    (lambda o: o.scale(), "scale", (1, 1, 1)),
    (lambda o: o.rotation(0, -1.5708, 0), "rotation", (0, -1.5708, 0)),
    (lambda o: o.rotation(x=0.5, y=0, z=0), "rotation", (0.5, 0, 0)),
])
def test_placement_goes_with_the_next_update_only(engine, link, call, key, expected):
    note = Note(link, "x")
    assert call(note) is note
    note.update()
    note.update()
    first, second = engine.received(link)
    assert list(first.transformation) == [key]
    v = first.transformation[key]
    assert (v.x, v.y, v.z, v.w) == pytest.approx(expected + (0,))
    assert len(second.transformation) == 0
    kept = engine.held(link)[note.get_id()]["transformation"][key]
    assert kept == pytest.approx(list(expected) + [0])


def test_position_needs_three_numbers(link):
    with pytest.raises(ValueError, match="three numbers"):
        Note(link).position((1, 2))


def test_send_to_and_add_qobj_attach_to_a_panel(engine, link):
    panel = Panel(link, "p", 0.5, 0.5, 0, 0, "", 0)
    panel.update()
    a = Note(link, "a")
    b = Note(link, "b")
    assert a.send_to(panel) is a
    assert panel.add_qobj(b) is panel
    a.update()
    b.update()
    a.update()
    envs = engine.received(link)
    assert [(e.panel_id.value, e.to_panel) for e in envs[1:3]] == [(panel.get_id(), panel.get_name())] * 2
    assert not envs[3].HasField("panel_id") and envs[3].to_panel == ""  # only in the send after the attachment
    held = engine.held(link)
    assert held[panel.get_id()]["children"] == [a.get_id(), b.get_id()]
    assert held[a.get_id()]["parent"] == panel.get_id()


def test_send_to_needs_a_scene_object(link):
    with pytest.raises(TypeError, match="needs a scene object"):
        Note(link).send_to("panel")


def test_delete_removes_the_object(engine, link):
    note = Note(link, "x")
    note.update()
    assert note.get_id() in engine.held(link)
    note.delete()
    envs = engine.received(link)
    assert envs[-1].opcode == opcode_msg.REMOVE
    assert envs[-1].WhichOneof("data") is None and envs[-1].id == note.get_id()
    assert note.get_id() not in engine.held(link)


def test_debug_marks_one_send(engine, link):
    note = Note(link, "x")
    note.debug()
    note.update(debug=True)
    note.update()
    first, second, third = engine.received(link)
    assert first.HasField("debug") and first.debug.id == note.get_id() and first.debug.type == "Note"
    assert second.HasField("debug")
    assert not third.HasField("debug")


@pytest.mark.parametrize("flag, marked", [(np.bool_(True), True), (1, True), ("yes", True),
                                          (np.bool_(False), False), (0, False), (None, False)])
def test_debug_flag_is_tested_for_truth(engine, link, flag, marked):
    note = Note(link, "x")
    note.update(debug=flag)
    (env,) = engine.received(link)
    assert env.HasField("debug") == marked


def test_debug_mark_of_a_failed_send_is_dropped(engine, link):
    note = Note(Socket(port=free_port()), "x")
    with pytest.raises(ConnectionRefusedError):
        note.debug()
    assert not note.proto.HasField("debug")
    note.socket = link
    note.update()
    (env,) = engine.received(link)
    assert not env.HasField("debug") and env.text.str_text == "x"  # the payload was kept for this send


def test_names(engine, link):
    note = Note(link, "x")
    name = note.get_name()
    assert isinstance(name, str) and name
    assert Note(link).get_name() != name
    assert note.set_random_unique_name() is note
    assert note.get_name() != name
    note.update()
    (env,) = engine.received(link)
    assert env.name == note.get_name()


def test_copy_attribute_is_a_separate_envelope_of_the_current_state(link):
    note = Note(link, "words").position(1, 2, 3)
    env = note.copy
    assert isinstance(env, qobj_msg.Qobj) and env is not note.proto
    assert (env.id, env.type, env.name) == (note.get_id(), "Note", note.get_name())
    assert env.text.str_text == "words" and env.transformation["position"].y == 2
    env.text.str_text = "changed"
    assert note.proto.text.str_text == "words"
    assert note.copy is not note.copy


def test_copy_copy_is_an_object_of_its_own(engine, link):
    note = Note(link, "original")
    twin = copy.copy(note)
    assert type(twin) is Note and twin.socket is link
    assert twin.proto is not note.proto and twin.events is not note.events
    assert twin.get_id() != note.get_id()
    assert twin.get_name() == note.get_name()
    twin.say("twin").set_random_unique_name().position(1, 1, 1)
    assert note.proto.text.str_text == "original" and len(note.proto.transformation) == 0
    assert twin.get_name() != note.get_name()
    note.update()
    twin.update()
    held = engine.held(link)
    assert held[note.get_id()]["payload"] == {"str_text": "original"}
    assert held[twin.get_id()]["payload"] == {"str_text": "twin"}
    assert note.cleared == twin.cleared == 1


# --------------------------------------------------------------------------
# the link


def test_remote_is_false_on_the_same_machine(engine, link):
    assert link.remote() is False
    assert Socket(port=engine.port, remote=True).remote() is True


def test_remote_engine_on_another_machine():
    with EngineProcess(args=["--machine", "another-machine"]) as other:
        assert Socket(port=other.port).remote() is True


def test_engine_info_names_the_engine(link):
    info = link.engine_info()
    assert info["engine"].startswith("qalvor-headless ") and info["machine"]


@pytest.mark.parametrize("kw, error", [
    (dict(port=0), "port must be 1 to 65535"),
    (dict(port=70000), "port must be 1 to 65535"),
    (dict(timeout=0), "timeout must be a positive"),
])
def test_link_arguments_are_checked(kw, error):
    with pytest.raises(ValueError, match=error):
        Socket(**kw)


def test_no_engine_names_the_address():
    port = free_port()
    note = Note(Socket(port=port), "x")
    with pytest.raises(ConnectionRefusedError, match="127.0.0.1:%d" % port) as info:
        note.update()
    assert "python -m qalvor.headless" in str(info.value)
    assert note.proto.text.str_text == "x"  # not sent, so not cleared
    with pytest.raises(ConnectionRefusedError, match="127.0.0.1:%d" % port):
        note.socket.remote()


def test_unresolvable_host_is_named():
    with pytest.raises(ConnectionRefusedError, match="no-such-host.invalid:7391.*cannot resolve"):
        Socket(host="no-such-host.invalid").connect()


def pause(process, wait_until):
    """SIGSTOP, then wait until the kernel has stopped every thread of it."""
    os.kill(process.pid, signal.SIGSTOP)

    def stopped():
        states = []
        for tid in os.listdir("/proc/%d/task" % process.pid):
            with open("/proc/%d/task/%s/stat" % (process.pid, tid)) as f:
                states.append(f.read().rsplit(")", 1)[1].split()[0])
        return all(s in "tT" for s in states)

    wait_until(stopped, interval=0.005, message="the engine did not stop")


@pytest.fixture
def own_engine():
    """An engine of this test's own, which the test may kill or stop."""
    process = EngineProcess()
    yield process
    if process.running():
        os.kill(process.process.pid, signal.SIGCONT)
    process.stop()


def test_engine_gone_mid_run_is_a_clear_error(own_engine):
    link = Socket(port=own_engine.port, timeout=5)
    note = Note(link, "x")
    note.update()
    own_engine.process.kill()
    own_engine.process.wait()
    # The first write after the peer went may still land in the kernel's buffer;
    # a few sends at most, then the link reports it.
    with pytest.raises(ConnectionError, match="%s closed the connection" % own_engine.address):
        for i in range(100):
            note.say(str(i)).update()
    assert not link.connected()
    with pytest.raises(ConnectionRefusedError, match=own_engine.address):
        note.update()


def test_engine_gone_while_a_request_waits(own_engine):
    link = Socket(port=own_engine.port, timeout=5)
    link.connect()
    own_engine.process.kill()
    own_engine.process.wait()
    with pytest.raises(ConnectionError, match=own_engine.address):
        Ask(link).update()


def test_stalled_engine_times_out_never_hangs(own_engine, wait_until):
    link = Socket(port=own_engine.port, timeout=0.3)
    link.connect()
    pause(own_engine.process, wait_until)
    with pytest.raises(TimeoutError, match=r"no progress with the engine at %s within 0.3 s" % own_engine.address):
        Ask(link).update()
    big = Numpy(Socket(port=own_engine.port, timeout=0.3))
    with pytest.raises(TimeoutError, match="greeting"):  # connected by the kernel, never greeted
        big.update(data=np.zeros(1 << 20))
    os.kill(own_engine.process.pid, signal.SIGCONT)


def test_stalled_engine_during_a_large_send(own_engine, wait_until):
    link = Socket(port=own_engine.port, timeout=0.3)
    link.connect()
    pause(own_engine.process, wait_until)
    obj = Numpy(link)
    with pytest.raises(TimeoutError, match="no progress"):
        obj.update(data=np.zeros(8 * MiB))  # 64 MB: more than the socket buffers take
    assert not link.connected()  # a frame cut short cannot go on; the next call connects anew


# --------------------------------------------------------------------------
# size limit and frames in pieces


def test_max_message_size_is_the_protobuf_limit():
    assert MAX_MESSAGE_SIZE == 2**31 - 1


def test_oversized_frame_is_refused_before_anything_is_sent(engine, link):
    chunk = bytes(MiB)
    parts = (chunk,) * 2048  # exactly 2**31 bytes, without holding them
    with pytest.raises(ValueError, match="2147483648 bytes, more than the engine link carries"):
        link.send(parts, "a test frame")
    assert not link.connected()  # not even the greeting went out
    with pytest.raises(ValueError, match="more than the engine link carries"):
        link.request(list(parts) + [b"x"], "a test request")
    assert engine.log() == []


def test_oversized_envelope_is_refused_by_the_base(engine, link):
    note = Note(link, "x")
    with pytest.raises(ValueError, match="cannot send Note .* more than the engine link carries"):
        note._send(tail=(bytes(MiB),) * 2048)
    assert not link.connected() and engine.log() == []
    assert note.cleared == 0 and note.proto.text.str_text == "x"
    note.update()  # the tail belonged to the refused send only
    (env,) = engine.received(link)
    assert env.text.str_text == "x"


@pytest.mark.parametrize("make", [
    lambda link, big: Numpy(link).update(data=big),
    lambda link, big: Numpy(link).update(data=[np.zeros(3), big]),
    lambda link, big: Numpy(link, data=big),
    lambda link, big: Image(link).data(big),
])
def test_oversized_arrays_are_refused_before_encoding(engine, link, make):
    # 2 GB that take no memory: every element is the same byte
    big = np.broadcast_to(np.zeros((), np.uint8), (1 << 16, 1 << 15))
    assert big.nbytes == 2**31
    with pytest.raises(ValueError, match="more than the engine link carries"):
        make(link, big)
    assert engine.log() == []


def test_frame_in_pieces_is_one_envelope(engine, link):
    whole = qobj_msg.Qobj(id=77, type="Text", name="pieces")
    whole.text.str_text = "joined"
    data = whole.SerializeToString()
    link.send((data[:5], bytearray(data[5:9]), memoryview(data)[9:], b""))
    (env,) = engine.received(link)
    assert env == whole


@pytest.mark.parametrize("part, error", [
    ("text", "bytes-like data, got str"),
    (memoryview(b"abcdef")[::2], "contiguous bytes-like data"),
    (np.zeros((4, 4), np.uint8)[:, :2], "contiguous bytes-like data"),
])
def test_parts_must_be_contiguous_bytes(engine, link, part, error):
    with pytest.raises(TypeError, match=error):
        link.send((b"", part))
    assert engine.log() == []


def test_wire_tail_merges_into_the_envelope(engine, link):
    note = Note(link, "head")
    record = qobj_msg.Qobj()
    record.text.postfix.value = " tail"
    raw = record.SerializeToString()
    # a 2-D array whose len() is 1: the base counts its bytes
    note._send(tail=(np.frombuffer(raw, np.uint8).reshape(1, -1),))
    (env,) = engine.received(link)
    assert env.text.str_text == "head" and env.text.postfix.value == " tail"
    head = qobj_msg.Qobj()
    head.CopyFrom(env)
    head.text.ClearField("postfix")
    assert engine.log()[0]["sizes"]["envelope"] == head.ByteSize() + len(raw)


def test_array_update_equals_a_plain_append(engine, link):
    a, b, c = np.arange(6.0).reshape(2, 3), np.int8([1, -2]), np.float32(1.5)
    obj = Numpy(link, data=a)
    obj.update(data=[b, "skip", c])
    (env,) = engine.received(link)
    expected = qobj_msg.Qobj()
    expected.CopyFrom(env)
    expected.numpy.ClearField("np_array")
    for x in (a, b, c):
        buf = io.BytesIO()
        np.save(buf, x, allow_pickle=False)
        expected.numpy.np_array.append(buf.getvalue())
    assert env == expected
    assert len(obj.proto.numpy.np_array) == 0
    assert engine.problems() == []


def test_array_of_a_failed_send_stays_for_the_next(engine, link):
    a = np.arange(4)
    obj = Numpy(Socket(port=free_port()))
    with pytest.raises(ConnectionRefusedError):
        obj.update(data=a)
    assert len(obj.proto.numpy.np_array) == 1
    obj.socket = link
    obj.update()
    (env,) = engine.received(link)
    assert [np.load(io.BytesIO(x)).tolist() for x in env.numpy.np_array] == [[0, 1, 2, 3]]


def test_envelope_is_rebuilt_after_a_large_send(engine, link):
    obj = Numpy(link, data=np.zeros(MiB // 4))  # 2 MB held in the envelope
    before = obj.proto
    obj.read_as_1d_data(True).update()
    assert obj.proto is not before  # a fresh message, without the cleared field's memory
    assert obj.proto.numpy.read_as_1d and obj.proto.type == "Numpy"
    obj.update()
    first, second = engine.received(link)
    assert len(first.numpy.np_array) == 1 and len(second.numpy.np_array) == 0
    assert second.numpy.read_as_1d and second.id == first.id
