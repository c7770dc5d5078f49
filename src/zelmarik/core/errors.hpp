#pragma once
// Exception types shared by the engine's libraries: rate limits, node
// interrupts and the other failures callers tell apart.
#include <stdexcept>
#include <string>

#include <zelmarik/core/export.hpp>
#include <zelmarik/core/json.hpp>

namespace zelmarik {

// A provider refused a call because of rate limiting. retry_after_seconds is
// the server's hint, or -1 when it gave none.
class ZK_API RateLimitError : public std::runtime_error {
public:
    RateLimitError(const std::string& message, int retry_after_seconds = -1);
    ~RateLimitError() override;
    int retry_after_seconds() const noexcept { return retry_after_seconds_; }

private:
    int retry_after_seconds_;
};

namespace graph {

// A node asked the run to pause. reason is free text, value the payload shown
// to the caller, node the name of the interrupting node (may be empty).
class ZK_API NodeInterrupt : public std::runtime_error {
public:
    NodeInterrupt(const std::string& reason, json value = nullptr, std::string node = {});
    ~NodeInterrupt() override;
    const std::string& reason() const noexcept { return reason_; }
    const json& value() const noexcept { return value_; }
    const std::string& node() const noexcept { return node_; }
    // Further keys of RunResult.interrupt_value beside "reason" and "value"
    // (a tool gate's interrupt adds "tool_call"); an object or null.
    const json& details() const noexcept { return details_; }
    void set_details(json details) { details_ = std::move(details); }
    // Where below this node the pause was raised, for a node that runs a
    // graph of its own (a subgraph): the nested run's step and task that
    // paused, then theirs, outermost first ([{"step": n, "task": path}, ...]).
    // Null for a node's own interrupt. The engine keeps it with the pause, so
    // that a resume hands the answer to that nested step.
    const json& nested_path() const noexcept { return nested_path_; }
    void set_nested_path(json path) { nested_path_ = std::move(path); }
    // What the node keeps of its work with the pause (a nested run's state
    // at the paused step, the answers a tool batch was given), handed back
    // to the same task only when the pause is resumed (RunContext::
    // resume_progress). Null: nothing kept. Never shown to the caller.
    const json& progress() const noexcept { return progress_; }
    void set_progress(json progress) { progress_ = std::move(progress); }

private:
    std::string reason_;
    json value_;
    std::string node_;
    json details_;
    json nested_path_;
    json progress_;
};

// Thrown at a cancellation point of a cancelled run.
class ZK_API CancelledException : public std::runtime_error {
public:
    explicit CancelledException(const std::string& message = "run cancelled");
    ~CancelledException() override;
};

// The run's deadline passed.
class ZK_API DeadlineExceeded : public CancelledException {
public:
    DeadlineExceeded();
    ~DeadlineExceeded() override;
};

}  // namespace graph
}  // namespace zelmarik
