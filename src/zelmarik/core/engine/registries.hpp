#pragma once
// Process-wide registries of channel reducers and routing conditions, looked
// up by the names a graph definition uses.
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <zelmarik/core/export.hpp>
#include <zelmarik/core/graph/named_entries.hpp>
#include <zelmarik/core/json.hpp>

namespace zelmarik::graph {

class GraphState;

// Merges an incoming value into a channel's current value.
using Reducer = std::function<json(const json& current, const json& incoming)>;
// Picks a route key from the state.
using Condition = std::function<std::string(const GraphState& state)>;
// A condition that also reads the conditional edge's "config" (built-ins).
using ConfiguredCondition = std::function<std::string(const GraphState& state, const json& config)>;

// Thrown by a condition whose answer is not a route key at all (a host
// function that returned a number, None or a list); what() names what it
// returned ("int"). The run fails naming the condition and its edge; with a
// `cause` (the host's own error for it), with that error and the sentence
// beside it.
class ZK_API ConditionResultError : public std::runtime_error {
public:
    explicit ConditionResultError(const std::string& returned, std::exception_ptr cause = nullptr);
    ~ConditionResultError() override;
    const std::exception_ptr& cause() const noexcept { return cause_; }

private:
    std::exception_ptr cause_;
};

// Built in: "overwrite" (the incoming value replaces the current one) and
// "append" (lists concatenate; a non-list incoming value is appended; a null
// current value counts as an empty list). Registering a name again replaces
// the entry. Lookups hand out shared entries, so a reducer runs without any
// registry lock held and survives a concurrent replacement.
class ZK_API ReducerRegistry {
public:
    static ReducerRegistry& instance();

    void register_reducer(const std::string& name, Reducer reducer);
    std::shared_ptr<const Reducer> get(const std::string& name) const;
    bool has(const std::string& name) const;
    std::vector<std::string> names() const;
    // Changes with every registration.
    std::uint64_t generation() const noexcept { return entries_.generation(); }

    // True when `reducer` is the built-in "append" (not a reducer registered
    // under that name), whose work append_in_place does on a value the
    // caller owns.
    static bool is_builtin_append(const Reducer& reducer) noexcept;
    static void append_in_place(json& current, const json& incoming);
    // True when `reducer` is the built-in "overwrite": its result is the
    // incoming value, which a caller that owns it may move in instead.
    static bool is_builtin_overwrite(const Reducer& reducer) noexcept;

private:
    ReducerRegistry();
    NamedEntries<Reducer> entries_;
};

// What a condition says about itself: the keys it can answer (empty: any
// text) and the JSON Schema of the edge config it reads (null: none).
struct ConditionSpec {
    std::vector<std::string> routes;
    json config_schema;
};

// Built in: "has_tool_calls" ("tools" when the last message of the
// "messages" channel asks for tools, else "end") and "route_channel" (the
// string held by the channel named by the edge config's "channel", default
// "route").
class ZK_API ConditionRegistry {
public:
    static ConditionRegistry& instance();

    void register_condition(const std::string& name, Condition condition);
    void register_configured(const std::string& name, ConfiguredCondition condition);
    std::shared_ptr<const ConfiguredCondition> get(const std::string& name) const;
    bool has(const std::string& name) const;
    std::vector<std::string> names() const;
    // The spec of a built-in condition; empty for one registered without a
    // spec. Throws std::invalid_argument for a name nobody registered.
    std::optional<ConditionSpec> condition_spec(const std::string& name) const;

private:
    ConditionRegistry();
    NamedEntries<ConfiguredCondition> entries_;
};

}  // namespace zelmarik::graph
