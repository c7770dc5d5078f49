#pragma once
// Channel writes applied to a state through the channels' reducers, as a run
// commits them and as update_state applies them (docs/engine.md §3).
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <zelmarik/core/engine/registries.hpp>
#include <zelmarik/core/graph/state.hpp>
#include <zelmarik/core/engine/topology.hpp>
#include <zelmarik/core/graph/values.hpp>

namespace zelmarik::graph {

class StateWriter {
public:
    // A channel's reducer.
    struct Entry {
        Entry(std::string n, std::shared_ptr<const Reducer> r)
            : name(std::move(n)),
              reducer(std::move(r)),
              appends(ReducerRegistry::is_builtin_append(*reducer)),
              overwrites(ReducerRegistry::is_builtin_overwrite(*reducer)) {}
        std::string name;
        std::shared_ptr<const Reducer> reducer;
        // The built-in append: a value the state alone holds is appended to
        // in place (several appends to one list in a step copy it once, and
        // a list no checkpoint shares is never copied).
        bool appends;
        // The built-in overwrite.
        bool overwrites;
    };
    // The reducers of `channels`, in their order, looked up in the registry;
    // throws std::runtime_error for one that is not registered.
    using Reducers = std::vector<Entry>;
    static std::shared_ptr<const Reducers> resolve(const std::vector<const ChannelSpec*>& channels);

    // A writer for the declared `channels` (which must outlive it), with
    // their reducers: `reducers` when given (resolve(channels)'s), else
    // looked up, throwing std::runtime_error for one that is not registered.
    // `defaults`, when given, holds each channel's default as a shared value
    // (in the order of `channels`, outliving the writer): the state shares
    // them instead of copying each.
    explicit StateWriter(const std::vector<const ChannelSpec*>& channels,
                         const std::vector<GraphState::Value>* defaults = nullptr,
                         std::shared_ptr<const Reducers> reducers = nullptr);

    // Declares the channels with their defaults.
    void declare(GraphState& state) const;

    // Applies one write. Undeclared channels overwrite, except the
    // conversation ('messages'), which appends. Throws std::runtime_error for
    // an empty or reserved channel name and an unknown mode, leaving the
    // state unchanged.
    void apply(GraphState& state, const ChannelWrite& write, const std::string& writer);
    // The same, moving the write's value into the state where the reducer
    // would only copy it (an overwrite); `write` is left valid but unspecified.
    void apply(GraphState& state, ChannelWrite&& write, const std::string& writer);

    // The name of the reducer a channel uses ("" until it is known).
    const std::string& reducer_name(const std::string& channel) const;

private:
    // apply(), with `movable` (the write's own value) moved in where the
    // reducer would only copy it; null: copied.
    void apply_write(GraphState& state, const ChannelWrite& write, json* movable, const std::string& writer);
    const Entry& entry(const std::string& channel);
    // The declared channel's entry, or null.
    const Entry* declared(std::string_view channel) const;

    // The caller's list (it outlives the writer), and its entries in order:
    // a run's start copies no names and builds no table.
    const std::vector<const ChannelSpec*>* channels_;
    const std::vector<GraphState::Value>* defaults_;
    std::shared_ptr<const Reducers> declared_;
    // By name, built on first use for a state of many channels.
    mutable std::unordered_map<std::string_view, std::size_t> index_;
    // Undeclared channels, as they are written.
    std::unordered_map<std::string, Entry> undeclared_;
};

}  // namespace zelmarik::graph
