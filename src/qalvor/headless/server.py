"""The headless engine's server: TCP links, frames, the envelope log and the CONTROL
requests (dispatched through CONTROL).

One thread per link. One lock guards the scene, the log and the problem list; it is
never held while a model loads or runs, a file is read or written, or an answer is
sent.
"""
import collections
import ctypes
import gc
import itertools
import json
import socket
import socketserver
import sys
import threading
import time

from google.protobuf import json_format
from google.protobuf.message import DecodeError

from qalvor.proto import qobj_msg
from qalvor.version import __version__

from . import checks
from .checks import KEEP_CHARS, KEEP_TEXT, clip
from .commands import Commands
from .errors import CommandError
from .fileio import write_atomic
from .scenefiles import SceneFiles
from .frames import (CONTROL, DONE, ENVELOPE, ERROR, HELLO, KIND_NAMES, REPLY, REQUEST,
                     FrameError, LinkClosed, decode_hello, encode_hello, machine_token,
                     read_header, read_payload, write_frame, write_frame_parts)
from .scene import Scene, command_kind
from .views import opcode_name, scene_summary, scene_view

ENGINE_NAME = "qalvor-headless"
MAX_KEPT = 10000  # log entries and problems kept in memory
# Besides its envelope, a log entry (what came, what happened) and a problem record
# take at most about this many bytes each, in all; past it (or past MAX_KEPT) the
# oldest go first (counted in "log_entries_dropped" and "problems_dropped").
ENTRY_BYTES = 16 << 20
PROBLEM_BYTES = 4 << 20
# Names, types and paths are kept cut to KEEP_CHARS characters (with their length),
# problem and error texts to KEEP_TEXT, and a log entry's lists to KEEP_ITEMS items.
KEEP_ITEMS = 32
RECORD_OVERHEAD = 512  # bytes a record's dict and small fields take
# A log entry keeps its envelope (the frame's bytes, shown as JSON on request) when
# it is at most MAX_ENVELOPE bytes, and the log keeps at most `log_bytes` of them:
# past it, the oldest entries lose their envelope (counted in "log_dropped").
MAX_ENVELOPE = 8 << 20
LOG_BYTES = 64 << 20
# A HELLO's lines that are not key=value make one problem, which shows the first
# few of them, each cut to a few characters.
HELLO_LINES_SHOWN = 3
HELLO_LINE_CHARS = 80
IDLE_TIMEOUT = 3600.0  # seconds a link may stay silent before the engine closes it
MAX_LINKS = 64


def clip_list(items, keep=KEEP_CHARS):
    """The first KEEP_ITEMS of `items`, each clipped, and how many there were."""
    out = [clip(item, keep) for item in itertools.islice(items, KEEP_ITEMS)]
    if len(items) > KEEP_ITEMS:
        out.append("... (%d in all)" % len(items))
    return out


def _text_size(value):
    if isinstance(value, str):
        return len(value)
    if isinstance(value, list):
        return sum(_text_size(v) for v in value)
    return 0


def record_size(record):
    """About the bytes a log entry (without a kept envelope) or a problem record holds;
    the envelope of an unparseable frame, kept as JSON, counts as twice its frame."""
    size = RECORD_OVERHEAD + sum(_text_size(v) for k, v in record.items() if k != "_wire")
    if record.get("envelope") is not None:
        size += 2 * record["sizes"]["envelope"]
    return size


def give_back_memory():
    """Return the memory freed so far to the system (glibc keeps freed blocks in its
    heaps otherwise; nothing happens elsewhere)."""
    gc.collect()
    try:
        ctypes.CDLL(None).malloc_trim(0)
    except (OSError, AttributeError):
        pass


class Records:
    """Records in arrival order, numbered from 0, within MAX_KEPT records and
    `max_bytes` of them (each counted at the size it is added with): the oldest
    go first. Callers hold the engine's lock."""

    def __init__(self, max_bytes):
        self.max_bytes = max_bytes
        self.items = collections.deque()
        self._sizes = collections.deque()
        self.size = 0
        self.next = 0

    def add(self, record, size):
        """Numbers and keeps `record`; returns the records dropped to make room."""
        record["index"] = self.next
        self.next += 1
        self.items.append(record)
        self._sizes.append(size)
        self.size += size
        dropped = []
        while len(self.items) > MAX_KEPT or self.size > self.max_bytes:
            dropped.append(self.items.popleft())
            self.size -= self._sizes.popleft()
        return dropped

    def since(self, index):
        return [r for r in self.items if r["index"] >= index]


class Link:
    __slots__ = ("number", "peer", "client", "machine", "remote", "control_only")

    def __init__(self, number, peer):
        self.number = number
        self.peer = "%s:%s" % peer[:2] if isinstance(peer, tuple) else str(peer)
        self.client = ""
        self.machine = ""
        self.remote = False
        self.control_only = False


class Settings:
    """What `python -m qalvor.headless` sets beyond the scene's folders."""

    def __init__(self, log_path=None, summary_path=None, quiet=False, machine=None, log_bytes=LOG_BYTES,
                 idle_timeout=IDLE_TIMEOUT, max_links=MAX_LINKS):
        self.log_path = log_path
        self.summary_path = summary_path
        self.quiet = quiet
        self.machine = machine or machine_token()
        self.log_bytes = log_bytes
        self.idle_timeout = idle_timeout or None
        self.max_links = max_links


class Engine:
    def __init__(self, scene_files, settings):
        self.scene = Scene()
        self.lock = threading.RLock()
        self.commands = Commands(self.scene, scene_files, self.lock)
        self.settings = settings
        self.quiet = settings.quiet
        self.machine = settings.machine
        self.summary_path = settings.summary_path
        self._log_file = open(settings.log_path, "w", encoding="utf-8") if settings.log_path else None
        self._links = 0
        self._open_links = 0
        self._server = None
        self._stopping = threading.Event()
        self._clear_records()

    def _clear_records(self):
        self.entries = Records(ENTRY_BYTES)
        self.problem_list = Records(PROBLEM_BYTES)
        self._kept_envelopes = collections.deque()
        self._kept_size = 0
        self.counts = {"envelopes": 0, "requests": 0, "replies": 0, "errors": 0, "log_dropped": 0,
                       "log_entries_dropped": 0, "problems_dropped": 0}

    # -- output -------------------------------------------------------------

    def say(self, text, *args):
        """One console line (`text % args`, formatted only when printed)."""
        if not self.quiet:
            # one write per line, so lines of different links do not interleave
            sys.stdout.write("[engine %s] %s\n" % (time.strftime("%H:%M:%S"), text % args if args else text))
            sys.stdout.flush()

    def problem(self, text, link=None, qobj=None):
        record = {"index": None, "time": time.time(),
                  "link": link.number if link else None,
                  "id": qobj.id if qobj is not None else None,
                  "type": clip(qobj.type) if qobj is not None else None,
                  "name": clip(qobj.name) if qobj is not None else None,
                  "problem": clip(text, KEEP_TEXT)}
        size = record_size(record)
        with self.lock:
            self.counts["problems_dropped"] += len(self.problem_list.add(record, size))
        self.say("  problem: %s", text)

    def _record(self, entry, size):
        """One log entry per envelope; the file line leaves out the envelope."""
        entry_size = record_size(entry)
        with self.lock:
            dropped = self.entries.add(entry, entry_size)
            if "_wire" in entry:
                self._kept_envelopes.append((entry, size))
                self._kept_size += size
                while self._kept_size > self.settings.log_bytes:
                    old, old_size = self._kept_envelopes.popleft()
                    if old.pop("_wire", None) is not None:
                        old["envelope_omitted"] = ("dropped: the log keeps at most %d MB of envelopes"
                                                   % (self.settings.log_bytes >> 20))
                        self.counts["log_dropped"] += 1
                    self._kept_size -= old_size
            # entries that still hold their envelope are those in _kept_envelopes, in order
            for old in dropped:
                self.counts["log_entries_dropped"] += 1
                if "_wire" in old:  # the oldest envelope kept is its own
                    self._kept_size -= self._kept_envelopes.popleft()[1]
            if self._log_file is not None:
                line = {k: v for k, v in entry.items() if k not in ("envelope", "envelope_omitted", "_wire")}
                self._log_file.write(json.dumps(line) + "\n")
                self._log_file.flush()

    # -- links --------------------------------------------------------------

    def serve_link(self, sock, peer):
        with self.lock:
            self._links += 1
            link = Link(self._links, peer)
            refused = self._open_links >= self.settings.max_links
            if not refused:
                self._open_links += 1
        try:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            pass
        sock.settimeout(self.settings.idle_timeout)
        try:
            if refused:
                self._refuse(sock, link)
                return
            self._serve(sock, link)
        finally:
            if not refused:
                with self.lock:
                    self._open_links -= 1
            try:
                sock.close()
            except OSError:
                pass

    def _refuse(self, sock, link):
        text = ("engine busy: %d links open, the most it serves at once (--max-links); link refused"
                % self.settings.max_links)
        self.problem("link #%d (%s): %s" % (link.number, link.peer, text), link)
        try:
            sock.settimeout(5.0)
            write_frame(sock, ERROR, text.encode("utf-8"))
        except OSError:
            pass

    def _serve(self, sock, link):
        # Each frame is judged by its header before its payload is read: a frame the
        # link cannot take is refused without waiting for (or holding) its bytes.
        try:
            kind, length = read_header(sock)
            if kind != HELLO:
                raise FrameError("first frame is %s, not HELLO" % KIND_NAMES[kind])
            self._hello(link, read_payload(sock, kind, length))
            write_frame(sock, HELLO, encode_hello({"engine": "%s %s" % (ENGINE_NAME, __version__),
                                                   "machine": self.machine}))
            while not self._stopping.is_set():
                kind, length = read_header(sock)
                handler = FRAMES.get(kind)
                if handler is None:
                    raise FrameError("%s frames go from the engine to the client" % KIND_NAMES[kind])
                handler(self, sock, link, kind, read_payload(sock, kind, length))
        except FrameError as exc:
            self.problem("link #%d (%s): bad frame: %s; link closed" % (link.number, link.peer, exc), link)
        except LinkClosed as exc:
            if exc.mid_frame:
                self.problem("link #%d (%s): %s" % (link.number, link.peer, exc), link)
            elif not link.control_only:
                self.say("link #%d closed by the client", link.number)
        except socket.timeout:
            self.problem("link #%d (%s): nothing received for %g s (or the answers not read); link closed"
                         % (link.number, link.peer, self.settings.idle_timeout), link)
        except OSError as exc:
            self.say("link #%d: %s", link.number, exc)

    def _hello(self, link, payload):
        fields, bad = decode_hello(payload)
        if bad:  # one problem for them all, however many
            shown = ", ".join(repr(clip(line, HELLO_LINE_CHARS)) for line in bad[:HELLO_LINES_SHOWN])
            self.problem("link #%d: %d HELLO line%s not key=value: %s%s"
                         % (link.number, len(bad), " is" if len(bad) == 1 else "s are", shown,
                            ", ..." if len(bad) > HELLO_LINES_SHOWN else ""), link)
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
            self.say("link #%d from %s: %s%s", link.number, link.peer, link.client or "?",
                     " (another machine)" if link.remote else "")

    def _second_hello(self, sock, link, kind, payload):
        self.problem("link #%d: a second HELLO, ignored" % link.number, link)

    # -- envelopes ----------------------------------------------------------

    def _envelope(self, sock, link, kind, payload):
        request = kind == REQUEST
        qobj = qobj_msg.Qobj()
        problems, replies, error = [], [], None
        # a large array payload: its NPY images stay in the frame's bytes (see split_images)
        split = checks.split_images(payload, qobj.DESCRIPTOR)
        images = None
        try:
            if split is None:
                qobj.ParseFromString(payload)
            else:
                envelope, member, rest, images = split
                qobj.ParseFromString(envelope)
                getattr(qobj, member).SetInParent()
                getattr(qobj, member).MergeFromString(rest)
            parsed = True
        except DecodeError as exc:
            parsed = False
            error = "the %s is not a qalvor.Qobj envelope (%d bytes): %s" % (KIND_NAMES[kind], len(payload), exc)
            note = "unparseable"
        if parsed:
            try:
                command = command_kind(qobj)
                checks.check_envelope(qobj, command, problems, link.remote, images)
                note, replies = self.commands.handle(qobj, problems, remote=link.remote, request=request,
                                                     command=command, images=images)
            except CommandError as exc:
                error, note = str(exc), "refused"
            except Exception as exc:  # a fault of the engine's own: answered, the link goes on
                error, note = "the engine failed on this envelope (%s: %s)" % (type(exc).__name__, exc), "failed"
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
            "type": clip(qobj.type),
            "name": clip(qobj.name),
            "opcode": opcode_name(qobj.opcode),
            "member": member,
            "sizes": {"envelope": len(payload)},
            "filepath": clip_list(qobj.filepath),
            "transformation": clip_list(sorted(qobj.transformation)) if len(qobj.transformation) else [],
            "panel_id": qobj.panel_id.value if qobj.HasField("panel_id") else None,
            "to_panel": clip(qobj.to_panel),
            "debug": qobj.HasField("debug"),
            "result": clip(note, KEEP_TEXT),
            "error": clip(error, KEEP_TEXT),
            "replies": replies,
            "problems": clip_list(problems, KEEP_TEXT),
            "envelope": None,
        }
        if note == "unparseable":
            if len(payload) <= MAX_ENVELOPE:
                entry["envelope"] = json_format.MessageToDict(qobj, preserving_proto_field_name=True)
            else:
                entry["envelope_omitted"] = ("unparseable envelope of %d bytes, more than %d MB"
                                             % (len(payload), MAX_ENVELOPE >> 20))
        elif len(payload) <= MAX_ENVELOPE:
            # the frame's own buffer, turned into JSON only when the log is asked for
            entry["_wire"] = payload
        else:
            entry["envelope_omitted"] = "envelope of %d bytes, more than %d MB" % (len(payload), MAX_ENVELOPE >> 20)
        with self.lock:
            self.counts["requests" if kind == REQUEST else "envelopes"] += 1
            self.counts["replies"] += replies
            self.counts["errors"] += error is not None
            self._record(entry, len(payload))
        if not self.quiet:
            self.say("#%d %s %s %r id=%#x %s: %s%s", link.number, KIND_NAMES[kind], qobj.type or "-", qobj.name,
                     qobj.id, member or "-", note, "" if error is None else " (ERROR: %s)" % error)
        for text in problems:
            self.problem(text, link, qobj)

    # -- CONTROL ------------------------------------------------------------

    def _control(self, sock, link, kind, payload):
        answer, after = self._control_answer(payload)
        if isinstance(answer, dict):
            write_frame(sock, CONTROL, json.dumps(answer).encode("utf-8"))
        else:
            write_frame_parts(sock, CONTROL, answer)
        if after is not None:
            after()

    def _control_answer(self, payload):
        """(answer: a JSON object or a list of byte strings, action to run after the
        answer was sent, or None)."""
        try:
            command = json.loads(payload.decode("utf-8"))
            if not isinstance(command, dict):
                raise ValueError("not a JSON object")
        except (ValueError, UnicodeDecodeError, RecursionError) as exc:
            if isinstance(exc, RecursionError):
                exc = "nested too deep"
            return {"ok": False, "error": "CONTROL payload is not a JSON object: %s" % exc}, None
        cmd = command.get("cmd")
        since = command.get("since", 0)
        if not isinstance(since, int):
            return {"ok": False, "error": "since must be an integer, not %r" % (since,)}, None
        handler = CONTROL_COMMANDS.get(cmd) if isinstance(cmd, str) else None
        if handler is None:
            return {"ok": False, "error": "unknown CONTROL command %r (known: %s)"
                                          % (cmd, ", ".join(CONTROL_COMMANDS))}, None
        try:
            answer = handler(self, since)
        except Exception as exc:  # a fault of the engine's own: answered, the link goes on
            return {"ok": False, "error": "the engine failed on CONTROL %r (%s: %s)"
                                          % (cmd, type(exc).__name__, exc)}, None
        return answer if isinstance(answer, tuple) else (answer, None)

    def _ping(self, since):
        return {"ok": True, "engine": ENGINE_NAME, "version": __version__}

    def _scene(self, since):
        with self.lock:
            return {"ok": True, "scene": scene_view(self.scene)}

    def _log(self, since):
        """The entries from `since` on, turned into JSON one by one without the lock."""
        with self.lock:
            entries = self.entries.since(since)
            following = self.entries.next
        parts = [b'{"ok": true, "entries": [']
        for i, entry in enumerate(entries):
            parts.append((b", " if i else b"") + json.dumps(self._log_view(entry)).encode("utf-8"))
        parts.append(b'], "next": %d}' % following)
        return parts

    @staticmethod
    def _log_view(entry):
        """The entry with its envelope as JSON (json_format, bytes in base64)."""
        view = dict(entry)
        wire = view.pop("_wire", None)
        if wire is not None:
            qobj = qobj_msg.Qobj()
            qobj.ParseFromString(wire)
            view["envelope"] = json_format.MessageToDict(qobj, preserving_proto_field_name=True)
        return view

    def _problems(self, since):
        with self.lock:
            return {"ok": True, "problems": self.problem_list.since(since), "next": self.problem_list.next}

    def _summary(self, since):
        summary = self.summary()
        self.write_summary(summary)
        return {"ok": True, "summary": summary}

    def _reset(self, since):
        with self.lock:
            self.scene.reset()
            self._clear_records()
        give_back_memory()
        self.say("reset: empty scene, logs cleared, window open")
        return {"ok": True}

    def _shutdown(self, since):
        return {"ok": True}, self.shutdown

    def summary(self):
        with self.lock:
            out = {"engine": ENGINE_NAME, "version": __version__}
            out.update(scene_summary(self.scene))
            out["received"] = dict(self.counts)
            out["log_envelope_bytes"] = self._kept_size
            out["problems"] = self.problem_list.next
            out["last_problems"] = [p["problem"] for p in list(self.problem_list.items)[-20:]]
            return out

    def write_summary(self, summary=None):
        if not self.summary_path:
            return
        summary = summary if summary is not None else self.summary()
        write_atomic(self.summary_path, json.dumps(summary, indent=1) + "\n")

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


# what a frame from the client leads to, by kind
FRAMES = {
    ENVELOPE: Engine._envelope,
    REQUEST: Engine._envelope,
    CONTROL: Engine._control,
    HELLO: Engine._second_hello,
}

# the CONTROL requests, by "cmd"
CONTROL_COMMANDS = {
    "ping": Engine._ping,
    "scene": Engine._scene,
    "log": Engine._log,
    "problems": Engine._problems,
    "summary": Engine._summary,
    "reset": Engine._reset,
    "shutdown": Engine._shutdown,
}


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
        self._accept_pause = 0.0
        super().__init__(address, _Handler)

    def get_request(self):
        # accept fails when descriptors run out: wait (longer each time, at most a
        # second) instead of trying again at once
        try:
            request = super().get_request()
        except OSError:
            self._accept_pause = min(1.0, max(0.01, self._accept_pause * 2))
            time.sleep(self._accept_pause)
            raise
        self._accept_pause = 0.0
        return request


def make_engine(assets, save_roots, **kw):
    return Engine(SceneFiles(assets, save_roots), Settings(**kw))
