// qalvor.analytics.mixpanel: `Mixpanel`, the package's client of the Mixpanel
// analytics service, built on the official `mixpanel` library.
//
// Unless a consumer is given, messages go through an AsyncBufferedConsumer,
// so that track() and people_set() never wait on the network. With
// DO_NOT_TRACK or QALVOR_NO_ANALYTICS set, both send nothing.
#include "analytics_settings.hpp"
#include "module.hpp"
#include "pyclass.hpp"

namespace py = pybind11;

namespace qalvor::analytics::client {

// Builds the default consumer only when none is given. The same consumer object is kept on self,
// where flush() reads it, and is handed to the mixpanel.Mixpanel it wraps, so both act on one
// queue.
void init(py::object self, py::object token, py::object consumer) {
    if (consumer.is_none()) consumer = import_attr("qalvor.analytics.mixpanel_async", "AsyncBufferedConsumer")();
    self.attr("token") = token;
    self.attr("consumer") = consumer;
    self.attr("_client") = import_attr("mixpanel", "Mixpanel")(token, py::arg("consumer") = consumer);
}

void track(py::object self, py::object distinct_id, py::object event_name, py::object properties) {
    // opted_out() is checked on each call rather than stored at construction, so the settings it
    // tests are honoured whenever the call is made.
    if (opted_out()) return;
    self.attr("_client").attr("track")(distinct_id, event_name, properties);
}

void people_set(py::object self, py::object distinct_id, py::object properties) {
    if (opted_out()) return;
    self.attr("_client").attr("people_set")(distinct_id, properties);
}

py::object flush(py::object self, py::object timeout) {
    py::object consumer = self.attr("consumer");
    // A consumer without flush has nothing to send on request, so the flush counts as done.
    if (!py::hasattr(consumer, "flush")) return py::bool_(true);
    // Only an AsyncBufferedConsumer takes a timeout and reports whether its queue went out within
    // it; that result is returned unchanged.
    if (py::isinstance(consumer, import_attr("qalvor.analytics.mixpanel_async", "AsyncBufferedConsumer")))
        return consumer.attr("flush")(timeout);
    // Any other consumer's flush is called without arguments and reported as True whatever it
    // returns; only an error it raises reaches the caller.
    consumer.attr("flush")();
    return py::bool_(true);
}

}  // namespace qalvor::analytics::client

QALVOR_MODULE(m) {
    using namespace qalvor::analytics::client;
    qalvor::PyClass(m, "Mixpanel", py::none(),
                    "Client of the Mixpanel analytics service. Mixpanel(token, consumer=None): without a consumer, "
                    "messages are queued and sent by a background thread (AsyncBufferedConsumer). Sends nothing "
                    "while DO_NOT_TRACK or QALVOR_NO_ANALYTICS is set.")
        .def("__init__", &init, py::arg("token"), py::arg("consumer") = py::none())
        .def("track", &track, py::arg("distinct_id"), py::arg("event_name"), py::arg("properties") = py::none(),
             "Records the event `event_name` of the user `distinct_id` with the given properties.")
        .def("people_set", &people_set, py::arg("distinct_id"), py::arg("properties"),
             "Sets properties of the user profile `distinct_id`.")
        .def("flush", &flush, py::arg("timeout") = py::none(),
             "Sends what the consumer holds; an AsyncBufferedConsumer is waited for at most `timeout` seconds.");
}
