"""The engine link under load, against a plain Python socket, side by side in one run.

Run by hand after building the modules in place:

    PYTHONPATH=src python3 bench/bench_link.py [--updates 10000] [--mb 256] [--repeat 3]

One headless engine (--quiet, no log file) serves every case; each case runs in
a fresh process of its own, so that its memory high-water mark is its own.

Small updates: a text object's update(), `--updates` times with a new string
each time, against writing the very same serialised frames (built beforehand)
with socket.sendall over a plain Python socket. Target: at least half the
plain rate. A third row builds each frame when it is sent (set the field,
SerializeToString, frame, sendall, all in Python): the same work as update().

One large array: Numpy.update(data=array) of a `--mb` MB float64 array against
two plain clients of the same engine: "plain" (numpy.save into a BytesIO, the
image appended to a Qobj message, SerializeToString, sendall) and "raw" (the
frame built beforehand, only sendall timed). Target: at least half the plain
rate, and a peak memory (VmHWM) under three times the array.

Every timing ends when the engine has answered a ping sent after the data on
the same link, so it covers the engine taking the data in ("end to end"); the
time until the last byte was handed to the kernel is shown too ("sent").
"""

import _threads  # noqa: F401  (first: torch's and OpenMP's threads capped at 2)
import argparse
import io
import json
import os
import socket
import struct
import subprocess
import sys
import time

import numpy as np

HERE = os.path.abspath(__file__)


def status_kb(field):
    with open("/proc/self/status", encoding="ascii") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


# ---------------------------------------------------------------- plain side

class PlainLink:
    """The engine protocol over a plain Python socket (frames of qalvor.headless.frames)."""

    def __init__(self, port):
        from qalvor.headless import frames
        self.frames = frames
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        frames.write_frame(self.sock, frames.HELLO,
                           frames.encode_hello({"client": "bench", "machine": frames.machine_token()}))
        kind, _ = frames.read_frame(self.sock)
        assert kind == frames.HELLO

    def frame(self, payload):
        return self.frames.pack_header(self.frames.ENVELOPE, len(payload)) + payload

    def ping(self):
        self.frames.write_frame(self.sock, self.frames.CONTROL, b'{"cmd": "ping"}')
        kind, _ = self.frames.read_frame(self.sock)
        assert kind == self.frames.CONTROL


def qalvor_ping(link):
    json.loads(link.control('{"cmd": "ping"}'))


# ---------------------------------------------------------------- cases

def text_values(n):
    return ["epoch %d: accuracy %.4f" % (i, i / n) for i in range(n)]


def case_text_qalvor(port, n):
    from qalvor.render.text import Text
    from qalvor.socket import Socket
    link = Socket(port=port)
    link.connect()
    txt = Text(link, "").font("roboto-mono").font_size(0.3).color((1, 1, 1))
    values = text_values(n)
    start = time.perf_counter()
    for v in values:
        txt.text(v).update()
    sent = time.perf_counter()
    qalvor_ping(link)
    done = time.perf_counter()
    return {"sent": sent - start, "total": done - start}


def case_text_plain(port, n):
    from qalvor.render.text import Text
    from qalvor.socket import Socket
    # The same envelopes the qalvor case sends, serialised and framed beforehand.
    txt = Text(Socket(port=port), "").font("roboto-mono").font_size(0.3).color((1, 1, 1))
    plain = PlainLink(port)
    frames = [plain.frame(txt.text(v).copy.SerializeToString()) for v in text_values(n)]
    sendall = plain.sock.sendall
    start = time.perf_counter()
    for f in frames:
        sendall(f)
    sent = time.perf_counter()
    plain.ping()
    done = time.perf_counter()
    return {"sent": sent - start, "total": done - start}


def case_text_plain_build(port, n):
    from qalvor.render.text import Text
    from qalvor.socket import Socket
    # The same envelopes, each built when it is sent: set the text, serialise,
    # frame and sendall, all in Python (what update() does, done by hand).
    env = Text(Socket(port=port), "").font("roboto-mono").font_size(0.3).color((1, 1, 1)).copy
    plain = PlainLink(port)
    values = text_values(n)
    sendall, frame = plain.sock.sendall, plain.frame
    start = time.perf_counter()
    for v in values:
        env.text.str_text = v
        sendall(frame(env.SerializeToString()))
    sent = time.perf_counter()
    plain.ping()
    done = time.perf_counter()
    return {"sent": sent - start, "total": done - start}


def big_array(mb):
    return np.arange(mb * (1 << 20) // 8, dtype=np.float64)  # pages touched


def envelope_head(array_type="Numpy"):
    from qalvor.proto.qobj_msg import Qobj
    env = Qobj()
    env.id = 12345
    env.type = array_type
    env.name = "bench-array"
    env.numpy.visualize = True
    return env


def case_array_qalvor(port, mb):
    from qalvor.render.numpy import Numpy
    from qalvor.socket import Socket
    array = big_array(mb)
    link = Socket(port=port)
    link.connect()
    obj = Numpy(link)
    before = status_kb("VmRSS")
    start = time.perf_counter()
    obj.update(data=array)
    sent = time.perf_counter()
    qalvor_ping(link)
    done = time.perf_counter()
    return {"sent": sent - start, "total": done - start, "array_kb": array.nbytes // 1024,
            "rss_before_kb": before, "hwm_kb": status_kb("VmHWM")}


def case_array_plain(port, mb):
    array = big_array(mb)
    plain = PlainLink(port)
    before = status_kb("VmRSS")
    start = time.perf_counter()
    env = envelope_head()
    buffer = io.BytesIO()
    np.save(buffer, array, allow_pickle=False)
    env.numpy.np_array.append(buffer.getvalue())
    del buffer
    data = env.SerializeToString()
    plain.sock.sendall(plain.frames.pack_header(plain.frames.ENVELOPE, len(data)))
    plain.sock.sendall(data)
    sent = time.perf_counter()
    plain.ping()
    done = time.perf_counter()
    return {"sent": sent - start, "total": done - start, "array_kb": array.nbytes // 1024,
            "rss_before_kb": before, "hwm_kb": status_kb("VmHWM")}


def case_array_raw(port, mb):
    array = big_array(mb)
    plain = PlainLink(port)
    env = envelope_head()
    buffer = io.BytesIO()
    np.save(buffer, array, allow_pickle=False)
    env.numpy.np_array.append(buffer.getvalue())
    del buffer
    frame = plain.frame(env.SerializeToString())
    del env
    before = status_kb("VmRSS")
    start = time.perf_counter()
    plain.sock.sendall(frame)
    sent = time.perf_counter()
    plain.ping()
    done = time.perf_counter()
    return {"sent": sent - start, "total": done - start, "array_kb": array.nbytes // 1024,
            "rss_before_kb": before, "hwm_kb": status_kb("VmHWM")}


CASES = {
    "text_qalvor": case_text_qalvor,
    "text_plain": case_text_plain,
    "text_plain_build": case_text_plain_build,
    "array_qalvor": case_array_qalvor,
    "array_plain": case_array_plain,
    "array_raw": case_array_raw,
}


# ---------------------------------------------------------------- driver

def run_case(name, port, size, engine):
    engine.reset()
    out = subprocess.run([sys.executable, HERE, "--case", name, "--port", str(port), "--size", str(size)],
                         check=True, capture_output=True, text=True, env=dict(os.environ))
    return json.loads(out.stdout.strip().splitlines()[-1])


def best(results, key="total"):
    return min(results, key=lambda r: r[key])


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--updates", type=int, default=10000)
    p.add_argument("--mb", type=int, default=256)
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--case", help=argparse.SUPPRESS)
    p.add_argument("--port", type=int, help=argparse.SUPPRESS)
    p.add_argument("--size", type=int, help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.case:
        print(json.dumps(CASES[args.case](args.port, args.size)))
        return

    from qalvor.headless.client import EngineProcess
    with EngineProcess(quiet=True) as engine:
        print("headless engine at %s (--quiet, no log file); best of %d runs, each case in a fresh process\n"
              % (engine.address, args.repeat))
        n = args.updates
        runs = {c: [run_case(c, engine.port, n, engine) for _ in range(args.repeat)]
                for c in ("text_qalvor", "text_plain", "text_plain_build")}
        q, pl, pb = best(runs["text_qalvor"]), best(runs["text_plain"]), best(runs["text_plain_build"])
        print("%d small text updates" % n)
        print("  %-34s %10s %10s %14s" % ("", "sent s", "end-to-end", "updates/s"))
        for label, r in (("Text.text(v).update()", q), ("plain sendall of built frames", pl),
                         ("plain set+serialise+sendall", pb)):
            print("  %-34s %10.3f %10.3f %14.0f" % (label, r["sent"], r["total"], n / r["total"]))
        print("  ratio qalvor/plain rate: end to end %.2f, sent %.2f   (target >= 0.5)"
              % (pl["total"] / q["total"], pl["sent"] / q["sent"]))
        print("  ratio qalvor/plain set+serialise+sendall: end to end %.2f, sent %.2f\n"
              % (pb["total"] / q["total"], pb["sent"] / q["sent"]))

        mb = args.mb
        runs = {c: [run_case(c, engine.port, mb, engine) for _ in range(args.repeat)]
                for c in ("array_qalvor", "array_plain", "array_raw")}
        rows = [("Numpy.update(data=array)", best(runs["array_qalvor"])),
                ("plain save+protobuf+sendall", best(runs["array_plain"])),
                ("raw sendall of built frame", best(runs["array_raw"]))]
        print("one %d MB array" % mb)
        print("  %-28s %8s %10s %9s %12s %12s" % ("", "sent s", "end-to-end", "MB/s", "peak/array",
                                                  "(peak-before)/array"))
        for label, r in rows:
            arr = r["array_kb"]
            print("  %-28s %8.3f %10.3f %9.0f %12.2f %12.2f" % (
                label, r["sent"], r["total"], mb / r["total"], max(x["hwm_kb"] for x in runs[
                    {"Numpy.update(data=array)": "array_qalvor", "plain save+protobuf+sendall": "array_plain",
                     "raw sendall of built frame": "array_raw"}[label]]) / arr,
                (r["hwm_kb"] - r["rss_before_kb"]) / arr))
        q, pl, raw = rows[0][1], rows[1][1], rows[2][1]
        print("  ratio qalvor/plain rate: end to end %.2f (vs raw %.2f), sent %.2f (vs raw %.2f)   (target >= 0.5)"
              % (pl["total"] / q["total"], raw["total"] / q["total"], pl["sent"] / q["sent"], raw["sent"] / q["sent"]))
        print("  qalvor peak memory %.2f x the array, process baseline included   (target < 3)"
              % (max(r["hwm_kb"] for r in runs["array_qalvor"]) / q["array_kb"]))


if __name__ == "__main__":
    main()
