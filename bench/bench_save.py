"""Saving a large scene in the headless engine, against writing the same bytes with
one write call, side by side in one run.

Run by hand after building the modules in place:

    PYTHONPATH=src python3 bench/bench_save.py [--mb 256] [--arrays 4] [--repeat 3]

Each run is a process of its own that starts a headless engine (EngineProcess,
--quiet, a save folder of its own), sends `--arrays` float64 arrays of `--mb` MB
each through qalvor (a Context and Numpy objects), then:

"save": ctx.save(path), timed until it returns (the engine has written the file,
synced it and renamed it into place). The engine's peak resident memory during the
save (VmHWM, its peak reset through /proc/<pid>/clear_refs just before) is compared
with its resident memory right before the save.

"write": the very same bytes (the saved file read back) written with one write call
to a new file in the same folder, then fsync, timed the same way.

Goals: the save's peak at most 1.5x the scene's size above the engine's memory
before it; the save's time within 1.5x of the one write. Prints every run and the
medians.
"""
import _threads  # noqa: F401  (first: torch's and OpenMP's threads capped at 2)
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.abspath(__file__)
MB = 1 << 20


def status_kb(pid, field):
    with open("/proc/%d/status" % pid, encoding="ascii") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError("no %s in /proc/%d/status" % (field, pid))


def timed_write(path, data):
    """Seconds to write `data` to the new file `path` with one write call, then fsync."""
    start = time.perf_counter()
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    try:
        written = os.write(fd, data)
        os.fsync(fd)
    finally:
        os.close(fd)
    elapsed = time.perf_counter() - start
    if written != len(data):
        raise RuntimeError("one write took %d of %d bytes" % (written, len(data)))
    return elapsed


def one_run(mb, arrays):
    """One run end to end; returns its figures."""
    import qalvor
    from qalvor.headless.client import EngineProcess

    folder = tempfile.mkdtemp(prefix="qalvor-bench-save-")
    try:
        with EngineProcess(["--save-root", folder]) as engine:
            pid = engine.process.pid
            ctx = qalvor.Context(host=engine.host, port=engine.port, timeout=600)
            scene = 0
            for i in range(arrays):
                array = np.arange(mb * MB // 8, dtype=np.float64) + i
                scene += array.nbytes
                ctx.numpy(array).update()  # sent: the array is not kept here
                del array
            engine.control("ping")
            os.sync()
            before_kb = status_kb(pid, "VmRSS")
            with open("/proc/%d/clear_refs" % pid, "w") as f:
                f.write("5")  # the peak starts again from the memory held now
            path = os.path.join(folder, "scene.qvr")
            start = time.perf_counter()
            ctx.save(path)
            save_s = time.perf_counter() - start
            peak_kb = status_kb(pid, "VmHWM")
            ctx.disconnect()
        with open(path, "rb") as f:
            data = f.read()
        os.sync()
        write_s = timed_write(os.path.join(folder, "plain.qvr"), data)
        return {"scene_mb": scene / MB, "file_mb": len(data) / MB, "before_mb": before_kb / 1024,
                "peak_mb": peak_kb / 1024, "save_s": save_s, "write_s": write_s}
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--mb", type=int, default=256, help="MB per array (default 256)")
    p.add_argument("--arrays", type=int, default=4, help="arrays in the scene (default 4)")
    p.add_argument("--repeat", type=int, default=3, help="runs, each end to end (default 3)")
    p.add_argument("--run", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.run:
        print(json.dumps(one_run(args.mb, args.arrays)))
        return

    print("a scene of %d float64 arrays of %d MB, saved by a headless engine of its own in each run\n"
          % (args.arrays, args.mb))
    print("  %4s %9s %11s %13s %8s %8s %9s %7s" % ("run", "scene MB", "engine MB", "save peak MB", "x scene",
                                                   "save s", "write s", "ratio"))
    runs = []
    for i in range(args.repeat):
        out = subprocess.run([sys.executable, HERE, "--run", "--mb", str(args.mb), "--arrays", str(args.arrays)],
                             check=True, capture_output=True, text=True, env=dict(os.environ))
        r = json.loads(out.stdout.strip().splitlines()[-1])
        r["grown"] = r["peak_mb"] - r["before_mb"]
        r["memory"] = r["grown"] / r["scene_mb"]
        r["ratio"] = r["save_s"] / r["write_s"]
        runs.append(r)
        print("  %4d %9.0f %11.0f %13.2f %8.3f %8.3f %9.3f %7.2f"
              % (i + 1, r["scene_mb"], r["before_mb"], r["grown"], r["memory"], r["save_s"], r["write_s"],
                 r["ratio"]))

    def median(key):
        return statistics.median(r[key] for r in runs)

    print("  median: save peak +%.2f MB = %.3fx the scene (goal <= 1.5x); save %.3f s (%.0f MB/s), one write "
          "%.3f s (%.0f MB/s), ratio %.2f (goal <= 1.5)"
          % (median("grown"), median("memory"), median("save_s"), median("file_mb") / median("save_s"),
             median("write_s"), median("file_mb") / median("write_s"), median("ratio")))


if __name__ == "__main__":
    main()
