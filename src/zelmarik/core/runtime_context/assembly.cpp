// Turn assembly within an input-token budget.
#include <zelmarik/core/runtime_context/assembly.hpp>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <cmath>

#include <zelmarik/core/canonical.hpp>
#include <zelmarik/core/json_text.hpp>

#include "message_json.hpp"

namespace zelmarik {

ContextBudgetBlocked::ContextBudgetBlocked(const std::string& message) : std::runtime_error(message) {}
ContextBudgetBlocked::~ContextBudgetBlocked() = default;

namespace {

// Rounds up at 4 bytes per token, so 0 bytes is 0 tokens, 1 to 4 bytes is 1 token, and 5 bytes is
// (5+3)/4 = 2 tokens.
std::uint64_t tokens_of_bytes(std::uint64_t bytes) { return (bytes + 3) / 4; }

// A fixed charge added for every message on top of the tokens of its bytes. Tools do not get this
// charge.
constexpr std::uint64_t kPerMessage = 4;

// A string content is used as its bare text, without JSON quotes. Any other JSON value goes
// through canonical::dump, so the same content always gives the same text and the same estimate.
std::string artifact_text(const ContextArtifact& a) {
    if (a.content().is_string()) return a.content().get<std::string>();
    return canonical::dump(a.content());
}

// Each artifact becomes one system message that carries only its content. The artifact's id,
// priority and placement go into the receipt and the ordering, not into the message.
ChatMessage artifact_message(const ContextArtifact& a) {
    ChatMessage m;
    m.role = "system";
    m.content = artifact_text(a);
    return m;
}

// The ids in their first places, each once.
std::vector<std::string> distinct(std::vector<std::string> ids) {
    // Keeps the first occurrence and drops later ones, so {a, b, a} becomes {a, b}. The strings
    // are moved out of the by-value argument.
    std::unordered_set<std::string> seen;
    seen.reserve(ids.size());
    std::vector<std::string> out;
    out.reserve(ids.size());
    for (auto& id : ids) {
        if (seen.insert(id).second) out.push_back(std::move(id));
    }
    return out;
}

}  // namespace

RuntimeTurnAssembler::RuntimeTurnAssembler(ContextStore& store, std::vector<std::string> skill_ids,
                                           std::uint64_t max_input_tokens)
    : store_(store), max_input_tokens_(max_input_tokens) {
    // This constructor fills only the skill ids, so required_artifact_ids stays empty.
    requirements_.required_skill_artifact_ids = distinct(std::move(skill_ids));
}

RuntimeTurnAssembler::RuntimeTurnAssembler(ContextStore& store, std::uint64_t max_input_tokens,
                                           RuntimeContextRequirements requirements)
    : store_(store), max_input_tokens_(max_input_tokens), requirements_(std::move(requirements)) {
    // An id listed twice is one requirement.
    requirements_.required_artifact_ids = distinct(std::move(requirements_.required_artifact_ids));
    requirements_.required_skill_artifact_ids = distinct(std::move(requirements_.required_skill_artifact_ids));
}

std::uint64_t RuntimeTurnAssembler::estimate_message_tokens(const ChatMessage& m) {
    // The estimate counts role, content, tool call id, tool name, each tool call's fields and the
    // image URLs; reasoning is not counted. For example, role "user" (4 bytes) plus 12 bytes of
    // content is 16 bytes, which gives 4 tokens plus kPerMessage, so 8.
    std::uint64_t bytes = m.role.size() + m.content.size() + m.tool_call_id.size() + m.tool_name.size();
    for (const auto& c : m.tool_calls) bytes += c.id.size() + c.name.size() + c.arguments.size();
    for (const auto& u : m.image_urls) bytes += u.size();
    return kPerMessage + tokens_of_bytes(bytes);
}

std::uint64_t RuntimeTurnAssembler::estimate_input_tokens(const CompletionParams& params) {
    std::uint64_t total = 0;
    for (const auto& m : params.messages) total += estimate_message_tokens(m);
    // Each tool is charged for its name, its description and its compactly dumped parameter
    // schema, with no per-message overhead.
    for (const auto& t : params.tools) {
        const std::string schema = dump_compact(t.parameters);
        total += tokens_of_bytes(t.name.size() + t.description.size() + schema.size());
    }
    return total;
}

// The SHA-256 of the canonical text of {max_tokens, messages, model,
// temperature, tools: [{description, name, parameters}]}, written straight
// into one buffer in key order.
std::string RuntimeTurnAssembler::normalized_request_digest(const CompletionParams& p) {
    std::string text;
    std::size_t size = 128;
    // This size is only a reservation guess for the buffer; the real length is checked against
    // canonical::kMaxBytes after the text is built.
    for (const auto& m : p.messages) size += 160 + m.content.size() + m.reasoning.size();
    text.reserve(size);
    text += "{\"max_tokens\":";
    text += std::to_string(p.max_tokens);
    text += ",\"messages\":[";
    for (std::size_t i = 0; i < p.messages.size(); ++i) {
        if (i) text.push_back(',');
        runtime_context_detail::write_message(text, p.messages[i], false);
    }
    text += "],\"model\":";
    canonical::append_string(text, p.model);
    text += ",\"temperature\":";
    // JSON has no NaN or infinity, so a non-finite temperature is written as null rather than as a
    // number.
    if (std::isfinite(p.temperature)) {
        canonical::append_json(text, json(static_cast<double>(p.temperature)), 2);
    } else {
        text += "null";
    }
    text += ",\"tools\":[";
    for (std::size_t i = 0; i < p.tools.size(); ++i) {
        const ChatTool& t = p.tools[i];
        if (i) text.push_back(',');
        text += "{\"description\":";
        canonical::append_string(text, t.description);
        text += ",\"name\":";
        canonical::append_string(text, t.name);
        text += ",\"parameters\":";
        canonical::append_json(text, t.parameters, 4);
        text.push_back('}');
    }
    text += "]}";
    // The limit is checked after the whole text is built, and an over-long request throws
    // invalid_argument instead of being hashed.
    if (text.size() > canonical::kMaxBytes) {
        throw std::invalid_argument("zelmarik: canonical text: text exceeds " + std::to_string(canonical::kMaxBytes) +
                                    " bytes");
    }
    return canonical::sha256_hex(text);
}

AssembledTurn RuntimeTurnAssembler::assemble(std::string owner_id, const ContextEpoch& epoch,
                                             CompletionRequest request) const {
    // The raw window of the feed, checked against the epoch's digest.
    const ContextStoreFeed feed{owner_id, epoch.feed_id()};
    std::vector<RuntimeHistoryRecord> window;
    // A raw_through_sequence of 0 means the epoch has no raw window, so the store is not read and
    // the window stays empty.
    if (epoch.raw_through_sequence() != 0) {
        window = store_.read_history(feed, epoch.raw_from_sequence(), epoch.raw_through_sequence());
    }
    // No raw window (the common case of a turn without history): one
    // digest for all, never destroyed (a daemon thread may assemble a turn
    // while the process exits).
    static const std::string& empty_window_digest =
        *new std::string(canonical::sha256_hex(runtime_context_rules::history_text({})));
    const std::string window_digest =
        window.empty() ? empty_window_digest : canonical::sha256_hex(runtime_context_rules::history_text(window));
    // An epoch with an empty digest skips this check. Otherwise, history that changed since the
    // epoch was made stops the assembly.
    if (!epoch.raw_window_digest().empty() && epoch.raw_window_digest() != window_digest) {
        throw std::runtime_error("zelmarik: turn assembly: the feed's history does not match the epoch's raw window digest");
    }

    // Which artifacts, in which order: required ones first, then by priority.
    // Sets and an index by id: the choice costs n log n in the artifacts
    // (it runs with the host's lock held when called from Python).
    std::vector<std::string> required = requirements_.required_artifact_ids;
    // The required list is built in this order: explicit ids first, then skill ids not already
    // listed, then artifacts the epoch lists that mark themselves required, in epoch order. The
    // set keeps each id once.
    std::unordered_set<std::string> is_required(required.begin(), required.end());
    for (const auto& id : requirements_.required_skill_artifact_ids) {
        if (is_required.insert(id).second) required.push_back(id);
    }
    const std::vector<std::string>& skills = requirements_.required_skill_artifact_ids;
    std::vector<ContextArtifact> named;
    named.reserve(epoch.artifact_ids().size());
    std::unordered_map<std::string_view, std::size_t> named_at;
    named_at.reserve(epoch.artifact_ids().size());
    for (const auto& id : epoch.artifact_ids()) {
        auto a = store_.get_artifact(owner_id, id);
        // Every artifact the epoch names must still be in the store; a missing one throws rather
        // than being skipped.
        if (!a) throw std::runtime_error("zelmarik: turn assembly: artifact '" + id + "' of the epoch is not in the store");
        if (a->required() && is_required.insert(id).second) required.push_back(id);
        named.push_back(std::move(*a));
    }
    // The index keys are string_views into named's ids. It is built only after named stops
    // growing, because earlier pushes could move the strings it points to. emplace keeps the first
    // index if an id repeats.
    for (std::size_t i = 0; i < named.size(); ++i) named_at.emplace(named[i].id(), i);
    std::vector<ContextArtifact> mandatory_artifacts;
    mandatory_artifacts.reserve(required.size());
    for (const auto& id : required) {
        auto at = named_at.find(id);
        if (at != named_at.end()) {
            mandatory_artifacts.push_back(named[at->second]);
            continue;
        }
        // A required artifact that the epoch does not name is fetched from the store separately,
        // and it must exist.
        auto a = store_.get_artifact(owner_id, id);
        if (!a) throw std::runtime_error("zelmarik: turn assembly: required artifact '" + id + "' is not in the store");
        mandatory_artifacts.push_back(std::move(*a));
    }
    std::vector<ContextArtifact> optional_artifacts;
    for (const auto& a : named) {
        if (!is_required.contains(a.id())) optional_artifacts.push_back(a);
    }
    // Higher priority comes first. stable_sort keeps the epoch's order among artifacts of equal
    // priority.
    std::stable_sort(optional_artifacts.begin(), optional_artifacts.end(),
                     [](const ContextArtifact& a, const ContextArtifact& b) { return a.priority() > b.priority(); });

    // The budget: history, the request and the required artifacts must fit.
    std::vector<ChatMessage> base;
    base.reserve(window.size() + request.params.messages.size());
    for (const auto& r : window) base.push_back(r.message());
    for (auto& m : request.params.messages) base.push_back(std::move(m));
    // The request's messages are moved into base and params.messages is cleared. As a result, the
    // estimate on the next line counts only the tools.
    CompletionParams& params = request.params;
    params.messages.clear();
    std::uint64_t mandatory = estimate_input_tokens(params);  // tools only, now
    for (const auto& m : base) mandatory += estimate_message_tokens(m);
    std::vector<ContextArtifact> included;
    std::vector<ChatMessage> artifact_messages;
    for (const auto& a : mandatory_artifacts) {
        artifact_messages.push_back(artifact_message(a));
        mandatory += estimate_message_tokens(artifact_messages.back());
        included.push_back(a);
    }
    // Required parts are never dropped. If history, request, tools and required artifacts together
    // exceed a nonzero budget, assembly throws ContextBudgetBlocked.
    if (max_input_tokens_ != 0 && mandatory > max_input_tokens_) {
        throw ContextBudgetBlocked("zelmarik: context budget: the turn needs at least " + std::to_string(mandatory) +
                                   " input tokens; the budget is " + std::to_string(max_input_tokens_));
    }
    std::uint64_t total = mandatory;
    for (const auto& a : optional_artifacts) {
        ChatMessage m = artifact_message(a);
        const std::uint64_t t = estimate_message_tokens(m);
        // The choice is greedy and does not stop at the first misfit. For example, with a budget
        // of 100, a running total of 90 and optional artifacts of 15 then 8 tokens, the first is
        // skipped (105 > 100) and the second is kept (98).
        if (max_input_tokens_ != 0 && total + t > max_input_tokens_) continue;
        total += t;
        artifact_messages.push_back(std::move(m));
        included.push_back(a);
    }

    // Placement around the latest user message.
    std::size_t anchor = base.size();
    // The loop searches backwards for the latest user message. If there is none, anchor stays at
    // base.size().
    for (std::size_t i = base.size(); i-- > 0;) {
        if (base[i].role == "user") {
            anchor = i;
            break;
        }
    }
    std::vector<ChatMessage> before, after;
    // included and artifact_messages run in parallel by index, because both get one push per kept
    // artifact. Each artifact's placement sends its message before or after the anchor.
    for (std::size_t i = 0; i < included.size(); ++i) {
        (included[i].placement() == ContextPlacement::AfterLatestUser ? after : before)
            .push_back(std::move(artifact_messages[i]));
    }
    std::vector<ChatMessage>& out = params.messages;
    out.reserve(base.size() + included.size());
    const std::size_t split_before = anchor;
    // The output order is history and request up to the latest user message, then the "before"
    // artifacts, then that user message, then the "after" artifacts, then the rest. Without a user
    // message, both splits equal base.size(), so every artifact follows all of base.
    const std::size_t split_after = anchor == base.size() ? base.size() : anchor + 1;
    for (std::size_t i = 0; i < split_before; ++i) out.push_back(std::move(base[i]));
    for (auto& m : before) out.push_back(std::move(m));
    for (std::size_t i = split_before; i < split_after; ++i) out.push_back(std::move(base[i]));
    for (auto& m : after) out.push_back(std::move(m));
    for (std::size_t i = split_after; i < base.size(); ++i) out.push_back(std::move(base[i]));

    ContextAssemblyReceiptData d;
    d.context_epoch_id = epoch.id();
    // The digest is computed over the final params, so it covers the artifact messages and their
    // placement, not just the caller's request.
    d.normalized_request_digest = normalized_request_digest(params);
    d.message_window_digest = window_digest;
    for (const auto& a : included) d.artifact_ids.push_back(a.id());
    d.required_skill_artifact_ids = skills;
    d.raw_from_sequence = epoch.raw_from_sequence();
    d.raw_through_sequence = epoch.raw_through_sequence();
    // The total is the mandatory tokens plus the estimates of the optional artifacts that were
    // kept. It can be at most the budget when the budget is nonzero.
    d.estimated_input_tokens = total;
    d.mandatory_input_tokens = mandatory;
    // The receipt records the included artifacts in inclusion order: required ones first, then
    // optional ones by priority.
    auto receipt = ContextAssemblyReceipt::create(std::move(d), epoch, included);
    return AssembledTurn{std::move(request), std::move(receipt)};
}

}  // namespace zelmarik
