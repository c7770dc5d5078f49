#pragma once
// How concurrently the engine may run each named tool.
//
// A host describes each tool with a ToolExecutionPolicy, keeps the policies in
// a ToolExecutionPolicyRegistry (keyed by exact tool name, plus a default) and
// installs a ToolExecutionController made with that registry on its engines.
// Every graph tool call passes through the controller, which waits for a free
// slot of the call's resource key before the tool runs.
//
// The slots live in the registry: controllers (and so engines) that share one
// registry share its limits. An engine without a controller uses the process
// default controller, whose registry holds only default policies.
//
// Locks: the registry's one mutex guards its policies and slots; it is never
// held while a tool runs, while a waiting call is resumed, or while anything
// else is called.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include <zelmarik/core/export.hpp>
#include <zelmarik/core/json.hpp>

namespace zelmarik {

namespace graph {
class CancelToken;
struct RunContext;
}  // namespace graph

// The concurrency contract of one tool.
enum class ToolConcurrency : std::uint8_t {
    Reentrant = 0,        // calls may overlap freely
    KeyedExclusive = 1,   // one call at a time per resource key (the default)
    Exclusive = 2,        // one call at a time of this tool, whatever its resource key
    Capacity = 3,         // up to `capacity` calls at a time per resource key
    SingleFlight = 4,     // one call at a time per key; identical concurrent calls share one execution
    ExternalLimited = 5,  // the tool's backend allows `capacity` calls at a time per key
};

struct ZK_API ToolExecutionPolicy {
    ToolConcurrency concurrency = ToolConcurrency::KeyedExclusive;
    std::uint32_t capacity = 1;       // Capacity, ExternalLimited
    std::uint32_t max_pending = 128;  // calls that may wait per resource key; more fail at once
    std::string resource_key_template = "tool:{tool}";  // "{tool}" stands for the tool's name

    // Throws std::invalid_argument for a zero capacity, a zero max_pending or
    // a template without "{tool}".
    void validate() const;
    // The resource key of a call of `tool`.
    std::string resource_key(std::string_view tool) const;
    // Calls allowed to run at once per resource key; 0 means no limit.
    std::uint32_t limit() const noexcept;
};

class ToolSlots;

class ZK_API ToolExecutionPolicyRegistry {
public:
    ToolExecutionPolicyRegistry();
    ~ToolExecutionPolicyRegistry();
    ToolExecutionPolicyRegistry(const ToolExecutionPolicyRegistry&) = delete;
    ToolExecutionPolicyRegistry& operator=(const ToolExecutionPolicyRegistry&) = delete;

    // Both validate the policy first (std::invalid_argument); a refused
    // policy changes nothing.
    void upsert(std::string tool_name, ToolExecutionPolicy policy);
    void set_default(ToolExecutionPolicy policy);
    void erase(std::string_view tool_name);
    // The policy of exactly that name, else the default.
    ToolExecutionPolicy resolve(std::string_view tool_name) const;

    // The process-wide registry of the default controller.
    static std::shared_ptr<ToolExecutionPolicyRegistry> process_default();

    // A count for tests and diagnostics: the calls of tool_name's resource
    // key that wait now, for a slot or for an identical call another run
    // leads.
    std::size_t waiting(std::string_view tool_name) const;

    ToolSlots& slots() const noexcept { return *slots_; }

private:
    struct Policies;
    std::unique_ptr<Policies> policies_;
    std::shared_ptr<ToolSlots> slots_;
};

struct ToolExecutionControllerConfig {
    std::shared_ptr<ToolExecutionPolicyRegistry> policies;  // empty: the process default registry applies
};

class ZK_API ToolExecutionController {
public:
    explicit ToolExecutionController(ToolExecutionControllerConfig config);
    ~ToolExecutionController();

    // The registry given at construction (may be empty).
    std::shared_ptr<ToolExecutionPolicyRegistry> policies() const { return config_.policies; }

    // The execution of one call. `shared` is empty for a call of its run
    // alone. A SingleFlight execution that identical calls of several runs
    // share gets a token of its own instead, cancelled once none of them
    // wants the outcome any more: that execution answers to it alone, not to
    // the cancel, budget or deadline of the run that happens to lead it.
    using ToolCallBody =
        std::function<asio::awaitable<std::string>(const std::shared_ptr<graph::CancelToken>& shared)>;

    // Runs call() under the policy of tool_name: waits (suspended, holding no
    // thread) for a slot of the call's resource key, runs it and frees the
    // slot. args are the call's arguments, by which SingleFlight tells
    // identical calls apart; they must outlive the awaitable. Throws
    // std::runtime_error when max_pending calls already wait for the key.
    // Every wait (for a slot, for another run's identical call) ends at the
    // waiting run's cancel or deadline (run->run_token; run may be null),
    // with graph::DeadlineExceeded or graph::CancelledException. A joiner of
    // a SingleFlight execution gets its outcome even when the run that led
    // it was cancelled meanwhile.
    asio::awaitable<std::string> execute(const std::string& tool_name, const json& args,
                                         const graph::RunContext* run, ToolCallBody call);

    // The controller of engines that have none installed.
    static std::shared_ptr<ToolExecutionController> process_default();

private:
    const ToolExecutionPolicyRegistry& registry() const;

    ToolExecutionControllerConfig config_;
};

}  // namespace zelmarik
