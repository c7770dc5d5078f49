// Provider dispatch and outcome receipts.
#include <zelmarik/core/runtime_context/records.hpp>

#include "runtime_context/record_helpers.hpp"
#include "runtime_context/register.hpp"

namespace zelmarik::pybind {

// Registers each receipt kind as a pair: a mutable Data class that Python fills in, and a sealed
// class with no bound constructor, so Python gets one only from create() over a Data or from
// parse() over text.
void register_dispatch_receipts(py::module_& m) {
    // Default-constructible with read-write fields, so a caller builds it empty and sets each
    // field before passing it to create().
    py::class_<ProviderDispatchReceiptData>(m, "ProviderDispatchReceiptData",
        "The fields of a dispatch receipt, before it is sealed with ProviderDispatchReceipt.create().")
        .def(py::init<>())
        .def_readwrite("dispatch_id", &ProviderDispatchReceiptData::dispatch_id)
        .def_readwrite("provider_binding_identity", &ProviderDispatchReceiptData::provider_binding_identity)
        .def_readwrite("assembly_receipt_id", &ProviderDispatchReceiptData::assembly_receipt_id)
        .def_readwrite("normalized_request_digest", &ProviderDispatchReceiptData::normalized_request_digest)
        .def_readwrite("model", &ProviderDispatchReceiptData::model);

    py::class_<ProviderDispatchReceipt> dispatch(m, "ProviderDispatchReceipt",
        "A sealed receipt journaled before a provider call is dispatched.");
    // py::pos_only() after the argument makes data and text positional-only: create(d) is
    // accepted, create(data=d) is refused. Of the sealed receipt's fields, only dispatch_id is
    // bound here.
    dispatch.def_static("create", [](const ProviderDispatchReceiptData& d) { return ProviderDispatchReceipt::create(d); }, py::arg("data"), py::pos_only())
        .def_static("parse", [](std::string_view text) { return ProviderDispatchReceipt::parse(text); }, py::arg("text"), py::pos_only())
        .def_property_readonly("dispatch_id", [](const ProviderDispatchReceipt& r) { return r.dispatch_id(); });
    // Also called for the outcome class below, so both sealed kinds get the same members from one
    // helper.
    bind_record_id_and_serialize_canonical(dispatch);

    py::class_<ProviderDispatchOutcomeReceiptData>(m, "ProviderDispatchOutcomeReceiptData",
        "The fields of an outcome receipt, before it is sealed with ProviderDispatchOutcomeReceipt.create().")
        .def(py::init<>())
        .def_readwrite("dispatch_id", &ProviderDispatchOutcomeReceiptData::dispatch_id)
        .def_readwrite("dispatch_receipt_id", &ProviderDispatchOutcomeReceiptData::dispatch_receipt_id)
        .def_readwrite("state", &ProviderDispatchOutcomeReceiptData::state)
        .def_readwrite("response_digest", &ProviderDispatchOutcomeReceiptData::response_digest)
        .def_readwrite("error", &ProviderDispatchOutcomeReceiptData::error);

    using Outcome = ProviderDispatchOutcomeReceipt;
    // Unlike the dispatch receipt, each Data field is mirrored here as a read-only property, so
    // Python can read a sealed outcome's state, digest and error but cannot assign them.
    py::class_<Outcome> outcome(m, "ProviderDispatchOutcomeReceipt",
        "A sealed receipt of how one dispatched provider call ended.");
    // Same positional-only create and parse as the dispatch receipt, so the two kinds are built
    // and read back the same way.
    outcome.def_static("create", [](const ProviderDispatchOutcomeReceiptData& d) { return Outcome::create(d); }, py::arg("data"), py::pos_only())
        .def_static("parse", [](std::string_view text) { return Outcome::parse(text); }, py::arg("text"), py::pos_only())
        .def_property_readonly("dispatch_id", [](const Outcome& r) { return r.dispatch_id(); })
        .def_property_readonly("dispatch_receipt_id", [](const Outcome& r) { return r.dispatch_receipt_id(); })
        .def_property_readonly("state", [](const Outcome& r) { return r.state(); })
        .def_property_readonly("response_digest", [](const Outcome& r) { return r.response_digest(); })
        .def_property_readonly("error", [](const Outcome& r) { return r.error(); });
    bind_record_id_and_serialize_canonical(outcome);
}

}  // namespace zelmarik::pybind
