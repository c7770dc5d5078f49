#pragma once
// GraphState: the channels of one graph run.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <zelmarik/core/export.hpp>
#include <zelmarik/core/json.hpp>

namespace zelmarik {
struct ChatMessage;
}

namespace zelmarik::graph {

// The channels of one graph run: a value and a version counter per channel,
// in declaration order. Values are shared immutable JSON, so copying a state
// between super-steps copies pointers, and a channel that did not change
// keeps sharing its value.
//
// The const reads are safe from several threads at once; writers need
// exclusive access (the runtime writes between super-steps).
class ZK_API GraphState {
public:
    using Value = std::shared_ptr<const json>;

    GraphState();
    // A state that declares these channels, each holding null at version 0.
    explicit GraphState(const std::vector<std::string>& channels);
    GraphState(const GraphState&);
    GraphState(GraphState&&) noexcept;
    GraphState& operator=(const GraphState&);
    GraphState& operator=(GraphState&&) noexcept;
    ~GraphState();

    // --- reads -------------------------------------------------------------
    // The channel's value, a copy; null for a channel the state does not hold.
    json get(const std::string& channel) const;
    // The 'messages' channel parsed as chat messages (empty when absent or
    // null); throws std::invalid_argument when it is not a list of messages.
    std::vector<ChatMessage> get_messages() const;
    // {"channels": {name: value, ...}, "versions": {name: n, ...},
    //  "global_version": n}, channels in declaration order.
    json serialize() const;
    // Declared channel names, in declaration order.
    std::vector<std::string> channel_names() const;
    // The channel's version (number of writes); 0 for an unknown channel.
    std::uint64_t channel_version(const std::string& channel) const;
    // Sum of all channel versions.
    std::uint64_t global_version() const noexcept { return global_version_; }

    // Without copying: the shared value, or an empty pointer for an unknown
    // channel. A value handed out so is never changed in place afterwards
    // (a store may remember its pointer as the value it saw); nor is one
    // this state shares with a copy of it.
    Value get_shared(const std::string& channel) const;
    // The value without taking a share of it (valid until the channel's next
    // write); null for an unknown channel.
    const json* peek(const std::string& channel) const;
    bool has_channel(const std::string& channel) const;
    std::size_t size() const noexcept { return entries_.size(); }
    // Calls f(name, value, version) for every channel, in declaration order
    // (value as get_shared gives it: handed out, so never changed in place
    // afterwards).
    template <class F>
    void for_each_channel(F&& f) const {
        for (const auto& e : entries_) {
            e.shared.mark();
            f(e.name, e.value, e.version);
        }
    }

    // --- writes (the runtime) ----------------------------------------------
    // Declares a channel holding initial at version 0; no effect when it is
    // already declared.
    void declare(const std::string& channel, json initial = nullptr);
    // The same with a shared initial value (empty: null), which the state
    // never changes in place.
    void declare_shared(const std::string& channel, const Value& initial);
    // Room for `channels` channels in all, declared without growing.
    void reserve(std::size_t channels);
    // Replaces the channel's value and increments its version (and the global
    // version). Declares the channel first when needed.
    void set(const std::string& channel, json value);
    // Lets fn change the channel's value in place when this state is the
    // value's only holder (no other state, snapshot or checkpoint shares it,
    // so nothing else sees the change), counting it as a write; false, with
    // nothing done, otherwise.
    // Only values this state made itself (set) and never handed out
    // (get_shared, a copy of the state) qualify.
    bool update_unique(const std::string& channel, const std::function<void(json&)>& fn);
    // Sets a version outright (restoring a snapshot); keeps global_version the
    // sum of all channel versions.
    void set_version(const std::string& channel, std::uint64_t version);

private:
    // Set once a value's pointer may be known outside this state.
    struct Shared {
        Shared() = default;
        Shared(const Shared& other) noexcept : out(other.out.load(std::memory_order_relaxed)) {}
        Shared& operator=(const Shared& other) noexcept {
            out.store(other.out.load(std::memory_order_relaxed), std::memory_order_relaxed);
            return *this;
        }
        void mark() const noexcept { out.store(true, std::memory_order_relaxed); }
        mutable std::atomic<bool> out{false};
    };
    struct Entry {
        std::string name;
        Value value;
        std::uint64_t version = 0;
        Shared shared;
    };
    void mark_all_shared() const noexcept;

    Entry* find(const std::string& channel);
    const Entry* find(const std::string& channel) const;
    Entry& find_or_declare(const std::string& channel);

    // Channels up to this many are found by a scan; beyond it, by index_.
    static constexpr std::size_t kScanned = 16;

    std::vector<Entry> entries_;
    // Empty while the state has at most kScanned channels; else every
    // channel's position.
    std::unordered_map<std::string, std::size_t> index_;
    std::uint64_t global_version_ = 0;
};

}  // namespace zelmarik::graph
