"""A training-like loop: a chart with five series, one point appended to each per
step and update() every step, against TensorBoard's SummaryWriter.add_scalar (one
scalar per series per step), side by side in one run.

Run by hand after building the modules in place:

    PYTHONPATH=src python3 bench/bench_chart_loop.py [--steps 10000] [--series 5]
        [--block 1000] [--target engine|sink]

Every update of a chart sends every series with all its points so far, so the
cost of a step grows with the step count; the writer appends one event per scalar,
so its cost stays flat. The table shows the time per step in blocks of `--block`
steps for both, and their ratio (wall clock; the chart's CPU time beside it, as
the machine's load can stretch the wall clock).

`--target engine` (default): the headless engine, end to end; the engine decodes,
stores and logs every envelope. Its peak memory is printed beside the size of the
chart's last payload and the envelopes its log holds, the two things it must keep.
`--target sink`: the chart talks to a child process that answers the handshake and
discards what it reads, so the figures are the client's own cost (building the
series, packing the points, serialising, writing to the socket).

The reference is torch.utils.tensorboard.SummaryWriter when torch and tensorboard
are installed, else tensorboard's own summary writer; without tensorboard only
the chart is measured. Its writer is flushed and closed at the end, timed apart.
"""

import _threads  # noqa: F401  (first: torch's and OpenMP's threads capped at 2)
import argparse
import json
import math
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.abspath(__file__)


# ---------------------------------------------------------------- the sink

def run_sink(port_file):
    """HELLO, then read and drop every frame; answer CONTROL with ok."""
    from qalvor.headless import frames
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.getsockname()[1]))
    os.replace(port_file + ".tmp", port_file)
    conn, _ = server.accept()
    kind, _ = frames.read_frame(conn)
    assert kind == frames.HELLO
    frames.write_frame(conn, frames.HELLO, frames.encode_hello({"engine": "bench-sink 0",
                                                                "machine": frames.machine_token()}))
    received = 0
    while True:
        try:
            kind, payload = frames.read_frame(conn)
        except (frames.LinkClosed, ConnectionError, OSError):
            return
        if kind == frames.CONTROL:
            frames.write_frame(conn, frames.CONTROL, json.dumps({"ok": True, "received": received}).encode())
        else:
            received += 1


class Sink:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="qalvor-bench-")
        port_file = os.path.join(self.dir, "port")
        env = dict(os.environ)
        self.process = subprocess.Popen([sys.executable, HERE, "--sink", port_file], env=env)
        deadline = time.monotonic() + 30
        while not os.path.exists(port_file):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the sink did not start")
            time.sleep(0.01)
        with open(port_file) as f:
            self.port = int(f.read())

    def stop(self):
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


# ---------------------------------------------------------------- the loops

NAMES = ["loss", "accuracy", "val_loss", "val_accuracy", "learning_rate"]


def values(steps, series):
    """What a training run logs: one float per series per step, made beforehand."""
    out = []
    for step in range(steps):
        t = step / max(steps, 1)
        out.append([math.exp(-3 * t) * (1 + k) + 0.01 * math.sin(step * (k + 1)) for k in range(series)])
    return out


def loop_chart(port, data, block):
    from qalvor.render.chart import Chart
    from qalvor.socket import Socket
    link = Socket(port=port)
    link.connect()
    chart = Chart(link, "training", data_domain=[0.0, 0.0], data_range=[0.0, 1.0])
    lines = [chart.metric(label=NAMES[k % len(NAMES)] + ("" if k < len(NAMES) else str(k)))
             for k in range(len(data[0]))]
    marks, cpu = [time.perf_counter()], [time.process_time()]
    for step, row in enumerate(data):
        for m, v in zip(lines, row):
            m.append_values(x=[step], y=[v])
        chart.update()
        if (step + 1) % block == 0:
            marks.append(time.perf_counter())
            cpu.append(time.process_time())
    sent = time.perf_counter()
    json.loads(link.control('{"cmd": "ping"}'))  # the other end has taken everything in
    done = time.perf_counter()
    link.close()
    return marks, cpu, done - sent


def reference_writer(logdir):
    try:
        from torch.utils.tensorboard import SummaryWriter
        return "torch.utils.tensorboard.SummaryWriter", SummaryWriter(log_dir=logdir)
    except ImportError:
        pass
    try:
        from tensorboard.summary import Writer
        return "tensorboard.summary.Writer", Writer(logdir)
    except ImportError:
        return None, None


def loop_tensorboard(writer, data, block):
    names = [NAMES[k % len(NAMES)] + ("" if k < len(NAMES) else str(k)) for k in range(len(data[0]))]
    add = writer.add_scalar
    marks = [time.perf_counter()]
    for step, row in enumerate(data):
        for name, v in zip(names, row):
            add(name, v, step)
        if (step + 1) % block == 0:
            marks.append(time.perf_counter())
    end = time.perf_counter()
    writer.flush()
    writer.close()
    return marks, time.perf_counter() - end


# ---------------------------------------------------------------- driver

def status_bytes(process, field):
    with open("/proc/%d/status" % process.pid) as f:
        status = dict(line.split(":", 1) for line in f)
    return int(status[field].split()[0]) << 10


def engine_memory(engine, steps):
    """(peak resident bytes, last payload bytes, envelope bytes the log holds) of the engine."""
    peak = status_bytes(engine.process, "VmHWM")
    last = engine.control("log", since=steps - 1)["entries"][0]["sizes"]["envelope"]
    kept = engine.summary()["log_envelope_bytes"]
    return peak, last, kept


def per_step_us(marks, block):
    return [(b - a) / block * 1e6 for a, b in zip(marks, marks[1:])]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--steps", type=int, default=10000)
    parser.add_argument("--series", type=int, default=5)
    parser.add_argument("--block", type=int, default=1000)
    parser.add_argument("--target", choices=["engine", "sink"], default="engine")
    parser.add_argument("--sink", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.sink:
        run_sink(args.sink)
        return
    if args.steps % args.block:
        parser.error("--steps must be a multiple of --block")

    data = values(args.steps, args.series)
    logdir = tempfile.mkdtemp(prefix="qalvor-bench-tb-")
    ref_name, writer = reference_writer(logdir)  # imported before any timing

    engine = sink = None
    if args.target == "engine":
        from qalvor.headless.client import EngineProcess
        engine = EngineProcess()
        port = engine.port
        engine.control("ping")
        idle = status_bytes(engine.process, "VmRSS")
    else:
        sink = Sink()
        port = sink.port
    memory = None
    try:
        chart_marks, chart_cpu, chart_extra = loop_chart(port, data, args.block)
        if engine is not None:
            memory = engine_memory(engine, args.steps)
    finally:
        if engine is not None:
            engine.stop()
        if sink is not None:
            sink.stop()

    ref_marks = ref_extra = None
    if writer is not None:
        ref_marks, ref_extra = loop_tensorboard(writer, data, args.block)
    shutil.rmtree(logdir, ignore_errors=True)

    chart_us = per_step_us(chart_marks, args.block)
    chart_cpu_us = per_step_us(chart_cpu, args.block)
    print("chart loop: %d series, %d steps, update() every step, to the %s" % (
        args.series, args.steps, "headless engine" if engine else "discarding sink"))
    print("reference:  %s, add_scalar per series per step" % (ref_name or "none (tensorboard not installed)"))
    print()
    head = "%-14s %14s %10s" % ("steps", "chart us/step", "(cpu)")
    if ref_marks:
        ref_us = per_step_us(ref_marks, args.block)
        head += " %16s %8s" % ("writer us/step", "ratio")
    print(head)
    for i, c in enumerate(chart_us):
        line = "%-14s %14.1f %10.1f" % ("%d-%d" % (i * args.block, (i + 1) * args.block - 1), c, chart_cpu_us[i])
        if ref_marks:
            line += " %16.1f %8.1f" % (ref_us[i], c / ref_us[i])
        print(line)
    chart_total = chart_marks[-1] - chart_marks[0]
    line = "%-14s %14.1f %10.1f" % ("all", chart_total / args.steps * 1e6,
                                    (chart_cpu[-1] - chart_cpu[0]) / args.steps * 1e6)
    if ref_marks:
        ref_total = ref_marks[-1] - ref_marks[0]
        line += " %16.1f %8.1f" % (ref_total / args.steps * 1e6, chart_total / ref_total)
    print(line)
    print()
    print("chart: %.2f s in the loop; then %.3f s until the receiver had read everything" % (chart_total, chart_extra))
    if ref_marks:
        print("writer: %.2f s in the loop; then %.3f s to flush and close" % (ref_total, ref_extra))
    if memory is not None:
        peak, last, kept = memory
        print("engine: peak memory %.1f MB (%.1f MB idle); last payload %.2f MB, the log holds %.1f MB of "
              "envelopes; (peak - idle) / (payload + log) = %.2f"
              % (peak / 2**20, idle / 2**20, last / 2**20, kept / 2**20, (peak - idle) / (last + kept)))
    if len(chart_us) > 1:
        print("chart per-step growth, last block / first block: %.1fx" % (chart_us[-1] / chart_us[0]))
        if ref_marks:
            print("writer per-step growth, last block / first block: %.1fx" % (ref_us[-1] / ref_us[0]))


if __name__ == "__main__":
    main()
