// NodeCache: results of cacheable nodes keyed by node, input state and scope,
// bounded in entries (least recently used go first).
#include <zelmarik/core/engine/node_cache.hpp>

#include <zelmarik/core/graph/state.hpp>

namespace zelmarik::graph {

namespace {

// Length-prefixed, so that consecutive fields never run into each other.
void append_field(std::string& out, const std::string& field) {
    out += std::to_string(field.size());
    out += ':';
    out += field;
}

// Every channel of the state view, by name, with its value in CBOR (which
// delimits itself, keeps strings byte for byte and tells 1 from 1.0).
void append_state(std::string& out, const GraphState& state) {
    for (const std::string& name : state.channel_names()) {
        append_field(out, name);
        GraphState::Value value = state.get_shared(name);
        json::to_cbor(value ? *value : json(), out);
    }
}

}  // namespace

NodeCache::NodeCache() = default;
NodeCache::~NodeCache() = default;

std::uint64_t NodeCache::new_execution_id() noexcept {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

void NodeCache::set_enabled(const std::string& node, bool enabled, CacheKeyPolicy policy) {
    // The policy replaced goes after the lock (its key function may be the
    // host's, let go the host's way).
    std::shared_ptr<const CacheKeyPolicy> shared =
        enabled ? std::make_shared<const CacheKeyPolicy>(std::move(policy)) : nullptr;
    std::lock_guard lock(mutex_);
    if (enabled) {
        policies_[node].swap(shared);
    } else {
        if (auto it = policies_.find(node); it != policies_.end()) {
            shared = std::move(it->second);
            policies_.erase(it);
        }
        for (auto it = entries_.begin(); it != entries_.end();) {
            auto next = std::next(it);
            if (it->second.node == node) erase_locked(it);
            it = next;
        }
    }
    any_enabled_.store(!policies_.empty(), std::memory_order_release);
}

bool NodeCache::enabled(const std::string& node) const {
    std::lock_guard lock(mutex_);
    return policies_.count(node) != 0;
}

std::optional<NodeCache::Key> NodeCache::key_for(const std::string& node, const NodeInput& input,
                                                 std::uint64_t execution) const {
    if (!any_enabled_.load(std::memory_order_acquire)) return std::nullopt;
    std::shared_ptr<const CacheKeyPolicy> policy;
    {
        std::lock_guard lock(mutex_);
        auto it = policies_.find(node);
        if (it == policies_.end()) return std::nullopt;
        policy = it->second;
    }
    Key key;
    key.node = node;
    key.execution = policy->scope == CacheScope::Reusable ? 0 : execution;
    append_field(key.text, node);
    append_field(key.text, std::to_string(key.execution));
    if (policy->key) {
        key.text += 'K';
        append_field(key.text, policy->key(input));
    } else if (input.state != nullptr) {
        key.text += 'S';
        append_state(key.text, *input.state);
    }
    return key;
}

std::optional<NodeResult> NodeCache::lookup(const Key& key) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key.text);
    if (it == entries_.end()) {
        ++misses_;
        return std::nullopt;
    }
    ++hits_;
    recency_.splice(recency_.begin(), recency_, it->second.recency);
    return it->second.result;
}

void NodeCache::store(const Key& key, NodeResult result) {
    std::lock_guard lock(mutex_);
    if (policies_.count(key.node) == 0) return;  // switched off meanwhile
    auto it = entries_.find(key.text);
    if (it != entries_.end()) {
        it->second.result = std::move(result);
        recency_.splice(recency_.begin(), recency_, it->second.recency);
        return;
    }
    if (key.execution != 0) {
        execution_keys_[key.execution].push_back(key.text);
        any_execution_keys_.store(true, std::memory_order_release);
    }
    it = entries_.emplace(key.text, Entry{std::move(result), key.node, {}}).first;
    recency_.push_front(&it->first);
    it->second.recency = recency_.begin();
    evict_locked(max_entries_);
}

void NodeCache::end_execution(std::uint64_t execution) noexcept {
    // What an execution stores, it stores before it ends, on a thread its
    // end has heard from: no key stored anywhere means none of its own.
    if (!any_execution_keys_.load(std::memory_order_acquire)) return;
    try {
        std::lock_guard lock(mutex_);
        auto keys = execution_keys_.find(execution);
        if (keys == execution_keys_.end()) return;
        for (const std::string& text : keys->second) {
            auto it = entries_.find(text);
            if (it != entries_.end()) erase_locked(it);
        }
        execution_keys_.erase(keys);
        any_execution_keys_.store(!execution_keys_.empty(), std::memory_order_release);
    } catch (...) {
        // Left for eviction or clear().
    }
}

void NodeCache::clear() {
    std::lock_guard lock(mutex_);
    recency_.clear();
    entries_.clear();
    execution_keys_.clear();
    any_execution_keys_.store(false, std::memory_order_release);
}

void NodeCache::set_max_entries(std::size_t max_entries) {
    std::lock_guard lock(mutex_);
    max_entries_ = max_entries;
    evict_locked(max_entries_);
}

void NodeCache::erase_locked(Entries::iterator it) {
    recency_.erase(it->second.recency);
    entries_.erase(it);
}

void NodeCache::evict_locked(std::size_t bound) {
    if (bound == 0) return;
    while (entries_.size() > bound) {
        erase_locked(entries_.find(*recency_.back()));
        ++evictions_;
    }
}

std::uint64_t NodeCache::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::uint64_t NodeCache::hit_count() const {
    std::lock_guard lock(mutex_);
    return hits_;
}

std::uint64_t NodeCache::miss_count() const {
    std::lock_guard lock(mutex_);
    return misses_;
}

std::uint64_t NodeCache::eviction_count() const {
    std::lock_guard lock(mutex_);
    return evictions_;
}

std::uint64_t NodeCache::max_entries() const {
    std::lock_guard lock(mutex_);
    return max_entries_;
}

}  // namespace zelmarik::graph
