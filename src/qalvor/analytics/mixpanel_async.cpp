// qalvor.analytics.mixpanel_async: `AsyncBufferedConsumer`, a Mixpanel
// consumer that never makes its caller wait on the network.
//
// send() only queues the message (a bounded queue: when it is full the oldest
// message is dropped) and returns. A background worker (one daemon thread per
// consumer, started by the first send) sends the queue in batches of up to 50
// messages per endpoint, when max_size messages are waiting or flush_interval
// seconds have passed, through the official client's `mixpanel.Consumer` (short
// request time-out, no retries) or through the consumer given as `consumer`.
// Failures of a batch are dropped silently: usage reports are best effort.
// flush(timeout) waits at most `timeout` seconds for the queue to be sent; at
// interpreter exit the worker is given exit_timeout seconds to finish.
#include "arguments.hpp"
#include "module.hpp"
#include "pyclass.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace py = pybind11;

namespace qalvor::analytics::mixpanel_async {

constexpr size_t kBatch = 50;  // the most messages the service takes in one request

bool known_endpoint(const std::string &endpoint) {
    return endpoint == "events" || endpoint == "people" || endpoint == "groups" || endpoint == "imports";
}

// Sends everything queued; each endpoint's messages keep their order. A
// batch that fails is dropped, and so is the rest: false tells the worker to
// back off before it tries the network again.
bool drain(const py::object &self) {
    py::object pending = self.attr("_pending");
    py::object consumer = self.attr("_consumer");
    std::vector<std::string> order;
    std::vector<std::vector<std::string>> messages;
    while (py::len(pending) > 0) {
        py::tuple item = pending.attr("popleft")();
        const std::string endpoint = item[0].cast<std::string>();
        size_t i = 0;
        while (i < order.size() && order[i] != endpoint) ++i;
        if (i == order.size()) {
            order.push_back(endpoint);
            messages.emplace_back();
        }
        messages[i].push_back(item[1].cast<std::string>());
    }
    for (size_t i = 0; i < order.size(); ++i) {
        for (size_t start = 0; start < messages[i].size(); start += kBatch) {
            std::string batch = "[";
            for (size_t j = start; j < std::min(start + kBatch, messages[i].size()); ++j) {
                if (j > start) batch += ",";
                batch += messages[i][j];
            }
            batch += "]";
            try {
                consumer.attr("send")(order[i], batch);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                return false;
            }
        }
    }
    return true;
}

// The worker's loop: wait for a wake-up or the interval, send what is queued,
// tell flush() that the queue went out, stop once asked to. After a failed
// delivery it leaves the network alone for a while (1 s, doubling up to
// 60 s; a flush() tries at once), so that a machine without network does not
// pay for a failing request every max_size messages.
void work(py::object self) {
    py::object wake = self.attr("_wake");
    py::object drained = self.attr("_drained");
    py::object clock = import_attr("time", "monotonic");
    double backoff = 0.0, retry_at = 0.0;
    for (;;) {
        const double now = clock().cast<double>();
        const double interval = self.attr("flush_interval").cast<double>();
        wake.attr("wait")(now < retry_at ? std::min(interval, retry_at - now) : interval);
        wake.attr("clear")();
        const bool forced = self.attr("_force").cast<bool>();
        self.attr("_force") = false;
        if (!forced && clock().cast<double>() < retry_at && !self.attr("_stopping").cast<bool>()) continue;
        self.attr("_busy") = true;
        bool delivered = false;
        try {
            delivered = drain(self);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        self.attr("_busy") = false;
        backoff = delivered ? 0.0 : std::min(60.0, backoff > 0 ? 2 * backoff : 1.0);
        retry_at = delivered ? 0.0 : clock().cast<double>() + backoff;
        drained.attr("set")();
        if (self.attr("_stopping").cast<bool>()) return;
    }
}

void start_worker(py::object self) {
    py::object thread = import_attr("threading", "Thread")(
        py::arg("target") = py::cpp_function(&work), py::arg("args") = py::make_tuple(self),
        py::arg("name") = "qalvor-analytics", py::arg("daemon") = true);
    self.attr("_worker") = thread;
    import_attr("atexit", "register")(self.attr("_at_exit"));
    thread.attr("start")();
}

void send(py::object self, py::object endpoint, py::object json_message, py::object /*api_key*/,
          py::object /*api_secret*/) {
    if (!py::isinstance<py::str>(endpoint) || !known_endpoint(endpoint.cast<std::string>()))
        throw py::value_error("No such endpoint " + py::repr(endpoint).cast<std::string>() +
                              ". Valid endpoints are events, people, groups and imports");
    py::object pending = self.attr("_pending");
    pending.attr("append")(py::make_tuple(endpoint, py::str(json_message)));
    if (self.attr("_worker").is_none()) start_worker(self);
    // Woken once, when the queue reaches max_size.
    if (py::len(pending) == self.attr("max_size").cast<size_t>()) self.attr("_wake").attr("set")();
}

bool flush(py::object self, py::object timeout) {
    const double limit =
        timeout.is_none() ? self.attr("exit_timeout").cast<double>() : qalvor::arg::seconds(timeout, "timeout");
    py::object clock = import_attr("time", "monotonic");
    const double deadline = clock().cast<double>() + limit;
    py::object drained = self.attr("_drained");
    py::object pending = self.attr("_pending");
    for (;;) {
        if (py::len(pending) == 0 && !self.attr("_busy").cast<bool>()) return true;
        const double left = deadline - clock().cast<double>();
        if (left <= 0) return false;
        drained.attr("clear")();
        self.attr("_force") = true;
        self.attr("_wake").attr("set")();
        drained.attr("wait")(left);
    }
}

// At interpreter exit: what is queued gets exit_timeout seconds to go out,
// then the worker is stopped and joined, so that it is not running while the
// interpreter shuts down.
void at_exit(py::object self) {
    const double limit = self.attr("exit_timeout").cast<double>();
    py::object clock = import_attr("time", "monotonic");
    const double deadline = clock().cast<double>() + limit;
    flush(self, py::float_(limit));
    self.attr("_stopping") = true;
    self.attr("_wake").attr("set")();
    py::object worker = self.attr("_worker");
    if (!worker.is_none()) {
        const double most = import_attr("threading", "TIMEOUT_MAX").cast<double>();
        worker.attr("join")(std::min(std::max(0.0, deadline - clock().cast<double>()) + 0.05, most));
    }
}

void init(py::object self, py::object max_size, py::object flush_interval, py::object request_timeout,
          py::object max_pending, py::object exit_timeout, py::object events_url, py::object people_url,
          py::object api_host, py::object consumer) {
    const long size = qalvor::arg::integer<long>(max_size, "max_size");
    if (size < 1) throw py::value_error("max_size must be at least 1, got " + std::to_string(size));
    self.attr("max_size") = py::int_(std::min<long>(size, static_cast<long>(kBatch)));
    self.attr("flush_interval") = py::float_(qalvor::arg::seconds(flush_interval, "flush_interval"));
    self.attr("request_timeout") = py::float_(qalvor::arg::seconds(request_timeout, "request_timeout"));
    self.attr("exit_timeout") = py::float_(qalvor::arg::seconds(exit_timeout, "exit_timeout"));
    api_host = py::str(qalvor::arg::c_text(api_host, "api_host"));
    if (consumer.is_none())
        consumer = import_attr("mixpanel", "Consumer")(
            py::arg("events_url") = events_url, py::arg("people_url") = people_url,
            py::arg("request_timeout") = request_timeout, py::arg("api_host") = api_host, py::arg("retry_limit") = 0);
    self.attr("_consumer") = consumer;
    self.attr("_pending") = import_attr("collections", "deque")(py::arg("maxlen") = max_pending);
    py::object event = import_attr("threading", "Event");
    self.attr("_wake") = event();
    self.attr("_drained") = event();
    self.attr("_busy") = false;
    self.attr("_force") = false;
    self.attr("_worker") = py::none();
    self.attr("_stopping") = false;
}

}  // namespace qalvor::analytics::mixpanel_async

QALVOR_MODULE(m) {
    using namespace qalvor::analytics::mixpanel_async;
    qalvor::PyClass(m, "AsyncBufferedConsumer", py::none(),
                    "A Mixpanel consumer whose send() only queues: a background thread sends the queue in batches "
                    "(when max_size messages wait, or every flush_interval seconds) with a short request time-out "
                    "and no retries. Failures are dropped. `consumer` replaces the HTTP consumer (anything with "
                    "send(endpoint, json_message)).")
        .def("__init__", &init, py::arg("max_size") = 50, py::arg("flush_interval") = 5.0,
             py::arg("request_timeout") = 2.0, py::arg("max_pending") = 1000, py::arg("exit_timeout") = 1.0,
             py::arg("events_url") = py::none(), py::arg("people_url") = py::none(),
             py::arg("api_host") = "api.mixpanel.com", py::arg("consumer") = py::none())
        .def("send", &send, py::arg("endpoint"), py::arg("json_message"), py::arg("api_key") = py::none(),
             py::arg("api_secret") = py::none(),
             "Queues one JSON message for the endpoint (\"events\", \"people\", \"groups\" or \"imports\") and "
             "returns at once.")
        .def("flush", &flush, py::arg("timeout") = py::none(),
             "Asks the worker to send everything queued and waits at most `timeout` seconds (default "
             "exit_timeout). Returns True when the queue was sent (or dropped after a failure).")
        .def("_at_exit", &at_exit);
}
