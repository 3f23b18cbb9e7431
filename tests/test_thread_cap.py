"""The tests and the benchmarks cap torch's and OpenMP's thread pools at 2 threads
(on a loaded machine their defaults, a thread per core, run a hundred times
slower); a machine set to fewer keeps its number."""
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
BENCH = os.path.join(os.path.dirname(HERE), "bench")
POOLS = ("OMP_NUM_THREADS", "MKL_NUM_THREADS", "OPENBLAS_NUM_THREADS")


def torch_threads(env):
    """The size of torch's pool in a new interpreter with environment `env`."""
    done = subprocess.run([sys.executable, "-c", "import torch; print(torch.get_num_threads())"], env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return int(done.stdout)


def test_the_tests_and_their_engine_run_with_at_most_two_threads(engine):
    import torch
    assert torch.get_num_threads() <= 2
    # the engine inherits the tests' setting: torch started with its environment
    with open("/proc/%d/environ" % engine.process.pid, "rb") as f:
        environ = dict(item.split(b"=", 1) for item in f.read().split(b"\0") if b"=" in item)
    assert torch_threads(environ) <= 2


@pytest.mark.parametrize("where, module", [(HERE, "conftest"), (BENCH, "_threads")], ids=["tests", "bench"])
@pytest.mark.parametrize("asked, kept", [("1", "1"), ("8", "2"), (None, "2")])
def test_the_cap_only_lowers(where, module, asked, kept):
    env = {k: v for k, v in os.environ.items() if k not in POOLS}
    if asked is not None:
        env.update({pool: asked for pool in POOLS})
    code = ("import os, sys; sys.path.insert(0, %r); import %s; import torch; "
            "print(*[os.environ[p] for p in %r], torch.get_num_threads())" % (where, module, POOLS))
    done = subprocess.run([sys.executable, "-c", code], env=env, cwd=where, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == [kept] * (len(POOLS) + 1)
