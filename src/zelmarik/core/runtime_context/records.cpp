// Validation, canonical texts and ids of the runtime-context records.
#include <zelmarik/core/runtime_context/records.hpp>

#include <algorithm>
#include <limits>
#include <set>
#include <stdexcept>
#include <unordered_set>

#include <zelmarik/core/canonical.hpp>

#include "message_json.hpp"

namespace zelmarik {

namespace {

constexpr int kVersion = 1;

[[noreturn]] void refuse(std::string_view record, const std::string& why) {
    throw std::invalid_argument("zelmarik: " + std::string(record) + ": " + why);
}

bool is_hex64(std::string_view s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool is_id(std::string_view s, std::string_view prefix) {
    return s.size() == prefix.size() + 1 + 64 && s.substr(0, prefix.size()) == prefix && s[prefix.size()] == '_' &&
           is_hex64(s.substr(prefix.size() + 1));
}

void require_text(std::string_view record, std::string_view name, const std::string& value) {
    if (value.empty()) refuse(record, std::string(name) + " must not be empty");
}

void require_distinct(std::string_view record, std::string_view name, const std::vector<std::string>& ids) {
    std::set<std::string_view> seen;
    for (const auto& id : ids) {
        if (id.empty()) refuse(record, std::string(name) + " holds an empty id");
        if (!seen.insert(id).second) refuse(record, std::string(name) + " names '" + id + "' twice");
    }
}

// Reads the members of one parsed object, each exactly once and with its
// expected type; finish() refuses members nobody read. Texts and values are
// moved out of the parsed object, which is spent afterwards.
class Reader {
public:
    Reader(std::string_view record, json& j) : record_(record), j_(j) {
        if (!j.is_object()) refuse(record_, "canonical text must be an object");
    }

    json& at(const char* key) {
        auto it = j_.find(key);
        if (it == j_.end()) refuse(record_, std::string("member '") + key + "' is missing");
        ++used_;
        return *it;
    }
    bool has(const char* key) const { return j_.find(key) != j_.end(); }
    std::string text(const char* key) {
        json& v = at(key);
        if (!v.is_string()) refuse(record_, std::string("member '") + key + "' must be a string");
        return std::move(v.get_ref<std::string&>());
    }
    std::optional<std::string> opt_text(const char* key) {
        if (!has(key)) return std::nullopt;
        return text(key);
    }
    std::uint64_t u64(const char* key) {
        const json& v = at(key);
        if (v.is_number_unsigned()) return v.get<std::uint64_t>();
        if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
        refuse(record_, std::string("member '") + key + "' must be a non-negative integer");
    }
    std::int32_t i32(const char* key) {
        const json& v = at(key);
        if (v.is_number_integer()) {
            const auto n = v.get<std::int64_t>();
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
        if (text("format") != format) refuse(record_, "format must be '" + std::string(format) + "'");
        if (u64("version") != kVersion) refuse(record_, "unsupported version");
        text("id");
    }
    void finish() const {
        if (used_ != j_.size()) refuse(record_, "canonical text has members the record does not know");
    }

private:
    std::string_view record_;
    json& j_;
    std::size_t used_ = 0;
};

void header(canonical::ObjectWriter& body, std::string_view format) {
    body.add_string("format", format);
    body.add_uint("version", kVersion);
}

json texts(const std::vector<std::string>& v) {
    json a = json::array();
    for (const auto& s : v) a.push_back(s);
    return a;
}

// id and text of a body without its id.
template <class Data>
std::shared_ptr<runtime_context_detail::Content<Data>> seal(Data data, std::string_view prefix,
                                                            const canonical::ObjectWriter& body) {
    auto c = std::make_shared<runtime_context_detail::Content<Data>>();
    std::tie(c->id, c->text) = body.seal(prefix);
    c->data = std::move(data);
    return c;
}

template <class Record>
Record same_text(std::string_view name, Record record, std::string_view text) {
    if (record.canonical_text() != text) refuse(name, "text is not the canonical text of its record (or its id is wrong)");
    return record;
}

}  // namespace

json runtime_context_detail::message_to_json(const ChatMessage& m) {
    json j = json::object();
    j["role"] = m.role;
    j["content"] = m.content;
    json calls = json::array();
    for (const auto& c : m.tool_calls) calls.push_back(json{{"id", c.id}, {"name", c.name}, {"arguments", c.arguments}});
    j["tool_calls"] = std::move(calls);
    j["tool_call_id"] = m.tool_call_id;
    j["tool_name"] = m.tool_name;
    j["reasoning"] = m.reasoning;
    j["is_error"] = m.is_error;
    j["cache_breakpoint"] = m.cache_breakpoint;
    j["image_urls"] = texts(m.image_urls);
    return j;
}

// Members in the order of their keys' bytes, as the canonical form sorts
// them: cache_breakpoint, content, image_urls, is_error, reasoning, role,
// tool_call_id, tool_calls (arguments, id, name), tool_name.
void runtime_context_detail::write_message(std::string& out, const ChatMessage& m, bool lossless) {
    const auto str = lossless ? &canonical::append_string_lossless : &canonical::append_string;
    out += "{\"cache_breakpoint\":";
    out += m.cache_breakpoint ? "true" : "false";
    out += ",\"content\":";
    str(out, m.content);
    out += ",\"image_urls\":[";
    for (std::size_t i = 0; i < m.image_urls.size(); ++i) {
        if (i) out.push_back(',');
        str(out, m.image_urls[i]);
    }
    out += "],\"is_error\":";
    out += m.is_error ? "true" : "false";
    out += ",\"reasoning\":";
    str(out, m.reasoning);
    out += ",\"role\":";
    str(out, m.role);
    out += ",\"tool_call_id\":";
    str(out, m.tool_call_id);
    out += ",\"tool_calls\":[";
    for (std::size_t i = 0; i < m.tool_calls.size(); ++i) {
        if (i) out.push_back(',');
        out += "{\"arguments\":";
        str(out, m.tool_calls[i].arguments);
        out += ",\"id\":";
        str(out, m.tool_calls[i].id);
        out += ",\"name\":";
        str(out, m.tool_calls[i].name);
        out.push_back('}');
    }
    out += "],\"tool_name\":";
    str(out, m.tool_name);
    out.push_back('}');
}

namespace {

using runtime_context_detail::message_to_json;

ChatMessage message_from_json(std::string_view record, json& j) {
    Reader r(record, j);
    ChatMessage m;
    m.role = r.text("role");
    m.content = r.text("content");
    json& calls = r.at("tool_calls");
    if (!calls.is_array()) refuse(record, "tool_calls must be an array");
    for (auto& c : calls) {
        Reader rc(record, c);
        ToolCall call;
        call.id = rc.text("id");
        call.name = rc.text("name");
        call.arguments = rc.text("arguments");
        rc.finish();
        m.tool_calls.push_back(std::move(call));
    }
    m.tool_call_id = r.text("tool_call_id");
    m.tool_name = r.text("tool_name");
    m.reasoning = r.text("reasoning");
    m.is_error = r.boolean("is_error");
    m.cache_breakpoint = r.boolean("cache_breakpoint");
    m.image_urls = r.texts("image_urls");
    r.finish();
    return m;
}

constexpr std::string_view kHistory = "RuntimeHistoryRecord";
constexpr std::string_view kArtifact = "ContextArtifact";
constexpr std::string_view kEpoch = "ContextEpoch";
constexpr std::string_view kAssembly = "ContextAssemblyReceipt";
constexpr std::string_view kTransform = "ContextTransformReceipt";
constexpr std::string_view kDispatch = "ProviderDispatchReceipt";
constexpr std::string_view kOutcome = "ProviderDispatchOutcomeReceipt";

std::vector<std::string> ids_of(const std::vector<ContextArtifact>& artifacts) {
    std::vector<std::string> out;
    out.reserve(artifacts.size());
    for (const auto& a : artifacts) out.push_back(a.id());
    return out;
}

}  // namespace

// --- history ------------------------------------------------------------

RuntimeHistoryRecord RuntimeHistoryRecord::create(RuntimeHistoryRecordData d) {
    require_text(kHistory, "feed_id", d.feed_id);
    require_text(kHistory, "message_id", d.message_id);
    require_text(kHistory, "message.role", d.message.role);
    if (d.sequence == 0) refuse(kHistory, "sequence starts at 1");
    if (static_cast<std::uint8_t>(d.trust) > static_cast<std::uint8_t>(RuntimeTrustClass::HostPolicy)) {
        refuse(kHistory, "trust names no trust class");
    }
    if (d.sequence == 1 && d.predecessor_id) refuse(kHistory, "the first record of a feed has no predecessor");
    if (d.sequence > 1 && (!d.predecessor_id || !is_id(*d.predecessor_id, "hist"))) {
        refuse(kHistory, "a record after the first needs the predecessor's history record id");
    }
    if (d.source_media_type && !d.source_payload) refuse(kHistory, "source_media_type needs a source_payload");
    canonical::ObjectWriter body;
    header(body, "zelmarik.history");
    body.add_string("feed_id", d.feed_id);
    body.add_uint("sequence", d.sequence);
    body.add_string("message_id", d.message_id);
    body.add_uint("trust", static_cast<unsigned>(d.trust));
    body.add_written("message",
                     [&](std::string& out) { runtime_context_detail::write_message(out, d.message, false); });
    if (d.source_payload) body.add_json("source_payload", *d.source_payload);
    if (d.source_media_type) body.add_string("source_media_type", *d.source_media_type);
    if (d.predecessor_id) body.add_string("predecessor_id", *d.predecessor_id);
    return RuntimeHistoryRecord(seal(std::move(d), "hist", body));
}

RuntimeHistoryRecord RuntimeHistoryRecord::parse(std::string_view text) {
    json j = canonical::parse_bounded(text);
    Reader r(kHistory, j);
    r.header("zelmarik.history");
    RuntimeHistoryRecordData d;
    d.feed_id = r.text("feed_id");
    d.sequence = r.u64("sequence");
    d.message_id = r.text("message_id");
    d.trust = r.enumeration<RuntimeTrustClass>("trust");
    d.message = message_from_json(kHistory, r.at("message"));
    if (r.has("source_payload")) d.source_payload = std::move(r.at("source_payload"));
    d.source_media_type = r.opt_text("source_media_type");
    d.predecessor_id = r.opt_text("predecessor_id");
    r.finish();
    return same_text(kHistory, create(std::move(d)), text);
}

// --- artifacts ----------------------------------------------------------

ContextArtifact ContextArtifact::create(ContextArtifactData d) {
    if (static_cast<std::uint8_t>(d.kind) > static_cast<std::uint8_t>(ContextArtifactKind::HardConstraint)) {
        refuse(kArtifact, "kind names no artifact kind");
    }
    if (static_cast<std::uint8_t>(d.placement) > static_cast<std::uint8_t>(ContextPlacement::AfterLatestUser)) {
        refuse(kArtifact, "placement names no placement");
    }
    require_text(kArtifact, "producer_id", d.producer_id);
    require_text(kArtifact, "media_type", d.media_type);
    if (d.covers_from_sequence > d.covers_through_sequence) {
        refuse(kArtifact, "covers_from_sequence is after covers_through_sequence");
    }
    if (d.kind == ContextArtifactKind::RawHistory) require_text(kArtifact, "source_feed_id", d.source_feed_id);
    ContextArtifactContent content;
    content.content_digest = canonical::sha256_hex(canonical::dump(d.content));
    canonical::ObjectWriter body;
    header(body, "zelmarik.artifact");
    body.add_uint("kind", static_cast<unsigned>(d.kind));
    body.add_string("producer_id", d.producer_id);
    body.add_string("source_digest", d.source_digest);
    body.add_string("source_feed_id", d.source_feed_id);
    body.add_uint("covers_from_sequence", d.covers_from_sequence);
    body.add_uint("covers_through_sequence", d.covers_through_sequence);
    body.add_string("media_type", d.media_type);
    body.add_uint("placement", static_cast<unsigned>(d.placement));
    body.add_int("priority", d.priority);
    body.add_bool("required", d.required);
    body.add_json("content", d.content);
    body.add_string("content_digest", content.content_digest);
    content.fields = std::move(d);
    return ContextArtifact(seal(std::move(content), "art", body));
}

ContextArtifact ContextArtifact::parse(std::string_view text) {
    json j = canonical::parse_bounded(text);
    Reader r(kArtifact, j);
    r.header("zelmarik.artifact");
    ContextArtifactData d;
    d.kind = r.enumeration<ContextArtifactKind>("kind");
    d.producer_id = r.text("producer_id");
    d.source_digest = r.text("source_digest");
    d.source_feed_id = r.text("source_feed_id");
    d.covers_from_sequence = r.u64("covers_from_sequence");
    d.covers_through_sequence = r.u64("covers_through_sequence");
    d.media_type = r.text("media_type");
    d.placement = r.enumeration<ContextPlacement>("placement");
    d.priority = r.i32("priority");
    d.required = r.boolean("required");
    d.content = std::move(r.at("content"));
    r.text("content_digest");
    r.finish();
    return same_text(kArtifact, create(std::move(d)), text);
}

// --- epochs -------------------------------------------------------------

ContextEpoch ContextEpoch::create(ContextEpochData d) {
    require_text(kEpoch, "run_id", d.run_id);
    require_text(kEpoch, "feed_id", d.feed_id);
    if (d.sequence == 0) refuse(kEpoch, "sequence starts at 1");
    if (d.sequence == 1 && d.predecessor_id) refuse(kEpoch, "the first epoch of a run has no predecessor");
    if (d.sequence > 1 && (!d.predecessor_id || !is_id(*d.predecessor_id, "epoch"))) {
        refuse(kEpoch, "an epoch after the first needs the predecessor's epoch id");
    }
    if (d.raw_through_sequence == 0 ? d.raw_from_sequence != 0
                                    : (d.raw_from_sequence == 0 || d.raw_from_sequence > d.raw_through_sequence)) {
        refuse(kEpoch, "the raw window must be 1 <= from <= through, or 0..0 for none");
    }
    if (static_cast<std::uint8_t>(d.guarantee_profile) > static_cast<std::uint8_t>(RuntimeGuaranteeProfile::Strict)) {
        refuse(kEpoch, "guarantee_profile names no profile");
    }
    require_distinct(kEpoch, "artifact_ids", d.artifact_ids);
    canonical::ObjectWriter body;
    header(body, "zelmarik.epoch");
    body.add_string("run_id", d.run_id);
    body.add_uint("sequence", d.sequence);
    if (d.predecessor_id) body.add_string("predecessor_id", *d.predecessor_id);
    body.add_string("feed_id", d.feed_id);
    body.add_uint("raw_from_sequence", d.raw_from_sequence);
    body.add_uint("raw_through_sequence", d.raw_through_sequence);
    body.add_string("raw_window_digest", d.raw_window_digest);
    body.add_strings("artifact_ids", d.artifact_ids);
    body.add_uint("guarantee_profile", static_cast<unsigned>(d.guarantee_profile));
    return ContextEpoch(seal(std::move(d), "epoch", body));
}

ContextEpoch ContextEpoch::parse(std::string_view text) {
    json j = canonical::parse_bounded(text);
    Reader r(kEpoch, j);
    r.header("zelmarik.epoch");
    ContextEpochData d;
    d.run_id = r.text("run_id");
    d.sequence = r.u64("sequence");
    d.predecessor_id = r.opt_text("predecessor_id");
    d.feed_id = r.text("feed_id");
    d.raw_from_sequence = r.u64("raw_from_sequence");
    d.raw_through_sequence = r.u64("raw_through_sequence");
    d.raw_window_digest = r.text("raw_window_digest");
    d.artifact_ids = r.texts("artifact_ids");
    d.guarantee_profile = r.enumeration<RuntimeGuaranteeProfile>("guarantee_profile");
    r.finish();
    return same_text(kEpoch, create(std::move(d)), text);
}

// --- assembly receipts --------------------------------------------------

ContextAssemblyReceipt ContextAssemblyReceipt::create(ContextAssemblyReceiptData d, const ContextEpoch& epoch,
                                                      const std::vector<ContextArtifact>& artifacts) {
    if (d.context_epoch_id != epoch.id()) refuse(kAssembly, "context_epoch_id is not the epoch's id");
    if (d.raw_from_sequence != epoch.raw_from_sequence() || d.raw_through_sequence != epoch.raw_through_sequence()) {
        refuse(kAssembly, "the raw window is not the epoch's");
    }
    require_text(kAssembly, "normalized_request_digest", d.normalized_request_digest);
    require_distinct(kAssembly, "artifact_ids", d.artifact_ids);
    require_distinct(kAssembly, "required_skill_artifact_ids", d.required_skill_artifact_ids);
    const auto given = ids_of(artifacts);
    for (const auto& id : d.artifact_ids) {
        if (std::find(given.begin(), given.end(), id) == given.end()) {
            refuse(kAssembly, "artifact '" + id + "' is not among the artifacts given");
        }
    }
    for (const auto& id : d.required_skill_artifact_ids) {
        if (std::find(d.artifact_ids.begin(), d.artifact_ids.end(), id) == d.artifact_ids.end()) {
            refuse(kAssembly, "required skill artifact '" + id + "' is not among artifact_ids");
        }
    }
    if (d.mandatory_input_tokens > d.estimated_input_tokens) {
        refuse(kAssembly, "mandatory_input_tokens exceeds estimated_input_tokens");
    }
    canonical::ObjectWriter body;
    header(body, "zelmarik.assembly");
    body.add_string("context_epoch_id", d.context_epoch_id);
    body.add_string("normalized_request_digest", d.normalized_request_digest);
    body.add_string("message_window_digest", d.message_window_digest);
    body.add_strings("artifact_ids", d.artifact_ids);
    body.add_strings("required_skill_artifact_ids", d.required_skill_artifact_ids);
    body.add_uint("raw_from_sequence", d.raw_from_sequence);
    body.add_uint("raw_through_sequence", d.raw_through_sequence);
    body.add_uint("estimated_input_tokens", d.estimated_input_tokens);
    body.add_uint("mandatory_input_tokens", d.mandatory_input_tokens);
    return ContextAssemblyReceipt(seal(std::move(d), "asm", body));
}

ContextAssemblyReceipt ContextAssemblyReceipt::parse(std::string_view text, const ContextEpoch& epoch,
                                                     const std::vector<ContextArtifact>& artifacts) {
    json j = canonical::parse_bounded(text);
    Reader r(kAssembly, j);
    r.header("zelmarik.assembly");
    ContextAssemblyReceiptData d;
    d.context_epoch_id = r.text("context_epoch_id");
    d.normalized_request_digest = r.text("normalized_request_digest");
    d.message_window_digest = r.text("message_window_digest");
    d.artifact_ids = r.texts("artifact_ids");
    d.required_skill_artifact_ids = r.texts("required_skill_artifact_ids");
    d.raw_from_sequence = r.u64("raw_from_sequence");
    d.raw_through_sequence = r.u64("raw_through_sequence");
    d.estimated_input_tokens = r.u64("estimated_input_tokens");
    d.mandatory_input_tokens = r.u64("mandatory_input_tokens");
    r.finish();
    return same_text(kAssembly, create(std::move(d), epoch, artifacts), text);
}

// --- transform receipts -------------------------------------------------

namespace {

void check_transform(const ContextTransformReceiptData& d, const ContextEpoch& epoch,
                     const std::vector<ContextArtifact>& inputs, const std::vector<ContextArtifact>& outputs) {
    if (d.source_context_epoch_id != epoch.id()) refuse(kTransform, "source_context_epoch_id is not the epoch's id");
    require_text(kTransform, "transformer_identity", d.transformer_identity);
    if (d.input_artifact_ids != ids_of(inputs)) refuse(kTransform, "input_artifact_ids are not the inputs' ids");
    if (d.output_artifact_ids != ids_of(outputs)) refuse(kTransform, "output_artifact_ids are not the outputs' ids");
    require_distinct(kTransform, "input_artifact_ids", d.input_artifact_ids);
    require_distinct(kTransform, "output_artifact_ids", d.output_artifact_ids);
    require_distinct(kTransform, "preserved_required_artifact_ids", d.preserved_required_artifact_ids);
    auto contains = [](const std::vector<std::string>& v, const std::string& id) {
        return std::find(v.begin(), v.end(), id) != v.end();
    };
    for (const auto& id : d.preserved_required_artifact_ids) {
        if (!contains(d.input_artifact_ids, id) || !contains(d.output_artifact_ids, id)) {
            refuse(kTransform, "preserved artifact '" + id + "' is not both an input and an output");
        }
    }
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
    canonical::ObjectWriter body;
    header(body, "zelmarik.transform");
    body.add_string("source_context_epoch_id", d.source_context_epoch_id);
    body.add_string("transformer_identity", d.transformer_identity);
    body.add_strings("input_artifact_ids", d.input_artifact_ids);
    body.add_strings("output_artifact_ids", d.output_artifact_ids);
    body.add_strings("preserved_required_artifact_ids", d.preserved_required_artifact_ids);
    return ContextTransformReceipt(seal(std::move(d), "xform", body));
}

ContextTransformReceipt ContextTransformReceipt::parse(std::string_view text, const ContextEpoch& epoch,
                                                       const std::vector<ContextArtifact>& inputs,
                                                       const std::vector<ContextArtifact>& outputs) {
    json j = canonical::parse_bounded(text);
    Reader r(kTransform, j);
    r.header("zelmarik.transform");
    ContextTransformReceiptData d;
    d.source_context_epoch_id = r.text("source_context_epoch_id");
    d.transformer_identity = r.text("transformer_identity");
    d.input_artifact_ids = r.texts("input_artifact_ids");
    d.output_artifact_ids = r.texts("output_artifact_ids");
    d.preserved_required_artifact_ids = r.texts("preserved_required_artifact_ids");
    r.finish();
    return same_text(kTransform, create(std::move(d), epoch, inputs, outputs), text);
}

void validate_context_transform_receipt(const ContextTransformReceipt& receipt, const ContextEpoch& epoch,
                                        const std::vector<ContextArtifact>& inputs,
                                        const std::vector<ContextArtifact>& outputs) {
    check_transform(receipt.data(), epoch, inputs, outputs);
}

// --- dispatch receipts --------------------------------------------------

ProviderDispatchReceipt ProviderDispatchReceipt::create(ProviderDispatchReceiptData d) {
    require_text(kDispatch, "dispatch_id", d.dispatch_id);
    require_text(kDispatch, "provider_binding_identity", d.provider_binding_identity);
    require_text(kDispatch, "assembly_receipt_id", d.assembly_receipt_id);
    require_text(kDispatch, "normalized_request_digest", d.normalized_request_digest);
    if (d.reserved != 0) refuse(kDispatch, "the reserved byte must be 0");
    canonical::ObjectWriter body;
    header(body, "zelmarik.dispatch");
    body.add_string("dispatch_id", d.dispatch_id);
    body.add_string("provider_binding_identity", d.provider_binding_identity);
    body.add_string("assembly_receipt_id", d.assembly_receipt_id);
    body.add_string("normalized_request_digest", d.normalized_request_digest);
    body.add_string("model", d.model);
    return ProviderDispatchReceipt(seal(std::move(d), "dispatch", body));
}

ProviderDispatchReceipt ProviderDispatchReceipt::parse(std::string_view text) {
    json j = canonical::parse_bounded(text);
    Reader r(kDispatch, j);
    r.header("zelmarik.dispatch");
    ProviderDispatchReceiptData d;
    d.dispatch_id = r.text("dispatch_id");
    d.provider_binding_identity = r.text("provider_binding_identity");
    d.assembly_receipt_id = r.text("assembly_receipt_id");
    d.normalized_request_digest = r.text("normalized_request_digest");
    d.model = r.text("model");
    r.finish();
    return same_text(kDispatch, create(std::move(d)), text);
}

ProviderDispatchOutcomeReceipt ProviderDispatchOutcomeReceipt::create(ProviderDispatchOutcomeReceiptData d) {
    require_text(kOutcome, "dispatch_id", d.dispatch_id);
    if (!is_id(d.dispatch_receipt_id, "dispatch")) refuse(kOutcome, "dispatch_receipt_id must be a dispatch receipt id");
    switch (d.state) {
        case ProviderDispatchState::AdmittedPending:
        case ProviderDispatchState::ReconciliationRequired:
            break;
        case ProviderDispatchState::Succeeded:
            require_text(kOutcome, "response_digest of a succeeded dispatch", d.response_digest);
            if (!d.error.empty()) refuse(kOutcome, "a succeeded dispatch has no error");
            break;
        case ProviderDispatchState::Failed:
            require_text(kOutcome, "error of a failed dispatch", d.error);
            break;
        default:
            refuse(kOutcome, "state must be AdmittedPending, Succeeded, Failed or ReconciliationRequired");
    }
    canonical::ObjectWriter body;
    header(body, "zelmarik.outcome");
    body.add_string("dispatch_id", d.dispatch_id);
    body.add_string("dispatch_receipt_id", d.dispatch_receipt_id);
    body.add_uint("state", static_cast<unsigned>(d.state));
    body.add_string("response_digest", d.response_digest);
    body.add_string("error", d.error);
    return ProviderDispatchOutcomeReceipt(seal(std::move(d), "outcome", body));
}

ProviderDispatchOutcomeReceipt ProviderDispatchOutcomeReceipt::parse(std::string_view text) {
    json j = canonical::parse_bounded(text);
    Reader r(kOutcome, j);
    r.header("zelmarik.outcome");
    ProviderDispatchOutcomeReceiptData d;
    d.dispatch_id = r.text("dispatch_id");
    d.dispatch_receipt_id = r.text("dispatch_receipt_id");
    d.state = r.enumeration<ProviderDispatchState>("state");
    d.response_digest = r.text("response_digest");
    d.error = r.text("error");
    r.finish();
    return same_text(kOutcome, create(std::move(d)), text);
}

}  // namespace zelmarik
