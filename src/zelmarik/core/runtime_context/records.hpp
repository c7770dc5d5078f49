/*
 * Declares the record types that trace a run's context from raw history to a provider call.
 * History records carry a feed, a sequence and a predecessor id. Artifacts cover a sequence range
 * of a source feed, and epochs list artifact ids over a raw window. Assembly and transform
 * receipts are built and parsed only together with their epoch and artifact lists. Dispatch and
 * outcome receipts carry fields naming the receipts they follow, and the result enums are the
 * answers the stores in stores.cpp give when a write meets an entry already held under the same
 * key.
 */
#pragma once
// The runtime-context records and receipts. Each comes as a pair: a plain
// record (`...Data`) that callers fill field by field, and an immutable
// record made only by `create` (which validates the plain record) or `parse`
// (which accepts only the record's exact canonical text). An immutable record
// is a handle: copies share one content, so copying never duplicates it.
// Validation rules, ids and texts: docs/runtime-context.md. Every refusal of
// create/parse throws std::invalid_argument.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zelmarik/core/chat.hpp>
#include <zelmarik/core/export.hpp>
#include <zelmarik/core/json.hpp>

namespace zelmarik {

enum class RuntimeTrustClass : std::uint8_t { UntrustedInput, ModelOutput, ToolOutput, Developer, HostPolicy };
enum class ContextArtifactKind : std::uint8_t { RawHistory, DerivedContext, RequiredSkill, HookOutput, HardConstraint };
enum class ContextPlacement : std::uint8_t { BeforeLatestUser, AfterLatestUser };
enum class RuntimeGuaranteeProfile : std::uint8_t { Legacy, Recorded, Strict };
// Answers from append_history. Appended means the record became the new tail. AlreadyPresent means
// the slot at its sequence already holds a record with the same id. Conflict means a different id
// sits there, or the record does not extend the current head.
enum class ContextStoreAppendResult : std::uint8_t { Appended, AlreadyPresent, Conflict };
// Answers from put_artifact, keyed by owner and artifact id. Stored means the key was new,
// AlreadyPresent means the held artifact has the same canonical text, and Conflict means the text
// differs.
enum class ContextArtifactPutResult : std::uint8_t { Stored, AlreadyPresent, Conflict };
// Answers from persist, keyed by dispatch id. AlreadyPresent means the held receipt has the same
// id; Conflict means it has a different one.
enum class ProviderDispatchReceiptPutResult : std::uint8_t { Stored, AlreadyPresent, Conflict };
// MissingDispatch means no dispatch receipt is held for the dispatch id, so there is nothing for
// an outcome to settle.
enum class ProviderDispatchOutcomePutResult : std::uint8_t { Stored, AlreadyPresent, Conflict, MissingDispatch };
// Missing means no dispatch receipt is held, and AdmittedPending means a receipt is held without
// an outcome; the other values come from a stored outcome. Unavailable is the base store's default
// for a single-argument lookup. In settle, a stored AdmittedPending outcome may be replaced by any
// outcome, and ReconciliationRequired only by Succeeded or Failed.
enum class ProviderDispatchState : std::uint8_t {
    Unavailable,
    Missing,
    AdmittedPending,
    Succeeded,
    Failed,
    ReconciliationRequired
};

namespace runtime_context_detail {
// The shared content of an immutable record: its validated fields, id and text.
template <class Data>
struct Content {
    Data data;
    // The content is only ever reached through a pointer to const, so id and text stay as they
    // were when the handle was built.
    std::string id;
    std::string text;
};
}  // namespace runtime_context_detail

// Common surface of the immutable records.
template <class Data>
class CanonicalRecord {
public:
    // Returns a reference into the shared content, which stays valid while any handle to that
    // content is alive.
    const std::string& id() const noexcept { return c_->id; }
    // Returns a copy of the text; canonical_text below returns a reference to the same string
    // without copying.
    std::string serialize_canonical() const { return c_->text; }
    const std::string& canonical_text() const noexcept { return c_->text; }
    const Data& data() const noexcept { return c_->data; }

protected:
    // Protected, so outside code gets instances only from the derived classes' create and parse,
    // or by copying an existing handle.
    explicit CanonicalRecord(std::shared_ptr<const runtime_context_detail::Content<Data>> c) : c_(std::move(c)) {}
    std::shared_ptr<const runtime_context_detail::Content<Data>> c_;
};

// --- history ------------------------------------------------------------

struct ZK_API RuntimeHistoryRecordData {
    // Must equal the feed_id of the feed passed to append_history, or check_feed throws.
    std::string feed_id;
    // 1-based position in the feed. An append must be exactly the head's sequence plus one, so a
    // feed holding 3 records accepts only sequence 4.
    std::uint64_t sequence = 0;
    std::string message_id;
    RuntimeTrustClass trust = RuntimeTrustClass::UntrustedInput;
    ChatMessage message;
    std::optional<json> source_payload;
    std::optional<std::string> source_media_type;
    // Must equal the id of the feed's current last record when appended, and must be empty for a
    // feed's first record.
    std::optional<std::string> predecessor_id;
};

// The stores treat two history records with equal id() as the same record, so replaying an append
// is AlreadyPresent, not Conflict.
class ZK_API RuntimeHistoryRecord : public CanonicalRecord<RuntimeHistoryRecordData> {
public:
    // Takes the plain record by value, so a caller can move a large message or payload in.
    static RuntimeHistoryRecord create(RuntimeHistoryRecordData data);
    static RuntimeHistoryRecord parse(std::string_view text);

    const std::string& feed_id() const noexcept { return data().feed_id; }
    std::uint64_t sequence() const noexcept { return data().sequence; }
    const std::string& message_id() const noexcept { return data().message_id; }
    RuntimeTrustClass trust() const noexcept { return data().trust; }
    const ChatMessage& message() const noexcept { return data().message; }
    const std::optional<json>& source_payload() const noexcept { return data().source_payload; }
    const std::optional<std::string>& source_media_type() const noexcept { return data().source_media_type; }
    const std::optional<std::string>& predecessor_id() const noexcept { return data().predecessor_id; }

private:
    using CanonicalRecord::CanonicalRecord;
};

// --- artifacts ----------------------------------------------------------

struct ZK_API ContextArtifactData {
    ContextArtifactKind kind = ContextArtifactKind::DerivedContext;
    std::string producer_id;
    std::string source_digest;
    std::string source_feed_id;
    std::uint64_t covers_from_sequence = 0;
    std::uint64_t covers_through_sequence = 0;
    std::string media_type;
    ContextPlacement placement = ContextPlacement::BeforeLatestUser;
    std::int32_t priority = 0;
    bool required = false;
    json content;
};

// The Data held by a ContextArtifact: the caller's fields plus content_digest. ContextArtifactData
// has no such field, so a caller cannot supply the digest; it lives only in the immutable content.
struct ContextArtifactContent {
    ContextArtifactData fields;
    std::string content_digest;
};

// put_artifact keys these on owner and id(), and tells a replay from a clash by comparing
// canonical_text.
class ZK_API ContextArtifact : public CanonicalRecord<ContextArtifactContent> {
public:
    static ContextArtifact create(ContextArtifactData data);
    static ContextArtifact parse(std::string_view text);

    ContextArtifactKind kind() const noexcept { return f().kind; }
    const std::string& producer_id() const noexcept { return f().producer_id; }
    const std::string& source_digest() const noexcept { return f().source_digest; }
    const std::string& source_feed_id() const noexcept { return f().source_feed_id; }
    std::uint64_t covers_from_sequence() const noexcept { return f().covers_from_sequence; }
    std::uint64_t covers_through_sequence() const noexcept { return f().covers_through_sequence; }
    const std::string& media_type() const noexcept { return f().media_type; }
    ContextPlacement placement() const noexcept { return f().placement; }
    std::int32_t priority() const noexcept { return f().priority; }
    bool required() const noexcept { return f().required; }
    // Read from the pair itself rather than through f(), because the digest is not one of the
    // caller's fields.
    const std::string& content_digest() const noexcept { return data().content_digest; }
    const json& content() const noexcept { return f().content; }

private:
    using CanonicalRecord::CanonicalRecord;
    // Shortcut to the caller-supplied half of the content, used by every field accessor except
    // content_digest.
    const ContextArtifactData& f() const noexcept { return data().fields; }
};

// --- epochs -------------------------------------------------------------

struct ZK_API ContextEpochData {
    std::string run_id;
    std::uint64_t sequence = 0;
    std::optional<std::string> predecessor_id;
    std::string feed_id;
    std::uint64_t raw_from_sequence = 0;
    std::uint64_t raw_through_sequence = 0;
    std::string raw_window_digest;
    std::vector<std::string> artifact_ids;
    // Defaults to Recorded, unlike history trust, which defaults to the first enumerator.
    RuntimeGuaranteeProfile guarantee_profile = RuntimeGuaranteeProfile::Recorded;
};

// Assembly and transform receipts name an epoch by its id and are checked against an epoch passed
// in alongside them.
class ZK_API ContextEpoch : public CanonicalRecord<ContextEpochData> {
public:
    static ContextEpoch create(ContextEpochData data);
    static ContextEpoch parse(std::string_view text);

    const std::string& run_id() const noexcept { return data().run_id; }
    std::uint64_t sequence() const noexcept { return data().sequence; }
    const std::optional<std::string>& predecessor_id() const noexcept { return data().predecessor_id; }
    const std::string& feed_id() const noexcept { return data().feed_id; }
    std::uint64_t raw_from_sequence() const noexcept { return data().raw_from_sequence; }
    std::uint64_t raw_through_sequence() const noexcept { return data().raw_through_sequence; }
    const std::string& raw_window_digest() const noexcept { return data().raw_window_digest; }
    const std::vector<std::string>& artifact_ids() const noexcept { return data().artifact_ids; }
    RuntimeGuaranteeProfile guarantee_profile() const noexcept { return data().guarantee_profile; }

private:
    using CanonicalRecord::CanonicalRecord;
};

// --- assembly and transform receipts ------------------------------------

struct ZK_API ContextAssemblyReceiptData {
    std::string context_epoch_id;
    std::string normalized_request_digest;
    std::string message_window_digest;
    std::vector<std::string> artifact_ids;
    std::vector<std::string> required_skill_artifact_ids;
    std::uint64_t raw_from_sequence = 0;
    std::uint64_t raw_through_sequence = 0;
    std::uint64_t estimated_input_tokens = 0;
    std::uint64_t mandatory_input_tokens = 0;
};

// Both create and parse need the epoch and the artifacts, so a receipt cannot be rebuilt from its
// text alone.
class ZK_API ContextAssemblyReceipt : public CanonicalRecord<ContextAssemblyReceiptData> {
public:
    // The plain record is validated together with the given epoch and artifact list; a refusal
    // throws std::invalid_argument.
    static ContextAssemblyReceipt create(ContextAssemblyReceiptData data, const ContextEpoch& epoch,
                                         const std::vector<ContextArtifact>& artifacts);
    // Parsing needs the same epoch and artifacts as creation, so whoever loads a stored receipt
    // must load those first.
    static ContextAssemblyReceipt parse(std::string_view text, const ContextEpoch& epoch,
                                        const std::vector<ContextArtifact>& artifacts);

    const std::string& context_epoch_id() const noexcept { return data().context_epoch_id; }
    const std::string& normalized_request_digest() const noexcept { return data().normalized_request_digest; }
    const std::string& message_window_digest() const noexcept { return data().message_window_digest; }
    const std::vector<std::string>& artifact_ids() const noexcept { return data().artifact_ids; }
    const std::vector<std::string>& required_skill_artifact_ids() const noexcept {
        return data().required_skill_artifact_ids;
    }
    std::uint64_t raw_from_sequence() const noexcept { return data().raw_from_sequence; }
    std::uint64_t raw_through_sequence() const noexcept { return data().raw_through_sequence; }
    std::uint64_t estimated_input_tokens() const noexcept { return data().estimated_input_tokens; }
    std::uint64_t mandatory_input_tokens() const noexcept { return data().mandatory_input_tokens; }

private:
    using CanonicalRecord::CanonicalRecord;
};

struct ZK_API ContextTransformReceiptData {
    std::string source_context_epoch_id;
    std::string transformer_identity;
    std::vector<std::string> input_artifact_ids;
    std::vector<std::string> output_artifact_ids;
    std::vector<std::string> preserved_required_artifact_ids;
};

// Like the assembly receipt, this is built and parsed only against an epoch and its input and
// output artifact lists.
class ZK_API ContextTransformReceipt : public CanonicalRecord<ContextTransformReceiptData> {
public:
    // inputs and outputs are separate lists, matched against input_artifact_ids and
    // output_artifact_ids in the plain record.
    static ContextTransformReceipt create(ContextTransformReceiptData data, const ContextEpoch& epoch,
                                          const std::vector<ContextArtifact>& inputs,
                                          const std::vector<ContextArtifact>& outputs);
    static ContextTransformReceipt parse(std::string_view text, const ContextEpoch& epoch,
                                         const std::vector<ContextArtifact>& inputs,
                                         const std::vector<ContextArtifact>& outputs);

    const std::string& source_context_epoch_id() const noexcept { return data().source_context_epoch_id; }
    const std::string& transformer_identity() const noexcept { return data().transformer_identity; }
    const std::vector<std::string>& input_artifact_ids() const noexcept { return data().input_artifact_ids; }
    const std::vector<std::string>& output_artifact_ids() const noexcept { return data().output_artifact_ids; }
    const std::vector<std::string>& preserved_required_artifact_ids() const noexcept {
        return data().preserved_required_artifact_ids;
    }

private:
    using CanonicalRecord::CanonicalRecord;
};

// Checks `receipt` against its epoch and artifact lists; throws
// std::invalid_argument when it does not describe them.
ZK_API void validate_context_transform_receipt(const ContextTransformReceipt& receipt, const ContextEpoch& epoch,
                                               const std::vector<ContextArtifact>& inputs,
                                               const std::vector<ContextArtifact>& outputs);

// --- provider dispatch receipts -----------------------------------------

struct ZK_API ProviderDispatchReceiptData {
    // Key under which the receipt store holds this receipt. A second receipt with the same
    // dispatch_id but a different id() is a Conflict.
    std::string dispatch_id;
    std::string provider_binding_identity;
    std::string assembly_receipt_id;
    std::string normalized_request_digest;
    std::string model;
    std::uint8_t reserved = 0;  // must be 0
};

// persist stores one of these per dispatch id; settle later checks each outcome against the held
// receipt's id().
class ZK_API ProviderDispatchReceipt : public CanonicalRecord<ProviderDispatchReceiptData> {
public:
    static ProviderDispatchReceipt create(ProviderDispatchReceiptData data);
    static ProviderDispatchReceipt parse(std::string_view text);

    const std::string& dispatch_id() const noexcept { return data().dispatch_id; }
    const std::string& provider_binding_identity() const noexcept { return data().provider_binding_identity; }
    const std::string& assembly_receipt_id() const noexcept { return data().assembly_receipt_id; }
    const std::string& normalized_request_digest() const noexcept { return data().normalized_request_digest; }
    const std::string& model() const noexcept { return data().model; }

private:
    using CanonicalRecord::CanonicalRecord;
};

struct ZK_API ProviderDispatchOutcomeReceiptData {
    // Must equal the dispatch id passed to settle, or settle throws.
    std::string dispatch_id;
    // Must equal the id() of the held dispatch receipt, or settle answers Conflict without
    // writing.
    std::string dispatch_receipt_id;
    // Defaults to ReconciliationRequired, the state that settle allows to be overwritten later by
    // Succeeded or Failed.
    ProviderDispatchState state = ProviderDispatchState::ReconciliationRequired;
    std::string response_digest;
    std::string error;
};

// Stored per dispatch id. outcome() returns it only when its dispatch_receipt_id matches the one
// asked for.
class ZK_API ProviderDispatchOutcomeReceipt : public CanonicalRecord<ProviderDispatchOutcomeReceiptData> {
public:
    static ProviderDispatchOutcomeReceipt create(ProviderDispatchOutcomeReceiptData data);
    static ProviderDispatchOutcomeReceipt parse(std::string_view text);

    const std::string& dispatch_id() const noexcept { return data().dispatch_id; }
    const std::string& dispatch_receipt_id() const noexcept { return data().dispatch_receipt_id; }
    ProviderDispatchState state() const noexcept { return data().state; }
    const std::string& response_digest() const noexcept { return data().response_digest; }
    const std::string& error() const noexcept { return data().error; }

private:
    using CanonicalRecord::CanonicalRecord;
};

}  // namespace zelmarik
