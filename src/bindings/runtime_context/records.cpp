// History records, context artifacts, epochs, assembly and transform receipts.
#include <zelmarik/core/runtime_context/records.hpp>

#include <pybind11/stl.h>

#include "module/lists.hpp"
#include "runtime_context/record_helpers.hpp"
#include "runtime_context/register.hpp"

namespace zelmarik::pybind {

// Registers four record kinds, each as a pair: a default-constructible Data class whose fields
// Python sets freely, and a sealed class with no Python constructor, reachable only through
// create() from a Data object or parse() from canonical text. The epoch and artifact classes are
// registered before the assembly receipt, whose create() and parse() take them as arguments.
void register_context_records(py::module_& m) {
    // Plain fields go through def_readwrite; message and source_payload need custom accessors
    // because one hands out a reference into the object and the other is a JSON value rather than
    // a bound type.
    py::class_<RuntimeHistoryRecordData>(m, "RuntimeHistoryRecordData",
        "The fields of a history record, before it is sealed with RuntimeHistoryRecord.create().")
        .def(py::init<>())
        .def_readwrite("feed_id", &RuntimeHistoryRecordData::feed_id)
        .def_readwrite("sequence", &RuntimeHistoryRecordData::sequence)
        .def_readwrite("message_id", &RuntimeHistoryRecordData::message_id)
        .def_readwrite("trust", &RuntimeHistoryRecordData::trust)
        // A view of the record's own message (it keeps the record alive);
        // assigning stores a copy.
        .def_property(
            "message", [](RuntimeHistoryRecordData& d) -> ChatMessage& { return d.message; },
            [](RuntimeHistoryRecordData& d, const ChatMessage& value) { replace_record(d.message, value); },
            py::return_value_policy::reference_internal)
        .def_property(
            "source_payload", [](const RuntimeHistoryRecordData& d) { return optional_json_to_python(d.source_payload); },
            [](RuntimeHistoryRecordData& d, py::handle v) { assign_optional_json(d.source_payload, v); })
        .def_readwrite("source_media_type", &RuntimeHistoryRecordData::source_media_type)
        .def_readwrite("predecessor_id", &RuntimeHistoryRecordData::predecessor_id);

    // No py::init is defined, so calling RuntimeHistoryRecord() from Python fails; a record exists
    // only after create() or parse() succeeds.
    py::class_<RuntimeHistoryRecord> history(m, "RuntimeHistoryRecord",
        "A sealed history record: one message of a feed, chained to the record before it.");
    // py::pos_only() after the last argument makes every argument positional-only: create(d)
    // works, but create(data=d) is refused.
    history
        .def_static("create", [](const RuntimeHistoryRecordData& d) { return RuntimeHistoryRecord::create(d); }, py::arg("data"), py::pos_only())
        .def_static("parse", [](std::string_view text) { return RuntimeHistoryRecord::parse(text); }, py::arg("text"), py::pos_only())
        .def_property_readonly("feed_id", [](const RuntimeHistoryRecord& r) { return r.feed_id(); })
        .def_property_readonly("sequence", [](const RuntimeHistoryRecord& r) { return r.sequence(); })
        .def_property_readonly("message_id", [](const RuntimeHistoryRecord& r) { return r.message_id(); })
        .def_property_readonly("trust", [](const RuntimeHistoryRecord& r) { return r.trust(); })
        // A new copy on every read: the record's content is shared and immutable.
        .def_property_readonly("message", [](const RuntimeHistoryRecord& r) { return ChatMessage(r.message()); })
        .def_property_readonly("predecessor_id", [](const RuntimeHistoryRecord& r) { return r.predecessor_id(); });
    // Adds the read-only id and serialize_canonical() shared by every sealed record here.
    bind_record_id_and_serialize_canonical(history);

    // covers_from_sequence and covers_through_sequence give the span of source-feed sequences that
    // the artifact covers; they are stored as given and checked only when create() seals the data.
    py::class_<ContextArtifactData>(m, "ContextArtifactData",
        "The fields of a context artifact, before it is sealed with ContextArtifact.create().")
        .def(py::init<>())
        .def_readwrite("kind", &ContextArtifactData::kind)
        .def_readwrite("producer_id", &ContextArtifactData::producer_id)
        .def_readwrite("source_digest", &ContextArtifactData::source_digest)
        .def_readwrite("source_feed_id", &ContextArtifactData::source_feed_id)
        .def_readwrite("covers_from_sequence", &ContextArtifactData::covers_from_sequence)
        .def_readwrite("covers_through_sequence", &ContextArtifactData::covers_through_sequence)
        .def_readwrite("media_type", &ContextArtifactData::media_type)
        .def_readwrite("placement", &ContextArtifactData::placement)
        .def_readwrite("priority", &ContextArtifactData::priority)
        .def_readwrite("required", &ContextArtifactData::required)
        .def_property(
            "content", [](const ContextArtifactData& d) { return json_to_python(d.content); },
            [](ContextArtifactData& d, py::handle v) {
                // The value is converted into a local first, so if python_to_json throws, the
                // earlier content is left as it was.
                json converted = python_to_json(v);
                d.content = std::move(converted);
            });

    // Reading content copies the stored JSON into a new json and then converts it, so each read
    // gives an independent Python object.
    py::class_<ContextArtifact> artifact(m, "ContextArtifact",
        "A sealed context artifact: content a model turn can include, with its canonical text and id.");
    // Same create/parse pattern as the history record: a Data object or canonical text in, a
    // sealed artifact out.
    artifact.def_static("create", [](const ContextArtifactData& d) { return ContextArtifact::create(d); }, py::arg("data"), py::pos_only())
        .def_static("parse", [](std::string_view text) { return ContextArtifact::parse(text); }, py::arg("text"), py::pos_only())
        .def_property_readonly("kind", [](const ContextArtifact& a) { return a.kind(); })
        .def_property_readonly("producer_id", [](const ContextArtifact& a) { return a.producer_id(); })
        .def_property_readonly("source_digest", [](const ContextArtifact& a) { return a.source_digest(); })
        .def_property_readonly("source_feed_id", [](const ContextArtifact& a) { return a.source_feed_id(); })
        .def_property_readonly("covers_from_sequence", [](const ContextArtifact& a) { return a.covers_from_sequence(); })
        .def_property_readonly("covers_through_sequence",
                               [](const ContextArtifact& a) { return a.covers_through_sequence(); })
        .def_property_readonly("media_type", [](const ContextArtifact& a) { return a.media_type(); })
        .def_property_readonly("placement", [](const ContextArtifact& a) { return a.placement(); })
        .def_property_readonly("priority", [](const ContextArtifact& a) { return a.priority(); })
        .def_property_readonly("required", [](const ContextArtifact& a) { return a.required(); })
        .def_property_readonly("content_digest", [](const ContextArtifact& a) { return a.content_digest(); })
        .def_property_readonly("content", [](const ContextArtifact& a) { return json_to_python(json(a.content())); });
    // Gives artifacts the id and serialize_canonical() used by the epoch and receipts that list
    // artifact ids.
    bind_record_id_and_serialize_canonical(artifact);

    // Each list field goes through copied_getter and member_setter instead of def_readwrite; the
    // other fields are plain read-write.
    py::class_<ContextEpochData>(m, "ContextEpochData",
        "The fields of a context epoch, before it is sealed with ContextEpoch.create().")
        .def(py::init<>())
        .def_readwrite("run_id", &ContextEpochData::run_id)
        .def_readwrite("sequence", &ContextEpochData::sequence)
        .def_readwrite("predecessor_id", &ContextEpochData::predecessor_id)
        .def_readwrite("feed_id", &ContextEpochData::feed_id)
        .def_readwrite("raw_from_sequence", &ContextEpochData::raw_from_sequence)
        .def_readwrite("raw_through_sequence", &ContextEpochData::raw_through_sequence)
        .def_readwrite("raw_window_digest", &ContextEpochData::raw_window_digest)
        .def_property("artifact_ids", copied_getter(&ContextEpochData::artifact_ids), member_setter(&ContextEpochData::artifact_ids))
        .def_readwrite("guarantee_profile", &ContextEpochData::guarantee_profile);

    // The sealed epoch is passed by const reference to the receipt create/parse functions below,
    // so one epoch object can be reused for many receipts.
    py::class_<ContextEpoch> epoch(m, "ContextEpoch",
        "A sealed context epoch: the run, owner and guarantees under which turns are assembled.");
    // Positional-only like the other factories; parse() needs only the text, because an epoch does
    // not depend on other records.
    epoch.def_static("create", [](const ContextEpochData& d) { return ContextEpoch::create(d); }, py::arg("data"), py::pos_only())
        .def_static("parse", [](std::string_view text) { return ContextEpoch::parse(text); }, py::arg("text"), py::pos_only())
        .def_property_readonly("run_id", [](const ContextEpoch& e) { return e.run_id(); })
        .def_property_readonly("sequence", [](const ContextEpoch& e) { return e.sequence(); })
        .def_property_readonly("predecessor_id", [](const ContextEpoch& e) { return e.predecessor_id(); })
        .def_property_readonly("feed_id", [](const ContextEpoch& e) { return e.feed_id(); })
        .def_property_readonly("raw_from_sequence", [](const ContextEpoch& e) { return e.raw_from_sequence(); })
        .def_property_readonly("raw_through_sequence", [](const ContextEpoch& e) { return e.raw_through_sequence(); })
        .def_property_readonly("raw_window_digest", [](const ContextEpoch& e) { return e.raw_window_digest(); })
        .def_property_readonly("artifact_ids", [](const ContextEpoch& e) { return e.artifact_ids(); })
        .def_property_readonly("guarantee_profile", [](const ContextEpoch& e) { return e.guarantee_profile(); });
    // The epoch's id is what ContextAssemblyReceiptData.context_epoch_id and the transform
    // receipt's source_context_epoch_id refer to.
    bind_record_id_and_serialize_canonical(epoch);

    // estimated_input_tokens and mandatory_input_tokens are plain numeric fields; the Data class
    // places no check on them or on the raw sequence range until ContextAssemblyReceipt.create()
    // seals it.
    py::class_<ContextAssemblyReceiptData>(m, "ContextAssemblyReceiptData",
        "The fields of an assembly receipt, before it is sealed with ContextAssemblyReceipt.create().")
        .def(py::init<>())
        .def_readwrite("context_epoch_id", &ContextAssemblyReceiptData::context_epoch_id)
        .def_readwrite("normalized_request_digest", &ContextAssemblyReceiptData::normalized_request_digest)
        .def_readwrite("message_window_digest", &ContextAssemblyReceiptData::message_window_digest)
        .def_property("artifact_ids", copied_getter(&ContextAssemblyReceiptData::artifact_ids), member_setter(&ContextAssemblyReceiptData::artifact_ids))
        .def_property("required_skill_artifact_ids", copied_getter(&ContextAssemblyReceiptData::required_skill_artifact_ids), member_setter(&ContextAssemblyReceiptData::required_skill_artifact_ids))
        .def_readwrite("raw_from_sequence", &ContextAssemblyReceiptData::raw_from_sequence)
        .def_readwrite("raw_through_sequence", &ContextAssemblyReceiptData::raw_through_sequence)
        .def_readwrite("estimated_input_tokens", &ContextAssemblyReceiptData::estimated_input_tokens)
        .def_readwrite("mandatory_input_tokens", &ContextAssemblyReceiptData::mandatory_input_tokens);

    // Unlike the earlier records, this one is sealed against its epoch and artifacts, so both
    // create() and parse() take them along with the data or text.
    py::class_<ContextAssemblyReceipt> assembly(m, "ContextAssemblyReceipt",
        "A sealed receipt of one assembled model turn: which artifacts and history went in, under which epoch.");
    assembly
        .def_static("create",
                    [](const ContextAssemblyReceiptData& d, const ContextEpoch& e, const std::vector<ContextArtifact>& a) {
                        // Through pybind11/stl.h, the Python list of artifacts becomes a temporary
                        // std::vector<ContextArtifact> that lives only for this call.
                        return ContextAssemblyReceipt::create(d, e, a);
                    }, py::arg("data"), py::arg("epoch"), py::arg("artifacts"), py::pos_only())
        .def_static("parse",
                    [](std::string_view text, const ContextEpoch& e, const std::vector<ContextArtifact>& a) {
                        // parse() has the same epoch-and-artifacts context as create(), so a
                        // stored receipt text cannot be rebuilt from the text alone.
                        return ContextAssemblyReceipt::parse(text, e, a);
                    }, py::arg("text"), py::arg("epoch"), py::arg("artifacts"), py::pos_only())
        .def_property_readonly("context_epoch_id", [](const ContextAssemblyReceipt& r) { return r.context_epoch_id(); })
        .def_property_readonly("normalized_request_digest",
                               [](const ContextAssemblyReceipt& r) { return r.normalized_request_digest(); })
        .def_property_readonly("message_window_digest",
                               [](const ContextAssemblyReceipt& r) { return r.message_window_digest(); })
        .def_property_readonly("artifact_ids", [](const ContextAssemblyReceipt& r) { return r.artifact_ids(); })
        .def_property_readonly("required_skill_artifact_ids",
                               [](const ContextAssemblyReceipt& r) { return r.required_skill_artifact_ids(); })
        .def_property_readonly("raw_from_sequence", [](const ContextAssemblyReceipt& r) { return r.raw_from_sequence(); })
        .def_property_readonly("raw_through_sequence",
                               [](const ContextAssemblyReceipt& r) { return r.raw_through_sequence(); })
        .def_property_readonly("estimated_input_tokens",
                               [](const ContextAssemblyReceipt& r) { return r.estimated_input_tokens(); })
        .def_property_readonly("mandatory_input_tokens",
                               [](const ContextAssemblyReceipt& r) { return r.mandatory_input_tokens(); });
    // Adds id and serialize_canonical() to the assembly receipt, the last record this function
    // registers.
    bind_record_id_and_serialize_canonical(assembly);
}

// Kept apart from register_context_records and run later by init_runtime_context, after
// ContextEpoch and ContextArtifact exist for its signatures.
void register_transform_receipt(py::module_& m) {
    // Input and output artifact ids are separate lists, and preserved_required_artifact_ids is a
    // third list; all three use the same getter/setter pair as the epoch's artifact_ids.
    py::class_<ContextTransformReceiptData>(m, "ContextTransformReceiptData",
        "The fields of a transform receipt, before it is sealed with ContextTransformReceipt.create().")
        .def(py::init<>())
        .def_readwrite("source_context_epoch_id", &ContextTransformReceiptData::source_context_epoch_id)
        .def_readwrite("transformer_identity", &ContextTransformReceiptData::transformer_identity)
        .def_property("input_artifact_ids", copied_getter(&ContextTransformReceiptData::input_artifact_ids), member_setter(&ContextTransformReceiptData::input_artifact_ids))
        .def_property("output_artifact_ids", copied_getter(&ContextTransformReceiptData::output_artifact_ids), member_setter(&ContextTransformReceiptData::output_artifact_ids))
        .def_property("preserved_required_artifact_ids", copied_getter(&ContextTransformReceiptData::preserved_required_artifact_ids), member_setter(&ContextTransformReceiptData::preserved_required_artifact_ids));

    using Artifacts = std::vector<ContextArtifact>;
    // Like the assembly receipt, it has no Python constructor and is sealed against an epoch, but
    // it takes two artifact lists, inputs and outputs.
    py::class_<ContextTransformReceipt> transform(m, "ContextTransformReceipt",
        "A sealed receipt of a context transform: which artifacts went in and which came out.");
    // Four positional-only arguments in a fixed order (data, epoch, inputs, outputs); swapping the
    // two lists would pass outputs as inputs.
    transform
        .def_static("create",
                    [](const ContextTransformReceiptData& d, const ContextEpoch& e, const Artifacts& in,
                       const Artifacts& out) { return ContextTransformReceipt::create(d, e, in, out); }, py::arg("data"), py::arg("epoch"), py::arg("inputs"), py::arg("outputs"), py::pos_only())
        .def_static("parse",
                    [](std::string_view text, const ContextEpoch& e, const Artifacts& in, const Artifacts& out) {
                        // parse() takes the same epoch and the two artifact lists as create(), in
                        // the same order.
                        return ContextTransformReceipt::parse(text, e, in, out);
                    }, py::arg("text"), py::arg("epoch"), py::arg("inputs"), py::arg("outputs"), py::pos_only())
        .def_property_readonly("source_context_epoch_id",
                               [](const ContextTransformReceipt& r) { return r.source_context_epoch_id(); })
        .def_property_readonly("transformer_identity",
                               [](const ContextTransformReceipt& r) { return r.transformer_identity(); })
        .def_property_readonly("input_artifact_ids", [](const ContextTransformReceipt& r) { return r.input_artifact_ids(); })
        .def_property_readonly("output_artifact_ids",
                               [](const ContextTransformReceipt& r) { return r.output_artifact_ids(); })
        .def_property_readonly("preserved_required_artifact_ids",
                               [](const ContextTransformReceipt& r) { return r.preserved_required_artifact_ids(); });
    // Adds id and serialize_canonical() to the transform receipt.
    bind_record_id_and_serialize_canonical(transform);

    // Returns None when the check passes; anything the core validate_context_transform_receipt
    // throws reaches Python as an exception, and that exception is the only sign of a failed
    // check.
    m.def("validate_context_transform_receipt",
          [](const ContextTransformReceipt& r, const ContextEpoch& e, const Artifacts& in, const Artifacts& out) {
              validate_context_transform_receipt(r, e, in, out);
          }, py::arg("receipt"), py::arg("epoch"), py::arg("inputs"), py::arg("outputs"), py::pos_only());
}

}  // namespace zelmarik::pybind
