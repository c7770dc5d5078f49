// A concrete engine artifact provider for the tests. Its behaviour follows
// the request's operation:
//   "echo"      succeeds at once: output = input, one text artifact
//   "stream"    emits input["events"] (default 3) Progress events, then one
//               Artifact event, then succeeds
//   "long"      returns Running; succeeds on poll number input["polls"]
//               (never when absent)
//   "block"     blocks in submit until the request's token is cancelled
//               (at most input["max_seconds"], default 30), then reports
//               Cancelled
//   "fail"      returns Failed with error_code "bad_input"
//   "throw"     throws std::runtime_error("artifact provider failure")
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <Python.h>
#include "module/pybind11_checked.hpp"
#include <pybind11/stl.h>

#include <zelmarik/core/artifact.hpp>
#include <zelmarik/core/graph/cancel.hpp>

#include "testkit/testkit.hpp"

namespace zelmarik::testkit {
namespace {

// The fields are atomics because submit can run with the GIL released on another thread while
// artifact_provider_stats reads them; submit_started lets a test wait until a "block" submit is
// running before it cancels.
struct Stats {
    std::atomic<int> submits{0}, polls{0}, cancels{0};
    std::atomic<bool> submit_held_gil{false};
    std::atomic<bool> submit_started{false};
};

class TestArtifactProvider : public ArtifactProvider {
public:
    explicit TestArtifactProvider(std::string name) : name_(std::move(name)) {}
    std::string get_name() const override { return name_; }

    // Counters are updated before the operation is chosen, so even a "throw" or an unknown
    // operation counts as a submit.
    ArtifactOperation submit(const ArtifactRequest& r, const ArtifactEventCallback& on_event) override {
        stats_->submits++;
        // Records whether the caller still held the GIL; artifact_execute_with_events releases it,
        // so a submit reached through that path records false.
        stats_->submit_held_gil = PyGILState_Check() != 0;
        stats_->submit_started = true;
        ArtifactOperation op;
        // The id comes from the counter just incremented: the third submit on a provider gets
        // "op-3".
        op.id = "op-" + std::to_string(stats_->submits.load());
        if (r.operation == "echo") {
            op.status = ArtifactOperationStatus::Succeeded;
            op.output = r.input;
            // The URI uses the idempotency key when one is given, otherwise the op id; the size is
            // the length of the input's JSON text, so an input of {} gives 2.
            op.artifacts.push_back(Artifact{"a1", "mem://" + (r.idempotency_key.empty() ? op.id : r.idempotency_key),
                                            "text/plain", r.input.dump().size(), json::object()});
        } else if (r.operation == "stream") {
            // With events=2, Progress events get sequences 0 and 1 and the Artifact event gets 2;
            // a missing key gives 3.
            const auto n = r.input.value("events", 3);
            for (int i = 0; i < n; ++i) {
                ArtifactEvent ev;
                ev.operation_id = op.id;
                ev.sequence = static_cast<std::uint64_t>(i);
                ev.data = {{"progress", i}};
                // An empty callback skips delivery but the events are still built, and the final
                // operation is the same either way.
                if (on_event) on_event(ev);
            }
            ArtifactEvent done;
            done.kind = ArtifactEventKind::Artifact;
            done.operation_id = op.id;
            done.sequence = static_cast<std::uint64_t>(n);
            done.artifact = Artifact{"s1", "mem://stream", "audio/wav", 4, json::object()};
            if (on_event) on_event(done);
            op.status = ArtifactOperationStatus::Succeeded;
            op.artifacts.push_back(*done.artifact);
        } else if (r.operation == "long") {
            op.status = ArtifactOperationStatus::Running;
        } else if (r.operation == "block") {
            // The deadline is measured from when submit begins; the loop checks the token every 5
            // ms.
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(r.input.value("max_seconds", 30));
            while (!(r.cancel_token && r.cancel_token->is_cancelled()) && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // Ends TimedOut when the deadline passes without a cancel, which is always the case
            // when the request has no token.
            op.status = r.cancel_token && r.cancel_token->is_cancelled() ? ArtifactOperationStatus::Cancelled
                                                                         : ArtifactOperationStatus::TimedOut;
        } else if (r.operation == "fail") {
            op.status = ArtifactOperationStatus::Failed;
            op.error_code = "bad_input";
            op.error_message = "the input was refused";
        } else if (r.operation == "throw") {
            throw std::runtime_error("artifact provider failure");
        } else {
            // Any operation name outside the six handled above is refused here.
            throw std::invalid_argument("unknown test operation: " + r.operation);
        }
        return op;
    }

    // The poll counter is shared by every operation on this provider: with polls=2, the provider's
    // second poll call succeeds, whichever operation the first poll was for.
    ArtifactOperation poll(const ArtifactOperation& current, const ArtifactRequest& r) override {
        const int n = ++stats_->polls;
        ArtifactOperation op = current;
        // Without a "polls" key, the copy of current is returned unchanged, so a Running operation
        // stays Running.
        if (r.input.contains("polls") && n >= r.input["polls"].get<int>()) {
            op.status = ArtifactOperationStatus::Succeeded;
            op.output = {{"polls", n}};
        }
        return op;
    }

    // Only counts the call; a blocking submit notices cancellation through the request's token,
    // not through this method.
    void cancel(const ArtifactOperation&, const ArtifactRequest&) override { stats_->cancels++; }

    // Public so the module functions below can read it.
    std::shared_ptr<Stats> stats_ = std::make_shared<Stats>();

private:
    std::string name_;
};

void register_artifacts(py::module_& m) {
    m.def("make_artifact_provider", [](const std::string& name) -> std::shared_ptr<ArtifactProvider> {
        return std::make_shared<TestArtifactProvider>(name);
    }, py::arg("name") = "testkit-artifacts");
    m.def("artifact_provider_stats", [](const std::shared_ptr<ArtifactProvider>& p) {
        // The provider arrives as the base type, so the cast rejects providers built elsewhere.
        auto* t = dynamic_cast<TestArtifactProvider*>(p.get());
        if (!t) throw std::invalid_argument("not a testkit artifact provider");
        py::dict d;
        d["submits"] = t->stats_->submits.load();
        d["polls"] = t->stats_->polls.load();
        d["cancels"] = t->stats_->cancels.load();
        d["submit_held_gil"] = t->stats_->submit_held_gil.load();
        d["submit_started"] = t->stats_->submit_started.load();
        return d;
    });
    // execute() with an event callback, as engine code calls it: returns the
    // operation and the events in arrival order.
    m.def("artifact_execute_with_events", [](const std::shared_ptr<ArtifactProvider>& p, const ArtifactRequest& r) {
        // Events are collected as plain C++ values while the GIL is released, and are turned into
        // Python objects only after it is reacquired.
        std::vector<ArtifactEvent> events;
        ArtifactOperation op;
        {
            // Releasing the GIL here is what makes submit_held_gil read false for calls made
            // through this function.
            py::gil_scoped_release release;
            op = p->execute(r, [&](const ArtifactEvent& ev) { events.push_back(ev); });
        }
        py::list out;
        // Runs after the release scope has ended, so the GIL is held again for py::cast.
        for (auto& ev : events) out.append(py::cast(std::move(ev)));
        return py::make_tuple(std::move(op), out);
    });
}

// Adds these functions to the testkit module through a static Registrar.
Registrar registrar_artifacts(&register_artifacts);

}  // namespace
}  // namespace zelmarik::testkit
