"""Usage analytics: the user id, what the profile and events carry, opting out,
and the client's never-blocking delivery. Nothing leaves the machine: the
client is given a local consumer, or a local HTTP server on 127.0.0.1."""
import http.server
import json
import socket
import threading
import urllib.parse
import uuid

import pytest

import qalvor.version
from qalvor.analytics import mixpanel as qmixpanel
from qalvor.analytics import qanalytics
from qalvor.analytics.mixpanel_async import AsyncBufferedConsumer

FALLBACK_ID = "00000000-0000-4000-8000-0000000004d2"
MASK = (1 << 64) - 1


def splitmix_id(node):
    """The id by the published generators: first + fourth SplitMix64 output."""
    out, state = [], node
    for _ in range(4):
        state = (state + 0x9E3779B97F4A7C15) & MASK
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        out.append(z ^ (z >> 31))
    return out, str((out[0] + out[3]) & MASK)


class LocalConsumer:
    """Records what the official client would send, decoded."""

    def __init__(self, fail=False):
        self.sent, self.fail, self.threads = [], fail, []

    def send(self, endpoint, json_message, api_key=None, api_secret=None):
        self.threads.append(threading.get_ident())
        if self.fail:
            raise RuntimeError("network down")
        self.sent.append((endpoint, json.loads(json_message)))


@pytest.fixture
def sent(monkeypatch):
    """Analytics built from here send into a local consumer (synchronously)."""
    for name in ("DO_NOT_TRACK", "QALVOR_NO_ANALYTICS", "QALVOR_ANALYTICS_TOKEN"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setattr(qalvor.version, "__version__", "1.2.0")
    consumer = LocalConsumer()
    monkeypatch.setattr(qanalytics, "Mixpanel", lambda token: qmixpanel.Mixpanel(token, consumer=consumer))
    monkeypatch.setattr(uuid, "getnode", lambda: 0x001122334455)
    return consumer


@pytest.mark.parametrize("node, expected", [
    (0x001122334455, "17224534748704749054"),
    (0, "15757075719729598363"),
    (0x7FFFFFFFFFFF & ~(1 << 40), splitmix_id(0x7FFFFFFFFFFF & ~(1 << 40))[1]),
    (0x010000000000, FALLBACK_ID),          # multicast bit: no readable address
    (0xFFFFFFFFFFFF, FALLBACK_ID),
])
def test_user_id_from_hardware_address(sent, monkeypatch, capsys, node, expected):
    monkeypatch.setattr(uuid, "getnode", lambda: node)
    a = qanalytics.Analytics()
    assert a.get_user() == expected
    if expected == FALLBACK_ID:
        assert not hasattr(a, "splitmix_seed") and not hasattr(a, "s")
    else:
        assert int(a.splitmix_seed) == (node + 4 * 0x9E3779B97F4A7C15) & MASK
        assert a.get_user() == splitmix_id(node)[1]
    # The address is never shown nor sent.
    out = capsys.readouterr()
    text = out.out + out.err + json.dumps(sent.sent)
    for form in (str(node), "%012x" % node, "%012X" % node):
        assert node == 0 or form not in text


def test_reference_sequence_and_rotl(sent, monkeypatch):
    monkeypatch.setattr(uuid, "getnode", lambda: 0)
    a = qanalytics.Analytics()
    assert [int(w) for w in a.s] != [0, 0, 0, 0]
    a.splitmix_seed = qanalytics.np.uint64(0)
    assert [hex(int(a.splitmix64_next())) for _ in range(4)] == [
        "0xe220a8397b1dcdaf", "0x6e789e6aa1b965f4", "0x6c45d188009454f", "0xf88bb8a8724c81ec"]
    w = 0x8000000000000001
    assert int(a.rotl(qanalytics.np.uint64(w), 1)) == 0x3
    assert int(a.rotl(qanalytics.np.uint64(w), 45)) == ((w << 45) | (w >> 19)) & MASK


def test_profile_and_events_carry_exactly_the_fields(sent, monkeypatch):
    a = qanalytics.Analytics()
    assert len(sent.sent) == 1
    endpoint, profile = sent.sent[0]
    assert endpoint == "people"
    assert profile["$distinct_id"] == "17224534748704749054"
    assert profile["$token"] == qanalytics.PROJECT_TOKEN == "9c0b7e51a6f38d2e4b17c0a95e6f8d3b"
    assert profile["$set"] == {"$hostname": socket.gethostname(), "version": "1.2.0", "is_dev": False}
    mine = {"version": "mine", "x": 1}
    a.track("trained", mine)
    assert mine == {"version": "1.2.0", "x": 1, "is_dev": False}
    a.track("plain")
    (_, ev1), (_, ev2) = sent.sent[1:]
    assert ev1["event"] == "trained" and ev2["event"] == "plain"
    for ev, extra in ((ev1, {"x": 1}), (ev2, {})):
        props = ev["properties"]
        assert props["distinct_id"] == "17224534748704749054"
        assert {k: props[k] for k in ("version", "is_dev", *extra)} == {"version": "1.2.0", "is_dev": False, **extra}
        # Only the client library's own bookkeeping besides ours.
        assert set(props) - {"version", "is_dev", *extra} == {
            "token", "distinct_id", "time", "$insert_id", "mp_lib", "$lib_version"}


def test_token_setting(sent, monkeypatch):
    monkeypatch.setenv("QALVOR_ANALYTICS_TOKEN", "0123456789abcdef0123456789abcdef")
    qanalytics.Analytics().track("e")
    assert [m.get("$token", m.get("properties", {}).get("token")) for _, m in sent.sent] == [
        "0123456789abcdef0123456789abcdef"] * 2


@pytest.mark.parametrize("version, kwargs, on, is_dev", [
    ("1.2.0", {}, True, False),
    ("1.2.0", {"override": True}, True, False),
    ("1.2.0", {"enable": False}, False, None),
    ("1.2.dev3", {}, False, None),
    ("0.9-devel", {"override": True}, True, True),
    ("1.2.dev3", {"enable": False, "override": True}, False, None),
    ("1.2-Dev", {}, True, False),
])
def test_build_kind_and_consent(sent, monkeypatch, version, kwargs, on, is_dev):
    monkeypatch.setattr(qalvor.version, "__version__", version)
    a = qanalytics.Analytics(**kwargs)
    a.track("e")
    assert a.enabled is on
    assert len(sent.sent) == (2 if on else 0)
    if on:
        assert sent.sent[1][1]["properties"]["is_dev"] is is_dev
    else:
        assert a.mp is None and a.get_user() is None
        a.enable()
        a.track("e")                      # no client: still nothing, no error
        assert sent.sent == []


@pytest.mark.parametrize("variable, value, silent", [
    ("DO_NOT_TRACK", "1", True),
    ("DO_NOT_TRACK", "true", True),
    ("DO_NOT_TRACK", "0", False),
    ("QALVOR_NO_ANALYTICS", "1", True),
    ("QALVOR_NO_ANALYTICS", "", False),
])
def test_opt_out_sends_nothing(sent, monkeypatch, variable, value, silent):
    monkeypatch.setenv(variable, value)
    a = qanalytics.Analytics()
    a.track("e")
    assert (sent.sent == []) is silent
    # Opting out later silences an existing object too.
    monkeypatch.setenv("DO_NOT_TRACK", "1")
    before = len(sent.sent)
    a.track("e")
    a.people({"k": 1})
    assert len(sent.sent) == before


def test_failures_are_swallowed(sent, monkeypatch):
    def broken(token):
        raise RuntimeError("no client")
    monkeypatch.setattr(qanalytics, "Mixpanel", broken)
    a = qanalytics.Analytics()
    assert a.mp is None and a.track("e") is None and a.people() is None

    failing = LocalConsumer(fail=True)
    monkeypatch.setattr(qanalytics, "Mixpanel", lambda token: qmixpanel.Mixpanel(token, consumer=failing))
    a = qanalytics.Analytics()            # the profile fails: swallowed
    assert a.track("e") is None and len(failing.threads) == 2
    a.disable()
    a.track("e")
    assert len(failing.threads) == 2
    a.enable()
    a.track("e")
    assert len(failing.threads) == 3


def test_buffered_consumer_sends_off_the_callers_thread(monkeypatch):
    monkeypatch.delenv("DO_NOT_TRACK", raising=False)
    monkeypatch.delenv("QALVOR_NO_ANALYTICS", raising=False)
    inner = LocalConsumer()
    consumer = AsyncBufferedConsumer(max_size=3, flush_interval=60, consumer=inner)
    client = qmixpanel.Mixpanel("t" * 32, consumer=consumer)
    for i in range(7):
        client.track("id", "e%d" % i, {"i": i})
    client.people_set("id", {"p": 1})
    assert client.flush(timeout=30)
    assert threading.get_ident() not in inner.threads
    events = [e for endpoint, batch in inner.sent if endpoint == "events" for e in batch]
    assert [e["event"] for e in events] == ["e%d" % i for i in range(7)]
    assert [b for endpoint, b in inner.sent if endpoint == "people"][0][0]["$set"] == {"p": 1}
    with pytest.raises(ValueError, match="No such endpoint"):
        consumer.send("nowhere", "{}")


def test_buffered_consumer_never_waits_on_a_hung_network():
    release = threading.Event()

    class Hung:
        calls = 0

        def send(self, endpoint, json_message, api_key=None, api_secret=None):
            Hung.calls += 1
            release.wait(30)

    consumer = AsyncBufferedConsumer(max_size=1, flush_interval=60, max_pending=5, consumer=Hung())
    try:
        for i in range(50):               # the worker is stuck: the queue keeps only the newest 5
            consumer.send("events", json.dumps({"i": i}))
        assert len(consumer._pending) <= 5
        assert consumer.flush(timeout=0.05) is False
    finally:
        release.set()
    assert consumer.flush(timeout=30)


class _Collector(http.server.BaseHTTPRequestHandler):
    received = []

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        form = urllib.parse.parse_qs(body.decode())
        _Collector.received.append((self.path, json.loads(form["data"][0]), form.get("ip")))
        reply = b'{"status": 1}'
        self.send_response(200)
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


def test_http_delivery_to_a_local_server(monkeypatch):
    monkeypatch.delenv("DO_NOT_TRACK", raising=False)
    monkeypatch.delenv("QALVOR_NO_ANALYTICS", raising=False)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Collector)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = "http://127.0.0.1:%d" % server.server_address[1]
    try:
        consumer = AsyncBufferedConsumer(events_url=base + "/track", people_url=base + "/engage")
        client = qmixpanel.Mixpanel("t" * 32, consumer=consumer)
        client.track("42", "run", {"version": "1.2.0", "is_dev": False})
        client.people_set("42", {"$hostname": "h"})
        assert client.flush(timeout=30)
    finally:
        server.shutdown()
        server.server_close()
    paths = sorted(p for p, _, _ in _Collector.received)
    assert paths == ["/engage", "/track"]
    by_path = {p: (data, ip) for p, data, ip in _Collector.received}
    (event,), ip = by_path["/track"]
    assert event["event"] == "run" and event["properties"]["distinct_id"] == "42"
    assert ip == ["0"]                    # the service is asked not to record the sender's address
    assert by_path["/engage"][0][0]["$set"] == {"$hostname": "h"}
