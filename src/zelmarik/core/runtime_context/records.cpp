// Validation, canonical texts and ids of the runtime-context records.
#include <zelmarik/core/runtime_context/records.hpp>

#include <algorithm>
#include <limits>
#include <set>
#include <stdexcept>
#include <unordered_set>

#include <zelmarik/core/canonical.hpp>

#include <zelmarik/core/chat_fields.hpp>
#include "message_json.hpp"

namespace zelmarik {

namespace {

// kVersion is written into every record's header by header(), and RecordReader::header accepts no
// other version.
constexpr int kVersion = 1;

// Every validation failure throws std::invalid_argument with the record's name in front, e.g.
// "zelmarik: ContextEpoch: sequence starts at 1".
[[noreturn]] void refuse(std::string_view record, const std::string& why) {
    throw std::invalid_argument("zelmarik: " + std::string(record) + ": " + why);
}

// Only lowercase hex passes, so a digest written with uppercase letters is refused.
bool is_hex64(std::string_view s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// An id is the prefix, '_' and 64 lowercase hex digits: for "hist" that is 4 + 1 + 64 = 69
// characters.
bool is_id(std::string_view s, std::string_view prefix) {
    return s.size() == prefix.size() + 1 + 64 && s.substr(0, prefix.size()) == prefix && s[prefix.size()] == '_' &&
           is_hex64(s.substr(prefix.size() + 1));
}

void require_text(std::string_view record, std::string_view name, const std::string& value) {
    if (value.empty()) refuse(record, std::string(name) + " must not be empty");
}

// `seen` holds views into `ids`, so it is only valid while `ids` is unchanged; the first empty id
// or the first repeat is the one reported.
void require_distinct(std::string_view record, std::string_view name, const std::vector<std::string>& ids) {
    std::unordered_set<std::string_view> seen;
    seen.reserve(ids.size());
    for (const auto& id : ids) {
        if (id.empty()) refuse(record, std::string(name) + " holds an empty id");
        if (!seen.insert(id).second) refuse(record, std::string(name) + " names '" + id + "' twice");
    }
}

// Reads the members of one parsed object, each exactly once and with its
// expected type; finish() refuses members nobody read. Texts and values are
// moved out of the parsed object, which is spent afterwards.
class RecordReader {
public:
    // The reader keeps a reference to `j`, which must outlive it; its constructor refuses anything
    // but an object.
    RecordReader(std::string_view record, json& j) : record_(record), j_(j) {
        if (!j.is_object()) refuse(record_, "canonical text must be an object");
    }

    // Every lookup counts as one use, and finish() compares that count with the object's size; so
    // a record that reads each member exactly once passes, and one extra member, e.g. 10 members
    // with 9 read, is refused.
    json& at(const char* key) {
        auto it = j_.find(key);
        if (it == j_.end()) refuse(record_, std::string("member '") + key + "' is missing");
        ++used_;
        return *it;
    }
    // has() does not count as a use, so an optional member that is absent leaves the count
    // unchanged.
    bool has(const char* key) const { return j_.find(key) != j_.end(); }
    std::string text(const char* key) {
        json& v = at(key);
        if (!v.is_string()) refuse(record_, std::string("member '") + key + "' must be a string");
        // The string is moved out, so a member can be read only once in a useful way.
        return std::move(v.get_ref<std::string&>());
    }
    std::optional<std::string> opt_text(const char* key) {
        if (!has(key)) return std::nullopt;
        return text(key);
    }
    std::uint64_t u64(const char* key) {
        const json& v = at(key);
        // A non-negative integer is accepted whether the parsed value holds it as unsigned or as
        // signed; floating-point numbers and negative values are refused.
        if (v.is_number_unsigned()) return v.get<std::uint64_t>();
        if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
        refuse(record_, std::string("member '") + key + "' must be a non-negative integer");
    }
    std::int32_t i32(const char* key) {
        const json& v = at(key);
        if (v.is_number_integer()) {
            const auto n = v.get<std::int64_t>();
            // An unsigned value above INT32_MAX is refused before `n` is used: one above
            // INT64_MAX, such as 2^64 - 5, would read as -5 and would otherwise pass the range
            // check below.
            if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT32_MAX)) {
                refuse(record_, std::string("member '") + key + "' is out of range");
            }
            if (n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max()) {
                return static_cast<std::int32_t>(n);
            }
        }
        refuse(record_, std::string("member '") + key + "' must be a 32-bit integer");
    }
    bool boolean(const char* key) {
        const json& v = at(key);
        if (!v.is_boolean()) refuse(record_, std::string("member '") + key + "' must be a boolean");
        return v.get<bool>();
    }
    template <class E>
    E enumeration(const char* key) {
        const std::uint64_t n = u64(key);
        // The value only has to fit in one byte here; whether it names a member of E is left to
        // Check or to the record's create().
        if (n > 255) refuse(record_, std::string("member '") + key + "' is out of range");
        return static_cast<E>(n);
    }
    std::vector<std::string> texts(const char* key) {
        json& v = at(key);
        if (!v.is_array()) refuse(record_, std::string("member '") + key + "' must be an array");
        std::vector<std::string> out;
        out.reserve(v.size());
        for (auto& item : v) {
            if (!item.is_string()) refuse(record_, std::string("member '") + key + "' must hold strings");
            out.push_back(std::move(item.get_ref<std::string&>()));
        }
        return out;
    }
    void header(std::string_view format) {
        // The header's format, version and id all count as read; the id is dropped, since create()
        // computes it again and same_text() then compares the texts.
        if (text("format") != format) refuse(record_, "format must be '" + std::string(format) + "'");
        if (u64("version") != kVersion) refuse(record_, "unsupported version");
        text("id");
    }
    void finish() const {
        // A member that no reader asked for makes the counts differ, so unknown members are
        // refused rather than ignored.
        if (used_ != j_.size()) refuse(record_, "canonical text has members the record does not know");
    }

private:
    std::string_view record_;
    json& j_;
    std::size_t used_ = 0;
};

// The id is not written here: seal() adds it with the record's prefix.
void header(canonical::ObjectWriter& body, std::string_view format) {
    body.add_string("format", format);
    body.add_uint("version", kVersion);
}

// id and text of a body without its id.
template <class Data>
std::shared_ptr<runtime_context_detail::Content<Data>> seal(Data data, std::string_view prefix,
                                                            const canonical::ObjectWriter& body) {
    // seal() gives the id and text of the body under `prefix`; the data is moved in only after the
    // body was written from it.
    auto c = std::make_shared<runtime_context_detail::Content<Data>>();
    std::tie(c->id, c->text) = body.seal(prefix);
    c->data = std::move(data);
    return c;
}

template <class Record>
Record same_text(std::string_view name, Record record, std::string_view text) {
    // The record made again from the parsed data must write exactly `text`, so a text in any other
    // form than the one create() writes is refused, even when its data is valid.
    if (record.canonical_text() != text) refuse(name, "text is not the canonical text of its record (or its id is wrong)");
    return record;
}

}  // namespace

namespace {

// Every field of chat_fields.hpp, each exactly once with its type.
ChatMessage message_from_json(std::string_view record, json& j) {
    using chat_fields::Kind;
    // The message and each of its tool calls are read with their own readers, so unknown members
    // are refused at both levels.
    RecordReader r(record, j);
    ChatMessage m;
    for (const auto& f : chat_fields::kMessage) {
        switch (f.kind) {
            // Fields are read in kMessage order; since each is looked up by key, this order need
            // not match the order in the text.
            case Kind::text: m.*f.text = r.text(f.key); break;
            case Kind::flag: m.*f.flag = r.boolean(f.key); break;
            case Kind::texts: m.*f.texts = r.texts(f.key); break;
            case Kind::calls: {
                json& calls = r.at(f.key);
                // A non-array value is refused; an empty array gives a message with no tool calls.
                if (!calls.is_array()) refuse(record, std::string(f.key) + " must be an array");
                for (auto& c : calls) {
                    // The outer reader counts the calls member as one use, while each call's
                    // members are counted by this call's own reader.
                    RecordReader rc(record, c);
                    ToolCall call;
                    for (const auto& cf : chat_fields::kCall) call.*cf.text = rc.text(cf.key);
                    rc.finish();
                    m.tool_calls.push_back(std::move(call));
                }
                break;
            }
        }
    }
    r.finish();
    return m;
}

// These names appear in error texts only; the format strings written into each header are given
// separately in create() and parse().
constexpr std::string_view kHistory = "RuntimeHistoryRecord";
constexpr std::string_view kArtifact = "ContextArtifact";
constexpr std::string_view kEpoch = "ContextEpoch";
constexpr std::string_view kAssembly = "ContextAssemblyReceipt";
constexpr std::string_view kTransform = "ContextTransformReceipt";
constexpr std::string_view kDispatch = "ProviderDispatchReceipt";
constexpr std::string_view kOutcome = "ProviderDispatchOutcomeReceipt";

// Ids keep the artifacts' order, so check_transform compares lists in order, not as sets.
std::vector<std::string> ids_of(const std::vector<ContextArtifact>& artifacts) {
    std::vector<std::string> out;
    out.reserve(artifacts.size());
    for (const auto& a : artifacts) out.push_back(a.id());
    return out;
}

// ---- one field list per record -------------------------------------------
//
// Each record's members are listed once, in a function template that shows
// them to a visitor: Write adds them to the canonical writer, Read takes them
// out of the parsed text, Check applies the rules of a single member (a text
// that must not be empty, an enumeration within its members, an id list
// without repeats). Rules that relate members to each other or to other
// records stay in the record's create(). The canonical writer sorts members
// by key, so the order of a list is free.

enum Rule : unsigned { kAny = 0, kNonEmpty = 1, kDistinct = 2 };

// Write ignores the rules, which are Check's job, and only adds members to the canonical body.
struct Write {
    canonical::ObjectWriter& body;
    void text(const char* key, const std::string& v, Rule = kAny) { body.add_string(key, v); }
    // An absent optional is left out of the text entirely, so an absent member and an empty string
    // give different texts and ids.
    void opt_text(const char* key, const std::optional<std::string>& v) {
        if (v) body.add_string(key, *v);
    }
    void u64(const char* key, std::uint64_t v) { body.add_uint(key, v); }
    void i32(const char* key, std::int32_t v) { body.add_int(key, v); }
    void boolean(const char* key, bool v) { body.add_bool(key, v); }
    template <class E>
    void enumeration(const char* key, E v, E, const char*) {
        body.add_uint(key, static_cast<unsigned>(v));
    }
    void texts(const char* key, const std::vector<std::string>& v, Rule = kAny) { body.add_strings(key, v); }
    void value(const char* key, const json& v) { body.add_json(key, v); }
    void opt_value(const char* key, const std::optional<json>& v) {
        if (v) body.add_json(key, *v);
    }
    void message(const char* key, const ChatMessage& m) {
        // Messages inside records are written with `lossless` off.
        body.add_written(key, [&](std::string& out) { runtime_context_detail::write_message(out, m, false); });
    }
};

struct Read {
    RecordReader& r;
    std::string_view record;
    // Read fills each field from the member of the same key; every call counts as one use in the
    // reader.
    void text(const char* key, std::string& v, Rule = kAny) { v = r.text(key); }
    void opt_text(const char* key, std::optional<std::string>& v) { v = r.opt_text(key); }
    void u64(const char* key, std::uint64_t& v) { v = r.u64(key); }
    void i32(const char* key, std::int32_t& v) { v = r.i32(key); }
    void boolean(const char* key, bool& v) { v = r.boolean(key); }
    template <class E>
    void enumeration(const char* key, E& v, E, const char*) {
        v = r.enumeration<E>(key);
    }
    void texts(const char* key, std::vector<std::string>& v, Rule = kAny) { v = r.texts(key); }
    // The json value is moved out of the parsed object rather than copied.
    void value(const char* key, json& v) { v = std::move(r.at(key)); }
    void opt_value(const char* key, std::optional<json>& v) {
        // Absent optional values leave the field unset and do not count as read.
        if (r.has(key)) v = std::move(r.at(key));
    }
    void message(const char* key, ChatMessage& m);
};

struct Check {
    std::string_view record;
    void text(const char* key, const std::string& v, Rule rule = kAny) {
        // Only texts marked kNonEmpty are checked; the others may be empty.
        if (rule & kNonEmpty) require_text(record, key, v);
    }
    void opt_text(const char*, const std::optional<std::string>&) {}
    void u64(const char*, std::uint64_t) {}
    void i32(const char*, std::int32_t) {}
    void boolean(const char*, bool) {}
    // `what` names the enumeration; without one the record checks it itself.
    template <class E>
    void enumeration(const char* key, E v, E last, const char* what) {
        // The value is compared as one byte with the last member of E, so with a last member of
        // value 3 a read value of 4 is refused.
        if (what != nullptr && static_cast<std::uint8_t>(v) > static_cast<std::uint8_t>(last)) {
            refuse(record, std::string(key) + " names no " + what);
        }
    }
    void texts(const char* key, const std::vector<std::string>& v, Rule rule = kAny) {
        if (rule & kDistinct) require_distinct(record, key, v);
    }
    void value(const char*, const json&) {}
    void opt_value(const char*, const std::optional<json>&) {}
    void message(const char*, const ChatMessage&) {}
};

// The same list drives Write, Read and Check, so a member added here is written, read and checked
// alike.
template <class D, class V>
void history_fields(D& d, V&& v) {
    v.text("feed_id", d.feed_id, kNonEmpty);
    v.u64("sequence", d.sequence);
    v.text("message_id", d.message_id, kNonEmpty);
    // HostPolicy is given as the last member of RuntimeTrustClass; any larger value is refused.
    v.enumeration("trust", d.trust, RuntimeTrustClass::HostPolicy, "trust class");
    v.message("message", d.message);
    // The source payload is optional, but create() refuses a source_media_type without it.
    v.opt_value("source_payload", d.source_payload);
    v.opt_text("source_media_type", d.source_media_type);
    v.opt_text("predecessor_id", d.predecessor_id);
}

// The artifact with its content's digest, which create() computes.
template <class D, class V>
void artifact_fields(D& c, V&& v) {
    // The list visits the content object, so content_digest travels with the fields.
    auto& d = c.fields;
    v.enumeration("kind", d.kind, ContextArtifactKind::HardConstraint, "artifact kind");
    v.text("producer_id", d.producer_id, kNonEmpty);
    v.text("source_digest", d.source_digest);
    v.text("source_feed_id", d.source_feed_id);
    v.u64("covers_from_sequence", d.covers_from_sequence);
    v.u64("covers_through_sequence", d.covers_through_sequence);
    v.text("media_type", d.media_type, kNonEmpty);
    v.enumeration("placement", d.placement, ContextPlacement::AfterLatestUser, "placement");
    v.i32("priority", d.priority);
    v.boolean("required", d.required);
    v.value("content", d.content);
    // content_digest has no rule: create() computes it, and a wrong digest in a parsed text makes
    // the texts differ.
    v.text("content_digest", c.content_digest);
}

template <class D, class V>
void epoch_fields(D& d, V&& v) {
    v.text("run_id", d.run_id, kNonEmpty);
    v.u64("sequence", d.sequence);
    v.opt_text("predecessor_id", d.predecessor_id);
    v.text("feed_id", d.feed_id, kNonEmpty);
    v.u64("raw_from_sequence", d.raw_from_sequence);
    v.u64("raw_through_sequence", d.raw_through_sequence);
    v.text("raw_window_digest", d.raw_window_digest);
    v.texts("artifact_ids", d.artifact_ids, kDistinct);
    // Strict is given as the last profile; any larger value is refused.
    v.enumeration("guarantee_profile", d.guarantee_profile, RuntimeGuaranteeProfile::Strict, "profile");
}

template <class D, class V>
void assembly_fields(D& d, V&& v) {
    // context_epoch_id has no rule of its own, since create() requires it to be the given epoch's
    // id.
    v.text("context_epoch_id", d.context_epoch_id);
    v.text("normalized_request_digest", d.normalized_request_digest, kNonEmpty);
    v.text("message_window_digest", d.message_window_digest);
    v.texts("artifact_ids", d.artifact_ids, kDistinct);
    v.texts("required_skill_artifact_ids", d.required_skill_artifact_ids, kDistinct);
    v.u64("raw_from_sequence", d.raw_from_sequence);
    v.u64("raw_through_sequence", d.raw_through_sequence);
    // create() requires mandatory_input_tokens not to exceed estimated_input_tokens.
    v.u64("estimated_input_tokens", d.estimated_input_tokens);
    v.u64("mandatory_input_tokens", d.mandatory_input_tokens);
}

template <class D, class V>
void transform_fields(D& d, V&& v) {
    v.text("source_context_epoch_id", d.source_context_epoch_id);
    v.text("transformer_identity", d.transformer_identity, kNonEmpty);
    v.texts("input_artifact_ids", d.input_artifact_ids, kDistinct);
    v.texts("output_artifact_ids", d.output_artifact_ids, kDistinct);
    v.texts("preserved_required_artifact_ids", d.preserved_required_artifact_ids, kDistinct);
}

template <class D, class V>
void dispatch_fields(D& d, V&& v) {
    v.text("dispatch_id", d.dispatch_id, kNonEmpty);
    v.text("provider_binding_identity", d.provider_binding_identity, kNonEmpty);
    v.text("assembly_receipt_id", d.assembly_receipt_id, kNonEmpty);
    v.text("normalized_request_digest", d.normalized_request_digest, kNonEmpty);
    v.text("model", d.model);
}

template <class D, class V>
void outcome_fields(D& d, V&& v) {
    v.text("dispatch_id", d.dispatch_id, kNonEmpty);
    v.text("dispatch_receipt_id", d.dispatch_receipt_id);
    // With no name given, Check lets any state through, and create() then refuses values that are
    // not a state.
    v.enumeration("state", d.state, ProviderDispatchState::ReconciliationRequired, nullptr);  // checked by create
    v.text("response_digest", d.response_digest);
    v.text("error", d.error);
}

// The message is read from the member with its own reader, which refuses unknown keys inside it.
void Read::message(const char* key, ChatMessage& m) { m = message_from_json(record, r.at(key)); }

// The canonical body of a record: header, then its field list.
template <class D, class Fields>
canonical::ObjectWriter write_body(std::string_view format, const D& d, Fields fields) {
    canonical::ObjectWriter body;
    header(body, format);
    fields(d, Write{body});
    return body;
}

// The record's data read from its text through its field list; every member
// read exactly once, the header included.
// A text stored before floating-point numbers took their shortest form turns
// `stored_form` on: the record is then rebuilt in that form, and keeps the
// text and id it was stored under.
template <class D, class Fields>
D read_fields(std::string_view record, std::string_view format, std::string_view text, Fields fields,
              canonical::EarlierNumbers& stored_form) {
    bool earlier_numbers = false;
    // The parser reports whether the text used the earlier form of floating-point numbers, and
    // that is handed to `stored_form`.
    json j = canonical::parse_bounded(text, &earlier_numbers);
    stored_form.set(earlier_numbers);
    RecordReader r(record, j);
    r.header(format);
    D d;
    // Read moves texts and values out of `j`, so the parsed object is spent afterwards.
    fields(d, Read{r, record});
    r.finish();
    return d;
}

}  // namespace

// --- history ------------------------------------------------------------

RuntimeHistoryRecord RuntimeHistoryRecord::create(RuntimeHistoryRecordData d) {
    // Rules of single members run first; the rules relating members to each other follow.
    history_fields(d, Check{kHistory});
    require_text(kHistory, "message.role", d.message.role);
    // Sequences start at 1: record 1 must have no predecessor and every later one must name one,
    // e.g. sequence 2 needs "hist_" and 64 lowercase hex digits.
    if (d.sequence == 0) refuse(kHistory, "sequence starts at 1");
    if (d.sequence == 1 && d.predecessor_id) refuse(kHistory, "the first record of a feed has no predecessor");
    if (d.sequence > 1 && !d.predecessor_id) {
        refuse(kHistory, "a record after the first needs the predecessor's history record id");
    }
    if (d.sequence > 1 && !is_id(*d.predecessor_id, "hist")) {
        refuse(kHistory, "predecessor_id is not a history record id (\"hist_\" and 64 lowercase hex digits)");
    }
    // A media type alone is refused, while a payload without a media type is accepted.
    if (d.source_media_type && !d.source_payload) refuse(kHistory, "source_media_type needs a source_payload");
    const auto body = write_body("zelmarik.history", d, [](const auto& d, auto&& v) { history_fields(d, v); });
    return RuntimeHistoryRecord(seal(std::move(d), "hist", body));
}

RuntimeHistoryRecord RuntimeHistoryRecord::parse(std::string_view text) {
    canonical::EarlierNumbers stored_form;
    auto d = read_fields<RuntimeHistoryRecordData>(kHistory, "zelmarik.history", text,
                                                   [](auto& d, auto&& v) { history_fields(d, v); }, stored_form);
    // parse goes through create(), so parsed data meets the same rules as new data before its text
    // is compared.
    return same_text(kHistory, create(std::move(d)), text);
}

// --- artifacts ----------------------------------------------------------

ContextArtifact ContextArtifact::create(ContextArtifactData d) {
    // The fields are moved into the content first, since artifact_fields visits the content
    // object.
    ContextArtifactContent content;
    content.fields = std::move(d);
    artifact_fields(content, Check{kArtifact});
    const ContextArtifactData& f = content.fields;
    if (f.covers_from_sequence > f.covers_through_sequence) {
        refuse(kArtifact, "covers_from_sequence is after covers_through_sequence");
    }
    // Only a raw-history artifact must name its source feed.
    if (f.kind == ContextArtifactKind::RawHistory) require_text(kArtifact, "source_feed_id", f.source_feed_id);
    // The content digest is the SHA-256, in hex, of the content's canonical text, and replaces
    // whatever digest the data carried.
    content.content_digest = canonical::sha256_hex(canonical::dump(f.content));
    const auto body =
        write_body("zelmarik.artifact", content, [](const auto& c, auto&& v) { artifact_fields(c, v); });
    return ContextArtifact(seal(std::move(content), "art", body));
}

ContextArtifact ContextArtifact::parse(std::string_view text) {
    // The digest read is not trusted: create() computes it again, and the
    // text must then be the one it writes.
    canonical::EarlierNumbers stored_form;
    auto content = read_fields<ContextArtifactContent>(kArtifact, "zelmarik.artifact", text,
                                                       [](auto& c, auto&& v) { artifact_fields(c, v); }, stored_form);
    // Only the fields go back into create(), so the digest read from the text is dropped and
    // computed again.
    return same_text(kArtifact, create(std::move(content.fields)), text);
}

// --- epochs -------------------------------------------------------------

ContextEpoch ContextEpoch::create(ContextEpochData d) {
    epoch_fields(d, Check{kEpoch});
    if (d.sequence == 0) refuse(kEpoch, "sequence starts at 1");
    if (d.sequence == 1 && d.predecessor_id) refuse(kEpoch, "the first epoch of a run has no predecessor");
    if (d.sequence > 1 && !d.predecessor_id) {
        refuse(kEpoch, "an epoch after the first needs the predecessor's epoch id");
    }
    if (d.sequence > 1 && !is_id(*d.predecessor_id, "epoch")) {
        refuse(kEpoch, "predecessor_id is not an epoch id (\"epoch_\" and 64 lowercase hex digits)");
    }
    // A raw window is either 0..0 for none or 1 <= from <= through: 3..5 passes, while 0..5, 2..0
    // and 5..3 are refused.
    if (d.raw_through_sequence == 0 ? d.raw_from_sequence != 0
                                    : (d.raw_from_sequence == 0 || d.raw_from_sequence > d.raw_through_sequence)) {
        refuse(kEpoch, "the raw window must be 1 <= from <= through, or 0..0 for none");
    }
    const auto body = write_body("zelmarik.epoch", d, [](const auto& d, auto&& v) { epoch_fields(d, v); });
    return ContextEpoch(seal(std::move(d), "epoch", body));
}

ContextEpoch ContextEpoch::parse(std::string_view text) {
    canonical::EarlierNumbers stored_form;
    auto d = read_fields<ContextEpochData>(kEpoch, "zelmarik.epoch", text,
                                           [](auto& d, auto&& v) { epoch_fields(d, v); }, stored_form);
    return same_text(kEpoch, create(std::move(d)), text);
}

// --- assembly receipts --------------------------------------------------

ContextAssemblyReceipt ContextAssemblyReceipt::create(ContextAssemblyReceiptData d, const ContextEpoch& epoch,
                                                      const std::vector<ContextArtifact>& artifacts) {
    // An assembly receipt is bound to its epoch: it must name the epoch's id and use the epoch's
    // raw window.
    if (d.context_epoch_id != epoch.id()) refuse(kAssembly, "context_epoch_id is not the epoch's id");
    if (d.raw_from_sequence != epoch.raw_from_sequence() || d.raw_through_sequence != epoch.raw_through_sequence()) {
        refuse(kAssembly, "the raw window is not the epoch's");
    }
    assembly_fields(d, Check{kAssembly});
    // `given` holds views into `artifacts`, which must stay unchanged for the rest of create().
    std::unordered_set<std::string_view> given;
    given.reserve(artifacts.size());
    for (const auto& a : artifacts) given.insert(a.id());
    // Each listed artifact must be among those given; artifacts given but not listed are allowed.
    for (const auto& id : d.artifact_ids) {
        if (!given.contains(id)) refuse(kAssembly, "artifact '" + id + "' is not among the artifacts given");
    }
    const std::unordered_set<std::string_view> listed(d.artifact_ids.begin(), d.artifact_ids.end());
    // Each required skill must also be among the artifact ids, so the skills form a subset of the
    // artifacts.
    for (const auto& id : d.required_skill_artifact_ids) {
        if (!listed.contains(id)) refuse(kAssembly, "required skill artifact '" + id + "' is not among artifact_ids");
    }
    if (d.mandatory_input_tokens > d.estimated_input_tokens) {
        refuse(kAssembly, "mandatory_input_tokens exceeds estimated_input_tokens");
    }
    const auto body = write_body("zelmarik.assembly", d, [](const auto& d, auto&& v) { assembly_fields(d, v); });
    return ContextAssemblyReceipt(seal(std::move(d), "asm", body));
}

ContextAssemblyReceipt ContextAssemblyReceipt::parse(std::string_view text, const ContextEpoch& epoch,
                                                     const std::vector<ContextArtifact>& artifacts) {
    canonical::EarlierNumbers stored_form;
    auto d = read_fields<ContextAssemblyReceiptData>(kAssembly, "zelmarik.assembly", text,
                                                     [](auto& d, auto&& v) { assembly_fields(d, v); }, stored_form);
    // Parsing needs the same epoch and artifacts as creating, since create() checks the receipt
    // against them.
    return same_text(kAssembly, create(std::move(d), epoch, artifacts), text);
}

// --- transform receipts -------------------------------------------------

namespace {

void check_transform(const ContextTransformReceiptData& d, const ContextEpoch& epoch,
                     const std::vector<ContextArtifact>& inputs, const std::vector<ContextArtifact>& outputs) {
    // The receipt must name the epoch it transformed.
    if (d.source_context_epoch_id != epoch.id()) refuse(kTransform, "source_context_epoch_id is not the epoch's id");
    transform_fields(d, Check{kTransform});
    // The id lists must equal the given artifacts' ids in order and count, not only as sets.
    if (d.input_artifact_ids != ids_of(inputs)) refuse(kTransform, "input_artifact_ids are not the inputs' ids");
    if (d.output_artifact_ids != ids_of(outputs)) refuse(kTransform, "output_artifact_ids are not the outputs' ids");
    const std::unordered_set<std::string_view> in(d.input_artifact_ids.begin(), d.input_artifact_ids.end());
    const std::unordered_set<std::string_view> out(d.output_artifact_ids.begin(), d.output_artifact_ids.end());
    const std::unordered_set<std::string_view> kept(d.preserved_required_artifact_ids.begin(),
                                                    d.preserved_required_artifact_ids.end());
    // The set is picked by the address of the vector passed; any vector other than the input and
    // output lists uses the preserved set.
    auto contains = [&](const std::vector<std::string>& v, const std::string& id) {
        const auto& set = &v == &d.input_artifact_ids ? in : &v == &d.output_artifact_ids ? out : kept;
        return set.contains(id);
    };
    // Each preserved id must be both an input and an output.
    for (const auto& id : d.preserved_required_artifact_ids) {
        if (!contains(d.input_artifact_ids, id) || !contains(d.output_artifact_ids, id)) {
            refuse(kTransform, "preserved artifact '" + id + "' is not both an input and an output");
        }
    }
    // Each required input must appear among the outputs and among the preserved ids; a required
    // input dropped, or kept but not listed as preserved, is refused.
    for (const auto& a : inputs) {
        if (!a.required()) continue;
        if (!contains(d.output_artifact_ids, a.id()) || !contains(d.preserved_required_artifact_ids, a.id())) {
            refuse(kTransform, "required input artifact '" + a.id() + "' is not preserved");
        }
    }
}

}  // namespace

ContextTransformReceipt ContextTransformReceipt::create(ContextTransformReceiptData d, const ContextEpoch& epoch,
                                                        const std::vector<ContextArtifact>& inputs,
                                                        const std::vector<ContextArtifact>& outputs) {
    check_transform(d, epoch, inputs, outputs);
    const auto body = write_body("zelmarik.transform", d, [](const auto& d, auto&& v) { transform_fields(d, v); });
    return ContextTransformReceipt(seal(std::move(d), "xform", body));
}

ContextTransformReceipt ContextTransformReceipt::parse(std::string_view text, const ContextEpoch& epoch,
                                                       const std::vector<ContextArtifact>& inputs,
                                                       const std::vector<ContextArtifact>& outputs) {
    canonical::EarlierNumbers stored_form;
    auto d = read_fields<ContextTransformReceiptData>(kTransform, "zelmarik.transform", text,
                                                      [](auto& d, auto&& v) { transform_fields(d, v); }, stored_form);
    return same_text(kTransform, create(std::move(d), epoch, inputs, outputs), text);
}

void validate_context_transform_receipt(const ContextTransformReceipt& receipt, const ContextEpoch& epoch,
                                        const std::vector<ContextArtifact>& inputs,
                                        const std::vector<ContextArtifact>& outputs) {
    // This runs the checks on an existing receipt against the given epoch and artifacts; the
    // receipt's id and text are not computed again.
    check_transform(receipt.data(), epoch, inputs, outputs);
}

// --- dispatch receipts --------------------------------------------------

ProviderDispatchReceipt ProviderDispatchReceipt::create(ProviderDispatchReceiptData d) {
    dispatch_fields(d, Check{kDispatch});
    // `reserved` is not among the dispatch fields, so it never reaches the canonical text;
    // create() refuses any value other than 0.
    if (d.reserved != 0) refuse(kDispatch, "the reserved byte must be 0");
    const auto body = write_body("zelmarik.dispatch", d, [](const auto& d, auto&& v) { dispatch_fields(d, v); });
    return ProviderDispatchReceipt(seal(std::move(d), "dispatch", body));
}

ProviderDispatchReceipt ProviderDispatchReceipt::parse(std::string_view text) {
    canonical::EarlierNumbers stored_form;
    auto d = read_fields<ProviderDispatchReceiptData>(kDispatch, "zelmarik.dispatch", text,
                                                      [](auto& d, auto&& v) { dispatch_fields(d, v); }, stored_form);
    return same_text(kDispatch, create(std::move(d)), text);
}

ProviderDispatchOutcomeReceipt ProviderDispatchOutcomeReceipt::create(ProviderDispatchOutcomeReceiptData d) {
    outcome_fields(d, Check{kOutcome});
    // dispatch_receipt_id must be "dispatch_" and 64 lowercase hex digits; Check only requires
    // dispatch_id to be non-empty.
    if (!is_id(d.dispatch_receipt_id, "dispatch")) refuse(kOutcome, "dispatch_receipt_id must be a dispatch receipt id");
    switch (d.state) {
        // Pending and reconciliation outcomes put no rule on the digest or the error.
        case ProviderDispatchState::AdmittedPending:
        case ProviderDispatchState::ReconciliationRequired:
            break;
        case ProviderDispatchState::Succeeded:
            // A succeeded outcome needs a response digest and an empty error.
            require_text(kOutcome, "response_digest of a succeeded dispatch", d.response_digest);
            if (!d.error.empty()) refuse(kOutcome, "a succeeded dispatch has no error");
            break;
        case ProviderDispatchState::Failed:
            // A failed outcome needs an error text and may also carry a response digest.
            require_text(kOutcome, "error of a failed dispatch", d.error);
            break;
        default:
            // Values that fit in a byte but name no state are refused here.
            refuse(kOutcome, "state must be AdmittedPending, Succeeded, Failed or ReconciliationRequired");
    }
    const auto body = write_body("zelmarik.outcome", d, [](const auto& d, auto&& v) { outcome_fields(d, v); });
    return ProviderDispatchOutcomeReceipt(seal(std::move(d), "outcome", body));
}

ProviderDispatchOutcomeReceipt ProviderDispatchOutcomeReceipt::parse(std::string_view text) {
    canonical::EarlierNumbers stored_form;
    auto d = read_fields<ProviderDispatchOutcomeReceiptData>(kOutcome, "zelmarik.outcome", text,
                                                             [](auto& d, auto&& v) { outcome_fields(d, v); }, stored_form);
    // An outcome is parsed without its dispatch receipt, so its relation to that receipt is not
    // checked here.
    return same_text(kOutcome, create(std::move(d)), text);
}

}  // namespace zelmarik
