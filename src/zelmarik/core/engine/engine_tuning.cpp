// GraphEngine settings made after compile: node cache and host attachments.
#include <zelmarik/core/engine/engine.hpp>

#include <mutex>
#include <stdexcept>

#include <zelmarik/core/graph/in_memory_checkpoint_store.hpp>
#include <zelmarik/core/runtime_context/interposition.hpp>

namespace zelmarik::graph {

// Returns quietly when graph_.nodes has the name; otherwise throws std::invalid_argument that
// names the calling operation, the graph and the missing node, e.g. "zelmarik:
// set_node_cache_enabled: graph 'g' has no node named 'x'".
void GraphEngine::require_node(const std::string& node_name, const char* operation) const {
    if (graph_.nodes.count(node_name) != 0) return;
    throw std::invalid_argument("zelmarik: " + std::string(operation) + ": graph '" + graph_name_ +
                                "' has no node named '" + node_name + "'");
}

// The name is checked before the policy reaches node_cache_, so a misspelt node fails here instead
// of enabling a cache entry no node would ever use.
void GraphEngine::set_node_cache_enabled(const std::string& node_name, bool enabled, CacheKeyPolicy policy) {
    require_node(node_name, "set_node_cache_enabled");
    node_cache_.set_enabled(node_name, enabled, std::move(policy));
}

// Only entries go: per-node policies and the hit, miss and eviction counters stay.
void GraphEngine::clear_node_cache() { node_cache_.clear(); }

// A bound of 0 means no bound, and nothing is evicted. A lower bound evicts least recently used
// entries at once.
void GraphEngine::set_node_cache_max_entries(std::size_t max_entries) { node_cache_.set_max_entries(max_entries); }

namespace {

// An attachment replaced under the engine's attach mutex; the one replaced
// (left in `value`) is released by the caller, without the lock.
template <class T>
void swap_attached(std::mutex& mu, T& slot, T& value) {
    std::lock_guard lock(mu);
    slot.swap(value);
}

template <class T>
T read_attached(std::mutex& mu, const T& slot) {
    std::lock_guard lock(mu);
    // The copy is made under the lock, so the caller keeps the object alive even if a setter swaps
    // it out right after.
    return slot;
}

}  // namespace

void GraphEngine::set_runtime_interposition(std::shared_ptr<RuntimeInterpositionController> controller) {
    // After the swap, `controller` holds the previous controller. It is released when this
    // function returns, after the lock is gone.
    swap_attached(attach_mutex_, interposition_, controller);
}

std::shared_ptr<RuntimeInterpositionController> GraphEngine::runtime_interposition() const {
    return read_attached(attach_mutex_, interposition_);
}

void GraphEngine::set_hook_runtime(std::shared_ptr<HookRuntime> runtime) {
    swap_attached(attach_mutex_, hook_runtime_, runtime);
}

std::shared_ptr<HookRuntime> GraphEngine::hook_runtime() const { return read_attached(attach_mutex_, hook_runtime_); }

void GraphEngine::set_store(std::shared_ptr<Store> store) { swap_attached(attach_mutex_, store_, store); }

std::shared_ptr<Store> GraphEngine::get_store() const { return read_attached(attach_mutex_, store_); }

void GraphEngine::set_checkpoint_store(std::shared_ptr<CheckpointStore> store) {
    // A keeper is made only for a non-null store that does not keep pending writes itself. It is
    // built before the lock is taken, so the allocation happens outside it.
    std::shared_ptr<CheckpointStore> keeper =
        store && !store->keeps_pending_writes() ? std::make_shared<InMemoryCheckpointStore>() : nullptr;
    // The store and its keeper change under one lock, so checkpoint_slots() never pairs a new
    // store with the old keeper. The replaced pair is released on return.
    std::lock_guard lock(attach_mutex_);
    checkpoint_store_.swap(store);
    writes_keeper_.swap(keeper);
}

std::shared_ptr<CheckpointStore> GraphEngine::get_checkpoint_store() const {
    return read_attached(attach_mutex_, checkpoint_store_);
}

GraphEngine::CheckpointSlots GraphEngine::checkpoint_slots() const {
    // Both are read under one lock, which two separate getter calls would not guarantee.
    std::lock_guard lock(attach_mutex_);
    return CheckpointSlots{checkpoint_store_, writes_keeper_};
}

// The replaced gate is left in `gate` and is destroyed on return, outside the lock.
void GraphEngine::set_tool_gate(ToolGate gate) { swap_attached(attach_mutex_, tool_gate_, gate); }

void GraphEngine::set_tool_execution_controller(std::shared_ptr<ToolExecutionController> controller) {
    swap_attached(attach_mutex_, tool_controller_, controller);
}

}  // namespace zelmarik::graph
