// ProgramHandle: a running program's id, status, cancel and result.
#include <zelmarik/program/handle.hpp>

#include "handle_state.hpp"

#include <stdexcept>

namespace zelmarik::program {

namespace {

// A run that was going on at a fork is the parent's: in the child its
// result never comes, and what would end it is the parent's threads'.
void refuse_parents_run(const ProgramHandle::State& s) {
    if (s.generation != fork_generation() && !s.finished())
        throw std::runtime_error("zelmarik: run '" + s.run_id +
                                 "' was running when the process forked: it runs in the parent process, and its "
                                 "result never comes to this one");
}

}  // namespace

ProgramHandle::ProgramHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
const std::string& ProgramHandle::run_id() const { return state_->run_id; }
const std::string& ProgramHandle::program_version_id() const { return state_->version_id; }
std::uint64_t ProgramHandle::attempt() const { return state_->attempt; }

bool ProgramHandle::cancel() {
    if (state_->finished()) return false;
    refuse_parents_run(*state_);
    ProgramFailure f{"cancelled", "the run was cancelled", "", "", 0, nullptr};
    const bool moved = state_->finish(state_->terminal(ProgramTerminalStatus::Cancelled, std::move(f)));
    if (moved) state_->halt();
    return moved;
}

ProgramResult ProgramHandle::wait() const {
    refuse_parents_run(*state_);
    std::unique_lock<std::mutex> lock(state_->m);
    state_->cv.wait(lock, [&] { return state_->result.has_value(); });
    return *state_->result;
}

std::optional<ProgramResult> ProgramHandle::wait_for(std::chrono::milliseconds timeout) const {
    refuse_parents_run(*state_);
    std::unique_lock<std::mutex> lock(state_->m);
    state_->cv.wait_for(lock, timeout, [&] { return state_->result.has_value(); });
    return state_->result;
}

std::optional<ProgramResult> ProgramHandle::try_result() const {
    std::lock_guard lock(state_->m);
    return state_->result;
}
}  // namespace zelmarik::program
