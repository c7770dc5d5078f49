#include <zelmarik/graph/registries.hpp>

#include <mutex>

#include <zelmarik/chat.hpp>
#include <zelmarik/graph/state.hpp>

namespace zelmarik::graph {

namespace {

json append_reducer(const json& current, const json& incoming) {
    json out = current.is_array() ? current : (current.is_null() ? json::array() : json::array({current}));
    if (incoming.is_array()) {
        for (const auto& v : incoming) out.push_back(v);
    } else {
        out.push_back(incoming);
    }
    return out;
}

std::string has_tool_calls(const GraphState& state, const json&) {
    const json messages = state.get("messages");
    if (!messages.is_array() || messages.empty()) return "end";
    const json& last = messages.back();
    if (!last.is_object()) return "end";
    auto it = last.find("tool_calls");
    return it != last.end() && it->is_array() && !it->empty() ? "tools" : "end";
}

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

template <typename Map>
std::vector<std::string> keys_of(const Map& map) {
    std::vector<std::string> names;
    names.reserve(map.size());
    for (const auto& [k, v] : map) names.push_back(k);
    return names;
}

}  // namespace

ReducerRegistry::ReducerRegistry() {
    entries_["overwrite"] = std::make_shared<const Reducer>([](const json&, const json& incoming) { return incoming; });
    entries_["append"] = std::make_shared<const Reducer>(&append_reducer);
}

ReducerRegistry& ReducerRegistry::instance() {
    static ReducerRegistry registry;
    return registry;
}

void ReducerRegistry::register_reducer(const std::string& name, Reducer reducer) {
    auto entry = std::make_shared<const Reducer>(std::move(reducer));
    std::unique_lock lock(mutex_);
    entries_[name] = std::move(entry);
}

std::shared_ptr<const Reducer> ReducerRegistry::get(const std::string& name) const {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : it->second;
}

bool ReducerRegistry::has(const std::string& name) const { return get(name) != nullptr; }

std::vector<std::string> ReducerRegistry::names() const {
    std::shared_lock lock(mutex_);
    return keys_of(entries_);
}

ConditionRegistry::ConditionRegistry() {
    entries_["has_tool_calls"] = std::make_shared<const ConfiguredCondition>(&has_tool_calls);
    entries_["route_channel"] = std::make_shared<const ConfiguredCondition>(&route_channel);
}

ConditionRegistry& ConditionRegistry::instance() {
    static ConditionRegistry registry;
    return registry;
}

void ConditionRegistry::register_condition(const std::string& name, Condition condition) {
    register_configured(name, [fn = std::move(condition)](const GraphState& state, const json&) { return fn(state); });
}

void ConditionRegistry::register_configured(const std::string& name, ConfiguredCondition condition) {
    auto entry = std::make_shared<const ConfiguredCondition>(std::move(condition));
    std::unique_lock lock(mutex_);
    entries_[name] = std::move(entry);
}

std::shared_ptr<const ConfiguredCondition> ConditionRegistry::get(const std::string& name) const {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : it->second;
}

bool ConditionRegistry::has(const std::string& name) const { return get(name) != nullptr; }

std::vector<std::string> ConditionRegistry::names() const {
    std::shared_lock lock(mutex_);
    return keys_of(entries_);
}

}  // namespace zelmarik::graph
