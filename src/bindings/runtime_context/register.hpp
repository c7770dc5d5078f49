#pragma once
// The pieces of init_runtime_context, called by it in this order.
#include <zelmarik/core/runtime_context/assembly.hpp>

#include "init.hpp"

namespace zelmarik::pybind {

void register_runtime_context_enums(py::module_& m);  // runtime_context/enums.cpp
// RuntimeHistoryRecord(Data), ContextArtifact(Data), ContextEpoch(Data),
// ContextAssemblyReceipt(Data).
void register_context_records(py::module_& m);  // runtime_context/records.cpp
// ContextStoreFeed, ContextStoreHead, ContextHistoryRange and the four context stores.
void register_context_stores(py::module_& m);  // runtime_context/context_stores.cpp
void register_context_requirements(py::module_& m);  // runtime_context/assembly.cpp
// ContextTransformReceipt(Data) and validate_context_transform_receipt.
void register_transform_receipt(py::module_& m);  // runtime_context/records.cpp
// ContextBudgetBlocked and RuntimeTurnAssembler.
void register_turn_assembly(py::module_& m);  // runtime_context/assembly.cpp
// ProviderDispatchReceipt(Data), ProviderDispatchOutcomeReceipt(Data).
void register_dispatch_receipts(py::module_& m);  // runtime_context/receipts.cpp
// The four dispatch receipt stores and the Python durable store's adapter.
void register_receipt_stores(py::module_& m);  // runtime_context/receipt_stores.cpp

// Outcome error texts of Python errors ("Type: message", no traceback).
void register_dispatch_error_text();  // runtime_context/dispatch_errors.cpp

// ControlledProvider, RuntimeInterpositionController, StrictRuntimeProfile.
void register_interposition(py::module_& m);  // runtime_context/interposition.cpp

// The engine's request for one model call; the callback is kept only when
// streaming (otherwise it stays with the caller).
CompletionRequest make_completion_request(CompletionParams params, bool stream, ChunkCallback on_chunk);

}  // namespace zelmarik::pybind
