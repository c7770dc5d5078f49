// The registries of conditions and reducers, with the built-in ones.
#include <zelmarik/core/engine/registries.hpp>

#include <stdexcept>

#include <zelmarik/core/chat.hpp>
#include <zelmarik/core/graph/state.hpp>

namespace zelmarik::graph {

// The message given to std::runtime_error is what what() later returns, for example "int", and
// follow_edges puts it into the run's error text; the cause is kept so that text can be raised as
// a CallbackError that still carries the host's own exception.
ConditionResultError::ConditionResultError(const std::string& returned, std::exception_ptr cause)
    : std::runtime_error(returned), cause_(std::move(cause)) {}
ConditionResultError::~ConditionResultError() = default;

namespace {

// Turns a current value that is not an array into one first: null becomes [] and a scalar or
// object x becomes [x]. An array incoming value is spliced in element by element, and any other
// incoming value, null included, is pushed as one element. For example, current 1 with incoming
// [2, 3] gives [1, 2, 3].
void append_into(json& out, const json& incoming) {
    if (!out.is_array()) out = out.is_null() ? json::array() : json::array({std::move(out)});
    if (incoming.is_array()) {
        for (const auto& v : incoming) out.push_back(v);
    } else {
        out.push_back(incoming);
    }
}

// Works on a copy of current, normalised the same way as in append_into, so the caller's value is
// left unchanged. The second normalisation inside append_into then has nothing to do. For example,
// current null with incoming "a" gives ["a"].
json append_reducer(const json& current, const json& incoming) {
    json out = current.is_array() ? current : (current.is_null() ? json::array() : json::array({current}));
    append_into(out, incoming);
    return out;
}

// is_builtin_overwrite recognises this reducer by its function address, so callers that own the
// incoming value may move it in instead of calling this.
json overwrite_reducer(const json&, const json& incoming) { return incoming; }

using ReducerFn = json (*)(const json&, const json&);

// Answers "tools" only when "messages" is a non-empty array whose last element is an object with a
// non-empty "tool_calls" array. Every other shape of the state gives "end" rather than an error.
std::string has_tool_calls(const GraphState& state, const json&) {
    const json messages = state.get("messages");
    if (!messages.is_array() || messages.empty()) return "end";
    const json& last = messages.back();
    if (!last.is_object()) return "end";
    auto it = last.find("tool_calls");
    return it != last.end() && it->is_array() && !it->empty() ? "tools" : "end";
}

// Reads from the channel named by the config's "channel" when that is a string, and from "route"
// otherwise. For example, config {"channel": "next"} with next = "b" answers "b". Any value that
// is not a string throws, with its JSON in the message.
std::string route_channel(const GraphState& state, const json& config) {
    std::string channel = "route";
    if (auto it = config.find("channel"); it != config.end() && it->is_string()) channel = it->get<std::string>();
    const json value = state.get(channel);
    if (!value.is_string()) {
        throw std::runtime_error("zelmarik: condition 'route_channel': channel '" + channel +
                                 "' must hold a string route, got " + value.dump());
    }
    return value.get<std::string>();
}

}  // namespace

// Both built-ins are stored as plain function pointers, which is what lets is_builtin_append and
// is_builtin_overwrite find them through std::function::target.
ReducerRegistry::ReducerRegistry() {
    entries_.set("overwrite", &overwrite_reducer);
    entries_.set("append", &append_reducer);
}

// The function-local static is built once, with thread-safe initialisation, and its constructor
// registers the built-ins before any lookup.
ReducerRegistry& ReducerRegistry::instance() {
    static ReducerRegistry registry;
    return registry;
}

void ReducerRegistry::register_reducer(const std::string& name, Reducer reducer) {
    entries_.set(name, std::move(reducer));
}

// Gives false for any other callable, such as a lambda that wraps append_reducer or a different
// reducer registered under "append", because the target type or address then differs.
bool ReducerRegistry::is_builtin_append(const Reducer& reducer) noexcept {
    const ReducerFn* fn = reducer.target<ReducerFn>();
    return fn != nullptr && *fn == &append_reducer;
}

bool ReducerRegistry::is_builtin_overwrite(const Reducer& reducer) noexcept {
    const ReducerFn* fn = reducer.target<ReducerFn>();
    return fn != nullptr && *fn == &overwrite_reducer;
}

// Mutates the caller's value directly and skips the copy that append_reducer makes.
void ReducerRegistry::append_in_place(json& current, const json& incoming) { append_into(current, incoming); }

std::shared_ptr<const Reducer> ReducerRegistry::get(const std::string& name) const { return entries_.get(name); }
bool ReducerRegistry::has(const std::string& name) const { return entries_.has(name); }
std::vector<std::string> ReducerRegistry::names() const { return entries_.names(); }

ConditionRegistry::ConditionRegistry() {
    entries_.set("has_tool_calls", &has_tool_calls);
    entries_.set("route_channel", &route_channel);
}

ConditionRegistry& ConditionRegistry::instance() {
    static ConditionRegistry registry;
    return registry;
}

// Wraps the plain condition in a lambda that owns it and ignores the edge config, so both kinds
// share one table and get() always returns a ConfiguredCondition.
void ConditionRegistry::register_condition(const std::string& name, Condition condition) {
    register_configured(name, [fn = std::move(condition)](const GraphState& state, const json&) { return fn(state); });
}

void ConditionRegistry::register_configured(const std::string& name, ConfiguredCondition condition) {
    entries_.set(name, std::move(condition));
}

std::shared_ptr<const ConfiguredCondition> ConditionRegistry::get(const std::string& name) const {
    return entries_.get(name);
}
bool ConditionRegistry::has(const std::string& name) const { return entries_.has(name); }
std::vector<std::string> ConditionRegistry::names() const { return entries_.names(); }

// The has() check comes first, so an unknown name throws before any spec is chosen. Specs are
// picked by name alone, so an entry registered again under a built-in name still reports the
// built-in spec.
std::optional<ConditionSpec> ConditionRegistry::condition_spec(const std::string& name) const {
    if (!has(name)) throw std::invalid_argument("zelmarik: no condition '" + name + "' is registered");
    if (name == "has_tool_calls") return ConditionSpec{{"tools", "end"}, nullptr};
    if (name == "route_channel") {
        // route_channel has no fixed routes, meaning any text is a valid answer, and its config
        // schema allows a single string property "channel".
        return ConditionSpec{{}, json{{"type", "object"}, {"properties", {{"channel", {{"type", "string"}}}}}}};
    }
    return std::nullopt;
}

}  // namespace zelmarik::graph
