// A2AClient: agent card discovery, message/send, tasks/get and tasks/cancel,
// each with the interpreter lock released while the request is in flight.
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include <zelmarik/a2a/client.hpp>

#include "protocols/a2a.hpp"
#include "protocols/unlocked.hpp"

namespace zelmarik::pybind {

namespace {

// Whole seconds toward zero, clamped to the 32-bit range; NaN gives 0.
std::int32_t whole_seconds(double seconds) {
    // NaN compares false with everything, so it has to be caught before the range tests. Otherwise
    // it would fall through them and reach the cast.
    if (std::isnan(seconds)) return 0;
    // The bounds are exactly representable doubles. Anything at or past them clamps, including the
    // infinities: 1e12 gives 2147483647. This keeps the cast below from ever seeing an
    // out-of-range value.
    if (seconds >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (seconds <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    // Inside the range the cast truncates toward zero. So 2.9 gives 2, -2.9 gives -2 and 0.5 gives
    // 0.
    return static_cast<std::int32_t>(seconds);
}

}  // namespace

// Every call that reaches the network goes through unlocked, so other Python threads run while a
// request waits. The lambdas capture by reference because unlocked runs them and returns their
// value before the lambda ends.
void register_a2a_client(py::module_& m) {
    using a2a::A2AClient;
    // The shared_ptr holder lets one client be shared between Python objects. set_timeout passes
    // its float through whole_seconds, so fractions of a second are dropped before
    // std::chrono::seconds is built.
    py::class_<A2AClient, std::shared_ptr<A2AClient>>(
        m, "A2AClient",
        "Client for an A2A endpoint. Each method opens an ephemeral HTTP connection — the client is thread-safe "
        "with no shared session state.")
        .def(py::init<std::string>(), py::arg("base_url"),
             "Construct a client against an agent's base URL (e.g. 'https://agent.example.com'). The /.well-known "
             "card path is appended automatically on discovery.")
        .def(
            "set_timeout",
            [](A2AClient& c, double seconds) { c.set_timeout(std::chrono::seconds(whole_seconds(seconds))); },
            py::arg("seconds"), "Override the default 30 s per-request timeout.")
        .def(
            "fetch_agent_card", [](A2AClient& c, bool force) { return unlocked([&] { return c.fetch_agent_card(force); }); },
            py::arg("force") = false, "GET /.well-known/agent-card.json. Cached after first call unless `force=True`.")
        .def(
            "send_message",
            [](A2AClient& c, const std::string& text, const std::string& task_id, const std::string& context_id) {
                // Empty task_id and context_id, the defaults, are passed on unchanged. What an
                // empty id means is decided inside send_message_sync.
                return unlocked([&] { return c.send_message_sync(text, task_id, context_id); });
            },
            py::arg("text"), py::arg("task_id") = "", py::arg("context_id") = "",
            "Send `text` as a single TextPart; returns the resulting Task. Pass `task_id`/`context_id` to continue an "
            "existing conversation.")
        .def(
            "get_task",
            [](A2AClient& c, const std::string& task_id, std::int32_t history_length) {
                // history_length goes to get_task unchanged, 0 when not given.
                return unlocked([&] { return c.get_task(task_id, history_length); });
            },
            py::arg("task_id"), py::arg("history_length") = 0, "Fetch a snapshot of an existing task by id.")
        .def(
            "cancel_task",
            [](A2AClient& c, const std::string& task_id) { return unlocked([&] { return c.cancel_task(task_id); }); },
            py::arg("task_id"), "Request cancellation of a running task.")
        .def_property_readonly("base_url", &A2AClient::base_url);
}

}  // namespace zelmarik::pybind
