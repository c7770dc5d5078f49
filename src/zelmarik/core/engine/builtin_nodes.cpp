// The built-in node types: llm_call, intent_classifier, subgraph (tool_dispatch
// has a file of its own).
#include <algorithm>
#include <cctype>
#include <chrono>

#include <zelmarik/core/canonical.hpp>
#include <zelmarik/core/errors.hpp>
#include <zelmarik/core/engine/engine.hpp>
#include <zelmarik/core/graph/messages.hpp>
#include <zelmarik/core/engine/node_factory.hpp>
#include <zelmarik/core/engine/resumed_step.hpp>
#include <zelmarik/core/hooks/run_events.hpp>
#include <zelmarik/core/runtime_context/interposition.hpp>
#include <zelmarik/core/engine/thread_hooks.hpp>
#include <zelmarik/core/provider.hpp>
#include <zelmarik/core/tool.hpp>

namespace zelmarik::graph {

namespace {

// Reads an optional string setting. A missing or null key yields `fallback`, a string yields its
// value, and any other JSON type throws invalid_argument naming the key. So `{"model": null}`
// falls back to the context's model, `{"model": ""}` really yields the empty string, and
// `{"model": 4}` fails.
std::string config_string(const json& config, const char* key, const std::string& fallback) {
    auto it = config.find(key);
    if (it == config.end() || it->is_null()) return fallback;
    if (!it->is_string()) throw std::invalid_argument(std::string("config \"") + key + "\" must be a string");
    return it->get<std::string>();
}

// The call key of the task of `input` within its run (empty without one):
// the step's dispatch scope, the step, the node, the task's path and its
// attempt, each written as its length in bytes, ':' and its bytes, so no
// name can stand for another part (a node named "llm#send0" beside a Send
// to "llm", a name holding the separators). A routed model call's dispatch
// id is made from it, and a nested graph's dispatch scope is its task's key.
std::string dispatch_key(const NodeInput& input, std::string_view node) {
    const RunContext* run = input.ctx;
    // Without a run, or with an empty dispatch scope, the key is empty. A nested graph started
    // from such a task then gets an empty scope too, so no key is made anywhere below it.
    if (run == nullptr || run->dispatch_scope.empty()) return {};
    std::string key;
    // Length-prefixes one part: "abc" becomes "3:abc". Because every part carries its own length,
    // the concatenation can be split back unambiguously, whatever bytes the names hold.
    auto part = [&key](std::string_view text) {
        key += std::to_string(text.size());
        key += ':';
        key += text;
    };
    part(run->dispatch_scope);
    part(std::to_string(run->step));
    part(node);
    part(hook_task_path(input, node));
    part(std::to_string(input.attempt));
    return key;
}

// Base of the nodes that call the context's provider.
class ModelNode : public GraphNode {
public:
    // The NodeContext is stored by value in `ctx_`, so the provider, model, instructions and tools
    // it names are those given at construction time.
    ModelNode(std::string type, std::string name, json config, const NodeContext& ctx)
        : type_(std::move(type)), name_(std::move(name)), config_(std::move(config)), ctx_(ctx) {}

    std::string get_name() const override { return name_; }

protected:
    // Every error from a model node has this prefix. Node "ask" of type "llm_call" gives
    // "zelmarik: node 'ask' (llm_call): " followed by the detail.
    std::string fail_text(const std::string& what) const {
        return "zelmarik: node '" + name_ + "' (" + type_ + "): " + what;
    }

    // An answer goes into the run's state, whose stores keep text as UTF-8
    // and read back nothing else: a message whose text is not UTF-8 (bytes a
    // Python provider set) fails the node here, naming the provider and the
    // field, before anything is written.
    void require_text_answer(const ChatMessage& m) const {
        // The tool-call count is checked before any text, so an oversized list fails without every
        // entry being scanned.
        if (m.tool_calls.size() > kMaxToolCalls)
            throw std::runtime_error(fail_text("the provider " + provider_name() + " answered a message that asks for " +
                                               std::to_string(m.tool_calls.size()) + " tool calls (at most " +
                                               std::to_string(kMaxToolCalls) + ")"));
        // `utf8_error_at` returns npos for valid UTF-8. Any other result throws with the field's
        // path, e.g. "tool_calls[2].arguments" or "image_urls[0]".
        auto check = [&](const std::string& text, const std::string& field) {
            if (canonical::utf8_error_at(text) == std::string_view::npos) return;
            throw std::runtime_error(fail_text("the provider " + provider_name() + " answered a message whose " +
                                               field + " is not UTF-8 text"));
        };
        check(m.role, "role");
        check(m.content, "content");
        check(m.reasoning, "reasoning");
        check(m.tool_call_id, "tool_call_id");
        check(m.tool_name, "tool_name");
        for (std::size_t i = 0; i < m.tool_calls.size(); ++i) {
            const std::string at = "tool_calls[" + std::to_string(i) + "].";
            check(m.tool_calls[i].id, at + "id");
            check(m.tool_calls[i].name, at + "name");
            check(m.tool_calls[i].arguments, at + "arguments");
        }
        for (std::size_t i = 0; i < m.image_urls.size(); ++i) {
            check(m.image_urls[i], "image_urls[" + std::to_string(i) + "]");
        }
    }

    // Yields the provider's name in quotes only when get_name() succeeds and returns UTF-8. A
    // throwing get_name() or non-UTF-8 bytes yield "of the node" instead. The error text then
    // stays UTF-8, and the original failure is not replaced by one from get_name().
    std::string provider_name() const {
        try {
            const std::string name = ctx_.provider->get_name();
            if (canonical::utf8_error_at(name) == std::string_view::npos) return "'" + name + "'";
        } catch (...) {
        }
        return "of the node";
    }

    // Checks run in a fixed order before anything is built: a provider must exist, the run must
    // not be cancelled, and the token budget must not be spent. A budget of 0 means no limit.
    // Negative usage counts as 0, and the check is `>=`, so with a budget of 1000 a run that has
    // used exactly 1000 tokens is refused.
    CompletionParams base_params(const NodeInput& input) const {
        if (!ctx_.provider) throw std::runtime_error(fail_text("no provider; set NodeContext.provider"));
        const RunContext* run = input.ctx;
        if (run != nullptr) {
            if (run->cancelled()) throw CancelledException("zelmarik: run cancelled");
            // Compared as unsigned: a budget of 2^63 or more is a limit like any other.
            if (run->model_token_budget != 0 && run->usage &&
                static_cast<std::uint64_t>(std::max<std::int64_t>(0, run->usage->total_tokens())) >=
                    run->model_token_budget) {
                throw std::runtime_error(fail_text("the run's model token budget of " +
                                                   std::to_string(run->model_token_budget) + " tokens is used up"));
            }
        }
        CompletionParams params;
        params.model = config_string(config_, "model", ctx_.model);
        // The temperature is used only when it is a JSON number and max_tokens only when it is an
        // integer. Values of any other type are ignored without an error, leaving the provider's
        // defaults.
        if (auto it = config_.find("temperature"); it != config_.end() && it->is_number()) {
            params.temperature = it->get<float>();
        }
        if (auto it = config_.find("max_tokens"); it != config_.end() && it->is_number_integer()) {
            params.max_tokens = it->get<std::int32_t>();
        }
        // The run's own token wins over the plain cancel token when both are set.
        if (run != nullptr) params.cancel_token = run->run_token ? run->run_token : run->cancel_token;
        // A config value of "" is a string, so it overrides the context's instructions and
        // suppresses the system message. Only a missing or null key falls back to
        // `ctx_.instructions`.
        const std::string instructions = config_string(config_, "instructions", ctx_.instructions);
        if (!instructions.empty()) {
            ChatMessage system;
            system.role = "system";
            system.content = instructions;
            params.messages.push_back(std::move(system));
        }
        return params;
    }

    // One model call (streamed when on_chunk is given). A call that a cancel
    // of the run stopped reports the run's outcome, not the provider's words.
    asio::awaitable<ChatCompletion> call_model(const NodeInput& input, const CompletionParams& params,
                                               const ChunkCallback* on_chunk) const {
        // Only CancelledException is intercepted. The run gets the chance to throw its own stop
        // reason through check_stop(). If that returns normally, or there is no run, the
        // provider's cancellation is rethrown unchanged.
        std::exception_ptr stopped;
        try {
            if (on_chunk != nullptr) co_return co_await ctx_.provider->complete_stream_async(params, *on_chunk);
            co_return co_await ctx_.provider->complete_async(params);
        } catch (const CancelledException&) {
            stopped = std::current_exception();
        }
        if (const RunContext* run = input.ctx) run->check_stop();
        std::rethrow_exception(stopped);
    }

    // The same through the engine's runtime interposition controller: turn
    // assembly, receipts, and the provider-phase hooks (the controller's, or
    // the run's when it has none), on this thread.
    ChatCompletion call_through_controller(const NodeInput& input, CompletionParams params,
                                           ChunkCallback on_chunk) const {
        // A blocking, non-coroutine call. It dereferences `run` and `run->interposition` without
        // checks, so it must only be reached when the input has a run with a controller, as
        // LlmCallNode's `routed` guarantees.
        const RunContext* run = input.ctx;
        const std::string node = name_;
        const std::string task(hook_task_path(input, name_));
        // The node name and task path are captured by value, so the publisher does not depend on
        // this node's lifetime. It tags every controller event with "node" before routing it
        // through the run's hooks.
        ProviderHookPublisher fallback = [run, node, task](HookPhase phase, json data,
                                                           const std::shared_ptr<HookRuntime>& controller_hooks,
                                                           std::string_view event_id) {
            data["node"] = node;
            publish_run_hook(run, phase, std::move(data), task, -1, {}, HookRoute{controller_hooks, event_id});
        };
        try {
            // A blocking call (the provider's, the stores'): a host lock that
            // this thread holds is let go meanwhile; Python parts take it back
            // themselves.
            BlockingRegion blocking;
            return run->interposition->invoke(std::move(params), std::move(on_chunk), fallback,
                                              dispatch_key(input, name_));
        } catch (const CancelledException&) {
            // A cancellation caused by the run's deadline is reported as DeadlineExceeded. Any
            // other cancellation propagates as is.
            if (run->deadline_passed()) throw DeadlineExceeded();
            throw;
        }
    }

    // The conversation held by a channel: a list of messages, or a string
    // taken as one user turn.
    static void append_conversation(CompletionParams& params, const GraphState& state, const std::string& channel) {
        // A string channel value becomes one user message. Any other value goes through
        // chat_messages_from_json, whose errors propagate to the node.
        const json value = state.get(channel);
        if (value.is_string()) {
            ChatMessage user;
            user.role = "user";
            user.content = value.get<std::string>();
            params.messages.push_back(std::move(user));
            return;
        }
        for (auto& m : chat_messages_from_json(value)) params.messages.push_back(std::move(m));
    }

    // Usage is added to the run's counter and to the total counter. When both point at the same
    // object it is added only once, so tokens are not counted twice.
    static void add_usage(const NodeInput& input, const ChatCompletion::Usage& usage) {
        if (input.ctx == nullptr) return;
        if (input.ctx->usage) input.ctx->usage->add(usage);
        if (input.ctx->usage_total && input.ctx->usage_total != input.ctx->usage) input.ctx->usage_total->add(usage);
    }

    std::string type_;
    std::string name_;
    json config_;
    NodeContext ctx_;
};

class LlmCallNode final : public ModelNode {
public:
    // The base is initialised first and takes ownership of `config`, so the channel settings must
    // be read from `config_`. `output_channel_` defaults to `input_channel_`, which works only
    // because `input_channel_` is declared first below.
    LlmCallNode(std::string name, json config, const NodeContext& ctx)
        : ModelNode("llm_call", std::move(name), std::move(config), ctx),
          input_channel_(config_string(config_, "input_channel", "messages")),
          output_channel_(config_string(config_, "output_channel", input_channel_)) {}

    asio::awaitable<NodeResult> run(NodeInput input) override {
        CompletionParams params = base_params(input);
        if (input.state != nullptr) append_conversation(params, *input.state, input_channel_);
        for (Tool* tool : ctx_.tools) {
            if (tool != nullptr) params.tools.push_back(tool->get_definition());
        }
        // Tokens stream only when a callback pointer is given and holds a callable, there is a
        // run, and the run's stream mode includes TOKENS.
        const bool stream = input.stream_cb != nullptr && *input.stream_cb && input.ctx != nullptr &&
                            stream_mode_has(input.ctx->stream_mode, StreamMode::TOKENS);
        // Routed calls fire the provider-phase hooks inside the controller.
        const bool routed = input.ctx != nullptr && input.ctx->interposition;
        // A routed call fires these provider-phase hooks inside the controller. Publishing them
        // here as well would report each call twice.
        if (!routed) {
            publish_run_hook(input.ctx, HookPhase::BeforeProviderRequest,
                             json{{"node", name_}, {"model", params.model}, {"message_count", params.messages.size()}},
                             hook_task_path(input, name_));
        }
        ChatCompletion completion;
        ChunkCallback on_chunk;
        if (stream) {
            const StreamCallback* sink = input.stream_cb;
            const std::string node = name_;
            // The lambda keeps the raw `sink` pointer, so the stream callback must outlive the
            // model call. Each chunk becomes one LLM_TOKEN event carrying {"token": text}.
            on_chunk = [sink, node](const std::string& text) {
                GraphEvent ev;
                ev.type = GraphEvent::Type::LLM_TOKEN;
                ev.node_name = node;
                ev.data = json{{"token", text}};
                (*sink)(ev);
            };
        }
        // A routed call always goes through the blocking controller, streaming or not. It is given
        // an empty `on_chunk` when not streaming.
        if (routed) {
            completion = call_through_controller(input, std::move(params), std::move(on_chunk));
        } else if (stream) {
            completion = co_await call_model(input, params, &on_chunk);
        } else {
            completion = co_await call_model(input, params, nullptr);
        }
        // Usage is counted before the answer is validated, so tokens spent on a rejected answer
        // still count against the budget.
        add_usage(input, completion.usage);
        require_text_answer(completion.message);
        // Defaulting the role happens after validation, so an empty role is never rejected and is
        // stored as "assistant".
        if (completion.message.role.empty()) completion.message.role = "assistant";
        if (!routed) {
            publish_run_hook(input.ctx, HookPhase::AfterProviderResponse,
                             json{{"node", name_}, {"content", completion.message.content}},
                             hook_task_path(input, name_));
        }
        NodeResult result;
        // When the output is the conversation channel, the whole message is appended as a
        // one-element array via REDUCE. With `input_channel` "messages" and `output_channel`
        // "answer", only the content string is written to "answer".
        if (output_channel_ == input_channel_) {
            result.writes.push_back(ChannelWrite{output_channel_, json::array({chat_message_to_json(completion.message)}),
                                                 ChannelWrite::Mode::REDUCE});
        } else {
            result.writes.push_back(ChannelWrite{output_channel_, completion.message.content, ChannelWrite::Mode::REDUCE});
        }
        co_return result;
    }

private:
    std::string input_channel_;
    std::string output_channel_;
};

class IntentClassifierNode final : public ModelNode {
public:
    // An empty `default_` means "fall back to the first intent". Duplicate intent names are
    // accepted, and the first occurrence wins in match().
    IntentClassifierNode(std::string name, json config, const NodeContext& ctx)
        : ModelNode("intent_classifier", std::move(name), std::move(config), ctx),
          input_channel_(config_string(config_, "input_channel", "messages")),
          output_channel_(config_string(config_, "output_channel", "intent")),
          default_(config_string(config_, "default", "")) {
        auto it = config_.find("intents");
        if (it == config_.end() || !it->is_array() || it->empty()) {
            throw std::invalid_argument(fail_text("config \"intents\" must be a non-empty list of intent names"));
        }
        for (const auto& i : *it) {
            if (!i.is_string() || i.get<std::string>().empty()) {
                throw std::invalid_argument(fail_text("every intent must be a non-empty string"));
            }
            intents_.push_back(i.get<std::string>());
        }
    }

    asio::awaitable<NodeResult> run(NodeInput input) override {
        CompletionParams params = base_params(input);
        std::string list;
        // Joins the intents with ", ", so ["billing", "refund"] becomes "billing, refund".
        for (const auto& i : intents_) list += (list.empty() ? "" : ", ") + i;
        ChatMessage ask;
        ask.role = "system";
        ask.content = "Classify the user's request as exactly one of these intents: " + list +
                      ". Answer with the intent name only.";
        // This prompt comes after the system message from base_params (if any) and before the
        // conversation, so the model sees the configured instructions first.
        params.messages.push_back(std::move(ask));
        if (input.state != nullptr) append_conversation(params, *input.state, input_channel_);
        // Forced to 0, overriding any configured temperature, so the classification is as
        // repeatable as the provider allows.
        params.temperature = 0.0f;
        // The classifier never streams and never goes through the interposition controller or the
        // provider-phase hooks. Only a configured intent name (or the default) is ever written,
        // never the raw reply.
        ChatCompletion completion = co_await call_model(input, params, nullptr);
        add_usage(input, completion.usage);
        NodeResult result;
        result.writes.push_back(ChannelWrite{output_channel_, match(completion.message.content), ChannelWrite::Mode::REDUCE});
        co_return result;
    }

private:
    static std::string lower(std::string s) {
        // The cast to unsigned char keeps bytes above 0x7F from reaching std::tolower as negative
        // values.
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
        return s;
    }

    // Matching is tried in three passes over `intents_` in order: exact, then case-insensitive,
    // then "reply contains the intent". The configured spelling is returned. With intents
    // ["billing", "refund"], a reply of ` 'Refund.' ` trims to "Refund", fails the exact pass and
    // matches "refund" case-insensitively.
    std::string match(const std::string& reply) const {
        std::string text = reply;
        const auto first = text.find_first_not_of(" \t\r\n\"'`.");
        const auto last = text.find_last_not_of(" \t\r\n\"'`.");
        // A reply made only of spaces, quotes, backticks and periods trims to "". No non-empty
        // intent is found in it, so the result is the default.
        text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
        for (const auto& i : intents_) {
            if (i == text) return i;
        }
        const std::string low = lower(text);
        for (const auto& i : intents_) {
            if (lower(i) == low) return i;
        }
        // The substring pass follows list order. With ["pay", "payment"], the reply "payment
        // please" returns "pay", because "pay" is tested first.
        for (const auto& i : intents_) {
            if (low.find(lower(i)) != std::string::npos) return i;
        }
        return default_.empty() ? intents_.front() : default_;
    }

    std::string input_channel_;
    std::string output_channel_;
    std::string default_;
    std::vector<std::string> intents_;
};

// A missing or null key and an empty list both yield no names, which SubgraphNode treats as "every
// declared channel". Any non-array value, or any non-string entry, throws.
std::vector<std::string> channel_list(const json& config, const char* key, const std::string& node) {
    std::vector<std::string> out;
    auto it = config.find(key);
    if (it == config.end() || it->is_null()) return out;
    if (!it->is_array()) {
        throw std::invalid_argument("zelmarik: node '" + node + "' (subgraph): config \"" + key +
                                    "\" must be a list of channel names");
    }
    for (const auto& c : *it) {
        if (!c.is_string()) {
            throw std::invalid_argument("zelmarik: node '" + node + "' (subgraph): config \"" + key +
                                        "\" must be a list of channel names");
        }
        out.push_back(c.get<std::string>());
    }
    return out;
}

class SubgraphNode final : public GraphNode {
public:
    // The nested graph is compiled once, here, with the same NodeContext. Compile errors therefore
    // surface when the node is created, not when it runs.
    SubgraphNode(std::string name, const json& config, const NodeContext& ctx) : name_(std::move(name)) {
        auto it = config.find("graph");
        if (it == config.end() || !it->is_object()) {
            throw std::invalid_argument("zelmarik: node '" + name_ + "' (subgraph): config \"graph\" must be a graph "
                                        "definition");
        }
        engine_ = GraphEngine::compile(*it, ctx);
        inputs_ = channel_list(config, "inputs", name_);
        outputs_ = channel_list(config, "outputs", name_);
        std::vector<std::string> declared;
        for (const auto& c : engine_->graph().topology.channels) declared.push_back(c.name);
        // With no explicit lists, every channel the nested graph declares is copied in and out.
        if (inputs_.empty()) inputs_ = declared;
        if (outputs_.empty()) outputs_ = declared;
        // Only an integer `max_steps` replaces the default of 50. Other types are ignored.
        if (auto m = config.find("max_steps"); m != config.end() && m->is_number_integer()) {
            max_steps_ = m->get<std::int32_t>();
        }
    }

    std::string get_name() const override { return name_; }

    asio::awaitable<NodeResult> run(NodeInput input) override {
        RunConfig config;
        config.max_steps = max_steps_;
        config.input = json::object();
        if (input.state != nullptr) {
            for (const auto& ch : inputs_) {
                // Only listed channels that the parent state actually has are passed in. Absent
                // ones are left out of the input rather than sent as null.
                if (input.state->has_channel(ch)) config.input[ch] = input.state->get(ch);
            }
        }
        if (input.ctx != nullptr) {
            config.stream_mode = input.ctx->stream_mode;
            config.thread_id = input.ctx->thread_id;
        }
        const RunMetadata metadata;
        // The nested run sees the run through a copy that places it in this
        // task, so its hook events differ from this graph's own. It keeps no
        // checkpoints: when it pauses, what it did so far goes with the
        // interrupt (its progress), and resuming that pause hands it back
        // with the answer, so the nested run goes on where it paused
        // (docs/engine.md §4). The answer goes on only when the pause was
        // this task's; a pause of it left unanswered (another task's was
        // answered) goes on from its record with no answer.
        std::optional<RunContext> scoped;
        if (input.ctx != nullptr) {
            scoped.emplace(*input.ctx);
            // The copy must not inherit the parent's resume: an answer or path meant for the outer
            // graph would otherwise be applied to the nested run's own tasks.
            scoped->resume_value.reset();
            scoped->resume_path = nullptr;
            scoped->resume_progress = nullptr;
            scoped->resume_interrupt = nullptr;
            scoped->hook_scope = hook_nested_scope(input, name_);
            scoped->dispatch_scope = dispatch_key(input, name_);
            // When the step being run is a resumed one, the nested run learns its place as this
            // step and task inside the parent's resumed place.
            if (scoped->resumed_step && input.task != nullptr) {
                scoped->nested_place = ResumedStep::place(input.ctx->resumed_place,
                                                          json{{"step", input.ctx->step}, {"task", *input.task}});
            }
            if (std::optional<json> below = paused_below(input)) {
                scoped->resume_value = input.ctx->resume_value;
                scoped->resume_path = std::move(*below);
                scoped->resume_progress = input.ctx->resume_progress;
                scoped->resume_interrupt = input.ctx->resume_interrupt;
            }
        }
        // With no run context, the nested run gets a null context, just as this node did.
        RunResult r = co_await engine_->execute(config, metadata, input.stream_cb, scoped ? &*scoped : input.ctx);
        // A nested pause becomes this node's interrupt. "reason" (when a string) and "value" are
        // lifted out, and any other keys go into the details. So {"reason": "approve", "value": 5,
        // "who": "x"} gives reason "approve", value 5 and details {"who": "x"}. The nested path
        // and progress travel with it for the resume.
        if (r.interrupted) {
            const json& v = r.interrupt_value;
            std::string reason = v.is_object() && v.contains("reason") && v["reason"].is_string()
                                     ? v["reason"].get<std::string>()
                                     : std::string();
            NodeInterrupt interrupt(reason, v.is_object() && v.contains("value") ? v["value"] : json());
            if (v.is_object()) {
                json details = v;
                details.erase("reason");
                details.erase("value");
                if (!details.empty()) interrupt.set_details(std::move(details));
            }
            interrupt.set_nested_path(std::move(r.interrupt_path));
            interrupt.set_progress(std::move(r.interrupt_progress));
            throw interrupt;
        }
        // Running out of steps with work left is an error here, not a partial result, so nothing
        // from the nested run is written.
        if (r.max_steps_exhausted) {
            throw std::runtime_error("zelmarik: subgraph node '" + name_ + "' stopped at its max_steps (" +
                                     std::to_string(max_steps_) + ") with work left");
        }
        NodeResult result;
        for (const auto& ch : outputs_) {
            // Outputs the nested run did not produce are skipped. Those it did produce replace the
            // parent's channel (OVERWRITE), not reduce into it.
            if (r.output.contains(ch)) result.writes.push_back(ChannelWrite{ch, r.output[ch], ChannelWrite::Mode::OVERWRITE});
        }
        co_return result;
    }

private:
    // The resume path below this task when the step resumes a pause raised
    // in this task's nested run (the path's first entry names this step and
    // task), answered or kept unanswered; empty otherwise.
    static std::optional<json> paused_below(const NodeInput& input) {
        // Requires `input.ctx` to be non-null; run() calls it only after checking. The path needs
        // at least two entries so that something remains below this task. For example, [{step: 3,
        // task: "t"}, {step: 1, task: "u"}] at step 3 in task "t" yields [{step: 1, task: "u"}].
        const RunContext& ctx = *input.ctx;
        if (!ctx.resume_path.is_array() || ctx.resume_path.size() < 2 || input.task == nullptr) {
            return std::nullopt;
        }
        const json& here = ctx.resume_path.front();
        if (here.value("step", json()) != ctx.step || here.value("task", json()) != *input.task) return std::nullopt;
        return json(ctx.resume_path.begin() + 1, ctx.resume_path.end());
    }

    std::string name_;
    std::unique_ptr<GraphEngine> engine_;
    std::vector<std::string> inputs_;
    std::vector<std::string> outputs_;
    std::int32_t max_steps_ = 50;
};

}  // namespace

void register_tool_dispatch_node(NodeFactory& factory);  // tools/tool_dispatch.cpp

// Each factory passes copies of the name and config to the node's constructor. A node whose config
// is invalid throws from the factory call.
void register_builtin_nodes(NodeFactory& factory) {
    factory.register_type("llm_call", [](const std::string& name, const json& config, const NodeContext& ctx) {
        return std::make_unique<LlmCallNode>(name, config, ctx);
    });
    factory.register_type("intent_classifier",
                          [](const std::string& name, const json& config, const NodeContext& ctx) {
                              return std::make_unique<IntentClassifierNode>(name, config, ctx);
                          });
    factory.register_type("subgraph", [](const std::string& name, const json& config, const NodeContext& ctx) {
        return std::make_unique<SubgraphNode>(name, config, ctx);
    });
    register_tool_dispatch_node(factory);
}

}  // namespace zelmarik::graph
