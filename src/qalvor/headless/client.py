"""Start the headless engine and speak its CONTROL commands (tools and tests).

    with EngineProcess() as engine:
        ...                          # point a Context at engine.address
        engine.scene()["objects"]    # what the engine holds
        engine.problems()            # what it found wrong
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from qalvor.version import __version__

from .frames import CONTROL, HELLO, KIND_NAMES, encode_hello, machine_token, read_frame, write_frame


def control(host, port, cmd, timeout=30.0, **kw):
    """Send one CONTROL command over a new link (HELLO first) and return the answer;
    raises RuntimeError when the engine refuses the command."""
    with socket.create_connection((host, port), timeout=timeout) as sock:
        write_frame(sock, HELLO, encode_hello({"client": "qalvor-control %s" % __version__,
                                               "machine": machine_token()}))
        kind, _ = read_frame(sock)
        if kind != HELLO:
            raise ConnectionError("engine at %s:%d answered HELLO with %s" % (host, port, KIND_NAMES[kind]))
        body = dict(kw)
        body["cmd"] = cmd
        write_frame(sock, CONTROL, json.dumps(body).encode("utf-8"))
        kind, payload = read_frame(sock)
        if kind != CONTROL:
            raise ConnectionError("engine at %s:%d answered CONTROL with %s" % (host, port, KIND_NAMES[kind]))
    answer = json.loads(payload.decode("utf-8"))
    if not answer.get("ok"):
        raise RuntimeError("engine at %s:%d refused CONTROL %r: %s" % (host, port, cmd, answer.get("error")))
    return answer


def free_port(host="127.0.0.1"):
    """A port nothing listens on at the moment (for a test that wants an absent engine)."""
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def present(message):
    """The names of the fields a message carries."""
    return {field.name for field, _ in message.ListFields()}


def envelope_of(entry):
    """The envelope of a log entry, as the `qalvor.Qobj` message it was."""
    from google.protobuf import json_format
    from qalvor.proto import qobj_msg
    return json_format.ParseDict(entry["envelope"], qobj_msg.Qobj())


_ANY = object()


def _package_root():
    import qalvor
    return os.path.dirname(os.path.dirname(os.path.abspath(qalvor.__file__)))


class EngineProcess:
    """`python -m qalvor.headless --port 0 --port-file ...` as a child process."""

    def __init__(self, args=(), host="127.0.0.1", quiet=True, cwd=None, timeout=30.0):
        self.host = host
        self._dir = tempfile.mkdtemp(prefix="qalvor-engine-")
        port_file = os.path.join(self._dir, "port")
        self.output_path = os.path.join(self._dir, "engine.out")
        cmd = [sys.executable, "-m", "qalvor.headless", "--host", host, "--port", "0", "--port-file", port_file]
        if quiet:
            cmd.append("--quiet")
        cmd.extend(args)
        env = dict(os.environ)
        root = _package_root()
        env["PYTHONPATH"] = os.pathsep.join([root] + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
        with open(self.output_path, "wb") as out:
            self.process = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, cwd=cwd, env=env)
        deadline = time.monotonic() + timeout
        self.port = None
        while self.port is None:
            try:
                with open(port_file, "r", encoding="ascii") as f:
                    self.port = int(f.read().strip())
                break
            except (OSError, ValueError):
                pass
            if self.process.poll() is not None:
                output = self.output()
                self._cleanup()
                raise RuntimeError("the headless engine exited with status %d before listening:\n%s"
                                   % (self.process.returncode, output))
            if time.monotonic() > deadline:
                self.stop()
                raise TimeoutError("the headless engine did not listen within %.0f s" % timeout)
            time.sleep(0.02)

    @property
    def address(self):
        return "%s:%d" % (self.host, self.port)

    def output(self):
        """What the engine printed so far."""
        try:
            with open(self.output_path, "r", encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def running(self):
        return self.process.poll() is None

    def control(self, cmd, **kw):
        return control(self.host, self.port, cmd, **kw)

    def scene(self):
        return self.control("scene")["scene"]

    def log(self, since=0):
        return self.control("log", since=since)["entries"]

    def settled(self, link):
        """The number of log entries once the engine has handled everything sent so
        far over `link` (a `qalvor.socket.Socket`): the engine handles a link's
        frames in order, so its answer to a ping on that link comes after them."""
        link.control('{"cmd": "ping"}')
        return len(self.log())

    def wait_log(self, count, timeout=10.0):
        """The engine's log entries once it holds at least `count` of them (a plain
        envelope gets no answer, so the engine may still be reading it); fails
        when fewer arrive within `timeout` seconds."""
        deadline = time.monotonic() + timeout
        entries = self.log()
        while len(entries) < count and time.monotonic() < deadline:
            time.sleep(0.005)
            entries = self.log()
        if len(entries) < count:
            raise AssertionError("the engine logged %d envelopes, not %d" % (len(entries), count))
        return entries

    def envelopes(self, count, timeout=10.0, exact=True):
        """The envelopes of `wait_log(count)` as `qalvor.Qobj` messages; with
        `exact`, fails when the engine logged more than `count`."""
        entries = self.wait_log(count, timeout)
        if exact and len(entries) != count:
            raise AssertionError("the engine logged %d envelopes, not %d" % (len(entries), count))
        return [envelope_of(e) for e in entries]

    def logged(self, index, timeout=10.0):
        """The envelope the engine logged as entry `index`, once it is there."""
        return envelope_of(self.wait_log(index + 1, timeout)[index])

    def received(self, link, since=0):
        """The envelopes logged from `since` on, once the engine has handled
        everything sent so far over `link`."""
        link.control('{"cmd": "ping"}')
        return [envelope_of(e) for e in self.log(since)]

    def held(self, link=None):
        """The engine's objects by id (after everything sent over `link`, if given)."""
        if link is not None:
            link.control('{"cmd": "ping"}')
        return {o["id"]: o for o in self.scene()["objects"]}

    def update_logged(self, obj, *args, returns=_ANY, exact=True, timeout=20.0):
        """Calls `obj.update(*args)` (checking it returns `returns`, when given) and
        returns the engine's log entry for the one envelope it sent; with `exact`,
        fails when the engine logged another one too."""
        before = self.settled(obj.socket)
        result = obj.update(*args)
        if returns is not _ANY:
            assert result is returns, "update() returned %r" % (result,)
        entries = self.wait_log(before + 1, timeout)
        if exact and len(entries) != before + 1:
            raise AssertionError("the engine logged %d envelopes, not 1" % (len(entries) - before))
        return entries[before]

    def sent(self, obj, *args, returns=_ANY):
        """Sends `obj` and returns the one envelope that reached the engine."""
        return envelope_of(self.update_logged(obj, *args, returns=returns))

    def problems(self, since=0):
        return self.control("problems", since=since)["problems"]

    def summary(self):
        return self.control("summary")["summary"]

    def reset(self):
        self.control("reset")

    def stop(self, timeout=10.0):
        """Ask the engine to shut down, then make sure it did; returns its exit status."""
        if self.process.poll() is None:
            try:
                self.control("shutdown", timeout=timeout)
            except (OSError, RuntimeError):
                pass
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.terminate()
                try:
                    self.process.wait(timeout)
                except subprocess.TimeoutExpired:
                    self.process.kill()
                    self.process.wait()
        self._cleanup()
        return self.process.returncode

    def _cleanup(self):
        shutil.rmtree(self._dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
