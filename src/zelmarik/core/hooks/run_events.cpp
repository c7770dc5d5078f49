#include <zelmarik/hooks/run_events.hpp>

#include <atomic>
#include <cstdio>
#include <random>

#include <zelmarik/errors.hpp>
#include <zelmarik/graph/context.hpp>
#include <zelmarik/graph/engine.hpp>
#include <zelmarik/hook_runtime.hpp>

namespace zelmarik {

std::string make_hook_run_id() {
    // A random prefix per process and a counter: unique within the process,
    // which is as far as any hook journal of it reaches.
    static const std::uint64_t prefix = [] {
        std::random_device device;
        return (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }();
    static std::atomic<std::uint64_t> counter{0};
    char text[48];
    std::snprintf(text, sizeof text, "run-%016llx-%llu", static_cast<unsigned long long>(prefix),
                  static_cast<unsigned long long>(counter.fetch_add(1, std::memory_order_relaxed) + 1));
    return text;
}

void publish_run_hook(const graph::RunContext* run, HookPhase phase, json data, const std::string& discriminator) {
    if (run == nullptr || !run->hook_runtime) return;
    std::shared_ptr<HookRuntime> runtime = run->hook_runtime;  // stays alive through the publication
    RuntimeEvent event;
    event.type = std::string(hook_phase_name(phase));
    event.owner_scope = run->owner_scope;
    event.run_id = run->hook_run_id.empty() ? run->run_id : run->hook_run_id;
    event.event_id = event.run_id + ":" + event.type + ":" + std::to_string(run->step);
    if (!discriminator.empty()) event.event_id += ":" + discriminator;
    if (!data.is_object()) data = json{{"value", std::move(data)}};
    data["thread_id"] = run->thread_id;
    data["step"] = run->step;
    event.data = std::move(data);
    // Waiting for a hook is a cancellation point of the run.
    const HookWaitCheck check = [run] {
        if (run->deadline && graph::RunContext::Clock::now() >= *run->deadline) throw graph::DeadlineExceeded();
        if (run->cancelled()) throw graph::CancelledException("zelmarik: run cancelled");
    };
    runtime->publish(phase, event, check);
}

}  // namespace zelmarik
