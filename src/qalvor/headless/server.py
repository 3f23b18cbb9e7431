"""The headless engine's server: TCP links, frames, the log and the CONTROL commands.

One thread per link; one lock around the scene, the log and the problem list.
"""
import collections
import json
import os
import socket
import socketserver
import sys
import threading
import time

from google.protobuf import json_format
from google.protobuf.message import DecodeError

from qalvor.proto import opcode_msg, qobj_msg
from qalvor.version import __version__

from . import checks
from .frames import (CONTROL, DONE, ENVELOPE, ERROR, HELLO, KIND_NAMES, REPLY, REQUEST,
                     FrameError, LinkClosed, decode_hello, encode_hello, machine_token,
                     read_frame, write_frame)
from .scene import CommandError, Scene, command_kind

ENGINE_NAME = "qalvor-headless"
MAX_KEPT = 10000  # log entries and problems kept in memory
# A log entry keeps the whole envelope as JSON (json_format; bytes in base64, so that
# json_format.ParseDict gives the message back) for envelopes up to MAX_ENVELOPE, and
# the log keeps at most ENVELOPE_BUDGET of them (counted by serialised size): past it,
# the oldest entries lose their envelope.
MAX_ENVELOPE = 8 << 20
ENVELOPE_BUDGET = 256 << 20


class Link:
    __slots__ = ("number", "peer", "client", "machine", "remote", "control_only")

    def __init__(self, number, peer):
        self.number = number
        self.peer = "%s:%s" % peer[:2] if isinstance(peer, tuple) else str(peer)
        self.client = ""
        self.machine = ""
        self.remote = False
        self.control_only = False


class Engine:
    def __init__(self, scene, log_path=None, summary_path=None, quiet=False, machine=None):
        self.scene = scene
        self.lock = threading.RLock()
        self.quiet = quiet
        self.machine = machine or machine_token()
        self.summary_path = summary_path
        self._log_file = open(log_path, "w", encoding="utf-8") if log_path else None
        self._links = 0
        self._server = None
        self._stopping = threading.Event()
        self._clear_records()

    def _clear_records(self):
        self.entries = collections.deque(maxlen=MAX_KEPT)
        self.problem_list = collections.deque(maxlen=MAX_KEPT)
        self.next_entry = 0
        self.next_problem = 0
        self._kept_envelopes = collections.deque()
        self._kept_size = 0
        self.counts = {"envelopes": 0, "requests": 0, "replies": 0, "errors": 0}

    # -- output -------------------------------------------------------------

    def say(self, text):
        if not self.quiet:
            # one write per line, so lines of different links do not interleave
            sys.stdout.write("[engine %s] %s\n" % (time.strftime("%H:%M:%S"), text))
            sys.stdout.flush()

    def problem(self, text, link=None, qobj=None):
        with self.lock:
            record = {"index": self.next_problem, "time": time.time(),
                      "link": link.number if link else None,
                      "id": qobj.id if qobj is not None else None,
                      "type": qobj.type if qobj is not None else None,
                      "name": qobj.name if qobj is not None else None,
                      "problem": text}
            self.next_problem += 1
            self.problem_list.append(record)
        self.say("  problem: %s" % text)

    def _record(self, entry, size):
        """One log entry per envelope; the file line leaves out the envelope's JSON."""
        with self.lock:
            entry["index"] = self.next_entry
            self.next_entry += 1
            self.entries.append(entry)
            if "_wire" in entry:
                self._kept_envelopes.append((entry, size))
                self._kept_size += size
                while self._kept_size > ENVELOPE_BUDGET:
                    old, old_size = self._kept_envelopes.popleft()
                    old.pop("_wire", None)
                    old["envelope"] = None
                    old["envelope_omitted"] = "dropped: the log keeps at most %d MB of envelopes" % (ENVELOPE_BUDGET >> 20)
                    self._kept_size -= old_size
            if self._log_file is not None:
                line = {k: v for k, v in entry.items() if k not in ("envelope", "envelope_omitted", "_wire")}
                self._log_file.write(json.dumps(line) + "\n")
                self._log_file.flush()

    # -- links --------------------------------------------------------------

    def serve_link(self, sock, peer):
        with self.lock:
            self._links += 1
            link = Link(self._links, peer)
        try:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            pass
        try:
            kind, payload = read_frame(sock)
            if kind != HELLO:
                raise FrameError("first frame is %s, not HELLO" % KIND_NAMES[kind])
            self._hello(link, payload)
            write_frame(sock, HELLO, encode_hello({"engine": "%s %s" % (ENGINE_NAME, __version__),
                                                   "machine": self.machine}))
            while not self._stopping.is_set():
                kind, payload = read_frame(sock)
                if kind in (ENVELOPE, REQUEST):
                    self._envelope(sock, link, kind, payload)
                elif kind == CONTROL:
                    answer, after = self._control(payload)
                    write_frame(sock, CONTROL, json.dumps(answer).encode("utf-8"))
                    if after is not None:
                        after()
                elif kind == HELLO:
                    self.problem("link #%d: a second HELLO, ignored" % link.number, link)
                else:
                    raise FrameError("%s frames go from the engine to the client" % KIND_NAMES[kind])
        except FrameError as exc:
            self.problem("link #%d (%s): bad frame: %s; link closed" % (link.number, link.peer, exc), link)
        except LinkClosed as exc:
            if exc.mid_frame:
                self.problem("link #%d (%s): %s" % (link.number, link.peer, exc), link)
            elif not link.control_only:
                self.say("link #%d closed by the client" % link.number)
        except OSError as exc:
            self.say("link #%d: %s" % (link.number, exc))
        finally:
            try:
                sock.close()
            except OSError:
                pass

    def _hello(self, link, payload):
        fields, bad = decode_hello(payload)
        for line in bad:
            self.problem("link #%d: HELLO line %r is not key=value" % (link.number, line), link)
        link.client = fields.get("client", "")
        link.machine = fields.get("machine", "")
        if not link.client:
            self.problem("link #%d: HELLO without client=" % link.number, link)
        if not link.machine:
            self.problem("link #%d: HELLO without machine=" % link.number, link)
        link.remote = bool(link.machine) and link.machine != self.machine
        # tools' CONTROL links would drown the console; only scene links are announced
        link.control_only = link.client.startswith("qalvor-control")
        if not link.control_only:
            self.say("link #%d from %s: %s%s" % (link.number, link.peer, link.client or "?",
                                                  " (another machine)" if link.remote else ""))

    # -- envelopes ----------------------------------------------------------

    def _envelope(self, sock, link, kind, payload):
        request = kind == REQUEST
        qobj = qobj_msg.Qobj()
        problems, replies, error = [], [], None
        try:
            qobj.ParseFromString(payload)
            parsed = True
        except DecodeError as exc:
            parsed = False
            error = "the %s is not a qalvor.Qobj envelope (%d bytes): %s" % (KIND_NAMES[kind], len(payload), exc)
            note = "unparseable"
        if parsed:
            checks.check_header(qobj, problems)
            command = command_kind(qobj)
            if command not in ("Save", "Load"):
                checks.check_filepaths(qobj, problems, link.remote)
            checks.check_payload(qobj, problems, link.remote)
            with self.lock:
                try:
                    note, replies = self.scene.handle(qobj, problems, remote=link.remote, request=request)
                except CommandError as exc:
                    error, note = str(exc), "refused"
        if error is not None and not request:
            problems.append(error)
        self._log_envelope(link, kind, qobj, payload, note, problems, error, len(replies))
        if request:
            if error is None:
                for reply in replies:
                    write_frame(sock, REPLY, reply.SerializeToString())
                write_frame(sock, DONE)
            else:
                write_frame(sock, ERROR, error.encode("utf-8"))

    def _log_envelope(self, link, kind, qobj, payload, note, problems, error, replies):
        member = qobj.WhichOneof("data")
        entry = {
            "time": time.time(),
            "link": link.number,
            "kind": KIND_NAMES[kind],
            "id": qobj.id,
            "type": qobj.type,
            "name": qobj.name,
            "opcode": opcode_msg.Opcode.Name(qobj.opcode) if qobj.opcode in opcode_msg.Opcode.values() else qobj.opcode,
            "member": member,
            "sizes": {"envelope": len(payload), "payload": getattr(qobj, member).ByteSize() if member else 0},
            "filepath": list(qobj.filepath),
            "transformation": sorted(qobj.transformation.keys()),
            "panel_id": qobj.panel_id.value if qobj.HasField("panel_id") else None,
            "to_panel": qobj.to_panel,
            "debug": qobj.HasField("debug"),
            "result": note,
            "error": error,
            "replies": replies,
            "problems": list(problems),
            "envelope": None,
        }
        if note == "unparseable":
            entry["envelope"] = json_format.MessageToDict(qobj, preserving_proto_field_name=True)
        elif len(payload) <= MAX_ENVELOPE:
            # Turned into JSON only when the log is asked for (_log_view): a client
            # streaming large envelopes does not wait for their JSON.
            entry["_wire"] = bytes(payload)
        else:
            entry["envelope_omitted"] = "envelope of %d bytes, more than %d MB" % (len(payload), MAX_ENVELOPE >> 20)
        with self.lock:
            self.counts["requests" if kind == REQUEST else "envelopes"] += 1
            self.counts["replies"] += replies
            self.counts["errors"] += error is not None
            self._record(entry, len(payload))
            self.say("#%d %s %s %r id=%#x %s: %s%s" % (
                link.number, KIND_NAMES[kind], qobj.type or "-", qobj.name, qobj.id, member or "-", note,
                "" if error is None else " (ERROR: %s)" % error))
            for text in problems:
                self.problem(text, link, qobj)

    # -- CONTROL ------------------------------------------------------------

    def _control(self, payload):
        """Returns (answer, action to run after the answer was sent, or None)."""
        try:
            command = json.loads(payload.decode("utf-8"))
            if not isinstance(command, dict):
                raise ValueError("not a JSON object")
        except (ValueError, UnicodeDecodeError) as exc:
            return {"ok": False, "error": "CONTROL payload is not a JSON object: %s" % exc}, None
        cmd = command.get("cmd")
        since = command.get("since", 0)
        if not isinstance(since, int):
            return {"ok": False, "error": "since must be an integer, not %r" % (since,)}, None
        with self.lock:
            if cmd == "ping":
                return {"ok": True, "engine": ENGINE_NAME, "version": __version__}, None
            if cmd == "scene":
                return {"ok": True, "scene": self.scene.view()}, None
            if cmd == "log":
                return {"ok": True, "entries": [self._log_view(e) for e in self.entries if e["index"] >= since],
                        "next": self.next_entry}, None
            if cmd == "problems":
                return {"ok": True, "problems": [p for p in self.problem_list if p["index"] >= since],
                        "next": self.next_problem}, None
            if cmd == "summary":
                summary = self.summary()
                self.write_summary(summary)
                return {"ok": True, "summary": summary}, None
            if cmd == "reset":
                self.scene.reset()
                self._clear_records()
                self.say("reset: empty scene, logs cleared, window open")
                return {"ok": True}, None
            if cmd == "shutdown":
                return {"ok": True}, self.shutdown
        return {"ok": False, "error": "unknown CONTROL command %r (known: ping, scene, log, problems, "
                                      "summary, reset, shutdown)" % (cmd,)}, None

    @staticmethod
    def _log_view(entry):
        """The entry with its envelope as JSON (json_format), made on first request."""
        wire = entry.pop("_wire", None)
        if wire is not None:
            qobj = qobj_msg.Qobj()
            qobj.ParseFromString(wire)
            entry["envelope"] = json_format.MessageToDict(qobj, preserving_proto_field_name=True)
        return entry

    def summary(self):
        with self.lock:
            out = {"engine": ENGINE_NAME, "version": __version__}
            out.update(self.scene.summary())
            out["received"] = dict(self.counts)
            out["problems"] = self.next_problem
            out["last_problems"] = [p["problem"] for p in list(self.problem_list)[-20:]]
            return out

    def write_summary(self, summary=None):
        if not self.summary_path:
            return
        summary = summary if summary is not None else self.summary()
        tmp = "%s.%d.tmp" % (self.summary_path, os.getpid())
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(summary, f, indent=1)
            f.write("\n")
        os.replace(tmp, self.summary_path)

    # -- serving ------------------------------------------------------------

    def bind(self, host, port):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self._server = _Server((host, port), family, self)
        return self._server.server_address[:2]

    def serve_forever(self):
        try:
            self._server.serve_forever(poll_interval=0.2)
        finally:
            self._server.server_close()
            try:
                self.write_summary()
            finally:
                if self._log_file is not None:
                    self._log_file.close()

    def shutdown(self):
        """Stop serving (from any thread but the serving one, or from a signal handler)."""
        if self._stopping.is_set():
            return
        self._stopping.set()
        self.say("shutting down")
        threading.Thread(target=self._server.shutdown, daemon=True).start()


class _Handler(socketserver.BaseRequestHandler):
    def handle(self):
        self.server.engine.serve_link(self.request, self.client_address)


class _Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True
    block_on_close = False

    def __init__(self, address, family, engine):
        self.address_family = family
        self.engine = engine
        super().__init__(address, _Handler)


def make_engine(assets, save_roots, **kw):
    return Engine(Scene(assets, save_roots), **kw)
