// Generated-artifact enums, records and the artifact provider bridge.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include <zelmarik/core/artifact.hpp>
#include <zelmarik/core/graph/cancel.hpp>

#include "init.hpp"
#include "module/convert.hpp"
#include "module/signal_checks.hpp"
#include "module/view_access.hpp"
#include "module/thread_state.hpp"
#include "module/view_access.hpp"

namespace zelmarik::pybind {

namespace {

// Docstring for the ArtifactProvider class bound at the end of init_artifact. That binding defines
// get_name and execute but no constructor.
constexpr const char* kArtifactProviderDoc =
    "Generated-artifact provider (images, audio, video, documents).\n"
    "\n"
    "The engine's artifact-provider interface is native and asynchronous: operations are submitted, "
    "then streamed or polled until they finish, and concrete provider adapters own the transport. "
    "This binding exposes their synchronous bridge, execute(request), when another component of the "
    "system supplies a provider; Python code cannot construct one.";

// A JSON member: converted on every read, replaced only by a value that
// converted.
template <class Record, json Record::*Member>
void def_json(py::class_<Record>& cls, const char* name) {
    // The getter builds a new Python object from the stored JSON on each read. An in-place edit
    // such as a.metadata["k"] = 1 changes only that copy; the record changes only when a whole
    // value is assigned back.
    cls.def_property(
        name, [](const Record& r) { return json_to_python(r.*Member); },
        json_setter(Member));
}

// Enum members read as new instances (never a view of the field).
template <class Record, class Enum, Enum Record::*Member>
void def_enum(py::class_<Record>& cls, const char* name) {
    // A value read is its own copy, so later changes to the field don't alter it. The setter only
    // takes the bound enum type; pybind11 raises TypeError for anything else before the lambda
    // runs.
    cls.def_property(
        name, [](const Record& r) { return r.*Member; }, [](Record& r, Enum value) { r.*Member = value; });
}

// The getter returns a reference only to skip a C++ copy: pybind11 still builds a fresh Python str
// from it. The setter takes its string by value and moves it in.
template <class Record, std::string Record::*Member>
void def_text(py::class_<Record>& cls, const char* name) {
    cls.def_property(
        name, [](const Record& r) -> const std::string& { return r.*Member; },
        [](Record& r, std::string value) { r.*Member = std::move(value); });
}

// Views handed out into artifacts that are about to be destroyed keep the
// old storage alive (as a detached copy) instead of pointing at freed memory.
void retire_artifacts(std::vector<Artifact>&& old) {
    // pybind11 keys its registry by C++ address and type, so this record lets get_object_handle
    // find a wrapper registered at each element's address.
    const auto* type = py::detail::get_type_info(typeid(Artifact));
    std::vector<py::handle> views;
    // Only elements some Python object is viewing are gathered. For a three-element vector where
    // Python still holds a view of the second, views ends with one handle.
    for (auto& artifact : old)
        if (py::handle view = py::detail::get_object_handle(&artifact, type)) views.push_back(view);
    // With no view outstanding nothing is kept, and the elements die with the caller's vector when
    // its scope ends.
    if (views.empty()) return;
    // Move-constructing a std::vector takes over its buffer without moving elements, so existing
    // views keep valid addresses. The vector is on the heap so it can outlive this call.
    auto* kept = new std::vector<Artifact>(std::move(old));  // same buffer, same addresses
    py::capsule holder(kept, [](void* p) { delete static_cast<std::vector<Artifact>*>(p); });
    // Every view keeps the one capsule alive, so its deleter runs only after the last of these
    // views is collected.
    for (py::handle view : views) py::detail::keep_alive_impl(view, holder);
}

}  // namespace

// Enums come before the records, and ArtifactPollPolicy before ArtifactRequest. pybind11 converts
// default arguments such as ArtifactExecutionMode::OneShot and ArtifactPollPolicy{} to Python
// objects when a constructor is defined, which needs their types already bound.
void init_artifact(py::module_& m) {
    py::enum_<ArtifactExecutionMode>(m, "ArtifactExecutionMode",
                                     "How a generated-artifact provider delivers its result.")
        .value("OneShot", ArtifactExecutionMode::OneShot)
        .value("Stream", ArtifactExecutionMode::Stream)
        .value("LongRunning", ArtifactExecutionMode::LongRunning);

    py::enum_<ArtifactOperationStatus>(m, "ArtifactOperationStatus",
                                       "Provider-neutral lifecycle state of a generated-artifact operation.")
        .value("Queued", ArtifactOperationStatus::Queued)
        .value("Running", ArtifactOperationStatus::Running)
        .value("Succeeded", ArtifactOperationStatus::Succeeded)
        .value("Failed", ArtifactOperationStatus::Failed)
        .value("Cancelled", ArtifactOperationStatus::Cancelled)
        .value("TimedOut", ArtifactOperationStatus::TimedOut);

    py::enum_<ArtifactEventKind>(m, "ArtifactEventKind",
                                 "Incremental event kind emitted by a streaming artifact provider.")
        .value("Progress", ArtifactEventKind::Progress)
        .value("Artifact", ArtifactEventKind::Artifact)
        .value("State", ArtifactEventKind::State);

    py::class_<Artifact> artifact(m, "Artifact", "Durable reference to generated content. Bytes remain at `uri`.");
    artifact.def(py::init<>())
        .def(py::init([](std::string identity, std::string uri, std::string media_type, std::uint64_t size_bytes,
                         py::handle metadata) {
                 Artifact a;
                 a.identity = std::move(identity);
                 a.uri = std::move(uri);
                 a.media_type = std::move(media_type);
                 a.size_bytes = size_bytes;
                 a.metadata = python_to_json(metadata);
                 return a;
             }),
             py::arg("identity") = "", py::arg("uri") = "", py::arg("media_type") = "", py::arg("size_bytes") = 0,
             py::arg("metadata") = py::dict());
    def_text<Artifact, &Artifact::identity>(artifact, "identity");
    def_text<Artifact, &Artifact::uri>(artifact, "uri");
    def_text<Artifact, &Artifact::media_type>(artifact, "media_type");
    // size_bytes is unsigned 64-bit, so pybind11 rejects a negative Python int with TypeError
    // instead of wrapping it.
    artifact.def_readwrite("size_bytes", &Artifact::size_bytes);
    def_json<Artifact, &Artifact::metadata>(artifact, "metadata");

    py::class_<ArtifactEvent> event(m, "ArtifactEvent", "One ordered streaming artifact event.");
    event.def(py::init<>());
    def_enum<ArtifactEvent, ArtifactEventKind, &ArtifactEvent::kind>(event, "kind");
    def_text<ArtifactEvent, &ArtifactEvent::operation_id>(event, "operation_id");
    event.def_readwrite("sequence", &ArtifactEvent::sequence)
        .def_property(
            "artifact",
            [](py::object self) -> py::object {
                // The result points into the event's optional, and reference_internal ties it to
                // self. The event stays alive while that Artifact object does, and edits through
                // it change the event.
                auto& ev = self.cast<ArtifactEvent&>();
                if (!ev.artifact) return py::none();
                return py::cast(&*ev.artifact, py::return_value_policy::reference_internal, self);
            },
            [](ArtifactEvent& ev, const Artifact* value) {
                // Assigning into an artifact already present copies field by field at the same
                // address. An Artifact obtained earlier from the getter then sees the new values
                // rather than freed storage.
                if (!value)
                    ev.artifact.reset();
                else if (ev.artifact)
                    *ev.artifact = *value;  // field by field into the stored artifact
                else
                    ev.artifact = *value;
            });
    def_json<ArtifactEvent, &ArtifactEvent::data>(event, "data");

    // interval is exposed as integer milliseconds: ArtifactPollPolicy(3, 250) stores
    // std::chrono::milliseconds(250). Both constructor defaults are read from a
    // default-constructed ArtifactPollPolicy, so they follow the engine's own.
    py::class_<ArtifactPollPolicy>(m, "ArtifactPollPolicy", "Bounded polling policy for one long-running artifact request.")
        .def(py::init<>())
        .def(py::init([](std::uint32_t max_attempts, std::int64_t interval_ms) {
                 ArtifactPollPolicy p;
                 p.max_attempts = max_attempts;
                 p.interval = std::chrono::milliseconds(interval_ms);
                 return p;
             }),
             py::arg("max_attempts") = ArtifactPollPolicy{}.max_attempts,
             py::arg("interval_ms") = static_cast<std::int64_t>(ArtifactPollPolicy{}.interval.count()))
        .def_readwrite("max_attempts", &ArtifactPollPolicy::max_attempts)
        .def_property(
            "interval_ms", [](const ArtifactPollPolicy& p) { return static_cast<std::int64_t>(p.interval.count()); },
            [](ArtifactPollPolicy& p, std::int64_t ms) { p.interval = std::chrono::milliseconds(ms); });

    py::class_<ArtifactRequest> request(
        m, "ArtifactRequest", "Owned request envelope for a one-shot, streaming, or long-running artifact operation.");
    request.def(py::init<>())
        .def(py::init([](std::string operation, py::handle input, ArtifactExecutionMode mode,
                         std::string idempotency_key, const ArtifactPollPolicy& poll) {
                 ArtifactRequest r;
                 r.operation = std::move(operation);
                 r.input = python_to_json(input);
                 r.mode = mode;
                 r.idempotency_key = std::move(idempotency_key);
                 r.poll = poll;
                 return r;
             }),
             py::arg("operation") = "", py::arg("input") = py::dict(),
             py::arg("mode") = ArtifactExecutionMode::OneShot, py::arg("idempotency_key") = "",
             py::arg("poll") = ArtifactPollPolicy{});
    def_text<ArtifactRequest, &ArtifactRequest::operation>(request, "operation");
    def_json<ArtifactRequest, &ArtifactRequest::input>(request, "input");
    def_text<ArtifactRequest, &ArtifactRequest::idempotency_key>(request, "idempotency_key");
    def_enum<ArtifactRequest, ArtifactExecutionMode, &ArtifactRequest::mode>(request, "mode");
    // poll comes back with reference_internal, so req.poll.max_attempts = 5 changes the request's
    // own policy, unlike input, whose reads are copies. cancel_token passes the shared_ptr both
    // ways, so Python and the request share one token object.
    request.def_property(
            "poll",
            py::cpp_function([](ArtifactRequest& r) -> ArtifactPollPolicy& { return r.poll; },
                             py::return_value_policy::reference_internal),
            [](ArtifactRequest& r, const ArtifactPollPolicy& p) { r.poll = p; })
        .def_property(
            "cancel_token", [](const ArtifactRequest& r) { return r.cancel_token; },
            [](ArtifactRequest& r, std::shared_ptr<graph::CancelToken> token) { r.cancel_token = std::move(token); });

    py::class_<ArtifactOperation> operation(m, "ArtifactOperation",
                                            "Latest or terminal result of a generated-artifact operation.");
    operation.def(py::init<>());
    def_text<ArtifactOperation, &ArtifactOperation::id>(operation, "id");
    def_enum<ArtifactOperation, ArtifactOperationStatus, &ArtifactOperation::status>(operation, "status");
    operation.def_property(
            "artifacts",
            [](py::object self) { return element_views(self, self.cast<const ArtifactOperation&>().artifacts); },
            [](ArtifactOperation& op, std::vector<Artifact> artifacts) {
                // The old elements are swapped out before the new vector is installed, so the
                // assignment never destroys elements that Python views may point at.
                // retire_artifacts then decides whether old's buffer must outlive the setter.
                std::vector<Artifact> old;
                old.swap(op.artifacts);
                op.artifacts = std::move(artifacts);
                retire_artifacts(std::move(old));
            });
    def_json<ArtifactOperation, &ArtifactOperation::output>(operation, "output");
    def_text<ArtifactOperation, &ArtifactOperation::error_code>(operation, "error_code");
    def_text<ArtifactOperation, &ArtifactOperation::error_message>(operation, "error_message");
    operation.def("terminal", &ArtifactOperation::terminal)
        .def("succeeded", &ArtifactOperation::succeeded)
        .def("failed", &ArtifactOperation::failed);

    py::class_<ArtifactProvider, std::shared_ptr<ArtifactProvider>>(m, "ArtifactProvider", kArtifactProviderDoc)
        .def("get_name", &ArtifactProvider::get_name)
        .def(
            "execute",
            [](ArtifactProvider& provider, const ArtifactRequest& request) {
                // The copy is made while the interpreter lock is still held. The engine call below
                // runs without the lock and takes the copy by move, so other Python threads may
                // change the original meanwhile.
                ArtifactRequest copy = request;
                return answering_signals([&] {
                    LockReleased release;
                    // A default-constructed ArtifactEventCallback is passed, so this binding gives
                    // Python no streamed events; only the value execute returns comes back.
                    return provider.execute(std::move(copy), ArtifactEventCallback());
                });
            },
            py::arg("request"));
}

}  // namespace zelmarik::pybind
