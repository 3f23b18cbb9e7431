"""One large array into the headless engine, against plain loopback sendall of the
same bytes, side by side in one run.

Run by hand after building the modules in place:

    PYTHONPATH=src python3 bench/bench_intake.py [--mb 256] [--repeat 3]

"engine": Numpy.update(data=array) of a `--mb` MB float64 array, timed until the
engine has answered a ping sent after it on the same link (the engine has read,
parsed, checked and stored the array).

"sendall": the very same frame (built beforehand) written with socket.sendall to a
loopback socket whose reader (another process) reads the bytes into one reused
buffer, throws them away and answers one byte once it has them all; timed until
that byte arrives.

Each case runs in a fresh process, the cases alternate, and the ratio
engine/sendall is printed per run and as the median of the runs. Goal: at most 3x.
"""
import _threads  # noqa: F401  (first: torch's and OpenMP's threads capped at 2)
import argparse
import json
import os
import socket
import statistics
import subprocess
import sys
import time

import numpy as np

HERE = os.path.abspath(__file__)


def big_array(mb):
    return np.arange(mb * (1 << 20) // 8, dtype=np.float64)  # pages touched


def the_frame(mb):
    """The frame Numpy.update() sends for the array, built with qalvor's own objects."""
    from qalvor.headless import frames
    from qalvor.render.numpy import Numpy
    from qalvor.socket import Socket
    obj = Numpy(Socket(port=1))  # never connected
    obj._data(big_array(mb))  # what update(data=...) appends before it sends
    payload = obj.copy.SerializeToString()
    return frames.pack_header(frames.ENVELOPE, len(payload)) + payload


# ---------------------------------------------------------------- cases

def case_engine(port, mb):
    from qalvor.render.numpy import Numpy
    from qalvor.socket import Socket
    array = big_array(mb)
    link = Socket(port=port)
    link.connect()
    obj = Numpy(link)
    start = time.perf_counter()
    obj.update(data=array)
    sent = time.perf_counter()
    json.loads(link.control('{"cmd": "ping"}'))
    done = time.perf_counter()
    return {"sent": sent - start, "total": done - start}


def case_sendall(port, mb):
    frame = the_frame(mb)
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.sendall(len(frame).to_bytes(8, "little"))
    start = time.perf_counter()
    sock.sendall(frame)
    sent = time.perf_counter()
    assert sock.recv(1) == b"!"
    done = time.perf_counter()
    sock.close()
    return {"sent": sent - start, "total": done - start, "bytes": len(frame)}


def sink(port_file):
    """Reads each connection's announced byte count into one reused buffer, then answers b"!"."""
    listener = socket.create_server(("127.0.0.1", 0))
    with open(port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    buf = memoryview(bytearray(1 << 20))
    while True:
        conn, _ = listener.accept()
        with conn:
            want = int.from_bytes(conn.recv(8, socket.MSG_WAITALL), "little")
            got = 0
            while got < want:
                n = conn.recv_into(buf, min(len(buf), want - got))
                if not n:
                    break
                got += n
            conn.sendall(b"!")


CASES = {"engine": case_engine, "sendall": case_sendall}


# ---------------------------------------------------------------- driver

def run_case(name, port, mb):
    out = subprocess.run([sys.executable, HERE, "--case", name, "--port", str(port), "--mb", str(mb)],
                         check=True, capture_output=True, text=True, env=dict(os.environ))
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--mb", type=int, default=256)
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--case", help=argparse.SUPPRESS)
    p.add_argument("--port", type=int, help=argparse.SUPPRESS)
    p.add_argument("--sink", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.sink:
        sink(args.sink)
        return
    if args.case:
        print(json.dumps(CASES[args.case](args.port, args.mb)))
        return

    import tempfile
    from qalvor.headless.client import EngineProcess
    port_file = os.path.join(tempfile.mkdtemp(prefix="qalvor-sink-"), "port")
    sink_process = subprocess.Popen([sys.executable, HERE, "--sink", port_file])
    try:
        while not os.path.exists(port_file):
            time.sleep(0.02)
        with open(port_file) as f:
            sink_port = int(f.read())
        with EngineProcess(quiet=True) as engine:
            print("one %d MB float64 array; headless engine at %s (--quiet); each case in a fresh process\n"
                  % (args.mb, engine.address))
            print("  %4s %12s %12s %12s %8s" % ("run", "engine s", "(sent s)", "sendall s", "ratio"))
            ratios, engine_s, plain_s = [], [], []
            for i in range(args.repeat):
                engine.reset()
                q = run_case("engine", engine.port, args.mb)
                s = run_case("sendall", sink_port, args.mb)
                ratios.append(q["total"] / s["total"])
                engine_s.append(q["total"])
                plain_s.append(s["total"])
                print("  %4d %12.3f %12.3f %12.3f %8.2f" % (i + 1, q["total"], q["sent"], s["total"], ratios[-1]))
            print("  median: engine %.3f s (%.0f MB/s), sendall %.3f s (%.0f MB/s), ratio %.2f   (goal <= 3)"
                  % (statistics.median(engine_s), args.mb / statistics.median(engine_s),
                     statistics.median(plain_s), args.mb / statistics.median(plain_s), statistics.median(ratios)))
    finally:
        sink_process.terminate()
        sink_process.wait()
        os.unlink(port_file)
        os.rmdir(os.path.dirname(port_file))


if __name__ == "__main__":
    main()
