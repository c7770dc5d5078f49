// RetryPolicy, CacheScope, RunMetadata, UsageAccumulator, RunConfig, RunResult.
#include <chrono>
#include <cstdint>
#include <limits>

#include <pybind11/stl.h>

#include <zelmarik/core/deadline_after.hpp>
#include <zelmarik/core/graph/cancel.hpp>
#include <zelmarik/core/engine/engine.hpp>
#include <zelmarik/core/tools/tool_gate.hpp>
#include <zelmarik/core/usage.hpp>

#include "engine/register.hpp"
#include "module/text_arguments.hpp"
#include "module/convert.hpp"

namespace zelmarik::pybind {

namespace {

using graph::CancelToken;
using graph::RunConfig;
using graph::RunMetadata;
using graph::RunResult;
using zelmarik::ToolDecision;
using zelmarik::ToolGateContext;

// now + ms on the monotonic clock, saturating instead of overflowing.
std::chrono::steady_clock::time_point deadline_after_ms(std::uint64_t ms) {
    // The duration's representation is std::uint64_t, so any millisecond count a Python int can
    // give without being negative is accepted. The sum with now is left to deadline_after.
    return deadline_after(std::chrono::duration<std::uint64_t, std::milli>(ms));
}

}  // namespace

// Each class is bound in turn, and ToolDecision.Kind is nested under ToolDecision because it is
// registered on the decision object rather than on the module.
void register_run_types(py::module_& m) {
    // The fields are exposed as plain read-write members. No range checks happen here: a
    // max_retries or jitter_pct set from Python goes into the struct as given.
    py::class_<graph::RetryPolicy>(m, "RetryPolicy",
                                   "Runtime retry policy. It can be installed after compile and overridden per node; "
                                   "graph-definition retry_policy remains the declarative default.")
        .def(py::init<>())
        .def_readwrite("max_retries", &graph::RetryPolicy::max_retries)
        .def_readwrite("initial_delay_ms", &graph::RetryPolicy::initial_delay_ms)
        .def_readwrite("backoff_multiplier", &graph::RetryPolicy::backoff_multiplier)
        .def_readwrite("max_delay_ms", &graph::RetryPolicy::max_delay_ms)
        .def_readwrite("jitter_pct", &graph::RetryPolicy::jitter_pct);

    py::enum_<graph::CacheScope>(m, "CacheScope")
        .value("Execution", graph::CacheScope::Execution)
        .value("Reusable", graph::CacheScope::Reusable);

    // The deadline is fixed when the metadata is built or set, not when a run starts. For example,
    // RunMetadata(timeout_ms=5000) made, then used two seconds later, leaves the run about three
    // seconds.
    py::class_<RunMetadata>(m, "RunMetadata",
                            "Invocation metadata copied into RunContext. timeout_ms becomes an absolute monotonic "
                            "deadline when assigned.")
        .def(py::init([](py::object timeout_ms, std::string trace_id, std::string run_id, std::string owner_scope,
                         std::shared_ptr<CancelToken> budget_cancel_token) {
                 RunMetadata md;
                 md.trace_id = std::move(trace_id);
                 md.run_id = std::move(run_id);
                 md.owner_scope = std::move(owner_scope);
                 // The default None for budget_cancel_token becomes an empty shared_ptr, which
                 // means no budget token.
                 md.budget_cancel_token = std::move(budget_cancel_token);
                 // None leaves the deadline unset. A negative or non-integer value fails the
                 // std::uint64_t cast and raises before the object is made.
                 if (!timeout_ms.is_none()) md.deadline = deadline_after_ms(timeout_ms.cast<std::uint64_t>());
                 return md;
             }),
             py::arg("timeout_ms") = py::none(), py::arg("trace_id") = "", py::arg("run_id") = "",
             py::arg("owner_scope") = "", py::arg("budget_cancel_token") = py::none())
        .def_readwrite("trace_id", &RunMetadata::trace_id)
        .def_readwrite("run_id", &RunMetadata::run_id)
        .def_readwrite("owner_scope", &RunMetadata::owner_scope)
        .def_readwrite("budget_cancel_token", &RunMetadata::budget_cancel_token)
        .def_property_readonly("has_deadline", [](const RunMetadata& md) { return md.deadline.has_value(); })
        .def("set_timeout_ms", [](RunMetadata& md, std::uint64_t ms) { md.deadline = deadline_after_ms(ms); }, py::arg("ms"), py::pos_only())
        .def("clear_deadline", [](RunMetadata& md) { md.deadline.reset(); });

    // The shared_ptr holder lets the same accumulator be held by Python and by RunConfig.usage at
    // once, so totals from several runs add up in one object.
    py::class_<UsageAccumulator, std::shared_ptr<UsageAccumulator>>(
        m, "UsageAccumulator",
        "Running token total. Pass to RunConfig.usage to accumulate across runs; read RunResult.usage for a single "
        "run's cost.")
        .def(py::init<>())
        .def(
            "snapshot", [](const UsageAccumulator& u) { return u.snapshot(); }, "Current totals as a ChatCompletion.Usage.")
        .def("__repr__", [](const UsageAccumulator& u) {
            // Only the total is shown. For example, after 1200 prompt and 34 completion tokens,
            // the text is "<UsageAccumulator total=1234>".
            return "<UsageAccumulator total=" + std::to_string(u.snapshot().total_tokens) + ">";
        });

    // input is converted to JSON once, at construction and on each assignment. Changing the Python
    // dict afterwards does not change the config, and the shared default dict is never stored.
    py::class_<RunConfig>(m, "RunConfig",
                          "Per-run configuration: thread_id, input dict, max_steps, stream_mode for run_stream(), and "
                          "resume_if_exists for multi-turn chat semantics.")
        .def(py::init([](ThreadIdArg thread_id, py::object input, std::int32_t max_steps,
                         graph::StreamMode stream_mode, bool resume_if_exists) {
                 RunConfig c;
                 c.thread_id = std::move(thread_id.value);
                 // Conversion happens here, so a value that cannot become JSON raises at
                 // construction rather than when the run starts.
                 c.input = python_to_json(input);
                 c.max_steps = max_steps;
                 c.stream_mode = stream_mode;
                 c.resume_if_exists = resume_if_exists;
                 return c;
             }),
             py::arg("thread_id") = "", py::arg("input") = py::dict(), py::arg("max_steps") = 50,
             py::arg("stream_mode") = graph::StreamMode::ALL, py::arg("resume_if_exists") = false)
        .def_property(
            "thread_id", [](const RunConfig& c) { return c.thread_id; },
            [](RunConfig& c, ThreadIdArg thread_id) { c.thread_id = std::move(thread_id.value); })
        .def_property(
            "input", [](const RunConfig& c) { return json_to_python(c.input); },
            [](RunConfig& c, py::object v) { c.input = python_to_json(v); })
        .def_readwrite("max_steps", &RunConfig::max_steps)
        .def_readwrite("stream_mode", &RunConfig::stream_mode)
        .def_readwrite("model_token_budget", &RunConfig::model_token_budget,
                       "Hard model-token ceiling enforced by budget-aware nodes. Zero disables it.")
        .def_readwrite("resume_if_exists", &RunConfig::resume_if_exists,
                       "Opt-in: when True and a checkpoint store is configured, engine.run/run_async/run_stream loads "
                       "the latest checkpoint for thread_id (if any) and applies input on top before running. Default "
                       "False preserves the historical fresh-start semantics. For HITL resume from an interrupted run, "
                       "use engine.resume() instead.")
        .def_readwrite("usage", &RunConfig::usage,
                       "Optional UsageAccumulator. Leave None and the engine makes one per run; supply your own to "
                       "total tokens across several runs on the same conversation.")
        .def_readwrite("cancel_token", &RunConfig::cancel_token,
                       "Optional cooperative cancellation handle. Construct a CancelToken, assign it here, and call "
                       "token.cancel() from another thread to stop engine.run() at the next cancellation point.");

    // No constructor is bound, so Python cannot create a ToolGateContext, and all three attributes
    // are read-only.
    py::class_<ToolGateContext>(m, "ToolGateContext", "What a tool gate is told about the run it is gating.")
        .def_property_readonly(
            "resume_value",
            [](const ToolGateContext& c) { return c.resume_value ? json_to_python(*c.resume_value) : py::none(); },
            "The human's answer from engine.resume(). None until someone has actually answered \u2014 which is how a "
            "gate tells \"nobody has been asked yet\" from \"the answer was no\", and therefore how it avoids "
            "interrupting forever.")
        .def_readonly("thread_id", &ToolGateContext::thread_id)
        .def_readonly("step", &ToolGateContext::step);

    // The class object is kept in a variable so the Kind enum can be registered inside it before
    // the members that return it are added.
    py::class_<ToolDecision> decision(m, "ToolDecision",
                                      "A gate's verdict on one tool call: Allow (optionally with rewritten "
                                      "arguments), Deny (the model is told why), or Interrupt (pause and ask a "
                                      "human).");
    py::enum_<ToolDecision::Kind>(decision, "Kind")
        .value("Allow", ToolDecision::Kind::Allow)
        .value("Deny", ToolDecision::Kind::Deny)
        .value("Interrupt", ToolDecision::Kind::Interrupt);
    decision.def_readonly("kind", &ToolDecision::kind)
        .def_readonly("reason", &ToolDecision::reason)
        .def_static(
            "allow",
            [](py::object args) {
                // None becomes an empty optional, which is distinct from passing {}: that becomes
                // a present but empty JSON object of rewritten arguments.
                return ToolDecision::allow(args.is_none() ? std::nullopt : std::optional<json>(python_to_json(args)));
            },
            py::arg("args") = py::none(),
            "Run the tool. Pass a dict to rewrite its arguments \u2014 that is how ambient values (tenant, thread, "
            "credentials) get injected without every tool having to know about them.")
        .def_static(
            "deny", [](std::string reason) { return ToolDecision::deny(std::move(reason)); }, py::arg("reason"),
            "Do not run the tool. The reason goes back to the model as the tool's result, so it can react instead of "
            "asking for the same tool again next turn.")
        .def_static(
            "interrupt",
            [](std::string reason, py::object payload) {
                // As with allow, None gives no payload, while any other value must convert to JSON
                // or the call raises.
                return ToolDecision::interrupt(
                    std::move(reason), payload.is_none() ? std::nullopt : std::optional<json>(python_to_json(payload)));
            },
            py::arg("reason"), py::arg("payload") = py::none(),
            "Do not run the tool, and pause the whole run for a human. The payload surfaces at "
            "RunResult.interrupt_value[\"value\"] to render a prompt from; answer with engine.resume(thread_id, ...), "
            "which the gate reads back on ToolGateContext.resume_value.");

    // output and interrupt_value are converted to new Python objects at each access. r.output["x"]
    // = 1 therefore leaves the next r.output unchanged. usage, by contrast, uses
    // reference_internal: it points into the RunResult and keeps it alive.
    py::class_<RunResult>(m, "RunResult",
                          "Run completion record: serialized final state, interrupt info, checkpoint id, and execution "
                          "trace.")
        .def(py::init<>())
        .def_property_readonly("output", [](const RunResult& r) { return json_to_python(r.output); })
        .def_readonly("max_steps_exhausted", &RunResult::max_steps_exhausted,
                               "True when max_steps stopped execution while runnable work remained.")
        .def_readonly("interrupted", &RunResult::interrupted)
        .def_readonly("interrupt_node", &RunResult::interrupt_node)
        .def_property_readonly("interrupt_value", [](const RunResult& r) { return json_to_python(r.interrupt_value); })
        .def_readonly("checkpoint_id", &RunResult::checkpoint_id)
        .def_readonly("execution_trace", &RunResult::execution_trace)
        .def_property_readonly(
            "usage", [](RunResult& r) -> ChatCompletion::Usage& { return r.usage; },
            py::return_value_policy::reference_internal,
            "Token usage for the whole run, subgraphs included. Zero when the graph made no LLM calls.");
}

}  // namespace zelmarik::pybind
