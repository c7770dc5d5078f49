// A run's lifecycle events for the hook runtime: hook run ids, task paths and
// nested scopes, and their publication.
#include <zelmarik/core/hooks/run_events.hpp>

#include <atomic>
#include <cstdio>
#include <random>

#include <zelmarik/core/errors.hpp>
#include <zelmarik/core/graph/context.hpp>
#include <zelmarik/core/engine/engine.hpp>
#include <zelmarik/core/hooks/hook_runtime.hpp>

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

namespace {

// Free text within an event id, with its separators escaped.
void append_id_part(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '%': out += "%25"; break;
            case ':': out += "%3A"; break;
            case '/': out += "%2F"; break;
            case '@': out += "%40"; break;
            default: out.push_back(c);
        }
    }
}

}  // namespace

std::string_view hook_task_path(const graph::NodeInput& input, std::string_view fallback) {
    return input.task != nullptr ? std::string_view(*input.task) : fallback;
}

std::string hook_nested_scope(const graph::NodeInput& input, std::string_view fallback) {
    if (input.ctx == nullptr) return {};
    std::string scope = input.ctx->hook_scope;
    scope += std::to_string(input.ctx->step);
    scope += '/';
    append_id_part(scope, hook_task_path(input, fallback));
    scope += '/';
    return scope;
}

void publish_run_hook(const graph::RunContext* run, HookPhase phase, json data, std::string_view task,
                      std::int64_t call_index, std::string_view call_id) {
    publish_run_hook(run, phase, std::move(data), task, call_index, call_id, HookRoute{});
}

void publish_run_hook(const graph::RunContext* run, HookPhase phase, json data, std::string_view task,
                      std::int64_t call_index, std::string_view call_id, const HookRoute& route) {
    if (run == nullptr) return;
    // Stays alive through the publication.
    std::shared_ptr<HookRuntime> runtime = route.runtime ? route.runtime : run->hook_runtime;
    if (!runtime) return;
    RuntimeEvent event;
    event.type = std::string(hook_phase_name(phase));
    event.owner_scope = run->owner_scope;
    event.run_id = run->hook_run_id.empty() ? run->run_id : run->hook_run_id;
    std::string& id = event.event_id;
    if (route.runtime) {
        id = route.event_id;  // the publisher's own id (a controller's dispatch)
    } else {
        append_id_part(id, event.run_id);
        id += ':';
        id += event.type;
        id += ':';
        id += run->hook_scope;
        id += std::to_string(run->step);
        if (!task.empty()) {
            id += '/';
            append_id_part(id, task);
        }
        if (call_index >= 0) {
            id += ':';
            id += std::to_string(call_index);
            id += '.';
            append_id_part(id, call_id);
        }
    }
    if (!data.is_object()) data = json{{"value", std::move(data)}};
    data["thread_id"] = run->thread_id;
    data["step"] = run->step;
    event.data = std::move(data);
    // Waiting for a hook is a cancellation point of the run.
    const HookWaitCheck check = [run] { run->check_stop(); };
    // What the hooks start ends with the run (a cancel, its deadline, or a
    // caller that stops waiting); the failure phases report a run already
    // ended, so their hooks do not end with it.
    const bool ending = phase == HookPhase::RunFailed || phase == HookPhase::RunCancelled;
    // Nested as deep as the hook executions the run was started in, from
    // whichever thread (a worker's) it publishes.
    const HookNestingFloor nesting(run->hook_depth);
    runtime->publish(phase, event, check, ending ? nullptr : run->run_token);
}

}  // namespace zelmarik
