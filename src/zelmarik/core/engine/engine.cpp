// The compiled graph engine: compile() (checks, then the edge and channel
// indexes runs use) and the settings later runs read.
#include <zelmarik/core/engine/engine.hpp>

#include <set>
#include <thread>

#include <zelmarik/core/engine/validation.hpp>
#include <zelmarik/core/engine/worker_pool.hpp>
#include <zelmarik/core/tool.hpp>

#include "printable.hpp"
#include "retry.hpp"
#include "run_executor.hpp"

namespace zelmarik::graph {

// The message quotes the node through printable and picks the noun by count: 1 gives "failed after
// 1 attempt", 3 gives "failed after 3 attempts". node() keeps the name as given.
NodeExecutionError::NodeExecutionError(std::string node, std::int32_t attempts, std::exception_ptr cause)
    : std::runtime_error("zelmarik: node '" + detail::printable(node) + "' failed after " + std::to_string(attempts) +
                         (attempts == 1 ? " attempt" : " attempts")),
      node_(std::move(node)),
      attempts_(attempts),
      cause_(std::move(cause)) {}
NodeExecutionError::~NodeExecutionError() = default;

namespace {
// Rethrows the cause only to read its what(). An empty pointer, or a thrown value that is not a
// std::exception, yields "unknown error".
std::string text_of(const std::exception_ptr& cause) {
    try {
        if (cause) std::rethrow_exception(cause);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown error";
}
}  // namespace

// what() is the cause's own text. The location text is kept apart in where_, and the cause itself
// is kept unchanged.
CallbackError::CallbackError(std::string where, std::exception_ptr cause)
    : std::runtime_error(text_of(cause)), where_(std::move(where)), cause_(std::move(cause)) {}
CallbackError::~CallbackError() = default;

// Only the location text is built here, with each name passed through printable. The cause is
// handed on as it came.
CallbackError tool_call_error(std::string_view tool, std::string_view call_id, std::string_view node,
                              std::exception_ptr cause) {
    return CallbackError("zelmarik: tool '" + detail::printable(tool) + "' (call id '" + detail::printable(call_id) +
                             "') failed in node '" + detail::printable(node) + "'",
                         std::move(cause));
}

GraphEngine::GraphEngine() = default;
GraphEngine::~GraphEngine() = default;

std::unique_ptr<GraphEngine> GraphEngine::compile(const json& definition, const NodeContext& ctx,
                                                  std::shared_ptr<CheckpointStore> store) {
    // Order matters: nodes are built, then validated, and the engine is filled in only if there
    // are no errors. The plan built below keeps pointers into graph_.topology, so graph_ must not
    // be reassigned once the plan exists.
    std::unique_ptr<GraphEngine> engine(new GraphEngine());
    engine->graph_ = GraphCompiler::compile(definition, ctx);
    const ValidationReport report = GraphValidator::validate(engine->graph_);
    if (report.has_errors()) {
        std::string text;
        // Counts the errors for the summary. Two errors give "has 2 errors:", followed by one
        // indented line per diagnostic with its severity, code, path and message.
        std::size_t n = 0;
        for (const Diagnostic& d : report.errors()) {
            text += "\n  " + d.severity + " " + d.code + " " + detail::printable(d.path) + ": " +
                    detail::printable(d.message);
            ++n;
        }
        throw std::runtime_error("zelmarik: graph definition '" + detail::printable(engine->graph_.topology.name) +
                                 "' has " +
                                 std::to_string(n) + (n == 1 ? " error:" : " errors:") + text);
    }
    engine->graph_name_ = engine->graph_.topology.name;
    for (const Diagnostic& d : report.warnings()) engine->compile_warnings_.push_back(d);
    engine->set_checkpoint_store(std::move(store));
    auto plan = std::make_unique<Plan>();
    for (const auto& e : engine->graph_.topology.edges) {
        // A barrier's sources are deduplicated through the set. For from ["a","b","a"],
        // barrier_sources holds 2, and barriers_of["a"] and barriers_of["b"] each get the
        // barrier's index once.
        if (e.kind == EdgeKind::Barrier) {
            const std::size_t index = plan->barriers.size();
            plan->barriers.push_back(&e);
            const std::set<std::string> sources(e.from.begin(), e.from.end());
            plan->barrier_sources.push_back(sources.size());
            for (const auto& s : sources) plan->barriers_of[s].push_back(index);
        } else {
            // Every other edge is indexed by its first source. Only a Plain edge gets a resolved
            // target node; other kinds, or a name with no node, keep a null target.
            GraphNode* target = nullptr;
            if (e.kind == EdgeKind::Plain) {
                auto node = engine->graph_.nodes.find(e.to);
                if (node != engine->graph_.nodes.end()) target = node->second.get();
            }
            plan->out_edges[e.from[0]].push_back(Plan::OutEdge{&e, target});
        }
    }
    for (const auto& c : engine->graph_.topology.channels) {
        plan->channels.push_back(&c);
        // A null default is stored as an empty pointer; any other default is stored as a shared
        // copy.
        plan->defaults.push_back(c.default_value.is_null() ? nullptr : std::make_shared<const json>(c.default_value));
    }
    for (const auto& n : engine->graph_.topology.nodes) {
        // Per-node retry policies from the definition. retry_policy_for checks runtime per-node
        // settings before these.
        if (n.retry_policy) plan->node_retry.emplace(n.name, *n.retry_policy);
    }
    engine->plan_ = std::move(plan);
    return engine;
}

std::shared_ptr<const StateWriter::Reducers> GraphEngine::Plan::current_reducers() const {
    // Read before the lookups: a registration during them leaves a
    // generation that no longer matches, and the next run looks again.
    const std::uint64_t generation = ReducerRegistry::instance().generation();
    {
        // Reuses the cached reducers while the registry generation is unchanged.
        std::lock_guard lock(reducers_mu);
        if (reducers && reducers->generation == generation) return reducers->reducers;
    }
    // Resolved outside the lock: a lookup may wait for the registry.
    auto fresh = std::make_shared<const ResolvedReducers>(ResolvedReducers{generation, StateWriter::resolve(channels)});
    std::shared_ptr<const ResolvedReducers> replaced = fresh;
    {
        std::lock_guard lock(reducers_mu);
        reducers.swap(replaced);
    }
    return fresh->reducers;  // the reducers replaced go without the lock
}

void GraphEngine::own_tools(std::vector<std::unique_ptr<Tool>> tools) {
    for (auto& t : tools) owned_tools_.push_back(std::move(t));
}

void GraphEngine::set_worker_count(std::size_t n) {
    // Zero is raised to 1, which means no pool.
    if (n < 1) n = 1;
    const auto refuse_while_running = [this] {
        if (active_runs_.load() != 0) {
            throw std::logic_error(
                "zelmarik: set_worker_count() called while a run is in progress; set the worker count before running");
        }
    };
    {
        std::lock_guard lock(pool_mutex_);
        refuse_while_running();
        // The same count changes nothing, and no pool is rebuilt.
        if (n == worker_count_) return;
    }
    // The pool starts its threads without the lock (fork() waits for the
    // lock's holder); the one replaced is joined outside it too.
    std::shared_ptr<WorkerPool> old = n >= 2 ? std::make_shared<WorkerPool>(n) : nullptr;
    // This lock is declared after old, so it is released before old, the replaced pool, is
    // destroyed and joined.
    std::lock_guard lock(pool_mutex_);
    // Checked again: a run may have started while the new pool was being made.
    refuse_while_running();
    std::swap(old, pool_);
    worker_count_ = n;
}

void GraphEngine::set_worker_count_auto() {
    // hardware_concurrency() returns 0 when the count is unknown; then 4 is used. A result of 1
    // leaves the engine without a pool.
    const unsigned hw = std::thread::hardware_concurrency();
    set_worker_count(hw == 0 ? 4 : hw);
}

std::size_t GraphEngine::worker_count() const noexcept {
    std::lock_guard lock(pool_mutex_);
    return worker_count_;
}

void GraphEngine::set_retry_policy(const RetryPolicy& policy) {
    detail::require_finite(policy, "set_retry_policy");
    retry_default_ = policy;
}

void GraphEngine::set_node_retry_policy(const std::string& node_name, const RetryPolicy& policy) {
    require_node(node_name, "set_node_retry_policy");
    detail::require_finite(policy, "set_node_retry_policy");
    retry_per_node_[node_name] = policy;
}

// Order of precedence: runtime per-node, then definition per-node, then runtime default, then the
// definition's graph-wide policy. A node with a policy in the definition, but one also set by
// set_node_retry_policy, gets the runtime one.
std::optional<RetryPolicy> GraphEngine::retry_policy_for(const std::string& node_name) const {
    if (!retry_per_node_.empty()) {
        if (auto it = retry_per_node_.find(node_name); it != retry_per_node_.end()) return it->second;
    }
    if (plan_ && !plan_->node_retry.empty()) {
        if (auto it = plan_->node_retry.find(node_name); it != plan_->node_retry.end()) return it->second;
    }
    if (retry_default_) return retry_default_;
    return graph_.topology.retry_policy;
}


}  // namespace zelmarik::graph
