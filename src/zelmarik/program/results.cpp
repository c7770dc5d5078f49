// ProgramResult and ProgramUsage as canonical JSON, and their checks when read.
#include <zelmarik/core/canonical.hpp>
#include <zelmarik/core/json_text.hpp>
#include <zelmarik/program/results.hpp>

#include "record_io.hpp"

namespace zelmarik::program {

using namespace detail;

namespace {
constexpr const char* kResultFormat = "zelmarik.program.result/v1";

// The counters pass through recorded(), so figures of 2^63 and up are written as INT64_MAX.
// peak_concurrency is 32-bit and is written as it is.
json usage_to_json(const ProgramUsage& u) {
    return json{{"wall_time_ms", recorded(u.wall_time_ms)},
                {"model_tokens", recorded(u.model_tokens)},
                {"monetary_microunits", recorded(u.monetary_microunits)},
                {"program_operations", recorded(u.program_operations)},
                {"core_steps", recorded(u.core_steps)},
                {"peak_concurrency", u.peak_concurrency}};
}

ProgramUsage usage_from_json(const json& v, std::string_view what) {
    expect_members(v, {"wall_time_ms", "model_tokens", "monetary_microunits", "program_operations", "core_steps",
                       "peak_concurrency"},
                   what);
    ProgramUsage u;
    u.wall_time_ms = unsigned_member(v, "wall_time_ms", what, UINT64_MAX);
    u.model_tokens = unsigned_member(v, "model_tokens", what, UINT64_MAX);
    u.monetary_microunits = unsigned_member(v, "monetary_microunits", what, UINT64_MAX);
    u.program_operations = unsigned_member(v, "program_operations", what, UINT64_MAX);
    u.core_steps = unsigned_member(v, "core_steps", what, UINT64_MAX);
    // A peak_concurrency above UINT32_MAX refuses rather than wrapping.
    u.peak_concurrency = static_cast<std::uint32_t>(unsigned_member(v, "peak_concurrency", what, UINT32_MAX));
    return u;
}

ProgramTerminalStatus status_from(const std::string& text, std::string_view what) {
    // Tries the statuses cast from 0 through 7 and compares their names, so reading accepts
    // exactly the texts to_string gives for those eight values.
    for (int i = 0; i <= 7; ++i) {
        auto s = static_cast<ProgramTerminalStatus>(i);
        if (text == to_string(s)) return s;
    }
    refuse(what, "unknown status '" + text + "'");
}
}  // namespace

// Holds the fields already parsed next to the whole record; output() reads from the record and
// serialize_canonical writes it.
struct ProgramResult::Content {
    json record;
    std::string id;
    std::string run_id;
    std::string version_id;
    ProgramTerminalStatus status = ProgramTerminalStatus::Completed;
    ProgramUsage usage;
    RunBudget remaining;
    std::vector<std::string> trace;
    std::optional<ProgramFailure> failure;
};

// Copies of a ProgramResult share one Content, which is const once built.
ProgramResult::ProgramResult(std::shared_ptr<const Content> content) : content_(std::move(content)) {}

namespace {
// A failure's texts come from the program (its exceptions, cut to a length)
// and from node errors: ill-formed UTF-8 becomes U+FFFD, as the canonical
// text cannot carry it.
std::string well_formed(const std::string& text) {
    // Valid text is returned unchanged. Otherwise the text goes through dump_compact and back
    // through json::parse, which gives the replaced string.
    if (valid_utf8(text)) return text;
    return json::parse(dump_compact(json(text))).get<std::string>();
}

std::shared_ptr<ProgramResult::Content> read_result(json record) {
    constexpr std::string_view what = "program result";
    // The format is checked before the members, so a record of another format gets the format
    // message rather than a member complaint.
    if (!record.is_object() || record.value("format", json()) != kResultFormat) {
        refuse(what, "unsupported format (expected '" + std::string(kResultFormat) + "')");
    }
    expect_members(record, {"format", "run_id", "program_version_id", "status", "output", "usage", "remaining_budget",
                            "execution_trace", "failure"},
                   what);
    auto c = std::make_shared<ProgramResult::Content>();
    c->run_id = text_member(record, "run_id", what);
    c->version_id = text_member(record, "program_version_id", what);
    c->status = status_from(text_member(record, "status", what), what);
    // Usage and budget refusals name their own sub-record, not "program result".
    c->usage = usage_from_json(record.at("usage"), "program usage");
    c->remaining = budget_from_json(record.at("remaining_budget"), "program remaining budget");
    for (const auto& t : array_member(record, "execution_trace", what)) {
        if (!t.is_string()) refuse(what, "execution_trace entries must be strings");
        c->trace.push_back(t.get<std::string>());
    }
    const json& f = record.at("failure");
    // failure is null or an object of exactly six members. attempts above UINT32_MAX refuses.
    if (!f.is_null()) {
        constexpr std::string_view fw = "program failure";
        expect_members(f, {"code", "message", "operation_id", "core_node", "attempts", "witness"}, fw);
        c->failure = ProgramFailure{text_member(f, "code", fw),      text_member(f, "message", fw),
                                    text_member(f, "operation_id", fw), text_member(f, "core_node", fw),
                                    static_cast<std::uint32_t>(unsigned_member(f, "attempts", fw, UINT32_MAX)),
                                    f.at("witness")};
    }
    // The record is kept only after every field has been read from it.
    c->record = std::move(record);
    return c;
}
}  // namespace

ProgramResult ProgramResult::make(std::string run_id, std::string program_version_id, ProgramTerminalStatus status,
                                  json output, ProgramUsage usage, RunBudget remaining_budget,
                                  std::vector<std::string> execution_trace, std::optional<ProgramFailure> failure) {
    // Each failure text passes through well_formed before entering the record; attempts and the
    // witness are placed as they are.
    json f = nullptr;
    if (failure) {
        f = json{{"code", well_formed(failure->code)},
                 {"message", well_formed(failure->message)},
                 {"operation_id", well_formed(failure->operation_id)},
                 {"core_node", well_formed(failure->core_node)},
                 {"attempts", failure->attempts},
                 {"witness", failure->witness}};
    }
    // The canonical form has no NaN or infinity; outputs come from JSON text.
    json record{{"format", kResultFormat},
                {"run_id", std::move(run_id)},
                {"program_version_id", std::move(program_version_id)},
                {"status", to_string(status)},
                {"output", std::move(output)},
                {"usage", usage_to_json(usage)},
                {"remaining_budget", budget_to_json(remaining_budget)},
                {"execution_trace", std::move(execution_trace)},
                {"failure", std::move(f)}};
    // The id is made from the canonical text just written (the text of the
    // parsed record is the same, byte for byte).
    const std::string text = canonical::dump(record);
    // The written text is read back through read_result, so a result made here holds the same
    // fields that parse would give for that text.
    auto c = read_result(canonical::parse(text));
    // The id is "result_" plus the SHA-256 hex of the canonical text, which has no id member of
    // its own.
    c->id = "result_" + canonical::sha256_hex(text);
    return ProgramResult(std::move(c));
}

ProgramResult ProgramResult::parse(std::string_view text) {
    // A text stored before numbers took their shortest form keeps its id.
    bool earlier_numbers = false;
    json doc = canonical::parse(text, &earlier_numbers);
    // stored_form lives until parse returns, so it spans the make_id check below.
    canonical::EarlierNumbers stored_form(earlier_numbers);
    if (!doc.is_object() || !doc.contains("id") || !doc["id"].is_string()) {
        refuse("program result", "missing member 'id'");
    }
    std::string id = doc["id"].get<std::string>();
    // The id is removed before reading because read_result accepts only the nine record members.
    doc.erase("id");
    auto c = read_result(std::move(doc));
    // Recomputes the id from the record's content and refuses a mismatch, so content changed
    // without a matching id is not accepted.
    if (canonical::make_id("result", c->record) != id) refuse("program result", "id does not match the record's content");
    c->id = std::move(id);
    return ProgramResult(std::move(c));
}

const std::string& ProgramResult::id() const { return content_->id; }
ProgramTerminalStatus ProgramResult::status() const { return content_->status; }
const std::string& ProgramResult::run_id() const { return content_->run_id; }
const std::string& ProgramResult::program_version_id() const { return content_->version_id; }
// Returns a copy of the record's output member.
json ProgramResult::output() const { return content_->record.at("output"); }
ProgramUsage ProgramResult::usage() const { return content_->usage; }
RunBudget ProgramResult::remaining_budget() const { return content_->remaining; }
std::vector<std::string> ProgramResult::execution_trace() const { return content_->trace; }
std::optional<ProgramFailure> ProgramResult::failure() const { return content_->failure; }
// Writes the record with its id added back, the form that parse accepts.
std::string ProgramResult::serialize_canonical() const {
    json doc = content_->record;
    doc["id"] = content_->id;
    return canonical::dump(doc);
}

}  // namespace zelmarik::program
