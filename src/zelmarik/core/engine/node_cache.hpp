#pragma once
// The per-node result cache of an engine (docs/engine.md §9).
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <zelmarik/core/engine/fork_safe_mutex.hpp>
#include <zelmarik/core/export.hpp>
#include <zelmarik/core/graph/context.hpp>
#include <zelmarik/core/graph/values.hpp>

namespace zelmarik::graph {

// How far a cached result may be reused: within the execution that produced
// it, or by any later run of the same engine.
enum class CacheScope : std::int32_t { Execution = 0, Reusable = 1 };

struct CacheKeyPolicy {
    CacheScope scope = CacheScope::Execution;
    // What identifies a node's input. Empty: every channel value of the
    // node's state view (for a Send task, the state with the Send's input on
    // top). Two inputs with equal keys must give equal results.
    std::function<std::string(const NodeInput& input)> key;
};

// Successful NodeResults of cache-enabled nodes, keyed by node, scope and
// input, in one least-recently-used list bounded by max_entries (0: no
// bound). Thread-safe: tasks on the worker pool look up and store
// concurrently. Interrupts and failures are never stored. Entries of scope
// Execution are dropped when their execution ends (nothing could hit them
// afterwards).
class ZK_API NodeCache {
public:
    NodeCache();
    ~NodeCache();
    NodeCache(const NodeCache&) = delete;
    NodeCache& operator=(const NodeCache&) = delete;

    // Turns caching on (with that key policy) or off for a node; turning it
    // off drops the node's entries.
    void set_enabled(const std::string& node, bool enabled, CacheKeyPolicy policy);
    bool enabled(const std::string& node) const;

    // A number (never 0) that no other execution of this process gets.
    static std::uint64_t new_execution_id() noexcept;

    struct Key {
        std::string text;
        std::string node;
        std::uint64_t execution = 0;  // 0 for scope Reusable
    };

    // The key of the node's input in that execution; empty when caching is
    // off for the node. Throws what the key policy's function throws.
    std::optional<Key> key_for(const std::string& node, const NodeInput& input, std::uint64_t execution) const;
    // The result stored under key (a copy), counting a hit or a miss.
    std::optional<NodeResult> lookup(const Key& key);
    // Stores (or refreshes) a result; evicts the least recently used entries
    // beyond the bound.
    void store(const Key& key, NodeResult result);
    // Drops what the execution stored under scope Execution.
    void end_execution(std::uint64_t execution) noexcept;

    // Drops every entry; per-node settings and the counters stay.
    void clear();
    // Lowering the bound evicts least-recently-used entries at once.
    void set_max_entries(std::size_t max_entries);

    std::uint64_t size() const;
    std::uint64_t hit_count() const;
    std::uint64_t miss_count() const;
    std::uint64_t eviction_count() const;
    std::uint64_t max_entries() const;

private:
    struct Entry {
        NodeResult result;
        std::string node;
        std::list<const std::string*>::iterator recency;
    };
    using Entries = std::unordered_map<std::string, Entry>;

    void erase_locked(Entries::iterator it);
    void evict_locked(std::size_t bound);

    mutable ForkSafeMutex mutex_;
    std::atomic<bool> any_enabled_{false};
    std::unordered_map<std::string, std::shared_ptr<const CacheKeyPolicy>> policies_;
    Entries entries_;
    std::list<const std::string*> recency_;  // most recent first; points at keys of entries_
    std::unordered_map<std::uint64_t, std::vector<std::string>> execution_keys_;
    // Whether execution_keys_ holds anything: a run's end looks at the
    // table (under the lock) only then.
    std::atomic<bool> any_execution_keys_{false};
    std::uint64_t max_entries_ = 0;
    std::uint64_t hits_ = 0;
    std::uint64_t misses_ = 0;
    std::uint64_t evictions_ = 0;
};

}  // namespace zelmarik::graph
