#pragma once
// ProgramHandle: a started run's ids, its cancel and its result; copies share
// one run, and every call is thread-safe.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <zelmarik/core/export.hpp>
#include <zelmarik/program/results.hpp>

namespace zelmarik::program {

class ZK_API ProgramHandle {
public:
    const std::string& run_id() const;
    const std::string& program_version_id() const;
    std::uint64_t attempt() const;
    // True only when this call turned a live run into Cancelled. Never waits.
    bool cancel();
    // Blocks until the run has its result; the same result on every call.
    ProgramResult wait() const;
    // Waits at most `timeout` for the result; none when the run is still going.
    std::optional<ProgramResult> wait_for(std::chrono::milliseconds timeout) const;
    // The result when there is one. Never waits for the run.
    std::optional<ProgramResult> try_result() const;

    struct State;
    explicit ProgramHandle(std::shared_ptr<State> state);

private:
    std::shared_ptr<State> state_;
};

}  // namespace zelmarik::program
