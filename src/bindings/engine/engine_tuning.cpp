// GraphEngine: worker count, runtime retry policies and the node cache.
#include "engine/graph_engine_members.hpp"
#include "module/text_arguments.hpp"

namespace zelmarik::pybind {

using graph::GraphEngine;

// Adds the worker-pool, retry-policy and node-cache methods to GraphEngine. register_graph_engine
// calls it right after the thread state methods, which places these methods there in the class.
void register_engine_tuning(GraphEngineClass& cls) {
    // The parameter is std::size_t, so a negative Python int fails the binding library's
    // conversion with a TypeError and never reaches the engine. Of the values the docstring
    // clamps, only zero gets through.
    cls.def(
        "set_worker_count", [](GraphEngine& self, std::size_t n) { self.set_worker_count(n); }, py::arg("n"),
        "Resize (or install) the engine-owned worker pool used for parallel fan-out. **compile() default is "
        "set_worker_count(1)** \u2014 no engine-owned pool, fan-out branches dispatch inline on the coroutine's own "
        "executor (cheap for sequential / single-Send workloads, safe for nodes holding non-thread-safe state). Call "
        "this with N >= 2 to opt into real CPU parallelism for multi-Send fan-out or multi-outgoing edges (e.g. "
        "set_worker_count(4) for a 4-way Send). set_worker_count_auto() picks hardware_concurrency() for you. Must be "
        "called before any run(). Values < 1 clamp to 1. Resizing mid-run is a hard error.");
    cls.def(
        "set_worker_count_auto", [](GraphEngine& self) { self.set_worker_count_auto(); },
        "Opt into a hardware_concurrency()-sized worker pool for parallel fan-out (fallback 4 if the platform fails "
        "to detect). Equivalent to set_worker_count(hardware_concurrency()). **compile() default is "
        "set_worker_count(1)** \u2014 fan-out runs serially on a single thread until this (or set_worker_count(N)) is "
        "called explicitly. Must be called before any run().");
    // Bound straight to the member function because its signature already matches. The argument
    // must therefore be a bound RetryPolicy object.
    cls.def("set_retry_policy", &GraphEngine::set_retry_policy, py::arg("policy"),
            "Install the runtime default retry policy after compile.");
    cls.def(
        "set_node_retry_policy",
        [](GraphEngine& self, const Utf8Arg<"node_name">& node_name, const graph::RetryPolicy& policy) {
            self.set_node_retry_policy(node_name, policy);
        },
        py::arg("node_name"), py::arg("policy"), "Override the runtime retry policy for one node.");
    cls.def(
        "set_node_cache_enabled",
        [](GraphEngine& self, const Utf8Arg<"node_name">& node_name, bool enabled, graph::CacheScope scope) {
            // A fresh CacheKeyPolicy keeps every field except scope at its default. Python can
            // choose only the scope, so set_node_cache_enabled("n", True) caches "n" with
            // CacheScope.Execution.
            graph::CacheKeyPolicy policy;
            policy.scope = scope;
            // The policy is moved because the lambda has no further use for it. It is passed on
            // whether enabled is True or False.
            self.set_node_cache_enabled(node_name, enabled, std::move(policy));
        },
        py::arg("node_name"), py::arg("enabled"), py::arg("scope") = graph::CacheScope::Execution,
        "Opt a node into result caching. The executor hashes the input state and replays a cached NodeResult on hit, "
        "skipping the node's run(input) entirely. Off by default \u2014 only enable for pure nodes (deterministic, no "
        "side effects). Streaming runs (run_stream) bypass the cache for the affected node because cached hits cannot "
        "replay LLM_TOKEN events. Cache entries are execution-local; cross-run Pass CacheScope.Reusable only for a "
        "node proven independent of tenant, provider, Store, tools, credentials, and resume context.");
    cls.def(
        "clear_node_cache", [](GraphEngine& self) { self.clear_node_cache(); },
        "Drop all cached NodeResults. Per-node enable state is preserved. Useful between bench iterations or after "
        "external state changes the cached results would no longer reflect.");
    // A negative bound is refused at conversion, the same as in set_worker_count, so the engine
    // only ever receives zero or a positive size.
    cls.def(
        "set_node_cache_max_entries",
        [](GraphEngine& self, std::size_t max_entries) { self.set_node_cache_max_entries(max_entries); },
        py::arg("max_entries"),
        "Set the global cache entry bound. Zero preserves unbounded behavior. Lowering the value evicts "
        "least-recently-used entries immediately.");
    cls.def(
        "node_cache_stats",
        [](const GraphEngine& self) {
            // Reads through a const reference, so taking stats does not change the cache or its
            // counters.
            const graph::NodeCache& cache = self.node_cache();
            // Each counter is copied into a new dict as a Python int. The result is a snapshot and
            // does not follow hits, misses or evictions that happen afterwards.
            py::dict stats;
            stats["size"] = cache.size();
            stats["hits"] = cache.hit_count();
            stats["misses"] = cache.miss_count();
            stats["evictions"] = cache.eviction_count();
            stats["max_entries"] = cache.max_entries();
            return stats;
        },
        "Return cache size, hits, misses, evictions, and entry bound.");
}

}  // namespace zelmarik::pybind
