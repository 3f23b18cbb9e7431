"""Time np_to_binary against numpy.save into an io.BytesIO.

Run by hand after building the module in place:

    PYTHONPATH=src python3 bench/bench_array_codec.py [--max-mb 256] [--strided]

Both sides end with getvalue(), as every caller of np_to_binary does. For
each array size the best of several runs is printed, with the speed-up
(numpy.save time / np_to_binary time). Target: at least 3x up to 64 KB,
never slower above.
"""

import _threads  # noqa: F401  (first: torch's and OpenMP's threads capped at 2)
import argparse
import gc
import io
import time

import numpy as np

from qalvor.array_codec import np_to_binary


def with_numpy(array):
    buffer = io.BytesIO()
    np.save(buffer, array, allow_pickle=False)
    buffer.seek(0)
    return buffer.getvalue()


def with_codec(array):
    return np_to_binary(array).getvalue()


def best_time(fn, array, budget):
    """Best per-call time over batches, spending about `budget` seconds."""
    fn(array)  # warm up
    start = time.perf_counter()
    fn(array)
    once = max(time.perf_counter() - start, 1e-7)
    number = max(1, min(100000, int(0.02 / once)))
    repeats = max(3, min(50, int(budget / (once * number))))
    best = float("inf")
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        for _ in range(repeats):
            start = time.perf_counter()
            for _ in range(number):
                fn(array)
            best = min(best, (time.perf_counter() - start) / number)
    finally:
        if gc_was_enabled:
            gc.enable()
    return best


def human(nbytes):
    for unit in ("B", "KB", "MB", "GB"):
        if nbytes < 1024:
            return f"{nbytes:g} {unit}"
        nbytes /= 1024
    return f"{nbytes:g} TB"


def seconds(value):
    if value < 1e-3:
        return f"{value * 1e6:9.2f} us"
    if value < 1:
        return f"{value * 1e3:9.2f} ms"
    return f"{value:9.3f} s "


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--max-mb", type=float, default=256, help="largest array, in MB")
    parser.add_argument("--budget", type=float, default=1.0, help="seconds per measurement")
    parser.add_argument("--strided", action="store_true",
                        help="also time non-contiguous views (every other column)")
    args = parser.parse_args()

    sizes = []
    size = 1024
    while size <= args.max_mb * 1024 * 1024:
        sizes.append(size)
        size *= 4

    cases = [("C-contiguous float64", lambda n: np.arange(n // 8, dtype=np.float64))]
    if args.strided:
        cases.append(("strided float32 view",
                      lambda n: np.arange(n // 2, dtype=np.float32).reshape(-1, 2)[:, 0]))

    print(f"numpy {np.__version__}")
    for title, make in cases:
        print(f"\n{title}")
        print(f"{'size':>8} {'numpy.save':>12} {'np_to_binary':>13} {'speed-up':>9}")
        for nbytes in sizes:
            array = make(nbytes)
            assert with_codec(array) == with_numpy(array)
            t_numpy = best_time(with_numpy, array, args.budget)
            t_codec = best_time(with_codec, array, args.budget)
            print(f"{human(nbytes):>8} {seconds(t_numpy):>12} {seconds(t_codec):>13} "
                  f"{t_numpy / t_codec:8.2f}x")
            del array
            gc.collect()


if __name__ == "__main__":
    main()
