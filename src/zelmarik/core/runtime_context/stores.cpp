// The in-memory context and receipt stores and the decisions every store shares.
#include <zelmarik/core/runtime_context/stores.hpp>

#include <stdexcept>

#include <zelmarik/core/canonical.hpp>

namespace zelmarik {

namespace rules = runtime_context_rules;

ContextStore::~ContextStore() = default;
DurableContextStore::~DurableContextStore() = default;
ProviderDispatchReceiptStore::~ProviderDispatchReceiptStore() = default;
ProviderDispatchOutcomeStore::~ProviderDispatchOutcomeStore() = default;
DurableProviderDispatchReceiptStore::~DurableProviderDispatchReceiptStore() = default;

// --- shared rules -------------------------------------------------------

ContextStoreAppendResult rules::existing(const RuntimeHistoryRecord& stored, const RuntimeHistoryRecord& record) {
    // Called only when the record's sequence already has an entry: the same id is a replay, and
    // any other record in that slot conflicts.
    return stored.id() == record.id() ? ContextStoreAppendResult::AlreadyPresent : ContextStoreAppendResult::Conflict;
}

bool rules::may_append(const ContextStoreHead& head, const RuntimeHistoryRecord& record,
                       const std::optional<std::string>& expected_head) {
    // An absent expected_head skips this check. A present one must equal the head's record id,
    // with an empty feed compared as an empty string.
    if (expected_head && *expected_head != head.record_id.value_or(std::string())) return false;
    // The UINT64_MAX test keeps head.sequence + 1 from wrapping to 0. Otherwise the record must
    // come exactly next, e.g. head 3 accepts only sequence 4.
    if (head.sequence == UINT64_MAX || record.sequence() != head.sequence + 1) return false;
    // Both sides are optionals, so a first record (head without a record id) must have no
    // predecessor_id, and a later one must name the current tail's id.
    return record.predecessor_id() == head.record_id;
}

// Throws before any store state is read, so callers can run it outside their lock.
void rules::check_feed(const ContextStoreFeed& feed, const RuntimeHistoryRecord& record) {
    if (feed.owner_id.empty() || feed.feed_id.empty()) {
        throw std::invalid_argument("zelmarik: context store: a feed needs an owner_id and a feed_id");
    }
    if (record.feed_id() != feed.feed_id) {
        throw std::invalid_argument("zelmarik: context store: the record belongs to feed '" + record.feed_id() +
                                    "', not '" + feed.feed_id + "'");
    }
}

void rules::check_range(const ContextStoreHead& head, std::uint64_t from, std::uint64_t through) {
    // Ranges are 1-based and inclusive. With a head at 5, the ranges 2..5 and 5..5 pass, while
    // 0..3, 4..3 and 3..6 throw; an empty feed (sequence 0) rejects every range.
    if (from == 0 || from > through || through > head.sequence) {
        throw std::invalid_argument("zelmarik: context store: history range " + std::to_string(from) + ".." +
                                    std::to_string(through) + " is not within the feed's 1.." +
                                    std::to_string(head.sequence));
    }
}

namespace {
// Copies letters, digits and - . _ ~ as they are and writes every other byte as % plus two
// uppercase hex digits, so a '/' or '#' inside an id cannot be taken for the separators
// history_uri adds.
void percent_encode(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // c is unsigned, so c >> 4 and c & 0xF each fall in 0..15 and index kHex safely; e.g.
            // '/' (0x2F) becomes %2F.
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
}
}  // namespace

// Example: owner "a b", feed "f/1" and range 2..5 give zelmarik-history:a%20b/f%2F1#2-5.
std::string rules::history_uri(const ContextStoreFeed& feed, std::uint64_t from, std::uint64_t through) {
    std::string uri = "zelmarik-history:";
    percent_encode(uri, feed.owner_id);
    uri.push_back('/');
    percent_encode(uri, feed.feed_id);
    uri += "#" + std::to_string(from) + "-" + std::to_string(through);
    return uri;
}

// Joins the canonical texts in the given order with commas and no spaces, inside brackets, and no
// records give "[]". The digest taken over this text changes if any record or their order changes.
std::string rules::history_text(const std::vector<RuntimeHistoryRecord>& records) {
    std::string out = "[";
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i) out.push_back(',');
        out += records[i].canonical_text();
    }
    out.push_back(']');
    return out;
}

ProviderDispatchReceiptPutResult rules::persist(const std::optional<ProviderDispatchReceipt>& stored,
                                                const ProviderDispatchReceipt& receipt) {
    // With no receipt held under the dispatch id, the caller should write this one.
    if (!stored) return ProviderDispatchReceiptPutResult::Stored;
    return stored->id() == receipt.id() ? ProviderDispatchReceiptPutResult::AlreadyPresent
                                        : ProviderDispatchReceiptPutResult::Conflict;
}

// Returns nullopt when the caller should write the outcome, or else the answer to give without
// writing. The dispatch id check runs first, so a mismatch throws even when no dispatch receipt is
// held.
std::optional<ProviderDispatchOutcomePutResult> rules::settle(
    std::string_view dispatch_id, const std::optional<ProviderDispatchReceipt>& receipt,
    const std::optional<ProviderDispatchOutcomeReceipt>& stored, const ProviderDispatchOutcomeReceipt& outcome) {
    if (outcome.dispatch_id() != dispatch_id) {
        throw std::invalid_argument("zelmarik: receipt store: the outcome belongs to dispatch '" +
                                    outcome.dispatch_id() + "', not '" + std::string(dispatch_id) + "'");
    }
    if (!receipt) return ProviderDispatchOutcomePutResult::MissingDispatch;
    // An outcome must name the held receipt's id; one naming any other receipt conflicts.
    if (outcome.dispatch_receipt_id() != receipt->id()) return ProviderDispatchOutcomePutResult::Conflict;
    // The first outcome for a dispatch is written.
    if (!stored) return std::nullopt;
    // An outcome with the same id as the stored one is a replay, whatever its state.
    if (stored->id() == outcome.id()) return ProviderDispatchOutcomePutResult::AlreadyPresent;
    // A stored AdmittedPending outcome may be replaced by any other outcome.
    if (stored->state() == ProviderDispatchState::AdmittedPending) return std::nullopt;
    // A reconciler that learns what the provider did records it once.
    if (stored->state() == ProviderDispatchState::ReconciliationRequired &&
        (outcome.state() == ProviderDispatchState::Succeeded || outcome.state() == ProviderDispatchState::Failed)) {
        return std::nullopt;
    }
    // Everything else conflicts, e.g. Succeeded followed by Failed, or ReconciliationRequired
    // followed by a different ReconciliationRequired or AdmittedPending outcome.
    return ProviderDispatchOutcomePutResult::Conflict;
}

ProviderDispatchState rules::state(const std::optional<ProviderDispatchReceipt>& receipt,
                                   const std::optional<ProviderDispatchOutcomeReceipt>& outcome) {
    if (!receipt) return ProviderDispatchState::Missing;
    if (!outcome) return ProviderDispatchState::AdmittedPending;
    return outcome->state();
}

ProviderDispatchHeld rules::held(const std::optional<ProviderDispatchReceipt>& receipt,
                                 const std::optional<ProviderDispatchOutcomeReceipt>& outcome) {
    // The receipt id is empty when no dispatch receipt is held.
    return {state(receipt, outcome), receipt ? receipt->id() : std::string()};
}

// --- context store defaults ---------------------------------------------

ContextHistoryRange ContextStore::snapshot_history(const ContextStoreFeed& feed, std::uint64_t from,
                                                   std::uint64_t through) {
    // Reads through the derived store's read_history. The digest is the SHA-256 hex of
    // history_text over those records, and the URI is the one hydrate_history later rebuilds and
    // compares.
    const auto records = read_history(feed, from, through);
    ContextHistoryRange range;
    range.owner_id = feed.owner_id;
    range.feed_id = feed.feed_id;
    range.from_sequence = from;
    range.through_sequence = through;
    range.digest = canonical::sha256_hex(rules::history_text(records));
    range.artifact_uri = rules::history_uri(feed, from, through);
    return range;
}

std::string ContextStore::hydrate_history(const ContextHistoryRange& range) {
    const ContextStoreFeed feed{range.owner_id, range.feed_id};
    // The range names its content; only this store's copy of the feed is read.
    if (range.artifact_uri != rules::history_uri(feed, range.from_sequence, range.through_sequence)) {
        throw std::invalid_argument("zelmarik: context store: artifact_uri does not name this range of this store");
    }
    // Rereads the records this store holds now and hashes them again, so a digest not taken over
    // exactly these records makes the call throw instead of returning text.
    std::string text = rules::history_text(read_history(feed, range.from_sequence, range.through_sequence));
    if (canonical::sha256_hex(text) != range.digest) {
        throw std::invalid_argument("zelmarik: context store: the history range does not match its digest");
    }
    return text;
}

// The default ignores its first argument and forwards to the single-argument persist.
ProviderDispatchReceiptPutResult ProviderDispatchReceiptStore::persist(std::string_view,
                                                                       const ProviderDispatchReceipt& receipt) {
    return persist(receipt);
}

// The base default answers Unavailable; InMemoryProviderDispatchReceiptStore defines its own
// lookup.
ProviderDispatchState ProviderDispatchReceiptStore::state(std::string_view) {
    return ProviderDispatchState::Unavailable;
}

// Ignores its first argument and forwards to the one-argument state.
ProviderDispatchState ProviderDispatchReceiptStore::state(std::string_view, std::string_view dispatch_id) {
    return state(dispatch_id);
}

// The default reports no receipt id, with the state taken from the one-argument state.
ProviderDispatchHeld ProviderDispatchReceiptStore::held(std::string_view dispatch_id) {
    return {state(dispatch_id), std::string()};
}

// --- in-memory context store ----------------------------------------------

InMemoryContextStore::InMemoryContextStore() = default;
InMemoryContextStore::~InMemoryContextStore() = default;

ContextStoreAppendResult InMemoryContextStore::append_history(const ContextStoreFeed& feed,
                                                              const RuntimeHistoryRecord& record,
                                                              std::optional<std::string> expected_head) {
    // check_feed runs before the lock, so a malformed feed, or a record for another feed, throws
    // without touching the map.
    rules::check_feed(feed, record);
    std::lock_guard<std::mutex> lock(mu_);
    // operator[] creates an empty list for a new (owner, feed) key, even when the append then
    // conflicts.
    auto& records = feeds_[{feed.owner_id, feed.feed_id}];
    // A sequence within the stored length is compared with the record already in slot sequence -
    // 1, and expected_head is not consulted. For example, with 3 records, sequence 2 is checked
    // against records[1].
    if (record.sequence() <= records.size()) return rules::existing(records[record.sequence() - 1], record);
    // The head is the list length plus the tail's id, matching what history_head reports.
    ContextStoreHead head;
    head.sequence = records.size();
    if (!records.empty()) head.record_id = records.back().id();
    if (!rules::may_append(head, record, expected_head)) return ContextStoreAppendResult::Conflict;
    records.push_back(record);
    return ContextStoreAppendResult::Appended;
}

// An unknown or empty feed yields sequence 0 and no record id.
ContextStoreHead InMemoryContextStore::history_head(const ContextStoreFeed& feed) {
    std::lock_guard<std::mutex> lock(mu_);
    ContextStoreHead head;
    auto it = feeds_.find({feed.owner_id, feed.feed_id});
    if (it != feeds_.end() && !it->second.empty()) {
        head.sequence = it->second.size();
        head.record_id = it->second.back().id();
    }
    return head;
}

std::vector<RuntimeHistoryRecord> InMemoryContextStore::read_history(const ContextStoreFeed& feed,
                                                                     std::uint64_t from, std::uint64_t through) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = feeds_.find({feed.owner_id, feed.feed_id});
    ContextStoreHead head;
    // An unknown feed keeps sequence 0, so check_range throws before it->second is ever
    // dereferenced.
    if (it != feeds_.end()) head.sequence = it->second.size();
    rules::check_range(head, from, through);
    // Copies the 1-based inclusive range, so 2..4 yields indices 1, 2 and 3.
    return {it->second.begin() + static_cast<std::ptrdiff_t>(from - 1),
            it->second.begin() + static_cast<std::ptrdiff_t>(through)};
}

ContextArtifactPutResult InMemoryContextStore::put_artifact(std::string_view owner_id,
                                                            const ContextArtifact& artifact) {
    std::lock_guard<std::mutex> lock(mu_);
    // try_emplace inserts only when the (owner, artifact id) key is new; otherwise the held
    // artifact is compared by canonical text.
    auto [it, inserted] = artifacts_.try_emplace({std::string(owner_id), artifact.id()}, artifact);
    if (inserted) return ContextArtifactPutResult::Stored;
    return it->second.canonical_text() == artifact.canonical_text() ? ContextArtifactPutResult::AlreadyPresent
                                                                    : ContextArtifactPutResult::Conflict;
}

std::optional<ContextArtifact> InMemoryContextStore::get_artifact(std::string_view owner_id,
                                                                  std::string_view artifact_id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = artifacts_.find({std::string(owner_id), std::string(artifact_id)});
    if (it == artifacts_.end()) return std::nullopt;
    // Returns a copy of the handle, which shares the stored content.
    return it->second;
}

// --- in-memory receipt store ----------------------------------------------

InMemoryProviderDispatchReceiptStore::InMemoryProviderDispatchReceiptStore() = default;
InMemoryProviderDispatchReceiptStore::~InMemoryProviderDispatchReceiptStore() = default;

ProviderDispatchReceiptPutResult InMemoryProviderDispatchReceiptStore::persist(const ProviderDispatchReceipt& receipt) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = receipts_.find(receipt.dispatch_id());
    const auto result =
        rules::persist(it == receipts_.end() ? std::nullopt : std::optional<ProviderDispatchReceipt>(it->second), receipt);
    // Writes only on Stored, so an AlreadyPresent or Conflict answer leaves the first receipt in
    // place.
    if (result == ProviderDispatchReceiptPutResult::Stored) receipts_.emplace(receipt.dispatch_id(), receipt);
    return result;
}

ProviderDispatchState InMemoryProviderDispatchReceiptStore::state(std::string_view dispatch_id) {
    // held takes the lock itself, so state must not hold mu_ when it calls held.
    return held(dispatch_id).state;
}

ProviderDispatchHeld InMemoryProviderDispatchReceiptStore::held(std::string_view dispatch_id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto r = receipts_.find(dispatch_id);
    auto o = outcomes_.find(dispatch_id);
    return rules::held(r == receipts_.end() ? std::nullopt : std::optional<ProviderDispatchReceipt>(r->second),
                       o == outcomes_.end() ? std::nullopt : std::optional<ProviderDispatchOutcomeReceipt>(o->second));
}

ProviderDispatchOutcomePutResult InMemoryProviderDispatchReceiptStore::settle(
    std::string_view dispatch_id, const ProviderDispatchOutcomeReceipt& outcome) {
    // One lock spans the lookups, the rules::settle decision and the write, so two concurrent
    // settles cannot both pass the check for the same dispatch.
    std::lock_guard<std::mutex> lock(mu_);
    auto r = receipts_.find(dispatch_id);
    auto o = outcomes_.find(dispatch_id);
    auto answer = rules::settle(
        dispatch_id, r == receipts_.end() ? std::nullopt : std::optional<ProviderDispatchReceipt>(r->second),
        o == outcomes_.end() ? std::nullopt : std::optional<ProviderDispatchOutcomeReceipt>(o->second), outcome);
    if (answer) return *answer;
    // Emplaces a first outcome; otherwise overwrites the AdmittedPending or ReconciliationRequired
    // outcome that settle allowed to be replaced.
    if (o == outcomes_.end()) {
        outcomes_.emplace(std::string(dispatch_id), outcome);
    } else {
        o->second = outcome;
    }
    return ProviderDispatchOutcomePutResult::Stored;
}

std::optional<ProviderDispatchOutcomeReceipt> InMemoryProviderDispatchReceiptStore::outcome(
    std::string_view dispatch_id, std::string_view dispatch_receipt_id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto o = outcomes_.find(dispatch_id);
    // An outcome held for another dispatch receipt id reads as absent.
    if (o == outcomes_.end() || o->second.dispatch_receipt_id() != dispatch_receipt_id) return std::nullopt;
    return o->second;
}

}  // namespace zelmarik
