#include <zelmarik/hooks/run_events.hpp>

#include <zelmarik/graph/context.hpp>
#include <zelmarik/hook_runtime.hpp>

namespace zelmarik {

void publish_run_hook(const graph::RunContext* run, HookPhase phase, json data, const std::string& discriminator) {
    if (run == nullptr || !run->hook_runtime) return;
    std::shared_ptr<HookRuntime> runtime = run->hook_runtime;  // stays alive through the publication
    RuntimeEvent event;
    event.type = std::string(hook_phase_name(phase));
    event.owner_scope = run->owner_scope;
    event.run_id = run->run_id;
    event.event_id = (run->run_id.empty() ? run->thread_id : run->run_id) + ":" + event.type + ":" +
                     std::to_string(run->step);
    if (!discriminator.empty()) event.event_id += ":" + discriminator;
    if (!data.is_object()) data = json{{"value", std::move(data)}};
    data["thread_id"] = run->thread_id;
    data["step"] = run->step;
    event.data = std::move(data);
    runtime->publish(phase, event);
}

}  // namespace zelmarik
