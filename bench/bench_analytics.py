"""Cost of one usage report on the caller's thread, with no network.

Run by hand after building the modules in place:

    PYTHONPATH=src python3 bench/bench_analytics.py [--events 20000] [--runs 3]

Nothing leaves the machine: the client's HTTP consumer is pointed at a closed
port on 127.0.0.1 (every delivery fails at once), and for the bound on waiting
a consumer that never answers stands in for a network that hangs.

    plain call      a Python function taking the same three arguments (reference)
    client.track    qalvor.analytics.mixpanel.Mixpanel.track with the default
                    buffered consumer: build and serialise the event, queue it
    Analytics.track the analytics object's track (adds "version", "is_dev")
    flush, hung     flush(timeout=0.2) while the network hangs: the most a
                    caller can be kept waiting (bounded by its timeout)

Goal: client.track under 50 microseconds per event on the caller's thread.
Figures are medians of --runs runs.
"""
import _threads  # noqa: F401  (first: torch's and OpenMP's threads capped at 2)
import argparse
import os
import socket
import statistics
import threading
import time

os.environ.pop("DO_NOT_TRACK", None)
os.environ.pop("QALVOR_NO_ANALYTICS", None)

import qalvor.version  # noqa: E402
from qalvor.analytics import mixpanel as qmixpanel  # noqa: E402
from qalvor.analytics import qanalytics  # noqa: E402
from qalvor.analytics.mixpanel_async import AsyncBufferedConsumer  # noqa: E402


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def per_call(fn, n):
    start = time.perf_counter()
    for i in range(n):
        fn(i)
    return (time.perf_counter() - start) / n * 1e6


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--events", type=int, default=20000)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    base = "http://127.0.0.1:%d" % closed_port()

    def plain(distinct_id, event_name, properties):
        return None

    def make_client():
        consumer = AsyncBufferedConsumer(events_url=base + "/track", people_url=base + "/engage",
                                         request_timeout=0.5)
        return qmixpanel.Mixpanel("0" * 32, consumer=consumer)

    qalvor.version.__version__ = "1.0.0"
    rows = {"plain call": [], "client.track": [], "Analytics.track": [], "flush, hung (ms)": []}
    for _ in range(args.runs):
        rows["plain call"].append(per_call(lambda i: plain("1234", "event", {"i": i}), args.events))
        client = make_client()
        rows["client.track"].append(per_call(lambda i: client.track("1234", "event", {"i": i}), args.events))
        qanalytics.Mixpanel = lambda token: make_client()
        analytics = qanalytics.Analytics()
        rows["Analytics.track"].append(per_call(lambda i: analytics.track("event", {"i": i}), args.events))
        release = threading.Event()

        class Hung:
            def send(self, endpoint, json_message, api_key=None, api_secret=None):
                release.wait(10)

        hung = qmixpanel.Mixpanel("0" * 32, consumer=AsyncBufferedConsumer(consumer=Hung(), max_size=1))
        hung.track("1234", "event", {})
        start = time.perf_counter()
        hung.flush(timeout=0.2)
        rows["flush, hung (ms)"].append((time.perf_counter() - start) * 1e3)
        release.set()
    ref = statistics.median(rows["plain call"])
    print("%-18s %12s %10s" % ("", "median", "vs plain"))
    for name, values in rows.items():
        m = statistics.median(values)
        unit = "ms" if "ms" in name else "us/event"
        ratio = "" if "ms" in name else "%9.1fx" % (m / ref)
        print("%-18s %9.2f %s %s" % (name, m, unit, ratio))
    track = statistics.median(rows["client.track"])
    print("goal: client.track < 50 us/event on the caller's thread: %s" % ("met" if track < 50 else "NOT met"))


if __name__ == "__main__":
    main()
