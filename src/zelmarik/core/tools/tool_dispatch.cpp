// The built-in "tool_dispatch" node: runs the tool calls of the conversation's
// last assistant message and appends one tool message per call.
//
// 1. Every call of the batch goes through the engine's tool gate before any
//    tool runs. Interrupt pauses the run (nothing runs, nothing is written);
//    Deny answers the call with the gate's reason; Allow runs it, with the
//    gate's arguments when it gave some. Those arguments are used for the
//    execution only: they are never written anywhere, and an error of a call
//    that ran with them does not carry its text on (a cancel or a host's
//    stop excepted: they end the run as they are).
//    A resume's answer is bound to the call the pause showed (same id, name
//    and arguments): the gate sees it for that call only. The answers given
//    to calls of the batch are kept with a later pause of the batch and
//    given again to exactly those calls on its resume (docs/engine.md §4).
// 2. The calls that run pass the tool execution controller (per-tool limits)
//    and run concurrently on the node's executor; inline tools still take
//    turns on its thread.
// 3. Calls already answered by a tool message are not run again.
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include <zelmarik/core/canonical.hpp>
#include <zelmarik/core/errors.hpp>
#include <zelmarik/core/graph/messages.hpp>
#include <zelmarik/core/hooks/run_events.hpp>
#include <zelmarik/core/graph/node.hpp>
#include <zelmarik/core/engine/engine.hpp>
#include <zelmarik/core/engine/node_factory.hpp>
#include <zelmarik/core/engine/resumed_step.hpp>
#include <zelmarik/core/engine/thread_hooks.hpp>
#include <zelmarik/core/tool.hpp>
#include <zelmarik/core/tools/tool_gate.hpp>
#include <zelmarik/core/tools/tool_policy.hpp>
#include <zelmarik/core/json_read.hpp>
#include <zelmarik/core/runtime_context/dispatch_errors.hpp>

#include "park.hpp"

namespace zelmarik::graph {

namespace {

// True when `value` nests deeper than `limit` levels (a scalar is one level),
// found without recursing.
bool nested_deeper_than(const json& value, std::size_t limit) {
    std::vector<std::pair<const json*, std::size_t>> pending{{&value, 1}};
    while (!pending.empty()) {
        auto [v, depth] = pending.back();
        pending.pop_back();
        if (depth > limit) return true;
        if (v->is_array() || v->is_object()) {
            for (const auto& child : *v) pending.emplace_back(&child, depth + 1);
        }
    }
    return false;
}

// Every text in the arguments a gate gave a call (found without
// recursing): what a stop of that call must not show.
std::vector<std::string> gate_texts(const json& args) {
    std::vector<std::string> texts;
    std::vector<const json*> pending{&args};
    while (!pending.empty()) {
        const json* v = pending.back();
        pending.pop_back();
        if (v->is_string()) {
            if (!v->get_ref<const std::string&>().empty()) texts.push_back(v->get<std::string>());
        } else if (v->is_array() || v->is_object()) {
            for (const auto& child : *v) pending.push_back(&child);
        }
    }
    return texts;
}

// One requested call and what becomes of it.
struct PlannedCall {
    ToolCall call;
    Tool* tool = nullptr;
    json args;
    bool rewritten = false;              // args come from the gate
    json proposed;                       // the model's arguments, when args are the gate's (what hooks see)
    std::optional<std::string> answer;   // set: the call does not run, this is its tool message
    bool is_error = false;
    std::exception_ptr error;
    json kept_place;                     // in a resumed step: where its answer is kept once it ran
    bool ran = false;                    // answered by what it returned in an earlier attempt
};

// Completion of a batch of spawned calls.
struct Batch {
    explicit Batch(std::size_t n) : remaining(n) {}

    void finish_one() {
        if (remaining.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        detail::Waker w;
        {
            std::lock_guard lock(mutex);
            done = true;
            w = std::move(wake);
        }
        if (w) w();
    }

    std::atomic<std::size_t> remaining;
    std::mutex mutex;
    bool done = false;
    detail::Waker wake;
};

class ToolDispatchNode final : public GraphNode {
public:
    ToolDispatchNode(std::string name, const json& config, const NodeContext& ctx)
        : name_(std::move(name)), tools_(ctx.tools) {
        if (auto it = config.find("input_channel"); it != config.end() && !it->is_null()) {
            if (!it->is_string()) throw std::invalid_argument(fail_text("config \"input_channel\" must be a string"));
            channel_ = it->get<std::string>();
        }
    }

    std::string get_name() const override { return name_; }

    asio::awaitable<NodeResult> run(NodeInput input) override {
        const json conversation = input.state != nullptr ? input.state->get(channel_) : json();
        std::size_t insert_at = 0;
        std::vector<PlannedCall> calls = pending_calls(conversation, insert_at);
        NodeResult result;
        if (calls.empty()) co_return result;
        const RunContext* run = input.ctx;

        take_kept(calls, input);
        co_await consult_gate(calls, run);
        plan(calls);
        co_await execute(calls, run, std::string(hook_task_path(input, name_)));

        // Cancellation wins over other failures, then a stop of the host's
        // (Ctrl-C, an exit, any stop a Python tool raises): both leave as
        // their own kind, never withheld, so that the engine neither retries
        // nor hides them; one of a call that ran with the gate's arguments
        // leaves with every text of them masked (in its text, notes,
        // attributes, chain and group members; rethrow_masked). Then the
        // first failure in call order.
        std::exception_ptr failure;
        const PlannedCall* stop = nullptr;
        for (auto& c : calls) {
            if (!c.error) continue;
            try {
                std::rethrow_exception(c.error);
            } catch (const CancelledException&) {
                leave_as_stop(c);
            } catch (...) {
                if (stop == nullptr && stops_run(c.error)) {
                    stop = &c;
                } else if (!failure) {
                    failure = c.rewritten ? withheld(c) : c.error;
                }
            }
        }
        if (stop != nullptr) leave_as_stop(*stop);
        if (failure) std::rethrow_exception(failure);

        json messages = json::array();
        for (auto& c : calls) {
            ChatMessage m;
            m.role = "tool";
            m.content = std::move(*c.answer);
            m.tool_call_id = c.call.id;
            m.tool_name = c.call.name;
            m.is_error = c.is_error;
            messages.push_back(chat_message_to_json(m));
        }
        if (insert_at >= conversation.size()) {
            result.writes.push_back(ChannelWrite{channel_, std::move(messages), ChannelWrite::Mode::REDUCE});
            co_return result;
        }
        // Something other than tool answers follows the calls (a human's
        // answer added on resume): the answers go right after the calls, as
        // models require.
        json rewritten = json::array();
        for (std::size_t i = 0; i < conversation.size(); ++i) {
            if (i == insert_at) {
                for (auto& m : messages) rewritten.push_back(std::move(m));
            }
            rewritten.push_back(conversation[i]);
        }
        result.writes.push_back(ChannelWrite{channel_, std::move(rewritten), ChannelWrite::Mode::OVERWRITE});
        co_return result;
    }

private:
    std::string fail_text(const std::string& what) const {
        return "zelmarik: node '" + name_ + "' (tool_dispatch): " + what;
    }

    // The calls of the last assistant message that no later tool message
    // answers. insert_at: the index after that message and the tool messages
    // that directly follow it.
    std::vector<PlannedCall> pending_calls(const json& messages, std::size_t& insert_at) const {
        std::vector<PlannedCall> out;
        if (!messages.is_array()) return out;
        insert_at = messages.size();
        std::set<std::string> answered;
        for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
            if (!it->is_object()) continue;
            const auto role = it->find("role");
            if (role == it->end() || !role->is_string()) continue;
            if (*role == "tool") {
                if (auto id = it->find("tool_call_id"); id != it->end() && id->is_string()) answered.insert(id->get<std::string>());
                continue;
            }
            if (*role != "assistant") continue;
            insert_at = static_cast<std::size_t>(messages.rend() - it);
            while (insert_at < messages.size() && is_tool_message(messages[insert_at])) ++insert_at;
            for (auto& call : chat_message_from_json(*it).tool_calls) {
                if (!call.id.empty() && answered.count(call.id) != 0) continue;
                PlannedCall p;
                p.call = std::move(call);
                out.push_back(std::move(p));
            }
            break;
        }
        return out;
    }

    static bool is_tool_message(const json& m) {
        if (!m.is_object()) return false;
        auto role = m.find("role");
        return role != m.end() && role->is_string() && *role == "tool";
    }

    // An answer given to one call: the call as the pause showed it.
    struct GivenAnswer {
        std::string id;
        std::string name;
        std::string arguments;
        json answer;

        bool is_for(const ToolCall& c) const { return c.id == id && c.name == name && c.arguments == arguments; }
    };

    // The answers this task's earlier pauses gave (its kept progress), and
    // the call the pause being answered showed. A kept record is outside
    // input: one that does not hold fails the node.
    std::vector<GivenAnswer> kept_answers(const RunContext& run) const {
        std::vector<GivenAnswer> out;
        if (run.resume_progress.is_null()) return out;
        const json& kept = run.resume_progress;
        auto list = kept.is_object() ? kept.find("answers") : kept.end();
        if (!kept.is_object() || list == kept.end() || !list->is_array()) {
            throw std::runtime_error(fail_text("the answers kept with the pause are not a list"));
        }
        for (const auto& e : *list) {
            if (!e.is_object() || !e.contains("answer")) {
                throw std::runtime_error(fail_text("an answer kept with the pause is not a dict with an answer"));
            }
            GivenAnswer g;
            for (auto [key, field] : {std::pair{"id", &g.id}, {"name", &g.name}, {"arguments", &g.arguments}}) {
                auto it = e.find(key);
                if (it == e.end() || !it->is_string()) {
                    throw std::runtime_error(fail_text(std::string("an answer kept with the pause has no \"") + key +
                                                       "\" text"));
                }
                *field = it->get<std::string>();
            }
            g.answer = e["answer"];
            out.push_back(std::move(g));
        }
        return out;
    }

    static std::optional<GivenAnswer> shown_call(const RunContext& run) {
        if (!run.resume_value || !run.resume_interrupt.is_object()) return std::nullopt;
        auto call = run.resume_interrupt.find("tool_call");
        if (call == run.resume_interrupt.end() || !call->is_object()) return std::nullopt;
        GivenAnswer g;
        for (auto [key, field] : {std::pair{"id", &g.id}, {"name", &g.name}, {"arguments", &g.arguments}}) {
            auto it = call->find(key);
            if (it == call->end() || !it->is_string()) return std::nullopt;
            *field = it->get<std::string>();
        }
        g.answer = *run.resume_value;
        return g;
    }

    static json answers_json(const std::vector<GivenAnswer>& given) {
        json list = json::array();
        for (const auto& g : given) {
            list.push_back(json{{"id", g.id}, {"name", g.name}, {"arguments", g.arguments}, {"answer", g.answer}});
        }
        return json{{"answers", std::move(list)}};
    }

    // Every call is decided before any runs. A gate failure fails the node:
    // no tool of the batch runs.
    asio::awaitable<void> consult_gate(std::vector<PlannedCall>& calls, const RunContext* run) const {
        if (run == nullptr || !run->tool_gate || !*run->tool_gate) co_return;
        const ToolGate& gate = *run->tool_gate;
        std::vector<GivenAnswer> given = kept_answers(*run);
        std::optional<GivenAnswer> shown = shown_call(*run);
        ToolGateContext gctx;
        gctx.thread_id = run->thread_id;
        gctx.step = run->step;
        // An answer approves one call: of two identical calls in a batch
        // (the same id, name and arguments) each asks for itself.
        std::vector<bool> spent(given.size(), false);
        for (auto& c : calls) {
            if (run->cancelled()) throw CancelledException("zelmarik: run cancelled");
            if (c.ran) continue;  // it ran in an earlier attempt: nothing to decide
            gctx.resume_value.reset();
            std::optional<std::size_t> taken;  // the given answer this call sees
            for (std::size_t k = 0; k < given.size(); ++k) {
                if (!spent[k] && given[k].is_for(c.call)) {
                    gctx.resume_value = given[k].answer;
                    spent[k] = true;
                    taken = k;
                    break;
                }
            }
            if (!gctx.resume_value && shown && shown->is_for(c.call)) {
                gctx.resume_value = shown->answer;
                given.push_back(std::move(*shown));
                spent.push_back(true);
                taken = given.size() - 1;
                shown.reset();
            }
            ToolDecision d = co_await gate(c.call, gctx);
            switch (d.kind) {
                case ToolDecision::Kind::Allow:
                    if (d.args) {
                        c.args = std::move(*d.args);
                        c.rewritten = true;
                    }
                    break;
                case ToolDecision::Kind::Deny:
                    c.answer = std::move(d.reason);
                    c.is_error = true;
                    break;
                case ToolDecision::Kind::Interrupt: {
                    // An answer the gate asked again over (one that does not
                    // name what it showed) is not kept: the next answer to
                    // this call is the one it sees.
                    if (taken) given.erase(given.begin() + static_cast<std::ptrdiff_t>(*taken));
                    NodeInterrupt interrupt(d.reason, d.payload ? std::move(*d.payload) : json(), name_);
                    interrupt.set_details(json{{"tool_call", {{"id", c.call.id},
                                                              {"name", c.call.name},
                                                              {"arguments", c.call.arguments}}}});
                    json progress = given.empty() ? json() : answers_json(given);
                    // The calls that ran in an earlier attempt of this step
                    // stay done across this pause: the records they were
                    // kept in go with the step, this pause keeps them.
                    json ran = json::array();
                    for (std::size_t k = 0; k < calls.size(); ++k) {
                        if (!calls[k].ran) continue;
                        ran.push_back(json{{"index", k}, {"id", calls[k].call.id}, {"name", calls[k].call.name},
                                           {"arguments", calls[k].call.arguments}, {"answer", *calls[k].answer}});
                    }
                    if (!ran.empty()) {
                        if (progress.is_null()) progress = json{{"answers", json::array()}};
                        progress["ran"] = std::move(ran);
                    }
                    if (!progress.is_null()) interrupt.set_progress(std::move(progress));
                    throw interrupt;
                }
                default:
                    throw std::runtime_error(fail_text("the tool gate returned an unknown decision kind " +
                                                       std::to_string(static_cast<int>(d.kind)) +
                                                       "; no tool of the batch ran"));
            }
        }
    }

    // Finds each call's tool and arguments; calls that cannot run get their answer.
    void plan(std::vector<PlannedCall>& calls) {
        const auto& named = named_tools();
        for (auto& c : calls) {
            if (c.answer) continue;
            for (const auto& [n, t] : named) {
                if (n == c.call.name) c.tool = t;
            }
            if (c.tool == nullptr) {
                c.answer = "zelmarik: no tool named '" + c.call.name + "' is available";
                c.is_error = true;
                continue;
            }
            if (c.rewritten) {
                // Hooks see what the model asked for, never what the gate
                // put in (a credential): as JSON, or as the text it sent.
                try {
                    c.proposed = c.call.arguments.find_first_not_of(" \t\r\n") == std::string::npos
                                     ? json::object()
                                     : read_json(c.call.arguments, kMaxArgumentsDepth);
                } catch (const JsonReadError&) {
                    c.proposed = c.call.arguments;
                }
            } else {
                if (c.call.arguments.find_first_not_of(" \t\r\n") == std::string::npos) {
                    c.args = json::object();
                    continue;
                }
                try {
                    c.args = read_json(c.call.arguments, kMaxArgumentsDepth);
                } catch (const JsonReadError& e) {
                    c.answer = "zelmarik: the arguments of this call of tool '" + c.call.name + "' " +
                               (e.kind() == JsonReadError::Kind::too_deep
                                    ? "are nested deeper than " + std::to_string(kMaxArgumentsDepth) + " levels"
                                    : std::string("are not valid JSON"));
                    c.is_error = true;
                    continue;
                }
            }
            // Copies of the arguments (the hook events', the tool's) recurse
            // once per level: deeper ones never run.
            if (nested_deeper_than(c.args, canonical::kMaxDepth)) {
                c.args = json();
                c.answer = "zelmarik: the arguments of this call of tool '" + c.call.name + "' are nested deeper than " +
                           std::to_string(canonical::kMaxDepth) + " levels";
                c.is_error = true;
            }
        }
    }

    // Tool names, asked once per node (a failure is asked again next time).
    // Another thread may be asking (Python tools need the host's lock), so
    // the first calls wait for it with a host lock let go.
    const std::vector<std::pair<std::string, Tool*>>& named_tools() {
        if (names_ready_.load(std::memory_order_acquire)) return named_;
        BlockingRegion waiting;
        std::call_once(names_once_, [this] {
            std::vector<std::pair<std::string, Tool*>> named;
            for (Tool* t : tools_) {
                if (t == nullptr) continue;
                std::string n = t->get_name();
                for (const auto& [other, _] : named) {
                    if (other == n) throw std::runtime_error(fail_text("two tools are named '" + n + "'"));
                }
                named.emplace_back(std::move(n), t);
            }
            named_ = std::move(named);
            names_ready_.store(true, std::memory_order_release);
        });
        return named_;
    }

    ToolExecutionContext tool_context(const RunContext* run, const PlannedCall& c) const {
        ToolExecutionContext t;
        if (run != nullptr) {
            t.cancel_token = run->cancel_token;
            t.budget_cancel_token = run->budget_cancel_token;
            t.run_id = run->run_id;
            t.thread_id = run->thread_id;
            t.step = run->step;
            if (run->deadline) t.deadline = *run->deadline;
            t.store = run->store;
        }
        t.node_name = name_;
        t.tool_call_id = c.call.id;
        return t;
    }

    // `task` (the task's path) and `index` (the call's place in the model's
    // message) tell the call's hook events from those of any other call.
    static asio::awaitable<void> run_call(PlannedCall& c, ToolExecutionContext tctx,
                                          std::shared_ptr<ToolExecutionController> controller, const RunContext* run,
                                          std::string task, std::int64_t index) {
        bool in_tool = false;
        const std::string node = tctx.node_name;  // tctx may be handed on to the tool
        try {
            publish_run_hook(run, HookPhase::BeforeToolExecution,
                             json{{"node", tctx.node_name}, {"tool", c.call.name}, {"tool_call_id", c.call.id},
                                  {"arguments", c.rewritten ? c.proposed : c.args}},
                             task, index, c.call.id);
            in_tool = true;
            c.answer = co_await controller->execute(
                c.call.name, c.args, run,
                [&](const std::shared_ptr<CancelToken>& shared) -> asio::awaitable<std::string> {
                    if (shared) {
                        // One execution for identical calls of several runs:
                        // it answers to their common token only.
                        tctx.cancel_token = shared;
                        tctx.budget_cancel_token = nullptr;
                        tctx.deadline = std::chrono::steady_clock::time_point::max();
                    }
                    // What ran is kept before any check after it: a cancel
                    // that came meanwhile never makes the act happen twice.
                    if (auto* contextual = dynamic_cast<ContextualAsyncTool*>(c.tool)) {
                        std::string out = co_await contextual->execute_with_context(c.args, std::move(tctx));
                        keep(c, run, out);
                        co_return out;
                    }
                    const auto stopped = [&] { return tctx.cancel_token && tctx.cancel_token->is_cancelled(); };
                    if (stopped()) throw CancelledException("zelmarik: run cancelled \u2014 before tool execution");
                    std::string out = co_await c.tool->execute_async(c.args);
                    keep(c, run, out);
                    if (stopped()) throw CancelledException("zelmarik: run cancelled \u2014 after tool execution");
                    co_return out;
                });
            in_tool = false;
            publish_run_hook(run, HookPhase::AfterToolExecution,
                             json{{"tool", c.call.name}, {"tool_call_id", c.call.id}, {"result", *c.answer}}, task,
                             index, c.call.id);
        } catch (...) {
            c.error = in_tool ? named_failure(c, node, std::current_exception()) : std::current_exception();
        }
    }

    // In the step a resume runs, each call's answer is kept as soon as its
    // tool returned (engine/resumed_step.hpp): a call that ran before a failure,
    // cancel or Ctrl-C of the step (or of an earlier attempt of this task)
    // is answered from there and does not run again.
    void take_kept(std::vector<PlannedCall>& calls, const NodeInput& input) const {
        const RunContext* run = input.ctx;
        if (run == nullptr) return;
        for (auto& [index, ran] : ran_before(*run)) {
            if (index >= calls.size() || calls[index].ran || !ran.is_for(calls[index].call)) continue;
            calls[index].answer = std::move(ran.answer.get_ref<std::string&>());
            calls[index].ran = true;
        }
        if (!run->resumed_step || input.task == nullptr) return;
        const json task = ResumedStep::place(run->resumed_place, json{{"step", run->step}, {"task", *input.task}});
        for (std::size_t i = 0; i < calls.size(); ++i) {
            PlannedCall& c = calls[i];
            if (c.ran) continue;
            // Kept by what the call is: an edited call (same id, another
            // name or arguments) finds no record and passes the gate again.
            c.kept_place = ResumedStep::place(
                task, json{{"call", i}, {"id", c.call.id}, {"name", c.call.name}, {"arguments", c.call.arguments}});
            std::optional<NodeResult> kept = run->resumed_step->kept(c.kept_place);
            // A record an older build kept names the call by index and id only.
            if (!kept) kept = run->resumed_step->kept(ResumedStep::place(task, json{{"call", i}, {"id", c.call.id}}));
            if (!kept || kept->writes.size() != 1 || !kept->writes[0].value.is_string()) continue;
            c.answer = kept->writes[0].value.get<std::string>();
            c.ran = true;
        }
    }

    // The calls this task's pause says ran before it ({"ran": [{index, id,
    // name, arguments, answer}]} in its kept progress), each with the call
    // it was for checked against the batch. A kept record is outside input:
    // one that does not hold fails the node.
    std::vector<std::pair<std::size_t, GivenAnswer>> ran_before(const RunContext& run) const {
        std::vector<std::pair<std::size_t, GivenAnswer>> out;
        const json& kept = run.resume_progress;
        if (!kept.is_object()) return out;
        auto list = kept.find("ran");
        if (list == kept.end()) return out;
        if (!list->is_array()) throw std::runtime_error(fail_text("the calls kept as run with the pause are not a list"));
        for (const auto& e : *list) {
            auto index = e.is_object() ? e.find("index") : e.end();
            if (!e.is_object() || index == e.end() || !index->is_number_integer() || index->get<std::int64_t>() < 0) {
                throw std::runtime_error(fail_text("a call kept as run with the pause has no index"));
            }
            for (const char* key : {"id", "name", "arguments", "answer"}) {
                auto it = e.find(key);
                if (it == e.end() || !it->is_string()) {
                    throw std::runtime_error(fail_text(std::string("a call kept as run with the pause has no \"") +
                                                       key + "\" text"));
                }
            }
            out.emplace_back(static_cast<std::size_t>(index->get<std::int64_t>()),
                             GivenAnswer{e["id"].get<std::string>(), e["name"].get<std::string>(),
                                         e["arguments"].get<std::string>(), e["answer"]});
        }
        return out;
    }

    static void keep(const PlannedCall& c, const RunContext* run, const std::string& answer) {
        if (run == nullptr || !run->resumed_step || c.kept_place.is_null()) return;
        NodeResult kept;
        kept.writes.push_back(ChannelWrite{"answer", answer, ChannelWrite::Mode::OVERWRITE});
        run->resumed_step->keep(c.kept_place, kept);
    }

    // The failure of a call's execution, with which tool of which call in
    // which node failed (the note under a Python traceback). Cancels and
    // pauses stay as they are.
    static std::exception_ptr named_failure(const PlannedCall& c, const std::string& node, std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const CancelledException&) {
            return error;
        } catch (const NodeInterrupt&) {
            return error;
        } catch (...) {
        }
        return std::make_exception_ptr(tool_call_error(c.call.name, c.call.id, node, std::move(error)));
    }

    asio::awaitable<void> execute(std::vector<PlannedCall>& calls, const RunContext* run, std::string task) const {
        std::shared_ptr<ToolExecutionController> controller =
            run != nullptr && run->tool_controller ? run->tool_controller : ToolExecutionController::process_default();
        std::vector<PlannedCall*> runnable;
        for (auto& c : calls) {
            if (!c.answer) runnable.push_back(&c);
        }
        if (runnable.empty()) co_return;
        // The run's own token is tested around each tool (or by the tool itself).
        if (run != nullptr && run->budget_cancel_token && run->budget_cancel_token->is_cancelled()) {
            throw CancelledException("zelmarik: run cancelled");
        }
        if (runnable.size() == 1) {
            co_await run_call(*runnable[0], tool_context(run, *runnable[0]), controller, run, task,
                              runnable[0] - calls.data());
            co_return;
        }
        auto executor = co_await asio::this_coro::executor;
        auto batch = std::make_shared<Batch>(runnable.size());
        for (PlannedCall* c : runnable) {
            asio::co_spawn(executor, run_call(*c, tool_context(run, *c), controller, run, task, c - calls.data()),
                           [batch](std::exception_ptr) { batch->finish_one(); });
        }
        co_await detail::park([&](detail::Waker wake) {
            std::unique_lock lock(batch->mutex);
            if (!batch->done) {
                batch->wake = std::move(wake);
                return;
            }
            lock.unlock();
            wake();
        });
    }

    // A stop or cancel of a call raised as its own kind; masked of the
    // gate's arguments when it ran with them.
    [[noreturn]] static void leave_as_stop(const PlannedCall& c) {
        if (!c.rewritten) std::rethrow_exception(c.error);
        rethrow_masked(c.error, gate_texts(c.args));
    }

    // The failure of a call that ran with the gate's arguments, without its
    // text (which may quote them).
    std::exception_ptr withheld(const PlannedCall& c) const {
        return std::make_exception_ptr(std::runtime_error(
            "zelmarik: tool '" + c.call.name + "' failed; its error text is withheld because the tool gate rewrote "
            "the call's arguments"));
    }

    std::string name_;
    std::string channel_ = "messages";
    std::vector<Tool*> tools_;
    std::once_flag names_once_;
    std::atomic<bool> names_ready_{false};
    std::vector<std::pair<std::string, Tool*>> named_;
};

}  // namespace

void register_tool_dispatch_node(NodeFactory& factory) {
    factory.register_type("tool_dispatch", [](const std::string& name, const json& config, const NodeContext& ctx) {
        return std::make_unique<ToolDispatchNode>(name, config, ctx);
    });
}

}  // namespace zelmarik::graph
