"""The frame layer of the engine link: a 12-byte header and a payload.

    bytes 0-3   magic b"QLVR"
    byte  4     protocol version (1)
    byte  5     frame kind
    bytes 6-7   reserved, zero
    bytes 8-11  payload length, unsigned 32-bit little-endian, at most MAX_PAYLOAD
"""
import hashlib
import socket
import struct

MAGIC = b"QLVR"
VERSION = 1
HEADER = struct.Struct("<4sBBHI")
HEADER_SIZE = HEADER.size  # 12
MAX_PAYLOAD = 2_147_483_647
# A greeting is a few short lines: a HELLO announcing more is refused on its header.
MAX_HELLO = 8192

HELLO = 1
ENVELOPE = 2
REQUEST = 3
REPLY = 4
DONE = 5
ERROR = 6
CONTROL = 7

KIND_NAMES = {
    HELLO: "HELLO",
    ENVELOPE: "ENVELOPE",
    REQUEST: "REQUEST",
    REPLY: "REPLY",
    DONE: "DONE",
    ERROR: "ERROR",
    CONTROL: "CONTROL",
}

_CHUNK = 1 << 20


class FrameError(Exception):
    """A frame that breaks the framing rules; the link cannot go on after it."""


class LinkClosed(ConnectionError):
    """The peer closed (or reset) the link: between frames (`mid_frame` false) or in the
    middle of one."""

    def __init__(self, text, mid_frame=False):
        super().__init__(text)
        self.mid_frame = mid_frame


def pack_header(kind, length):
    if length > MAX_PAYLOAD:
        raise ValueError("frame payload of %d bytes exceeds the limit of %d bytes" % (length, MAX_PAYLOAD))
    return HEADER.pack(MAGIC, VERSION, kind, 0, length)


def write_frame(sock, kind, payload=b""):
    header = pack_header(kind, len(payload))
    if len(payload) < _CHUNK:
        sock.sendall(header + bytes(payload))
    else:
        sock.sendall(header)
        sock.sendall(payload)


def write_frame_parts(sock, kind, parts):
    """One frame whose payload is the byte strings `parts` in order, sent without
    joining them."""
    sock.sendall(pack_header(kind, sum(len(p) for p in parts)))
    for part in parts:
        sock.sendall(part)


def _closed(got, size, what, how):
    if not got and what == "header":
        raise LinkClosed("peer %s the link" % how)
    raise LinkClosed("peer %s the link in the middle of a frame %s (%d of %d bytes)"
                     % (how, what, got, size), mid_frame=True)


def _resize_without_fill():
    """bytearray resizing that leaves the new bytes as they are (CPython's own
    PyByteArray_Resize: a large buffer grows in place, nothing is copied or
    zero-filled), or None where it cannot be had."""
    try:
        import ctypes
        resize = ctypes.pythonapi.PyByteArray_Resize
        resize.argtypes = [ctypes.py_object, ctypes.c_ssize_t]
        resize.restype = ctypes.c_int
        probe = bytearray(b"ab")
        resize(probe, 1 << 16)
        if len(probe) != 1 << 16 or probe[:2] != b"ab":
            return None
        return resize
    except Exception:  # another interpreter, no ctypes
        return None


_resize = _resize_without_fill()


def _grow(buf, size):
    if _resize is not None:
        _resize(buf, size)  # raises MemoryError when it cannot
    else:
        buf.extend(bytes(size - len(buf)))


def _recv_exact(sock, size, what):
    # The buffer grows (doubling) with what arrives, so a header that claims a huge
    # payload costs nothing until the bytes are really there. Bytes land in it
    # straight from the socket; growing neither zero-fills nor copies what is there.
    buf = bytearray(min(size, _CHUNK))
    got = 0
    while got < size:
        if got == len(buf):
            _grow(buf, min(size, 2 * len(buf)))
        try:
            n = sock.recv_into(memoryview(buf)[got:])
        except ConnectionError:  # a reset: the peer was killed or closed without lingering
            _closed(got, size, what, "reset")
        if not n:
            _closed(got, size, what, "closed")
        got += n
    return buf


def read_header(sock):
    """Read and check one header; returns (kind, length)."""
    raw = _recv_exact(sock, HEADER_SIZE, "header")
    magic, version, kind, reserved, length = HEADER.unpack(bytes(raw))
    if magic != MAGIC:
        raise FrameError("bad magic %r (expected %r)" % (magic, MAGIC))
    if version != VERSION:
        raise FrameError("unsupported protocol version %d (this engine speaks %d)" % (version, VERSION))
    if kind not in KIND_NAMES:
        raise FrameError("unknown frame kind %d" % kind)
    if reserved != 0:
        raise FrameError("reserved header bytes are %#06x, not zero" % reserved)
    if length > MAX_PAYLOAD:
        raise FrameError("payload length %d exceeds the limit of %d bytes" % (length, MAX_PAYLOAD))
    return kind, length


def read_payload(sock, kind, length):
    """Read the payload of a frame whose header (`kind`, `length`) was read; a HELLO
    longer than MAX_HELLO is refused before any of it is read."""
    if kind == HELLO and length > MAX_HELLO:
        raise FrameError("HELLO of %d bytes, more than the %d a greeting may take" % (length, MAX_HELLO))
    return _recv_exact(sock, length, "payload") if length else bytearray()


def read_frame(sock):
    """Read one whole frame; returns (kind, payload as a bytearray)."""
    kind, length = read_header(sock)
    return kind, read_payload(sock, kind, length)


def encode_hello(fields):
    return "".join("%s=%s\n" % (k, v) for k, v in fields.items()).encode("utf-8")


def decode_hello(payload):
    """Parse `key=value` lines; returns (dict, list of lines that are not key=value)."""
    fields, bad = {}, []
    for line in payload.decode("utf-8", errors="replace").splitlines():
        if not line.strip():
            continue
        key, sep, value = line.partition("=")
        if not sep or not key.strip():
            bad.append(line)
            continue
        fields[key.strip()] = value.strip()
    return fields, bad


def machine_token():
    """This machine's identity as the greeting carries it: a digest of
    /etc/machine-id, else of the boot id, else of the host name (the raw id is
    not sent to peers)."""
    raw = ""
    for path in ("/etc/machine-id", "/proc/sys/kernel/random/boot_id"):
        try:
            with open(path, "r", encoding="ascii", errors="replace") as f:
                raw = f.readline().strip()
        except OSError:
            continue
        if raw:
            break
    if not raw:
        raw = socket.gethostname()
    return hashlib.sha256(b"qalvor-machine:" + raw.encode("utf-8")).hexdigest()[:32]
