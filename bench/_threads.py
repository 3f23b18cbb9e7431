"""Imported first by every benchmark: torch's and OpenMP's thread pools (and the
headless engine a benchmark starts, which inherits the setting) are capped at 2
threads. On a loaded machine their defaults, one thread per core, run a hundred
times slower; a benchmark that sets its own count (at most 2) does so after this."""
import os

THREADS = 2
for _pool in ("OMP_NUM_THREADS", "MKL_NUM_THREADS", "OPENBLAS_NUM_THREADS"):
    _asked = os.environ.get(_pool, "").strip()  # a machine set to fewer keeps its number
    os.environ[_pool] = _asked if _asked.isdigit() and 0 < int(_asked) < THREADS else str(THREADS)
