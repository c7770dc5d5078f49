// StateWriter: applies a step's channel writes to the run's state through each
// channel's reducer.
#include "state_writer.hpp"

#include <stdexcept>

#include "printable.hpp"

namespace zelmarik::graph {

namespace {

std::shared_ptr<const Reducer> resolve_reducer(const std::string& name) {
    auto r = ReducerRegistry::instance().get(name);
    if (!r) throw std::runtime_error("zelmarik: reducer '" + detail::printable(name) + "' is not registered");
    return r;
}

}  // namespace

StateWriter::StateWriter(const std::vector<const ChannelSpec*>& channels) : channels_(channels) {
    for (const ChannelSpec* c : channels_) reducers_.emplace(c->name, Entry{c->reducer, resolve_reducer(c->reducer)});
}

void StateWriter::declare(GraphState& state) const {
    for (const ChannelSpec* c : channels_) state.declare(c->name, c->default_value);
}

const StateWriter::Entry& StateWriter::entry(const std::string& channel) {
    auto it = reducers_.find(channel);
    if (it == reducers_.end()) {
        const std::string name = channel == "messages" ? "append" : "overwrite";
        it = reducers_.emplace(channel, Entry{name, resolve_reducer(name)}).first;
    }
    return it->second;
}

const std::string& StateWriter::reducer_name(const std::string& channel) const {
    static const std::string none;
    auto it = reducers_.find(channel);
    return it == reducers_.end() ? none : it->second.name;
}

void StateWriter::apply(GraphState& state, const ChannelWrite& w, const std::string& writer) {
    if (w.channel.empty()) {
        throw std::runtime_error("zelmarik: node '" + detail::printable(writer) + "' wrote to a channel with an empty name");
    }
    if (w.channel == "_zelmarik") {
        throw std::runtime_error("zelmarik: node '" + detail::printable(writer) + "' wrote to the reserved channel '_zelmarik'");
    }
    if (w.mode == ChannelWrite::Mode::OVERWRITE) {
        state.set(w.channel, w.value);
    } else if (w.mode == ChannelWrite::Mode::REDUCE) {
        const Entry& e = entry(w.channel);
        if (e.appends &&
            state.update_unique(w.channel, [&](json& value) { ReducerRegistry::append_in_place(value, w.value); })) {
            return;
        }
        GraphState::Value current = state.get_shared(w.channel);
        state.set(w.channel, (*e.reducer)(current ? *current : json(), w.value));
    } else {
        throw std::runtime_error("zelmarik: node '" + detail::printable(writer) + "' wrote to channel '" + detail::printable(w.channel) +
                                 "' with unknown mode " + std::to_string(static_cast<int>(w.mode)));
    }
}

}  // namespace zelmarik::graph
