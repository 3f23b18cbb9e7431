"""A bare engine link for tests: 12-byte headers, HELLO, then frames; builders of
envelopes; a fake engine for the client's side.

The framing here is written from the README's protocol section, independently of
the engine's own frame module, so a drift between the two shows up.
"""
import io
import socket
import struct
import threading

import numpy as np

from qalvor.headless.frames import machine_token
from qalvor.proto import qobj_msg

HELLO, ENVELOPE, REQUEST, REPLY, DONE, ERROR, CONTROL = range(1, 8)

def header(kind, length, magic=b"QLVR", version=1, reserved=0):
    return struct.pack("<4sBBHI", magic, version, kind, reserved, length)


class Raw:
    """A bare link: 12-byte headers, HELLO, then frames."""

    def __init__(self, engine, machine=None, hello=True):
        self.sock = socket.create_connection((engine.host, engine.port), timeout=20)
        self.hello = None
        if hello:
            token = machine or machine_token()
            self.send(HELLO, ("client=qalvor test\nmachine=%s\n" % token).encode())
            kind, payload = self.read()
            assert kind == HELLO
            self.hello = dict(line.split("=", 1) for line in payload.decode().splitlines() if line)

    def send(self, kind, payload=b""):
        self.sock.sendall(header(kind, len(payload)) + payload)

    def read(self):
        head = self._exact(12)
        magic, version, kind, reserved, length = struct.unpack("<4sBBHI", head)
        assert (magic, version, reserved) == (b"QLVR", 1, 0)
        return kind, self._exact(length)

    def _exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise ConnectionError("engine closed the link")
            data += chunk
        return data

    def envelope(self, qobj):
        self.send(ENVELOPE, qobj.SerializeToString())

    def request(self, qobj):
        """Returns (reply envelopes, None) after DONE, or (replies, error text) after ERROR."""
        self.send(REQUEST, qobj.SerializeToString())
        return self.answer()

    def answer(self):
        """The answer to a REQUEST sent before, as request() returns it."""
        replies = []
        while True:
            kind, payload = self.read()
            if kind == REPLY:
                replies.append(qobj_msg.Qobj.FromString(payload))
            elif kind == DONE:
                assert payload == b""
                return replies, None
            elif kind == ERROR:
                return replies, payload.decode()
            else:
                raise AssertionError("unexpected frame kind %d" % kind)

    def closed_by_engine(self):
        self.sock.settimeout(10)
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True

    def close(self):
        self.sock.close()


def npy(array):
    buf = io.BytesIO()
    np.save(buf, array, allow_pickle=False)
    return buf.getvalue()


def Q(oid, type_, name="", **kw):
    return qobj_msg.Qobj(id=oid, type=type_, name=name or "%s_%d" % (type_.lower(), oid), **kw)


def panel(oid, title="P", parent=None, **fields):
    q = Q(oid, "Panel")
    q.panel.name = title
    for key, value in fields.items():
        getattr(q.panel, key).value = value
    if parent is not None:
        q.panel_id.value = parent.id
        q.to_panel = parent.name
    return q


def text(oid, words, parent=None, position=None):
    q = Q(oid, "Text")
    q.text.str_text = words
    if parent is not None:
        q.panel_id.value = parent.id
        q.to_panel = parent.name
    if position is not None:
        v = q.transformation["position"]
        v.x, v.y, v.z = position
    return q


def save_request(oid, path=None):
    q = Q(oid, "Save", name="save_%d" % oid)
    if path is not None:
        q.filepath.append(str(path))
    return q


def load_request(oid, path=None, into=None, tags=()):
    q = Q(oid, "Load", name="load_%d" % oid)
    if path is not None:
        q.filepath.append(str(path))
    if into is not None:
        q.panel_id.value = into.id
        q.to_panel = into.name
    for tag_id, tag in tags:
        q.load.load_tag.add(id=tag_id, tag=tag)
    return q


def form_query(form_type="", children=False, oid=70):
    q = Q(oid, "Form", name="query")
    q.form.type = form_type
    q.form.has_subform_data = children
    return q


class FakeEngine:
    """A server that greets like an engine, reads one frame, then does `answer(conn)`."""

    def __init__(self, answer):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, args=(answer,), daemon=True)
        self.thread.start()

    def _serve(self, answer):
        conn, _ = self.listener.accept()
        with conn:
            for _ in range(2):
                head = conn.recv(12, socket.MSG_WAITALL)
                length = struct.unpack("<I", head[8:])[0]
                if length:
                    conn.recv(length, socket.MSG_WAITALL)
                if head[5] == HELLO:
                    conn.sendall(header(HELLO, 0))
            answer(conn)

    def close(self):
        self.listener.close()
        self.thread.join(10)
