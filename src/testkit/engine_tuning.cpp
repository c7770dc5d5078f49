// Engine settings the public surface cannot reach: hook runtimes and
// interposition controllers made without their areas, what an engine holds,
// and node-cache keys of the engine's own kind.
#include <memory>

#include <zelmarik/core/engine/engine.hpp>
#include <zelmarik/core/engine/thread_hooks.hpp>
#include <zelmarik/core/graph/state.hpp>
#include <zelmarik/core/hooks/hook_runtime.hpp>
#include <zelmarik/core/runtime_context/interposition.hpp>

#include "testkit/testkit.hpp"

namespace zelmarik::testkit {
namespace {

void register_engine_tuning(py::module_& m) {
    m.def("make_hook_runtime", [] { return std::make_shared<HookRuntime>(); });
    // The calling thread's blocking regions so far (each lets go of the
    // interpreter lock and takes it back).
    m.def("blocking_regions_entered", [] { return zelmarik::blocking_regions_entered(); });
    m.def("engine_hook_runtime", [](graph::GraphEngine& engine) { return engine.hook_runtime(); });
    m.def("engine_interposition", [](graph::GraphEngine& engine) { return engine.runtime_interposition(); });
    // Caches node results keyed by the value of one channel only.
    m.def("enable_cache_keyed_by",
          [](graph::GraphEngine& engine, const std::string& node, const std::string& channel, bool reusable) {
              graph::CacheKeyPolicy policy;
              policy.scope = reusable ? graph::CacheScope::Reusable : graph::CacheScope::Execution;
              policy.key = [channel](const graph::NodeInput& input) { return input.state->get(channel).dump(); };
              engine.set_node_cache_enabled(node, true, std::move(policy));
          });
}

const Registrar registrar_engine_tuning(&register_engine_tuning);

}  // namespace
}  // namespace zelmarik::testkit
