// qalvor.socket: the link to the engine: envelopes in frames (README, "The engine protocol") over one TCP
// connection, I/O without the interpreter lock; every failure names the engine's address and what was done.
#include "arguments.hpp"
#include "module.hpp"
#include "truth.hpp"
#include "wire.hpp"

#include <pybind11/stl.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace py = pybind11;

namespace qalvor::socket {

// Used when the caller passes no host; the resolver in open_connection takes it like any other
// name.
constexpr const char *kDefaultHost = "127.0.0.1";
// Used when the caller passes no port; a given port is held to 1..65535 by the constructor.
constexpr int kDefaultPort = 7391;
// Seconds; one value bounds the connect attempt, each blocking send, and the whole wait for an
// answer (see deadline).
constexpr double kDefaultTimeout = 60.0;
// Written into byte 4 of every header; a received frame with any other version is treated as
// malformed.
constexpr uint8_t kVersion = 1;
// The same limit bounds outgoing payloads (check_size) and incoming ones (read_frame), so neither
// side reads or writes a frame the other would refuse.
constexpr uint64_t kMaxPayload = wire::kMaxMessage;
// Magic (4), version, kind, two zero bytes, then the payload length in four little-endian bytes:
// 4+1+1+2+4 = 12.
constexpr size_t kHeader = 12;
constexpr size_t kSmallFrame = 8192;  // frames up to this size are copied and sent in one piece

// The kind travels in header byte 5; values are fixed by the protocol, so renumbering breaks the
// link with any existing engine.
enum Kind : uint8_t { HELLO = 1, ENVELOPE = 2, REQUEST = 3, REPLY = 4, DONE = 5, ERROR = 6, CONTROL = 7 };

// Setting the Python error first lets pybind11 rethrow exactly this exception type, not a generic
// one, when error_already_set reaches the binding.
[[noreturn]] void raise(PyObject *type, const std::string &msg) {
    PyErr_SetString(type, msg.c_str());
    throw py::error_already_set();
}

// Returns an empty string for a missing or unreadable file, which machine_token reads as "try the
// next source".
std::string read_first_line(const char *path) {
    std::ifstream in(path);
    std::string line;
    if (in && std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    }
    return line;
}

// Identifies this machine, so each side can tell whether the other reads the same
// files. The raw machine id must not leave the machine, so the greeting carries a
// digest of it under this program's own prefix (see the README's handshake).
std::string machine_token() {
    // A function-local static, so the files are read and the digest taken once per process; later
    // calls, including those from connect, return the cached value.
    static const std::string token = [] {
        std::string raw;
        // The first non-empty source wins; the hostname below is used only when neither file
        // yields a line.
        for (const char *path : {"/etc/machine-id", "/proc/sys/kernel/random/boot_id"}) {
            raw = read_first_line(path);
            if (!raw.empty()) break;
        }
        if (raw.empty()) {
            char host[256] = {0};
            gethostname(host, sizeof(host) - 1);
            raw = host;
        }
        // The digest goes through Python's hashlib, which needs the interpreter lock; this works
        // whether or not the caller already holds it.
        py::gil_scoped_acquire gil;
        py::object digest = py::module_::import("hashlib").attr("sha256")(py::bytes("qalvor-machine:" + raw));
        // 32 hex digits, the first 128 bits of the digest; remote() compares this exact string
        // with the engine's "machine" entry.
        return digest.attr("hexdigest")().cast<std::string>().substr(0, 32);
    }();
    return token;
}

// Example: kind ENVELOPE with a 300-byte payload gives "QLVR", 1, 2, 0, 0, then 0x2C 0x01 0x00
// 0x00, 300 being 0x012C.
void put_header(unsigned char *h, uint8_t kind, uint32_t len) {
    std::memcpy(h, "QLVR", 4);
    h[4] = kVersion;
    h[5] = kind;
    h[6] = h[7] = 0;
    for (int i = 0; i < 4; ++i) h[8 + i] = static_cast<unsigned char>(len >> (8 * i));
}

// The buffers that make one frame's payload (one, or a tuple or list), viewed in place until it is
// written; each must be contiguous bytes-like memory, anything else is refused rather than sent garbled.
class FrameBuffers {
  public:
    // A tuple or list is taken part by part, in order; any other object is treated as a single
    // buffer.
    explicit FrameBuffers(const py::object &data) {
        // When a constructor throws, its destructor never runs, so views already taken must be
        // released here or their exporters stay locked.
        try {
            if (py::isinstance<py::tuple>(data) || py::isinstance<py::list>(data)) {
                const size_t n = static_cast<size_t>(py::len(data));
                views_.reserve(n);
                iov.reserve(n);
                for (py::handle part : data) add(part);
            } else {
                add(data);
            }
        } catch (...) {
            release();
            throw;
        }
    }
    ~FrameBuffers() { release(); }
    FrameBuffers(const FrameBuffers &) = delete;
    FrameBuffers &operator=(const FrameBuffers &) = delete;

    // One entry per part, pointing straight into the exporter's memory; valid only while this
    // object lives and holds the views.
    std::vector<iovec> iov;
    // Sum of all part lengths, i.e. the payload length written into the frame header.
    uint64_t total = 0;

  private:
    void add(const py::handle &part) {
        Py_buffer view{};
        // PyBUF_SIMPLE asks for plain contiguous bytes; an exporter that cannot give that fails
        // here instead of being sent in the wrong byte order.
        if (PyObject_GetBuffer(part.ptr(), &view, PyBUF_SIMPLE) != 0) {
            // Tells a buffer object that is merely non-contiguous (such as a strided array view)
            // from an object that is no buffer at all, so each gets its own message.
            const bool has_buffer = PyObject_CheckBuffer(part.ptr());
            PyErr_Clear();
            raise(PyExc_TypeError,
                  has_buffer ? "the engine link sends contiguous bytes-like data, got a non-contiguous " +
                                   py::str(py::type::of(part).attr("__name__")).cast<std::string>()
                             : "the engine link sends bytes-like data, got " +
                                   py::str(py::type::of(part).attr("__name__")).cast<std::string>());
        }
        // Kept so release() can hand every view back; the iovec below only borrows its pointer.
        views_.push_back(view);
        iov.push_back({view.buf, static_cast<size_t>(view.len)});
        total += static_cast<uint64_t>(view.len);
    }
    void release() {
        for (Py_buffer &v : views_) PyBuffer_Release(&v);
        views_.clear();
    }
    std::vector<Py_buffer> views_;
};

// A received frame: the kind byte from the header and the payload bytes, read in full.
struct Frame {
    uint8_t kind = 0;
    std::string payload;
};

class Socket {
  public:
    // The host reaches the resolver as a C string: one holding a NUL byte is refused.
    Socket(py::object host, py::object port, py::object timeout, py::object remote)
        : host_(host.is_none() ? std::string(kDefaultHost) : arg::c_text(host, "host")),
          port_(port.is_none() ? kDefaultPort : arg::integer<int>(port, "engine port", 1, 65535)),
          timeout_(arg::number(timeout, "timeout")),
          forced_remote_(remote) {
        // Written as a negation so that NaN, which fails every comparison, is refused along with
        // zero and negatives.
        if (!(timeout_ > 0)) raise(PyExc_ValueError, "timeout must be a positive number of seconds");
    }
    ~Socket() { close_fd(); }

    std::string address() const { return host_ + ":" + std::to_string(port_); }

    bool connected() const { return fd_ >= 0; }

    // Does nothing when already connected; each public method calls it, so a link dropped by
    // io_failure reconnects on the next call.
    void connect() {
        if (fd_ >= 0) return;
        std::string err;
        bool timed_out = false;
        {
            // Resolving and connecting can block for up to the timeout; releasing the lock lets
            // other Python threads run meanwhile, so open_connection must not touch Python
            // objects.
            py::gil_scoped_release release;
            err = open_connection(timed_out);
        }
        if (timed_out)
            raise(PyExc_TimeoutError, "no Qalvor Engine answered at " + address() + " within " + seconds() +
                                          " s (the connection attempt timed out)");
        if (!err.empty()) {
            raise(PyExc_ConnectionRefusedError,
                  "no Qalvor Engine answers at " + address() + " (" + err +
                      "); start one with Context().launch() or 'python -m qalvor.headless'");
        }
        // The greeting is "client=qalvor <version>\nmachine=<token>\n"; the engine compares the
        // token with its own to learn whether both sides share a file system.
        std::string hello = "client=qalvor " + version() + "\nmachine=" + machine_token() + "\n";
        write_frame(HELLO, hello.data(), hello.size(), "greeting the engine");
        Frame f = read_frame("waiting for the engine's greeting");
        if (f.kind == ERROR) {  // a busy engine refuses the link, saying why
            close_fd();
            raise(PyExc_ConnectionRefusedError, "the engine at " + address() + " refused the link: " + f.payload);
        }
        if (f.kind != HELLO) {
            close_fd();
            raise(PyExc_ConnectionError, "the peer at " + address() + " does not speak the Qalvor Engine protocol");
        }
        // Cleared before parsing, so a reconnect never keeps entries from an earlier engine.
        info_.clear();
        size_t pos = 0;
        // Each "key=value" line is split at its first '=', so "a=b=c" gives key "a" and value
        // "b=c"; lines without '=' are skipped, and a final line needs no newline.
        while (pos < f.payload.size()) {
            size_t end = f.payload.find('\n', pos);
            if (end == std::string::npos) end = f.payload.size();
            std::string line = f.payload.substr(pos, end - pos);
            size_t eq = line.find('=');
            if (eq != std::string::npos) info_.emplace_back(line.substr(0, eq), line.substr(eq + 1));
            pos = end + 1;
        }
    }

    // An explicit remote setting is used as given, without connecting; otherwise a greeting with
    // no "machine" entry counts as remote.
    bool remote() {
        if (!forced_remote_.is_none()) return truth(forced_remote_, "remote");
        connect();
        // Only the first "machine" entry counts, while engine_info's dict keeps the last of any
        // repeated key.
        for (auto &kv : info_)
            if (kv.first == "machine") return kv.second != machine_token();
        return true;
    }

    py::dict engine_info() {
        connect();
        py::dict d;
        for (auto &kv : info_) d[py::str(kv.first)] = kv.second;
        return d;
    }

    // `data`: one buffer, or a tuple or list of buffers that together make the
    // payload of one frame (written back to back, never joined in memory).
    void send(py::object data, const std::string &what) {
        FrameBuffers buffers(data);
        check_size(buffers.total, what);  // before anything, the greeting included, goes out
        connect();
        write_frame(ENVELOPE, buffers.iov, buffers.total, what);
    }

    // Sends a request and collects the answer: (reply payloads, error text or None).
    py::tuple exchange(py::object data, const std::string &what) {
        {
            // Scoped so the buffer views are released as soon as the request is written, not held
            // during the wait for the engine's answer.
            FrameBuffers buffers(data);
            check_size(buffers.total, what);
            connect();
            write_frame(REQUEST, buffers.iov, buffers.total, what);
        }
        py::list replies;
        // One deadline for the whole answer: a run of REPLY frames cannot stretch the wait past
        // the timeout by each arriving just in time.
        const auto until = deadline();
        for (;;) {
            Frame f = read_frame("waiting for the answer to " + what, until);
            // Any number of REPLY frames, including none, come before the closing DONE or ERROR;
            // the replies collected so far are returned with an ERROR too.
            if (f.kind == REPLY) {
                replies.append(py::bytes(f.payload));
            } else if (f.kind == DONE) {
                return py::make_tuple(replies, py::none());
            } else if (f.kind == ERROR) {
                return py::make_tuple(replies, py::str(f.payload));
            } else {
                // An unknown kind means the stream can no longer be trusted to be in step, so the
                // link is dropped and the next call connects afresh.
                close_fd();
                raise(PyExc_ConnectionError, "the engine at " + address() + " sent an unexpected frame (kind " +
                                                 std::to_string(f.kind) + ") while " + what);
            }
        }
    }

    py::list request(py::object data, const std::string &what) {
        py::tuple answer = exchange(data, what);
        // The error slot holds the engine's refusal text; request turns it into RuntimeError and
        // drops the replies, whereas exchange hands both back.
        if (!answer[1].is_none())
            raise(PyExc_RuntimeError, "the engine refused " + what + ": " + answer[1].cast<std::string>());
        return answer[0];
    }

    // One inspection or control command (JSON text) and the engine's JSON answer.
    std::string control(const std::string &command) {
        // The answer must itself be a CONTROL frame, read against a fresh deadline started after
        // the command is written.
        connect();
        write_frame(CONTROL, command.data(), command.size(), "sending a control command");
        Frame f = read_frame("waiting for the answer to a control command");
        if (f.kind != CONTROL) raise(PyExc_ConnectionError, "the engine at " + address() + " did not answer the control command");
        return f.payload;
    }

    void close() { close_fd(); }

    double timeout() const { return timeout_; }

  private:
    static std::string version() {
        try {
            // Falls back to "unknown" when the version module cannot be imported, so the greeting
            // can always be built.
            return py::module_::import("qalvor.version").attr("__version__").cast<std::string>();
        } catch (py::error_already_set &) {
            return "unknown";
        }
    }

    // Python's float formatting, so a timeout of 60 reads "60.0" in messages.
    std::string seconds() const { return py::str(py::float_(timeout_)).cast<std::string>(); }

    // Connects to the first address that answers; `timed_out` tells a connection
    // attempt that got no answer within the time limit from a refusal.
    std::string open_connection(bool &timed_out) {
        // AF_UNSPEC lets the resolver return both IPv4 and IPv6 addresses; each is tried in the
        // resolver's order.
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *res = nullptr;
        int rc = getaddrinfo(host_.c_str(), std::to_string(port_).c_str(), &hints, &res);
        if (rc != 0) return std::string("cannot resolve host: ") + gai_strerror(rc);
        std::string err = "no address";
        for (addrinfo *ai = res; ai; ai = ai->ai_next) {
            // SOCK_CLOEXEC keeps the descriptor from leaking into child processes started later.
            int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
            if (fd < 0) {
                err = std::strerror(errno);
                continue;
            }
            int flags = fcntl(fd, F_GETFL, 0);
            // Non-blocking only for the connect, so the attempt can be bounded by poll instead of
            // the kernel's much longer connect timeout.
            fcntl(fd, F_SETFL, flags | O_NONBLOCK);
            int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
            if (r < 0 && errno == EINPROGRESS) {
                pollfd p{fd, POLLOUT, 0};
                // The timeout in milliseconds: 60.0 s becomes 60000; poll returning 0 means no
                // answer within it.
                int pr = poll(&p, 1, static_cast<int>(timeout_ * 1000));
                if (pr == 1) {
                    int soerr = 0;
                    socklen_t len = sizeof(soerr);
                    // With a non-blocking connect, writability alone does not mean success;
                    // SO_ERROR holds the connect's real outcome.
                    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
                    r = soerr ? -1 : 0;
                    errno = soerr;
                } else {
                    r = -1;
                    errno = pr == 0 ? ETIMEDOUT : errno;
                }
            }
            // Set again for each address, so the caller sees whether the last address tried timed
            // out rather than being refused.
            timed_out = r != 0 && errno == ETIMEDOUT;
            if (r == 0) {
                // The saved flags restore blocking mode for the send() and sendmsg() calls of
                // write_frame.
                fcntl(fd, F_SETFL, flags);
                // Splits the timeout into whole seconds and microseconds: 2.5 s becomes 2 and
                // 500000.
                timeval tv{static_cast<time_t>(timeout_), static_cast<suseconds_t>((timeout_ - static_cast<time_t>(timeout_)) * 1e6)};
                // With these limits a blocked send or recv fails with EAGAIN, which io_failure
                // reports as a timeout.
                setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
                setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
                // Stored only on success; a failed address closes its own descriptor and leaves
                // fd_ at -1.
                fd_ = fd;
                freeaddrinfo(res);
                return "";
            }
            err = std::strerror(errno);
            ::close(fd);
        }
        freeaddrinfo(res);
        return err;
    }

    void close_fd() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    // errno of a failed call turned into the matching exception; the link is dropped
    // so that the next call connects again.
    [[noreturn]] void io_failure(int err, bool eof, const std::string &what) {
        close_fd();
        // EAGAIN and EWOULDBLOCK here come from the send limits or read_exact's deadline, so they
        // become TimeoutError; every other errno, and end of stream, become ConnectionError.
        if (!eof && (err == EAGAIN || err == EWOULDBLOCK))
            raise(PyExc_TimeoutError, "no progress with the engine at " + address() + " within " + seconds() +
                                          " s while " + what);
        raise(PyExc_ConnectionError, "the engine at " + address() + " closed the connection while " + what +
                                         (eof ? std::string() : " (" + std::string(std::strerror(err)) + ")"));
    }

    void write_frame(uint8_t kind, const void *data, uint64_t size, const std::string &what) {
        // Wraps a single contiguous buffer as one iovec so both entry points share the same
        // writing code.
        write_frame(kind, std::vector<iovec>{{const_cast<void *>(data), static_cast<size_t>(size)}}, size, what);
    }

    static void check_size(uint64_t size, const std::string &what) { wire::check_size(what, size); }

    // Envelopes go out under the kernel's small-segment coalescing (Nagle), so a
    // stream of small updates costs one cheap send() each; a frame that waits for
    // an answer (greeting, request, control) is pushed out at once, together with
    // whatever is still queued before it.
    void set_nodelay(bool on) {
        int v = on ? 1 : 0;
        // The call's result is not checked: failing to change coalescing only affects latency, not
        // what is sent.
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &v, sizeof(v));
    }

    void write_frame(uint8_t kind, const std::vector<iovec> &parts, uint64_t size, const std::string &what) {
        // Only ENVELOPE frames leave the socket's coalescing as it is; every other kind expects an
        // answer and must not sit in the send queue.
        const bool push = kind != ENVELOPE;
        struct Push {
            Socket *s;
            bool on;
            // Scope guard: delay is switched back on whichever way the block ends, but not on a
            // descriptor io_failure has already closed.
            Push(Socket *s, bool on) : s(s), on(on) { if (on) s->set_nodelay(true); }
            ~Push() { if (on && s->fd_ >= 0) s->set_nodelay(false); }
        };
        // The size is checked against the wire limit before it is cast into the header's four
        // length bytes.
        check_size(size, what);
        unsigned char header[kHeader];
        put_header(header, kind, static_cast<uint32_t>(size));
        int err = 0;
        // Example: a 8180-byte payload plus the 12-byte header is exactly 8192 and takes the copy
        // path; one byte more takes the gather path.
        if (kHeader + size <= kSmallFrame) {
            // A small frame goes out from one contiguous copy with one send():
            // cheaper for the kernel than gathering pieces, which matters for
            // thousands of small updates a second.
            char frame[kSmallFrame];
            std::memcpy(frame, header, kHeader);
            size_t at = kHeader;
            for (const iovec &p : parts) {
                if (p.iov_len) std::memcpy(frame + at, p.iov_base, p.iov_len);
                at += p.iov_len;
            }
            py::gil_scoped_release release;
            // Lock taken after the interpreter lock is released, so threads sharing this object
            // never interleave the bytes of two frames.
            std::lock_guard<std::mutex> lock(mutex_);
            Push guard(this, push);
            size_t done = 0;
            // send may write only part of the frame; the loop resumes from `done`, and EINTR
            // retries without counting as failure.
            while (done < at) {
                ssize_t w = ::send(fd_, frame + done, at - done, MSG_NOSIGNAL);
                if (w < 0) {
                    if (errno == EINTR) continue;
                    err = errno;
                    break;
                }
                done += static_cast<size_t>(w);
            }
        } else {
            py::gil_scoped_release release;
            std::lock_guard<std::mutex> lock(mutex_);
            Push guard(this, push);
            std::vector<iovec> iov;
            iov.reserve(parts.size() + 1);
            iov.push_back({header, kHeader});
            // Empty parts are dropped so they do not take up slots of the IOV_MAX limit.
            for (const iovec &p : parts)
                if (p.iov_len) iov.push_back(p);
            std::vector<iovec> cur(iov.size());
            size_t done = 0, total = kHeader + size;
            while (done < total) {
                msghdr msg{};
                size_t n = 0;
                // Rebuilds the vector from the first unsent byte. Example: header 12, parts 100
                // and 50, done 60: the header is skipped, part one restarts at offset 48 with 52
                // bytes, then part two.
                size_t skip = done;
                for (auto &v : iov) {
                    if (skip >= v.iov_len) {
                        skip -= v.iov_len;
                        continue;
                    }
                    cur[n].iov_base = static_cast<char *>(v.iov_base) + skip;
                    cur[n].iov_len = v.iov_len - skip;
                    skip = 0;
                    // At most IOV_MAX entries per call; the rest go in later rounds of the outer
                    // loop.
                    if (++n == static_cast<size_t>(IOV_MAX)) break;
                }
                msg.msg_iov = cur.data();
                msg.msg_iovlen = n;
                ssize_t w = sendmsg(fd_, &msg, MSG_NOSIGNAL);
                if (w < 0) {
                    if (errno == EINTR) continue;
                    err = errno;
                    break;
                }
                done += static_cast<size_t>(w);
            }
        }
        if (err) io_failure(err, false, what);
    }

    using Clock = std::chrono::steady_clock;

    Clock::time_point deadline() const {
        // Converted from floating seconds to the clock's own tick, so fractional timeouts such as
        // 0.25 s are kept.
        return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_));
    }

    // Reads exactly n bytes before `until`; returns 0, or the errno (EAGAIN when
    // the time is up, -1 for end of stream).
    int read_exact(char *dst, size_t n, Clock::time_point until) {
        size_t got = 0;
        while (got < n) {
            // The remaining time is recomputed on each round, so repeated short reads cannot
            // extend the wait past `until`.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return EAGAIN;
            pollfd p{fd_, POLLIN, 0};
            // Clamped to INT_MAX milliseconds, since poll takes an int and a very long timeout
            // would otherwise overflow.
            const int pr = poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
            if (pr == 0) return EAGAIN;
            if (pr < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            // MSG_DONTWAIT keeps a readiness report that turns out spurious from blocking; the
            // EAGAIN it gives is retried until the deadline.
            ssize_t r = ::recv(fd_, dst + got, n - got, MSG_DONTWAIT);
            // recv returning 0 is the peer's orderly close, reported as -1 so it is not mistaken
            // for an errno.
            if (r == 0) return -1;
            if (r < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                return errno;
            }
            got += static_cast<size_t>(r);
        }
        return 0;
    }

    // One frame, whole before `until` (the time limit is for the whole answer, not
    // each read). The payload buffer grows as bytes arrive, so a header announcing
    // a huge payload costs nothing until the bytes are there.
    Frame read_frame(const std::string &what, Clock::time_point until) {
        constexpr size_t kFirstChunk = 64 * 1024;
        Frame f;
        unsigned char h[kHeader];
        int rc;
        uint32_t len = 0;
        {
            py::gil_scoped_release release;
            std::lock_guard<std::mutex> lock(mutex_);
            rc = read_exact(reinterpret_cast<char *>(h), kHeader, until);
            // The payload is read only after the magic and version match; a mismatched header
            // skips straight to the malformed-frame error below.
            if (rc == 0 && std::memcmp(h, "QLVR", 4) == 0 && h[4] == kVersion) {
                for (int i = 0; i < 4; ++i) len |= static_cast<uint32_t>(h[8 + i]) << (8 * i);
                size_t got = 0;
                // A length over kMaxPayload reads nothing further and is refused below, so the
                // buffer never grows to the announced size.
                while (rc == 0 && len <= kMaxPayload && got < len) {
                    // Doubling chunks: for 200000 bytes the buffer grows to 65536, then 131072,
                    // then 200000.
                    const size_t want = std::min<size_t>(len, std::max(kFirstChunk, 2 * got));
                    f.payload.resize(want);
                    rc = read_exact(f.payload.data() + got, want - got, until);
                    got = want;
                }
            }
        }
        // read_exact's -1 (end of stream) becomes eof with no errno; any other code is passed on
        // as the errno.
        if (rc != 0) io_failure(rc < 0 ? 0 : rc, rc < 0, what);
        if (std::memcmp(h, "QLVR", 4) != 0 || h[4] != kVersion || len > kMaxPayload) {
            close_fd();
            raise(PyExc_ConnectionError, "the engine at " + address() + " sent a malformed frame while " + what);
        }
        f.kind = h[5];
        return f;
    }

    // Used for single-frame answers (greeting, control): the wait starts when the read starts.
    Frame read_frame(const std::string &what) { return read_frame(what, deadline()); }

    std::string host_;
    int port_;
    double timeout_;
    // None means "ask the engine"; anything else is read as a truth value by remote().
    py::object forced_remote_;
    // -1 whenever there is no link; connected() and close_fd() rely on that.
    int fd_ = -1;
    // Serialises the raw reads and writes of threads sharing one link while the interpreter lock
    // is released.
    std::mutex mutex_;
    // Ordered key/value pairs from the engine's greeting, refilled on each connect.
    std::vector<std::pair<std::string, std::string>> info_;
};

}  // namespace qalvor::socket

QALVOR_MODULE(m) {
    // Doing the file reads and hashing during import keeps that work out of the first connect.
    qalvor::socket::machine_token();  // computed once here, while the module loads
    using qalvor::socket::Socket;
    m.doc() = "The link to the Qalvor Engine.";
    py::class_<Socket>(m, "Socket",
                       "Link to one engine. Connects on first use; every envelope travels as one frame.")
        .def(py::init<py::object, py::object, py::object, py::object>(), py::arg("host") = py::none(),
             py::arg("port") = py::none(), py::arg("timeout") = qalvor::socket::kDefaultTimeout,
             py::arg("remote") = py::none())
        .def_property_readonly("address", &Socket::address)
        .def_property_readonly("timeout", &Socket::timeout)
        .def("connect", &Socket::connect)
        .def("connected", &Socket::connected)
        .def("remote", &Socket::remote, "True when the engine cannot read this machine's files.")
        .def("engine_info", &Socket::engine_info)
        .def("send", &Socket::send, py::arg("data"), py::arg("what") = "sending an envelope")
        .def("request", &Socket::request, py::arg("data"), py::arg("what") = "a request")
        .def("exchange", &Socket::exchange, py::arg("data"), py::arg("what") = "a request")
        .def("control", &Socket::control, py::arg("command"))
        .def("close", &Socket::close)
        .def("__repr__", [](const Socket &s) { return "<qalvor.socket.Socket " + s.address() + ">"; });
    m.def("machine_token", &qalvor::socket::machine_token);
    m.attr("DEFAULT_HOST") = qalvor::socket::kDefaultHost;
    m.attr("DEFAULT_PORT") = qalvor::socket::kDefaultPort;
    m.attr("PROTOCOL_VERSION") = qalvor::socket::kVersion;
    m.attr("MAX_MESSAGE_SIZE") = qalvor::socket::kMaxPayload;
    // A star import brings only these four; PROTOCOL_VERSION and MAX_MESSAGE_SIZE stay reachable
    // as module attributes.
    m.attr("__all__") = py::make_tuple("Socket", "machine_token", "DEFAULT_HOST", "DEFAULT_PORT");
}
