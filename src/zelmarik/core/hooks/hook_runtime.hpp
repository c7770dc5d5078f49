#pragma once
// The host's mandatory lifecycle hook runtime. Engines hold it by shared
// pointer (GraphEngine::set_hook_runtime) and keep it until it is replaced;
// runs then publish their lifecycle events through it. A default-made runtime
// has no runner and runs nothing.
#include <chrono>
#include <memory>
#include <vector>

#include <zelmarik/core/export.hpp>
#include <zelmarik/core/hooks/runner.hpp>

namespace zelmarik {

class ZK_API HookRuntime {
public:
    HookRuntime();
    HookRuntime(std::shared_ptr<MandatoryHookRunner> runner, std::chrono::milliseconds timeout);
    ~HookRuntime();
    HookRuntime(const HookRuntime&) = delete;
    HookRuntime& operator=(const HookRuntime&) = delete;

    // Publishes one event. The failure phases (RunFailed, RunCancelled) never
    // block: they report an outcome that already happened. `check` is called
    // while a hook is waited for and may throw to end the wait (a cancelled
    // run); it is not used in the failure phases.
    // `caller` (may be empty): the publishing run's or call's cancel token,
    // which the executions' own tokens follow (MandatoryHookRunner::run_phase).
    std::vector<HookExecutionReceipt> publish(HookPhase phase, const RuntimeEvent& event,
                                              const HookWaitCheck& check = {},
                                              const std::shared_ptr<graph::CancelToken>& caller = nullptr);

    const std::shared_ptr<MandatoryHookRunner>& runner() const noexcept { return runner_; }
    std::chrono::milliseconds timeout() const noexcept { return timeout_; }

private:
    std::shared_ptr<MandatoryHookRunner> runner_;
    std::chrono::milliseconds timeout_{30000};
};

}  // namespace zelmarik
