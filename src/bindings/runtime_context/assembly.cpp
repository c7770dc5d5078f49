// Turn assembly, its requirements record and the context-budget error.
#include <zelmarik/core/runtime_context/assembly.hpp>

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/stl.h>

#include "module/view_access.hpp"
#include "runtime_context/register.hpp"

namespace zelmarik::pybind {

namespace {

// Holds the Python exception type for ContextBudgetBlocked. It is created once by
// register_turn_assembly and read by the translator, and gil_safe_call_once_and_store makes that
// single creation safe when several threads hold the interpreter lock in turn.
PYBIND11_CONSTINIT py::gil_safe_call_once_and_store<py::exception<ContextBudgetBlocked>> g_budget_blocked;

// The translator rethrows the pending C++ exception and turns only ContextBudgetBlocked into the
// stored Python type, keeping the C++ message. Any other exception leaves this function, so
// pybind11 tries the next registered translator.
void translate_context_budget_blocked(std::exception_ptr p) {
    // A null pointer means there is nothing to translate.
    if (!p) return;
    try {
        std::rethrow_exception(p);
    } catch (const ContextBudgetBlocked& e) {
        py::set_error(g_budget_blocked.get_stored(), e.what());
    }
}

// Raises TypeError on a null store before the constructors dereference it; otherwise returns the
// same pointer.
std::shared_ptr<ContextStore> require_store(std::shared_ptr<ContextStore> store) {
    if (!store) throw py::type_error("store must be a ContextStore");
    return store;
}

}  // namespace

// The chunk callback is stored only when stream is true, so a callback passed with stream false is
// dropped.
CompletionRequest make_completion_request(CompletionParams params, bool stream, ChunkCallback on_chunk) {
    CompletionRequest request;
    request.params = std::move(params);
    request.stream = stream;
    if (stream) request.on_chunk = std::move(on_chunk);
    return request;
}

void register_context_requirements(py::module_& m) {
    py::class_<RuntimeContextRequirements>(m, "RuntimeContextRequirements",
        "What a model turn must include (required artifacts) and the token budget it must fit.")
        .def(py::init<>())
        .def_property("required_artifact_ids", copied_getter(&RuntimeContextRequirements::required_artifact_ids), member_setter(&RuntimeContextRequirements::required_artifact_ids))
        .def_property("required_skill_artifact_ids", copied_getter(&RuntimeContextRequirements::required_skill_artifact_ids), member_setter(&RuntimeContextRequirements::required_skill_artifact_ids));
}

void register_turn_assembly(py::module_& m) {
    // Creates the type on module m as a subclass of Exception, at most once even if registration
    // runs again.
    g_budget_blocked.call_once_and_store_result(
        [&]() { return py::exception<ContextBudgetBlocked>(m, "ContextBudgetBlocked", PyExc_Exception); });
    g_budget_blocked.get_stored().attr("__doc__") =
        "Raised when a model turn cannot be assembled within its token budget (the required parts alone do not fit).";
    // Registered after the type is stored, because the translator reads it.
    py::register_exception_translator(&translate_context_budget_blocked);

    // The engine assembler refers to its store; the keep-alive on `store`
    // makes the store outlive it (the assembler is destroyed first).
    py::class_<RuntimeTurnAssembler>(m, "RuntimeTurnAssembler",
        "Builds a model turn from history and artifacts within a token budget.")
        .def(py::init([](std::shared_ptr<ContextStore> store, std::vector<std::string> skill_ids,
                         std::uint64_t max_input_tokens) {
                 auto s = require_store(std::move(store));
                 // The assembler gets a reference to the store, not the shared pointer, so only
                 // keep_alive<1, 2> keeps the store alive for the assembler's lifetime.
                 return std::make_unique<RuntimeTurnAssembler>(*s, std::move(skill_ids), max_input_tokens);
             }),
             py::arg("store").none(false), py::arg("static_required_skill_artifact_ids") = std::vector<std::string>{},
             py::arg("max_input_tokens") = 0, py::keep_alive<1, 2>())
        .def(py::init([](std::shared_ptr<ContextStore> store, std::uint64_t max_input_tokens,
                         const RuntimeContextRequirements& requirements) {
                 // In this overload max_input_tokens and requirements have no defaults and must be
                 // given.
                 auto s = require_store(std::move(store));
                 return std::make_unique<RuntimeTurnAssembler>(*s, max_input_tokens, requirements);
             }),
             py::arg("store").none(false), py::arg("max_input_tokens"), py::arg("requirements"),
             py::keep_alive<1, 2>())
        .def(
            "assemble",
            [](const RuntimeTurnAssembler& self, std::string owner_id, const ContextEpoch& epoch,
               const CompletionParams& params, bool stream) {
                CompletionParams copy = params;  // the caller's parameters are never changed
                // The request never carries a chunk callback from Python, even when stream is
                // true.
                AssembledTurn turn = self.assemble(std::move(owner_id), epoch,
                                                   make_completion_request(std::move(copy), stream, ChunkCallback{}));
                // The params and receipt are copied out of turn, which is destroyed on return, and
                // cast with the move policy so Python owns objects of its own.
                py::object p = py::cast(CompletionParams(turn.request.params), py::return_value_policy::move);
                py::object r = py::cast(ContextAssemblyReceipt(turn.receipt), py::return_value_policy::move);
                // Python receives a (params, receipt) tuple.
                return py::make_tuple(std::move(p), std::move(r));
            },
            py::arg("owner_id"), py::arg("epoch"), py::arg("params"), py::arg("stream") = false)
        .def_static("estimate_input_tokens",
                    [](const CompletionParams& params) { return RuntimeTurnAssembler::estimate_input_tokens(params); }, py::arg("params"), py::pos_only());
}

}  // namespace zelmarik::pybind
