"""Shared fixtures.

`engine`: the headless engine, started once per session as its own process and
reset (empty scene, cleared log, open window) before each test that uses it.
QALVOR_ENGINE points at it for the test, so a `Context()` finds it:

    def test_something(engine):
        ...                        # send through qalvor
        engine.scene()["objects"]  # what the engine holds
        engine.problems()          # what it found wrong

`link`: a `qalvor.socket.Socket` to that engine, closed after the test.
`raw`: a `rawlink.Raw` (bare frames) to that engine, closed after the test.
"""
import os
import subprocess
import sys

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
