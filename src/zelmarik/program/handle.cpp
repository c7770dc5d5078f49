// ProgramHandle: a running program's id, status, cancel and result.
#include <zelmarik/program/handle.hpp>

#include "handle_state.hpp"

namespace zelmarik::program {

ProgramHandle::ProgramHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
const std::string& ProgramHandle::run_id() const { return state_->run_id; }
const std::string& ProgramHandle::program_version_id() const { return state_->version_id; }
std::uint64_t ProgramHandle::attempt() const { return state_->attempt; }

bool ProgramHandle::cancel() {
    if (state_->finished()) return false;
    ProgramFailure f{"cancelled", "the run was cancelled", "", "", 0, nullptr};
    const bool moved = state_->finish(state_->terminal(ProgramTerminalStatus::Cancelled, std::move(f)));
    if (moved) state_->halt();
    return moved;
}

ProgramResult ProgramHandle::wait() const {
    std::unique_lock lock(state_->m);
    state_->cv.wait(lock, [&] { return state_->result.has_value(); });
    return *state_->result;
}

std::optional<ProgramResult> ProgramHandle::wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->m);
    state_->cv.wait_for(lock, timeout, [&] { return state_->result.has_value(); });
    return state_->result;
}

std::optional<ProgramResult> ProgramHandle::try_result() const {
    std::lock_guard lock(state_->m);
    return state_->result;
}
}  // namespace zelmarik::program
