// The host's hook runtime: publishes a run's events through its runner.
#include <zelmarik/core/hooks/hook_runtime.hpp>

#include <stdexcept>
#include <utility>

namespace zelmarik {

HookRuntime::HookRuntime() = default;
// Both checks run at construction, so a runtime that has a runner always has a positive timeout.
HookRuntime::HookRuntime(std::shared_ptr<MandatoryHookRunner> runner, std::chrono::milliseconds timeout)
    : runner_(std::move(runner)), timeout_(timeout) {
    if (!runner_) throw std::invalid_argument("hook runtime: a runner is required");
    if (timeout_.count() <= 0) throw std::invalid_argument("hook runtime: timeout must be positive");
}
HookRuntime::~HookRuntime() = default;

std::vector<HookExecutionReceipt> HookRuntime::publish(HookPhase phase, const RuntimeEvent& event,
                                                      const HookWaitCheck& check,
                                                      const std::shared_ptr<graph::CancelToken>& caller) {
    // A default-made runtime returns no receipts and never calls `check`.
    if (!runner_) return {};
    // For the failure phases, `blocks` is false and an empty check is passed instead of the
    // caller's one.
    const bool blocks = phase != HookPhase::RunFailed && phase != HookPhase::RunCancelled;
    return runner_->run_phase(phase, event, timeout_, blocks, blocks ? check : HookWaitCheck{}, caller);
}

}  // namespace zelmarik
