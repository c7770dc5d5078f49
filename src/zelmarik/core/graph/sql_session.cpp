// The defaults of sql::Session and the errors and checks every SQL store
// shares: damaged rows named with their table and ids, id lengths, limits.
#include <zelmarik/core/graph/sql_session.hpp>

#include <zelmarik/core/canonical.hpp>
#include <zelmarik/core/redact.hpp>

namespace zelmarik::graph::sql {

Session::~Session() = default;
void Session::lock_thread(const std::string&) {}
void Session::queue(const char* sql, const Param* params, std::size_t count, std::vector<Row>* rows) {
    std::vector<Row> out = execute(sql, params, count);
    if (rows != nullptr) *rows = std::move(out);
}
void Session::flush() {}
bool Session::pipelined() const { return false; }
bool Session::modifying_with() const { return false; }
bool Session::channels_in_row() const { return false; }
std::string Session::owner() const { return "zelmarik"; }

bool valid_text(std::string_view bytes) noexcept { return canonical::utf8_error_at(bytes) == std::string_view::npos; }

void damaged(const Session& s, std::string_view table, std::string_view thread_id, std::string_view checkpoint_id,
             std::string_view where, std::string_view why) {
    std::string msg = s.owner() + ": damaged row in " + std::string(table) + " (thread '" +
                      server_excerpt(thread_id, {}, 80, ExcerptStyle::one_line) + "'";
    if (!checkpoint_id.empty()) {
        msg += ", checkpoint '" + server_excerpt(checkpoint_id, {}, 80, ExcerptStyle::one_line) + "'";
    }
    msg += ", " + std::string(where) + "): " + server_excerpt(why, {}, 200, ExcerptStyle::one_line);
    throw DamagedRow(msg);
}

void check_id(std::string_view owner, std::string_view what, std::string_view id) {
    if (id.size() > kMaxIdBytes) {
        throw std::invalid_argument(std::string(owner) + ": " + std::string(what) + " is " + std::to_string(id.size()) +
                                    " bytes long; ids longer than " + std::to_string(kMaxIdBytes) +
                                    " bytes are refused");
    }
    // PostgreSQL text cannot hold a NUL byte; SQLite could, but takes the
    // same ids so that a thread can move between the two.
    if (const std::size_t nul = id.find('\0'); nul != std::string_view::npos) {
        throw std::invalid_argument(std::string(owner) + ": " + std::string(what) + " holds a NUL byte (byte " +
                                    std::to_string(nul) + "); ids must not hold NUL");
    }
    // Ids are text columns, read back as text: what a reader would refuse is
    // not written.
    const std::size_t bad = canonical::utf8_error_at(id);
    if (bad != std::string_view::npos) {
        throw std::invalid_argument(std::string(owner) + ": " + std::string(what) + " is not UTF-8 text (byte " +
                                    std::to_string(bad) + "); ids must be text");
    }
}

void check_limit(std::int32_t limit) {
    if (limit < 0) throw std::invalid_argument("CheckpointStore.list: limit must be non-negative");
}
}  // namespace zelmarik::graph::sql
