#pragma once
// Generated artifacts (images, audio, video, documents made by a model
// service): the request to an artifact provider, its streamed events, the
// latest or final state of an operation, and the provider interface.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <zelmarik/core/export.hpp>
#include <zelmarik/core/json.hpp>

namespace zelmarik {

namespace graph {
class CancelToken;
}

enum class ArtifactExecutionMode : std::uint8_t { OneShot = 0, Stream = 1, LongRunning = 2 };

enum class ArtifactOperationStatus : std::uint8_t {
    Queued = 0,
    Running = 1,
    Succeeded = 2,
    Failed = 3,
    Cancelled = 4,
    TimedOut = 5,
};

enum class ArtifactEventKind : std::uint8_t { Progress = 0, Artifact = 1, State = 2 };

// An optional value whose storage lives as long as its owner: reset() gives
// the value back its default state instead of destroying it, so a reference
// taken earlier never points at a destroyed object.
template <class T>
class StableOptional {
public:
    StableOptional() = default;
    StableOptional(const T& value) : value_(value), present_(true) {}  // NOLINT(google-explicit-constructor)
    StableOptional& operator=(const T& value) {
        value_ = value;
        present_ = true;
        return *this;
    }
    void reset() {
        value_ = T{};
        present_ = false;
    }
    bool has_value() const noexcept { return present_; }
    explicit operator bool() const noexcept { return present_; }
    T& operator*() noexcept { return value_; }
    const T& operator*() const noexcept { return value_; }
    T* operator->() noexcept { return &value_; }
    const T* operator->() const noexcept { return &value_; }

private:
    T value_{};
    bool present_ = false;
};

// Durable reference to generated content; the bytes stay at uri.
struct ZK_API Artifact {
    std::string identity;
    std::string uri;
    std::string media_type;
    std::uint64_t size_bytes = 0;
    json metadata = json::object();
};

// One ordered event of a streaming provider.
struct ZK_API ArtifactEvent {
    ArtifactEventKind kind = ArtifactEventKind::Progress;
    std::string operation_id;
    std::uint64_t sequence = 0;
    StableOptional<Artifact> artifact;
    json data = json::object();
};

// Bounded polling of one long-running request: at most max_attempts polls,
// interval apart (a negative interval counts as none).
struct ZK_API ArtifactPollPolicy {
    std::uint32_t max_attempts = 60;
    std::chrono::milliseconds interval{1000};
};

struct ZK_API ArtifactRequest {
    std::string operation;
    json input = json::object();
    std::string idempotency_key;
    ArtifactExecutionMode mode = ArtifactExecutionMode::OneShot;
    ArtifactPollPolicy poll;
    // Shared, never copied: every copy of a request sees the same token.
    std::shared_ptr<graph::CancelToken> cancel_token;
};

struct ZK_API ArtifactOperation {
    std::string id;
    ArtifactOperationStatus status = ArtifactOperationStatus::Queued;
    std::vector<Artifact> artifacts;
    json output = json::object();
    std::string error_code;
    std::string error_message;

    // Succeeded, Failed, Cancelled or TimedOut: nothing more will happen.
    bool terminal() const noexcept;
    bool succeeded() const noexcept;
    // Failed or TimedOut (a cancelled operation did not fail).
    bool failed() const noexcept;
};

using ArtifactEventCallback = std::function<void(const ArtifactEvent&)>;

// A generated-artifact service. The interface is asynchronous in the way such
// services are: submit() starts an operation (a one-shot or streaming
// provider may finish it right there, delivering stream events through the
// callback), poll() reads the latest state of one that is still running,
// cancel() asks the service to stop it. execute() is the synchronous bridge
// over the three. Implementations are called from any thread, never with the
// interpreter lock held by this path.
class ZK_API ArtifactProvider {
public:
    virtual ~ArtifactProvider();

    virtual std::string get_name() const = 0;
    virtual ArtifactOperation submit(const ArtifactRequest& request, const ArtifactEventCallback& on_event) = 0;
    // Default: throws std::logic_error (the provider never leaves an
    // operation running).
    virtual ArtifactOperation poll(const ArtifactOperation& operation, const ArtifactRequest& request);
    // Best effort; default does nothing.
    virtual void cancel(const ArtifactOperation& operation, const ArtifactRequest& request);

    // Runs the request to a terminal operation: submits it, then polls an
    // operation that is still running according to request.poll. A request
    // whose token is cancelled (before or while waiting) ends with status
    // Cancelled after a best-effort cancel(); running out of poll attempts
    // ends with status TimedOut. Exceptions of the provider propagate.
    ArtifactOperation execute(ArtifactRequest request, ArtifactEventCallback on_event);
};

}  // namespace zelmarik
