#pragma once
// Channel writes applied to a state through the channels' reducers, as a run
// commits them and as update_state applies them (docs/engine.md §3).
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <zelmarik/core/engine/registries.hpp>
#include <zelmarik/core/graph/state.hpp>
#include <zelmarik/core/engine/topology.hpp>
#include <zelmarik/core/graph/values.hpp>

namespace zelmarik::graph {

class StateWriter {
public:
    // Resolves the reducers of the declared channels; throws
    // std::runtime_error for a reducer that is not registered.
    explicit StateWriter(const std::vector<const ChannelSpec*>& channels);

    // Declares the channels with their defaults.
    void declare(GraphState& state) const;

    // Applies one write. Undeclared channels overwrite, except the
    // conversation ('messages'), which appends. Throws std::runtime_error for
    // an empty or reserved channel name and an unknown mode, leaving the
    // state unchanged.
    void apply(GraphState& state, const ChannelWrite& write, const std::string& writer);

    // The name of the reducer a channel uses ("" until it is known).
    const std::string& reducer_name(const std::string& channel) const;

private:
    struct Entry {
        Entry(std::string n, std::shared_ptr<const Reducer> r)
            : name(std::move(n)), reducer(std::move(r)), appends(ReducerRegistry::is_builtin_append(*reducer)) {}
        std::string name;
        std::shared_ptr<const Reducer> reducer;
        // The built-in append: a value the state alone holds is appended to
        // in place (several appends to one list in a step copy it once, and
        // a list no checkpoint shares is never copied).
        bool appends;
    };
    const Entry& entry(const std::string& channel);

    std::vector<const ChannelSpec*> channels_;
    std::unordered_map<std::string, Entry> reducers_;
};

}  // namespace zelmarik::graph
