// ArtifactProvider's default execute(): start, then poll until the operation
// ends or the request is cancelled; the operations' status names.
#include <zelmarik/core/artifact.hpp>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include <zelmarik/core/deadline_after.hpp>
#include <zelmarik/core/graph/cancel.hpp>
#include <zelmarik/core/engine/thread_hooks.hpp>

namespace zelmarik {

namespace {

constexpr auto kArtifactCancelPoll = std::chrono::milliseconds(10);

// A request without a token can never be cancelled.
bool cancelled(const ArtifactRequest& r) { return r.cancel_token && r.cancel_token->is_cancelled(); }

// Sleeps up to interval; false when the request was cancelled meanwhile.
bool wait_interval(const ArtifactRequest& r, std::chrono::milliseconds interval) {
    using Clock = std::chrono::steady_clock;
    // The end is fixed once, so time spent in the checks below counts against the interval.
    const auto until = deadline_after(interval);
    for (auto now = Clock::now(); now < until; now = Clock::now()) {
        if (cancelled(r) || host_interrupted()) return false;  // or the host interrupts its caller (Ctrl-C)
        // Sleeps the shorter of 10 ms and what is left: an interval of 25 ms sleeps 10, 10, then 5
        // ms. A zero or negative interval skips the loop.
        std::this_thread::sleep_for(std::min<Clock::duration>(kArtifactCancelPoll, until - now));
    }
    // Checked again after the last sleep so a cancel made during it is still reported.
    return !cancelled(r);
}

const char* status_name(ArtifactOperationStatus s) {
    switch (s) {
        case ArtifactOperationStatus::Queued: return "queued";
        case ArtifactOperationStatus::Running: return "running";
        case ArtifactOperationStatus::Succeeded: return "succeeded";
        case ArtifactOperationStatus::Failed: return "failed";
        case ArtifactOperationStatus::Cancelled: return "cancelled";
        case ArtifactOperationStatus::TimedOut: return "timed out";
    }
    // Reached only for a value outside the enumerators.
    return "unknown";
}

}  // namespace

bool ArtifactOperation::terminal() const noexcept {
    return status == ArtifactOperationStatus::Succeeded || status == ArtifactOperationStatus::Failed ||
           status == ArtifactOperationStatus::Cancelled || status == ArtifactOperationStatus::TimedOut;
}

bool ArtifactOperation::succeeded() const noexcept { return status == ArtifactOperationStatus::Succeeded; }

bool ArtifactOperation::failed() const noexcept {
    return status == ArtifactOperationStatus::Failed || status == ArtifactOperationStatus::TimedOut;
}

ArtifactProvider::~ArtifactProvider() = default;

// Reached only when submit() returned an operation that is not terminal.
ArtifactOperation ArtifactProvider::poll(const ArtifactOperation&, const ArtifactRequest&) {
    throw std::logic_error("artifact provider \"" + get_name() +
                           "\" left an operation unfinished but cannot poll it");
}

void ArtifactProvider::cancel(const ArtifactOperation&, const ArtifactRequest&) {}

ArtifactOperation ArtifactProvider::execute(ArtifactRequest request, ArtifactEventCallback on_event) {
    // The provider is asked to stop only a running operation; the result is marked Cancelled
    // either way.
    auto stop = [&](ArtifactOperation op) {
        if (!op.terminal()) cancel(op, request);
        op.status = ArtifactOperationStatus::Cancelled;
        op.error_code = "cancelled";
        op.error_message = "the request was cancelled";
        return op;
    };
    // Submit is never called, so the result has an empty id.
    if (cancelled(request)) {
        ArtifactOperation op;
        op.status = ArtifactOperationStatus::Cancelled;
        op.error_code = "cancelled";
        op.error_message = "the request was cancelled before it started";
        return op;
    }
    ArtifactOperation op = submit(request, on_event);
    // A terminal result right after submit ends the call, even if the token was cancelled
    // meanwhile.
    if (op.terminal()) return op;
    // Each poll comes one interval after the previous step; with max_attempts 0 there is no poll
    // and the operation times out unless cancelled.
    for (std::uint32_t attempt = 0; attempt < request.poll.max_attempts; ++attempt) {
        if (!wait_interval(request, request.poll.interval)) return stop(std::move(op));
        op = poll(op, request);
        if (op.terminal()) return op;
    }
    // Checked once more so that a cancel arriving during the last poll wins over the timeout.
    if (cancelled(request)) return stop(std::move(op));
    // The name is taken before the status is overwritten: 60 polls that still find it running give
    // "operation still running after 60 polls".
    const std::string last = status_name(op.status);
    op.status = ArtifactOperationStatus::TimedOut;
    op.error_code = "poll_attempts_exhausted";
    op.error_message = "operation still " + last + " after " + std::to_string(request.poll.max_attempts) +
                       " polls";
    return op;
}

}  // namespace zelmarik
