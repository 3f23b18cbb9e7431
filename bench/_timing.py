"""Timing helpers shared by the benchmarks: one call's seconds, the median of
several calls, and time spent in wrapped calls by key."""
import contextlib
import io
import statistics
import time


def timed(fn, quiet=False):
    """Seconds one call of `fn()` takes; with `quiet`, what it prints is dropped."""
    start = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()) if quiet else contextlib.nullcontext():
        fn()
    return time.perf_counter() - start


def median_time(fn, runs, quiet=False):
    """The median seconds of `runs` calls of `fn()`, after one call that warms up
    (traces, first allocations) and is not counted."""
    fn()
    return statistics.median(timed(fn, quiet) for _ in range(runs))


class Timer:
    def __init__(self):
        self.spent = {}

    def wrap(self, key, fn):
        """`fn`, adding the time of each call to `spent[key]`."""
        def timed(*args, **kw):
            t = time.perf_counter()
            try:
                return fn(*args, **kw)
            finally:
                self.spent[key] = self.spent.get(key, 0.0) + time.perf_counter() - t
        return timed


SCORES = ("precision_score", "recall_score", "confusion_matrix")


def timed_dashboard(timer):
    """A Dashboard subclass whose pictures are timed under "plots", with the
    scikit-learn scores the dashboard calls timed under "scoring" (until the
    next call of this function)."""
    import sklearn.metrics
    from qalvor.dashboard import Dashboard

    originals = getattr(sklearn.metrics, "_bench_originals", None)
    if originals is None:
        originals = sklearn.metrics._bench_originals = {name: getattr(sklearn.metrics, name) for name in SCORES}
    for name, fn in originals.items():
        setattr(sklearn.metrics, name, timer.wrap("scoring", fn))

    class Timed(Dashboard):
        pass
    Timed.metric_plots = timer.wrap("plots", Dashboard.metric_plots)
    Timed.plot_confusion_matrix = timer.wrap("plots", Dashboard.plot_confusion_matrix)
    return Timed


def peak_mb():
    """The process's peak resident memory so far, in MB (VmHWM)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")
