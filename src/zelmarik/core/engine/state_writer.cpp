// StateWriter: applies a step's channel writes to the run's state through each
// channel's reducer.
#include "state_writer.hpp"

#include <stdexcept>

#include "printable.hpp"

namespace zelmarik::graph {

namespace {

// Looks a reducer up by name in the process-wide registry and throws at the first name that is not
// registered, so both resolve() and the first write to an undeclared channel fail there instead of
// writing anything.
std::shared_ptr<const Reducer> resolve_reducer(const std::string& name) {
    auto r = ReducerRegistry::instance().get(name);
    if (!r) throw std::runtime_error("zelmarik: reducer '" + detail::printable(name) + "' is not registered");
    return r;
}

}  // namespace

// Builds one Entry per channel, in the same order as `channels`, so that declared() can map a
// channel's position straight to its entry in declared_.
std::shared_ptr<const StateWriter::Reducers> StateWriter::resolve(const std::vector<const ChannelSpec*>& channels) {
    auto reducers = std::make_shared<Reducers>();
    reducers->reserve(channels.size());
    for (const ChannelSpec* c : channels) reducers->emplace_back(c->reducer, resolve_reducer(c->reducer));
    return reducers;
}

// A null `reducers` is resolved here, so an unregistered reducer throws while the writer is being
// built rather than on the first write.
StateWriter::StateWriter(const std::vector<const ChannelSpec*>& channels,
                         const std::vector<GraphState::Value>* defaults, std::shared_ptr<const Reducers> reducers)
    : channels_(&channels), defaults_(defaults), declared_(reducers ? std::move(reducers) : resolve(channels)) {}

void StateWriter::declare(GraphState& state) const {
    const auto& channels = *channels_;
    state.reserve(state.size() + channels.size());
    for (std::size_t i = 0; i < channels.size(); ++i) {
        // The shared defaults are indexed by the same position as `channels`, so both must have
        // the same order and length; without them, each ChannelSpec's default_value is passed
        // instead.
        if (defaults_ != nullptr) {
            state.declare_shared(channels[i]->name, (*defaults_)[i]);
        } else {
            state.declare(channels[i]->name, channels[i]->default_value);
        }
    }
}

const StateWriter::Entry* StateWriter::declared(std::string_view channel) const {
    const auto& channels = *channels_;
    // With 16 channels or fewer, a linear scan is used. With more, an index is built once on the
    // first lookup, keyed by string_views into the ChannelSpec names, which must therefore outlive
    // the writer. For example, with 20 channels the first call fills 20 keys and every later call
    // only hashes.
    constexpr std::size_t kScanned = 16;  // beyond this many, an index
    if (channels.size() <= kScanned) {
        for (std::size_t i = 0; i < channels.size(); ++i) {
            if (channels[i]->name == channel) return &(*declared_)[i];
        }
        return nullptr;
    }
    if (index_.empty()) {
        for (std::size_t i = 0; i < channels.size(); ++i) index_.emplace(channels[i]->name, i);
    }
    auto it = index_.find(channel);
    return it == index_.end() ? nullptr : &(*declared_)[it->second];
}

// An undeclared channel gets its entry on its first write: "messages" appends and every other
// channel overwrites. The entry is cached, so later writes reuse it.
const StateWriter::Entry& StateWriter::entry(const std::string& channel) {
    if (const Entry* e = declared(channel)) return *e;
    auto it = undeclared_.find(channel);
    if (it == undeclared_.end()) {
        const std::string name = channel == "messages" ? "append" : "overwrite";
        it = undeclared_.emplace(channel, Entry{name, resolve_reducer(name)}).first;
    }
    return it->second;
}

const std::string& StateWriter::reducer_name(const std::string& channel) const {
    // The empty string is static, so the returned reference stays valid; a channel that is
    // undeclared and not yet written reports "".
    static const std::string none;
    if (const Entry* e = declared(channel)) return e->name;
    auto it = undeclared_.find(channel);
    return it == undeclared_.end() ? none : it->second.name;
}

void StateWriter::apply(GraphState& state, const ChannelWrite& w, const std::string& writer) {
    apply_write(state, w, nullptr, writer);
}

// Passing &w.value lets the overwrite paths move the value in instead of copying it.
void StateWriter::apply(GraphState& state, ChannelWrite&& w, const std::string& writer) {
    apply_write(state, w, &w.value, writer);
}

void StateWriter::apply_write(GraphState& state, const ChannelWrite& w, json* movable, const std::string& writer) {
    // The checks come before any state change, so a throw leaves the state as it was.
    if (w.channel.empty()) {
        throw std::runtime_error("zelmarik: node '" + detail::printable(writer) + "' wrote to a channel with an empty name");
    }
    if (w.channel == "_zelmarik") {
        throw std::runtime_error("zelmarik: node '" + detail::printable(writer) + "' wrote to the reserved channel '_zelmarik'");
    }
    // OVERWRITE skips the reducer, even for a declared channel.
    if (w.mode == ChannelWrite::Mode::OVERWRITE) {
        state.set(w.channel, movable != nullptr ? std::move(*movable) : w.value);
    } else if (w.mode == ChannelWrite::Mode::REDUCE) {
        const Entry& e = entry(w.channel);
        // Only the rvalue apply() moves here. With a const write, the built-in overwrite still
        // goes through the reducer call below, which copies.
        if (e.overwrites && movable != nullptr) {
            state.set(w.channel, std::move(*movable));
            return;
        }
        // If update_unique returns false, control falls through to the general path, which builds
        // the appended value through the reducer.
        if (e.appends &&
            state.update_unique(w.channel, [&](json& value) { ReducerRegistry::append_in_place(value, w.value); })) {
            return;
        }
        // A channel with no value yet gives the reducer a null json as its current value, and the
        // reducer's result replaces the stored value.
        GraphState::Value current = state.get_shared(w.channel);
        state.set(w.channel, (*e.reducer)(current ? *current : json(), w.value));
    } else {
        throw std::runtime_error("zelmarik: node '" + detail::printable(writer) + "' wrote to channel '" + detail::printable(w.channel) +
                                 "' with unknown mode " + std::to_string(static_cast<int>(w.mode)));
    }
}

}  // namespace zelmarik::graph
