// The SQLite context store and dispatch receipt store.
#include <zelmarik/sqlite/sqlite_runtime_context.hpp>

#include <cstdint>
#include <limits>
#include <stdexcept>

#include <zelmarik/sqlite/sqlite_session.hpp>

namespace zelmarik {

namespace {

namespace sql = graph::sql;
using sql::Param;
namespace rules = runtime_context_rules;

// History rows are keyed by owner, feed and sequence, so each feed holds at most one record per
// sequence. The record's id is also kept in its own column, so the head can be read without
// parsing the blob and so reads can check the blob against it.
constexpr const char* kContextSchema =
    "CREATE TABLE IF NOT EXISTS zelmarik_context_history ("
    " owner_id TEXT NOT NULL, feed_id TEXT NOT NULL, sequence INTEGER NOT NULL,"
    " record_id TEXT NOT NULL, record BLOB NOT NULL, PRIMARY KEY (owner_id, feed_id, sequence));"
    "CREATE TABLE IF NOT EXISTS zelmarik_context_artifacts ("
    " owner_id TEXT NOT NULL, artifact_id TEXT NOT NULL, artifact BLOB NOT NULL,"
    " PRIMARY KEY (owner_id, artifact_id));";

// The dispatch id is the primary key of both tables, so a dispatch has at most one receipt and one
// outcome. The outcome row keeps no receipt column; the outcome text itself names its receipt.
constexpr const char* kReceiptSchema =
    "CREATE TABLE IF NOT EXISTS zelmarik_dispatch_receipts ("
    " dispatch_id TEXT PRIMARY KEY NOT NULL, receipt_id TEXT NOT NULL, receipt BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS zelmarik_dispatch_outcomes ("
    " dispatch_id TEXT PRIMARY KEY NOT NULL, outcome_id TEXT NOT NULL, outcome BLOB NOT NULL);";

// Sequences are bound as signed 64-bit SQLite integers, so the largest storable one is INT64_MAX;
// a record at 2^63 would wrap negative when cast.
constexpr auto kMaxSequence = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Being noreturn lets the lambdas and read_row end on this call without a return value; the
// runtime_error it throws is not caught by read_row's invalid_argument handler.
[[noreturn]] void damaged(const char* table, const std::string& why) {
    throw std::runtime_error(std::string("zelmarik: damaged row in ") + table + ": " + why);
}

// Parses a stored record and checks it against its key columns.
template <class Record, class Check>
Record read_row(const char* table, const std::string& text, const std::string& id, Check&& check) {
    // Only std::invalid_argument, from parse or from `check`, is turned into a damaged-row error.
    // The runtime_error from damaged() passes through as it was thrown.
    try {
        Record r = Record::parse(text);
        if (r.id() != id) damaged(table, "the record's id is not the row's");
        check(r);
        return r;
    } catch (const std::invalid_argument& e) {
        damaged(table, e.what());
    }
}

RuntimeHistoryRecord history_row(const ContextStoreFeed& feed, const sql::Row& row) {
    // Column 0 is the sequence, column 1 the record_id and column 2 the record, matching the
    // SELECT order in head_of, append_history and read_history.
    const std::uint64_t seq = static_cast<std::uint64_t>(row.at(0).number);
    return read_row<RuntimeHistoryRecord>("zelmarik_context_history", row.at(2).bytes, row.at(1).bytes,
                                          [&](const RuntimeHistoryRecord& r) {
                                              // Besides the id check in read_row, the parsed
                                              // record must sit at this row's sequence and belong
                                              // to the feed being read. A record copied under
                                              // another feed or sequence is therefore refused.
                                              if (r.sequence() != seq || r.feed_id() != feed.feed_id) {
                                                  damaged("zelmarik_context_history",
                                                          "the record's place is not the row's");
                                              }
                                          });
}

// Unlike head_columns, this parses and checks the newest record, so a damaged head row throws
// instead of being reported.
ContextStoreHead head_of(sql::Session& s, const ContextStoreFeed& feed) {
    auto rows = s.run(
        "SELECT sequence, record_id, record FROM zelmarik_context_history WHERE owner_id = $1 AND feed_id = $2 "
        "ORDER BY sequence DESC LIMIT 1",
        {Param::text(feed.owner_id), Param::text(feed.feed_id)});
    // An empty feed returns a default-constructed head; what its fields hold is left to
    // ContextStoreHead.
    ContextStoreHead head;
    if (rows.empty()) return head;
    auto r = history_row(feed, rows[0]);
    head.sequence = r.sequence();
    head.record_id = r.id();
    return head;
}

// The head as its key columns tell it, without re-reading the record: enough
// to decide an append (a damaged column can only make it a Conflict; every
// read re-checks the chain).
ContextStoreHead head_columns(sql::Session& s, const ContextStoreFeed& feed) {
    // The newest row comes from ORDER BY sequence DESC LIMIT 1 on the primary key. Its columns are
    // trusted as they stand, without parsing the record.
    auto rows = s.run(
        "SELECT sequence, record_id FROM zelmarik_context_history WHERE owner_id = $1 AND feed_id = $2 "
        "ORDER BY sequence DESC LIMIT 1",
        {Param::text(feed.owner_id), Param::text(feed.feed_id)});
    ContextStoreHead head;
    if (rows.empty()) return head;
    head.sequence = static_cast<std::uint64_t>(rows[0].at(0).number);
    head.record_id = std::move(rows[0].at(1).bytes);
    return head;
}

// The row is found by dispatch id. The receipt's own id must match the receipt_id column, and its
// dispatch id must match the key.
std::optional<ProviderDispatchReceipt> receipt_of(sql::Session& s, std::string_view dispatch_id) {
    auto rows = s.run("SELECT receipt_id, receipt FROM zelmarik_dispatch_receipts WHERE dispatch_id = $1",
                      {Param::text(dispatch_id)});
    if (rows.empty()) return std::nullopt;
    return read_row<ProviderDispatchReceipt>("zelmarik_dispatch_receipts", rows[0].at(1).bytes, rows[0].at(0).bytes,
                                             [&](const ProviderDispatchReceipt& r) {
                                                 if (r.dispatch_id() != dispatch_id) {
                                                     damaged("zelmarik_dispatch_receipts",
                                                             "the receipt's dispatch id is not the row's");
                                                 }
                                             });
}

// This only checks the outcome against its own row. Whether it names the right receipt is checked
// by dispatch_rows.
std::optional<ProviderDispatchOutcomeReceipt> outcome_of(sql::Session& s, std::string_view dispatch_id) {
    auto rows = s.run("SELECT outcome_id, outcome FROM zelmarik_dispatch_outcomes WHERE dispatch_id = $1",
                      {Param::text(dispatch_id)});
    if (rows.empty()) return std::nullopt;
    return read_row<ProviderDispatchOutcomeReceipt>(
        "zelmarik_dispatch_outcomes", rows[0].at(1).bytes, rows[0].at(0).bytes,
        [&](const ProviderDispatchOutcomeReceipt& r) {
            if (r.dispatch_id() != dispatch_id) {
                damaged("zelmarik_dispatch_outcomes", "the outcome's dispatch id is not the row's");
            }
        });
}

// The receipt and the outcome of a dispatch, read together: an outcome is
// only ever stored for the receipt it names, so an outcome without its
// receipt, or sealed for another one, is a damaged row (never "Missing",
// which would let the provider be called a second time).
struct DispatchRows {
    std::optional<ProviderDispatchReceipt> receipt;
    std::optional<ProviderDispatchOutcomeReceipt> outcome;
};

// Both rows are read in the caller's transaction, so the pair is consistent. Every store method
// goes through here, so a damaged pair throws even when only the receipt is wanted.
DispatchRows dispatch_rows(sql::Session& s, std::string_view dispatch_id) {
    DispatchRows rows{receipt_of(s, dispatch_id), outcome_of(s, dispatch_id)};
    if (rows.outcome && !rows.receipt) {
        damaged("zelmarik_dispatch_outcomes", "an outcome without its receipt");
    }
    // The outcome has to name the stored receipt's id. The check above has already thrown when an
    // outcome exists without a receipt, so `receipt` is set here.
    if (rows.outcome && rows.outcome->dispatch_receipt_id() != rows.receipt->id()) {
        damaged("zelmarik_dispatch_outcomes", "the outcome is sealed for another receipt");
    }
    return rows;
}

}  // namespace

// --- context store --------------------------------------------------------

SQLiteContextStore::SQLiteContextStore(std::string database_path)
    : db_(std::make_unique<sqlite::SqliteSession>(database_path, "SQLiteContextStore", kContextSchema)) {}

SQLiteContextStore::~SQLiteContextStore() = default;

// On an existing row the caller gets rules::existing's verdict. Otherwise the record is appended
// only if rules::may_append accepts it against the current head and `expected_head`.
ContextStoreAppendResult SQLiteContextStore::append_history(const ContextStoreFeed& feed,
                                                            const RuntimeHistoryRecord& record,
                                                            std::optional<std::string> expected_head) {
    rules::check_feed(feed, record);
    // This is refused before any SQL runs, because the cast below would turn such a sequence
    // negative.
    if (record.sequence() > kMaxSequence) return ContextStoreAppendResult::Conflict;
    ContextStoreAppendResult result = ContextStoreAppendResult::Conflict;
    // A write transaction begins IMMEDIATE, so no other connection can write between the lookups
    // below and the INSERT.
    db_->transaction(true, [&](sql::Session& s) {
        auto rows = s.run(
            "SELECT sequence, record_id, record FROM zelmarik_context_history "
            "WHERE owner_id = $1 AND feed_id = $2 AND sequence = $3",
            {Param::text(feed.owner_id), Param::text(feed.feed_id),
             Param::integer(static_cast<std::int64_t>(record.sequence()))});
        // A row already at this sequence means a retry or a competing append; rules::existing
        // compares the stored record with the new one.
        if (!rows.empty()) {
            result = rules::existing(history_row(feed, rows[0]), record);
            return;
        }
        // The head's columns are enough to decide here: a damaged head column can only yield a
        // Conflict, and reads re-check the chain.
        if (!rules::may_append(head_columns(s, feed), record, expected_head)) {
            result = ContextStoreAppendResult::Conflict;
            return;
        }
        s.run("INSERT INTO zelmarik_context_history (owner_id, feed_id, sequence, record_id, record) "
              "VALUES ($1, $2, $3, $4, $5)",
              {Param::text(feed.owner_id), Param::text(feed.feed_id),
               Param::integer(static_cast<std::int64_t>(record.sequence())), Param::text(record.id()),
               Param::blob(record.canonical_text())});
        result = ContextStoreAppendResult::Appended;
    });
    return result;
}

// The head comes from head_of in a read transaction, so a damaged newest record throws rather than
// returning a head.
ContextStoreHead SQLiteContextStore::history_head(const ContextStoreFeed& feed) {
    ContextStoreHead head;
    db_->transaction(false, [&](sql::Session& s) { head = head_of(s, feed); });
    return head;
}

std::vector<RuntimeHistoryRecord> SQLiteContextStore::read_history(const ContextStoreFeed& feed, std::uint64_t from,
                                                                   std::uint64_t through) {
    std::vector<RuntimeHistoryRecord> out;
    db_->transaction(false, [&](sql::Session& s) {
        // The requested range is validated against the current head before any rows are read.
        rules::check_range(head_of(s, feed), from, through);
        auto rows = s.run(
            "SELECT sequence, record_id, record FROM zelmarik_context_history "
            "WHERE owner_id = $1 AND feed_id = $2 AND sequence BETWEEN $3 AND $4 ORDER BY sequence",
            {Param::text(feed.owner_id), Param::text(feed.feed_id), Param::integer(static_cast<std::int64_t>(from)),
             Param::integer(static_cast<std::int64_t>(through))});
        out.reserve(rows.size());
        std::optional<std::string> previous;
        // Rows must be contiguous from `from`: with from = 5, the third row must have sequence 7.
        // Each record's predecessor must also be the previous record's id.
        for (const auto& row : rows) {
            auto r = history_row(feed, row);
            if (r.sequence() != from + out.size()) damaged("zelmarik_context_history", "a sequence is missing");
            if (previous && r.predecessor_id() != previous) {
                damaged("zelmarik_context_history", "a record does not follow its predecessor");
            }
            previous = r.id();
            out.push_back(std::move(r));
        }
        // This also catches rows missing at the end: from 5 through 7 needs exactly 3 rows.
        if (out.size() != through - from + 1) damaged("zelmarik_context_history", "a sequence is missing");
    });
    return out;
}

// Artifacts are write-once per owner and id. A repeat put succeeds only when its canonical text
// matches the stored bytes exactly.
ContextArtifactPutResult SQLiteContextStore::put_artifact(std::string_view owner_id, const ContextArtifact& artifact) {
    ContextArtifactPutResult result = ContextArtifactPutResult::Stored;
    db_->transaction(true, [&](sql::Session& s) {
        auto rows = s.run("SELECT artifact FROM zelmarik_context_artifacts WHERE owner_id = $1 AND artifact_id = $2",
                          {Param::text(owner_id), Param::text(artifact.id())});
        if (!rows.empty()) {
            // The stored blob is compared as bytes and not parsed, so any difference, including
            // damage, yields Conflict rather than an exception.
            result = rows[0].at(0).bytes == artifact.canonical_text() ? ContextArtifactPutResult::AlreadyPresent
                                                                      : ContextArtifactPutResult::Conflict;
            return;
        }
        s.run("INSERT INTO zelmarik_context_artifacts (owner_id, artifact_id, artifact) VALUES ($1, $2, $3)",
              {Param::text(owner_id), Param::text(artifact.id()), Param::blob(artifact.canonical_text())});
    });
    return result;
}

std::optional<ContextArtifact> SQLiteContextStore::get_artifact(std::string_view owner_id,
                                                                std::string_view artifact_id) {
    std::optional<ContextArtifact> out;
    db_->transaction(false, [&](sql::Session& s) {
        auto rows = s.run("SELECT artifact FROM zelmarik_context_artifacts WHERE owner_id = $1 AND artifact_id = $2",
                          {Param::text(owner_id), Param::text(artifact_id)});
        if (rows.empty()) return;
        // There is no check beyond read_row's: the parsed artifact's id must equal the requested
        // id.
        out = read_row<ContextArtifact>("zelmarik_context_artifacts", rows[0].at(0).bytes, std::string(artifact_id),
                                        [](const ContextArtifact&) {});
    });
    return out;
}

// --- receipt store --------------------------------------------------------

SQLiteProviderDispatchReceiptStore::SQLiteProviderDispatchReceiptStore(std::string database_path)
    : db_(std::make_unique<sqlite::SqliteSession>(database_path, "SQLiteProviderDispatchReceiptStore",
                                                  kReceiptSchema)) {}

SQLiteProviderDispatchReceiptStore::~SQLiteProviderDispatchReceiptStore() = default;

// rules::persist decides from the existing receipt, if any; the row is inserted only when it
// answers Stored.
ProviderDispatchReceiptPutResult SQLiteProviderDispatchReceiptStore::persist(const ProviderDispatchReceipt& receipt) {
    ProviderDispatchReceiptPutResult result = ProviderDispatchReceiptPutResult::Stored;
    db_->transaction(true, [&](sql::Session& s) {
        result = rules::persist(dispatch_rows(s, receipt.dispatch_id()).receipt, receipt);
        if (result != ProviderDispatchReceiptPutResult::Stored) return;
        s.run("INSERT INTO zelmarik_dispatch_receipts (dispatch_id, receipt_id, receipt) VALUES ($1, $2, $3)",
              {Param::text(receipt.dispatch_id()), Param::text(receipt.id()), Param::blob(receipt.canonical_text())});
    });
    return result;
}

// This goes through held, so the receipt and outcome are read and validated together in one
// transaction.
ProviderDispatchState SQLiteProviderDispatchReceiptStore::state(std::string_view dispatch_id) {
    return held(dispatch_id).state;
}

ProviderDispatchHeld SQLiteProviderDispatchReceiptStore::held(std::string_view dispatch_id) {
    ProviderDispatchHeld h;
    db_->transaction(false, [&](sql::Session& s) {
        auto rows = dispatch_rows(s, dispatch_id);
        h = rules::held(rows.receipt, rows.outcome);
    });
    return h;
}

// rules::settle returns an answer when nothing should be written. When it returns none, the upsert
// stores the outcome, replacing any existing outcome_id and outcome for this dispatch.
ProviderDispatchOutcomePutResult SQLiteProviderDispatchReceiptStore::settle(
    std::string_view dispatch_id, const ProviderDispatchOutcomeReceipt& outcome) {
    ProviderDispatchOutcomePutResult result = ProviderDispatchOutcomePutResult::Stored;
    db_->transaction(true, [&](sql::Session& s) {
        auto rows = dispatch_rows(s, dispatch_id);
        auto answer = rules::settle(dispatch_id, rows.receipt, rows.outcome, outcome);
        if (answer) {
            result = *answer;
            return;
        }
        s.run("INSERT INTO zelmarik_dispatch_outcomes (dispatch_id, outcome_id, outcome) VALUES ($1, $2, $3) "
              "ON CONFLICT (dispatch_id) DO UPDATE SET outcome_id = excluded.outcome_id, outcome = excluded.outcome",
              {Param::text(dispatch_id), Param::text(outcome.id()), Param::blob(outcome.canonical_text())});
    });
    return result;
}

// An outcome sealed for a different receipt is reported as no outcome, not as an error.
std::optional<ProviderDispatchOutcomeReceipt> SQLiteProviderDispatchReceiptStore::outcome(
    std::string_view dispatch_id, std::string_view dispatch_receipt_id) {
    std::optional<ProviderDispatchOutcomeReceipt> out;
    db_->transaction(false, [&](sql::Session& s) {
        out = dispatch_rows(s, dispatch_id).outcome;
        if (out && out->dispatch_receipt_id() != dispatch_receipt_id) out.reset();
    });
    return out;
}

}  // namespace zelmarik
