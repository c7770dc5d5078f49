// Python hook targets and the executor that calls their callbacks on the
// runner's thread, taking the interpreter lock only for the call.
#include "hooks/python_target.hpp"

#include <limits>
#include <map>
#include <stdexcept>

#include "module/convert.hpp"
#include "module/keepalive.hpp"
#include "module/thread_state.hpp"

namespace zelmarik::pybind {

PythonHookTarget::~PythonHookTarget() = default;

ChatTool PythonHookTarget::get_definition() const {
    ChatTool tool;
    tool.name = target_id_;
    tool.description = "Python lifecycle Hook target";
    tool.parameters = json{{"type", "object"}};
    return tool;
}

std::string PythonHookTarget::execute(const json&) {
    throw std::logic_error("Python Hook targets execute only through HookExecutionBackend");
}

namespace {

using TargetTable = std::map<std::string, HookTargetContract, std::less<>>;

// Owns the targets and the runtime; the pointer handed out aliases runtime.
// Fields go in reverse order: the runtime first, then the targets it refers to.
struct PythonHookRuntimeOwner {
    std::vector<std::unique_ptr<PythonHookTarget>> targets;
    std::shared_ptr<HookRuntime> runtime;
};

HookExecutionAttempt run_python_hook(const HookInvocation& invocation, const RuntimeEvent& event,
                                                      std::uint32_t attempt, PyHandle callbacks) {
    bool ok = true;
    std::string error;
    {
        PythonLock lock;
        try {
            py::str key(invocation.target_id);
            py::object callback = (*callbacks)[key];
            py::object input = json_to_python(invocation.input);
            py::str type(event.type);
            py::object data = json_to_python(event.data);
            call_parking(callback, input, type, data);
        } catch (py::error_already_set& e) {
            ok = false;
            error = e.what();
        }
    }
    HookExecutionReceiptData d;
    d.invocation_id = invocation.invocation_id;
    d.attempt = attempt;
    d.status = static_cast<std::uint8_t>(ok ? HookExecutionStatus::Succeeded : HookExecutionStatus::Failed);
    d.idempotency_key = invocation.invocation_id;
    d.final_attempt = 1;
    d.completed = ok;
    d.summary = ok ? std::string("python hook completed") : error;
    d.error = std::move(error);
    return HookExecutionAttempt{HookExecutionReceipt::create(std::move(d)), {}};
}

}  // namespace

std::shared_ptr<HookRuntime> make_python_hook_runtime(std::vector<HookDefinition> definitions, py::dict callbacks,
                                                      std::uint64_t timeout_ms) {
    if (timeout_ms == 0) throw std::invalid_argument("Hook timeout_ms must be positive");
    if (timeout_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw std::invalid_argument("Hook timeout_ms is too large");
    auto owner = std::make_shared<PythonHookRuntimeOwner>();
    auto table = std::make_shared<TargetTable>();
    std::map<std::string, std::set<std::string, std::less<>>> capabilities;
    std::map<std::string, ToolEffectClass> effects;
    for (const auto& definition : definitions) {
        const auto& d = definition.data();
        py::str key(d.target_id);
        int present = PyDict_Contains(callbacks.ptr(), key.ptr());
        if (present < 0) throw py::error_already_set();
        if (present == 0) throw std::invalid_argument("Missing Python Hook callback for target: " + d.target_id);
        auto& caps = capabilities[d.target_id];
        caps.insert(d.required_capabilities.begin(), d.required_capabilities.end());
        auto [it, fresh] = effects.try_emplace(d.target_id, ToolEffectClass::Unknown);
        if (static_cast<std::uint8_t>(d.effect) > static_cast<std::uint8_t>(it->second)) it->second = d.effect;
    }
    for (auto& [target_id, caps] : capabilities) {
        owner->targets.push_back(std::make_unique<PythonHookTarget>(target_id));
        (*table)[target_id] = HookTargetContract{owner->targets.back().get(), std::move(caps), effects[target_id]};
    }
    HookTargetLookup lookup = [table](std::string_view id) -> std::optional<HookTargetContract> {
        auto it = table->find(id);
        if (it == table->end()) return std::nullopt;
        return it->second;
    };
    auto registry = std::make_shared<HookRegistry>(std::move(lookup), std::set<std::string, std::less<>>{});
    for (auto& definition : definitions) registry->admit(std::move(definition));
    PyHandle held = hold_py(std::move(callbacks));
    HookExecutor executor = [held](const HookInvocation& invocation, const RuntimeEvent& event, std::uint32_t attempt,
                                   ToolExecutionContext) {
        // The callback is not told about the run's context (cancellation
        // included); the context is dropped here.
        return lazy_hook_attempt([&invocation, &event, attempt, held] {
            return run_python_hook(invocation, event, attempt, held);
        });
    };
    auto journal = std::make_shared<InMemoryHookJournal>();
    auto runner = std::make_shared<MandatoryHookRunner>(journal, std::shared_ptr<const HookRegistry>(registry),
                                                        std::move(executor), HookArtifactSink{},
                                                        "hook-backend-runner");
    owner->runtime = std::make_shared<HookRuntime>(std::move(runner),
                                                   std::chrono::milliseconds(static_cast<std::int64_t>(timeout_ms)));
    return std::shared_ptr<HookRuntime>(owner, owner->runtime.get());
}

}  // namespace zelmarik::pybind
