// GraphEngine settings made after compile: node cache and host attachments.
#include <zelmarik/core/engine/engine.hpp>

#include <stdexcept>

#include <zelmarik/core/runtime_context/interposition.hpp>

namespace zelmarik::graph {

void GraphEngine::require_node(const std::string& node_name, const char* operation) const {
    if (graph_.nodes.count(node_name) != 0) return;
    throw std::invalid_argument("zelmarik: " + std::string(operation) + ": graph '" + graph_name_ +
                                "' has no node named '" + node_name + "'");
}

void GraphEngine::set_node_cache_enabled(const std::string& node_name, bool enabled, CacheKeyPolicy policy) {
    require_node(node_name, "set_node_cache_enabled");
    node_cache_.set_enabled(node_name, enabled, std::move(policy));
}

void GraphEngine::clear_node_cache() { node_cache_.clear(); }

void GraphEngine::set_node_cache_max_entries(std::size_t max_entries) { node_cache_.set_max_entries(max_entries); }

void GraphEngine::set_runtime_interposition(std::shared_ptr<RuntimeInterpositionController> controller) {
    {
        std::lock_guard lock(attach_mutex_);
        interposition_.swap(controller);
    }
    // The one replaced (now in `controller`) is released without the lock.
}

std::shared_ptr<RuntimeInterpositionController> GraphEngine::runtime_interposition() const {
    std::lock_guard lock(attach_mutex_);
    return interposition_;
}

void GraphEngine::set_hook_runtime(std::shared_ptr<HookRuntime> runtime) {
    {
        std::lock_guard lock(attach_mutex_);
        hook_runtime_.swap(runtime);
    }
}

std::shared_ptr<HookRuntime> GraphEngine::hook_runtime() const {
    std::lock_guard lock(attach_mutex_);
    return hook_runtime_;
}

}  // namespace zelmarik::graph
