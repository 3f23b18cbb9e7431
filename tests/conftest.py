"""Shared fixtures.

`engine`: the headless engine, started once per session as its own process and
reset (empty scene, cleared log, open window) before each test that uses it.
QALVOR_ENGINE points at it for the test, so a `Context()` finds it:

    def test_something(engine):
        ...                        # send through qalvor
        engine.scene()["objects"]  # what the engine holds
        engine.problems()          # what it found wrong

`link`: a `qalvor.socket.Socket` to that engine, closed after the test.
"""
import pytest

from qalvor.headless.client import EngineProcess
from qalvor.socket import Socket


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
