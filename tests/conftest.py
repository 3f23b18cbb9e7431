"""Shared fixtures; torch's and OpenMP's thread pools are capped at 2 threads.

`engine`: the headless engine, started once per session as its own process and
reset (empty scene, cleared log, open window) before each test that uses it.
QALVOR_ENGINE points at it for the test, so a `Context()` finds it:

    def test_something(engine):
        ...                        # send through qalvor
        engine.scene()["objects"]  # what the engine holds
        engine.problems()          # what it found wrong

`link`: a `qalvor.socket.Socket` to that engine, closed after the test.
`raw`: a `rawlink.Raw` (bare frames) to that engine, closed after the test.
`wait_until`: polls a condition until it holds or a deadline passes.
`files`: scene files (point clouds, a mesh, pictures) in the working directory.
`digits`: scikit-learn's digits, loaded once; `loader`: a PyTorch DataLoader over arrays.
"""
import os
import subprocess
import sys
import time

# On a loaded machine the default thread pools of torch and OpenMP (one thread per
# core) run a hundred times slower than a few threads: every test, and the engine
# the tests start, runs with at most 2 (a machine set to fewer keeps its number).
# Set before torch or numpy's libraries load.
for _pool in ("OMP_NUM_THREADS", "MKL_NUM_THREADS", "OPENBLAS_NUM_THREADS"):
    _asked = os.environ.get(_pool, "").strip()
    os.environ[_pool] = _asked if _asked.isdigit() and 0 < int(_asked) < 2 else "2"

import pytest

# Triton (which torch loads for its compiler, e.g. when an optimiser is made)
# and TensorFlow carry clashing LLVM symbols: Triton's library crashes the
# interpreter when it loads after TensorFlow. Tests use both, so it loads first.
try:
    import triton._C.libtriton  # noqa: F401
except ImportError:
    pass

import qalvor

from qalvor.headless.client import EngineProcess
from qalvor.socket import Socket

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))  # the tests' helper modules (rawlink)
from rawlink import Raw  # noqa: E402


@pytest.fixture(scope="session", autouse=True)
def capped_threads():
    """torch's pool is capped by OMP_NUM_THREADS when torch loads; one loaded before
    this file (by a plugin) is capped here."""
    if "torch" in sys.modules:
        sys.modules["torch"].set_num_threads(min(sys.modules["torch"].get_num_threads(), 2))


@pytest.fixture(scope="session")
def engine_process():
    process = EngineProcess()
    yield process
    process.stop()


@pytest.fixture
def engine(engine_process, monkeypatch):
    if not engine_process.running():
        pytest.fail("the headless engine has exited:\n" + engine_process.output())
    engine_process.reset()
    monkeypatch.setenv("QALVOR_ENGINE", engine_process.address)
    return engine_process


@pytest.fixture
def link(engine):
    sock = Socket(port=engine.port)
    yield sock
    sock.close()


@pytest.fixture
def raw(engine):
    raw = Raw(engine)
    yield raw
    raw.close()


def _limited_python(code, max_file_bytes, cwd):
    """Runs `code` in a new interpreter that may write files of at most max_file_bytes."""
    prelude = ("import resource, signal\n"
               "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
               "resource.setrlimit(resource.RLIMIT_FSIZE, (%d, resource.RLIM_INFINITY))\n" % max_file_bytes)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.dirname(os.path.dirname(qalvor.__file__)), os.environ.get("PYTHONPATH", "")]))
    return subprocess.run([sys.executable, "-c", prelude + code], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=120)


@pytest.fixture
def limited_python():
    """`limited_python(code, max_file_bytes, cwd)`: runs `code` in a new interpreter
    that may write files of at most max_file_bytes (to make a write fail midway)."""
    return _limited_python


@pytest.fixture(scope="session")
def tf():
    """TensorFlow with tf-keras behind tf.keras (what tf2onnx converts); the
    setting must come before TensorFlow is first imported."""
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("TF_USE_LEGACY_KERAS", "1")
        patch.setenv("TF_CPP_MIN_LOG_LEVEL", "2")
        import tensorflow
        yield tensorflow


def _wait_until(condition, timeout=10.0, interval=0.02, message=None):
    """Calls `condition()` until it returns something other than None or False and
    returns that; fails when `timeout` seconds pass first (interval: the pause
    between calls)."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value is not None and value is not False:
            return value
        assert time.monotonic() < deadline, message
        time.sleep(interval)


@pytest.fixture(scope="session")
def wait_until():
    """`wait_until(condition, timeout=10.0, interval=0.02, message=None)`: the first
    result of `condition()` other than None or False, called until `timeout` seconds
    have passed (then an AssertionError with `message`). For what the engine does
    after it answered."""
    return _wait_until


@pytest.fixture
def files(tmp_path, monkeypatch):
    """A working directory (the test's tmp_path, returned as a string) holding
    one-byte scene files: cloud.ply, cloud2.las, bunny.obj, height.png, dot.png."""
    for name in ("cloud.ply", "cloud2.las", "bunny.obj", "height.png", "dot.png"):
        (tmp_path / name).write_bytes(b"x")
    monkeypatch.chdir(tmp_path)
    return str(tmp_path)


@pytest.fixture(scope="session")
def digits():
    """scikit-learn's digits as (X, y): X float64 (1797, 64), the 8 x 8 pictures'
    pixels 0..16 row by row; y int64, the labels. Shared by the whole session, so
    read-only: a test or fixture that needs them otherwise makes its own copy."""
    from sklearn.datasets import load_digits
    X, y = load_digits(return_X_y=True)
    X.flags.writeable = y.flags.writeable = False
    return X, y


def _loader(x, y, batch_size):
    import torch
    data = torch.utils.data.TensorDataset(torch.tensor(x, dtype=torch.float32), torch.tensor(y))
    return torch.utils.data.DataLoader(data, batch_size=batch_size)


@pytest.fixture(scope="session")
def loader():
    """`loader(x, y, batch_size)`: a torch DataLoader over x (as float32) and the
    labels y, in their order, in batches of batch_size."""
    return _loader
