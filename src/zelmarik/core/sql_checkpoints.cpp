/*
 * Stores graph checkpoints and their pending writes in four SQL tables reached through a Session.
 * Each saved checkpoint gets a row whose seq orders it against others. Its channel values are
 * split into parts, each part is stored once per thread as a blob found by hash and byte
 * comparison, and zelmarik_checkpoint_values links seq and pos to those blobs. The free functions
 * in graph::sql do the work on one session, and save, save_with_writes and delete_thread call
 * lock_thread first. SqlCheckpointStore runs each of them inside a read or write transaction
 * through in_transaction.
 */
#include <zelmarik/graph/sql_checkpoints.hpp>

#include <algorithm>
#include <type_traits>
#include <stdexcept>

namespace zelmarik::graph::sql {

namespace cd = checkpoint_detail;

Session::~Session() = default;
// The base Session takes no lock here. Writers call it with the thread id before they touch that
// thread's rows.
void Session::lock_thread(const std::string&) {}

namespace {

// read_checkpoints reads columns by position (seq is r[0], values_kind is r[13]), so this order
// must match it. The trailing space lets callers append a WHERE clause directly.
constexpr const char* kSelectCheckpoint =
    "SELECT seq, thread_id, checkpoint_id, parent_id, current_node, next_nodes, phase, barrier_state, "
    "channel_versions, metadata, step, ts, schema_version, values_kind FROM zelmarik_checkpoints ";

json decode(const Value& v) { return cd::decode_value(v.bytes.data(), v.bytes.size()); }

// Runs one extra query per checkpoint row to fetch its channel parts. ORDER BY v.pos hands
// join_values the parts in the order save_unlocked wrote them, and values_kind tells it how to
// join them.
std::vector<Checkpoint> read_checkpoints(Session& s, std::vector<Row> rows) {
    std::vector<Checkpoint> out;
    out.reserve(rows.size());
    for (auto& r : rows) {
        Checkpoint cp;
        cp.thread_id = std::move(r[1].bytes);
        cp.id = std::move(r[2].bytes);
        cp.parent_id = std::move(r[3].bytes);
        cp.current_node = std::move(r[4].bytes);
        cp.next_nodes = decode(r[5]).get<std::vector<std::string>>();
        // phase is stored as the enum's integer value, matching the cast in save_unlocked.
        cp.interrupt_phase = static_cast<CheckpointPhase>(r[6].number);
        cp.barrier_state = cd::barrier_from_json(decode(r[7]));
        cp.channel_versions = decode(r[8]);
        cp.metadata = decode(r[9]);
        cp.step = r[10].number;
        cp.timestamp = r[11].number;
        cp.schema_version = static_cast<std::uint32_t>(r[12].number);
        std::vector<std::pair<std::string, json>> parts;
        for (auto& v : s.run("SELECT v.channel, b.data FROM zelmarik_checkpoint_values v JOIN zelmarik_blobs b "
                             "ON b.blob_id = v.blob_id WHERE v.seq = $1 ORDER BY v.pos",
                             {Param::integer(r[0].number)})) {
            parts.emplace_back(std::move(v[0].bytes), decode(v[1]));
        }
        cp.channel_values = cd::join_values(static_cast<int>(r[13].number), std::move(parts));
        out.push_back(std::move(cp));
    }
    return out;
}

// Returns the blob_id of an existing blob in this thread with the same bytes, or inserts one. The
// hash only narrows the search: equal hashes with different bytes fall through to the byte
// comparison. Blobs are scoped by thread, so identical data in two threads is stored twice, and
// delete_thread can drop a thread's blobs without checking other threads.
std::int64_t intern(Session& s, const std::string& thread_id, const std::string& data) {
    const auto hash = static_cast<std::int64_t>(cd::fnv1a64(data.data(), data.size()));
    for (const auto& row : s.run("SELECT blob_id, data FROM zelmarik_blobs WHERE thread_id = $1 AND hash = $2",
                                 {Param::text(thread_id), Param::integer(hash)})) {
        if (row[1].bytes == data) return row[0].number;
    }
    auto rows = s.run("INSERT INTO zelmarik_blobs (thread_id, hash, data) VALUES ($1, $2, $3) RETURNING blob_id",
                      {Param::text(thread_id), Param::integer(hash), Param::blob(data)});
    return rows.at(0).at(0).number;
}

// "INSERT ... VALUES (..), (..)" for 1..kRowsPerInsert rows, built once.
constexpr std::size_t kRowsPerInsert = 32;

// Valid only for rows from 1 to kRowsPerInsert, because texts[0] is an empty string. The static
// vector is built once on first use. Example: rows = 2 gives "... VALUES ($1, $2, $3, $4), ($5,
// $6, $7, $8)".
const char* value_rows_sql(std::size_t rows) {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> out(kRowsPerInsert + 1);
        for (std::size_t n = 1; n <= kRowsPerInsert; ++n) {
            std::string sql = "INSERT INTO zelmarik_checkpoint_values (seq, pos, channel, blob_id) VALUES ";
            for (std::size_t r = 0; r < n; ++r) {
                // b is the number of placeholders used by earlier rows. Row r = 2 gets $9 through
                // $12.
                const std::size_t b = r * 4;
                sql += (r ? ", (" : "(") + std::string("$") + std::to_string(b + 1) + ", $" + std::to_string(b + 2) +
                       ", $" + std::to_string(b + 3) + ", $" + std::to_string(b + 4) + ")";
            }
            out[n] = std::move(sql);
        }
        return out;
    }();
    return texts[rows].c_str();
}

// parts and blob_ids are parallel vectors: blob_ids[i] belongs to parts[i]. Rows go out in chunks
// of kRowsPerInsert, so 70 parts give statements of 32, 32 and 6 rows. pos is the global index i
// rather than the index within the chunk, which keeps (seq, pos) unique and preserves the order.
void insert_value_rows(Session& s, std::int64_t seq, const std::vector<std::pair<std::string, std::string>>& parts,
                       const std::vector<std::int64_t>& blob_ids) {
    std::vector<Param> params;
    for (std::size_t first = 0; first < parts.size(); first += kRowsPerInsert) {
        const std::size_t n = std::min(kRowsPerInsert, parts.size() - first);
        // The same vector is reused across chunks. Each chunk fills it again with exactly 4 * n
        // parameters.
        params.clear();
        for (std::size_t i = first; i < first + n; ++i) {
            params.push_back(Param::integer(seq));
            params.push_back(Param::integer(static_cast<std::int64_t>(i)));
            params.push_back(Param::text(parts[i].first));
            params.push_back(Param::integer(blob_ids[i]));
        }
        s.run(value_rows_sql(n), params);
    }
}

void clear_writes_unlocked(Session& s, const std::string& thread_id, const std::string& parent) {
    s.run("DELETE FROM zelmarik_writes WHERE thread_id = $1 AND checkpoint_id = $2",
          {Param::text(thread_id), Param::text(parent)});
}

// An upsert keyed on thread, checkpoint and task_id. A repeat write for the same task replaces its
// fields but keeps the row's idx, so get_writes still returns it at its first position.
void put_writes_unlocked(Session& s, const std::string& thread_id, const std::string& parent,
                         const PendingWrite& w) {
    s.run(
        "INSERT INTO zelmarik_writes (thread_id, checkpoint_id, task_id, task_path, node_name, writes, command, "
        "sends, step, ts) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) "
        "ON CONFLICT (thread_id, checkpoint_id, task_id) DO UPDATE SET task_path = excluded.task_path, "
        "node_name = excluded.node_name, writes = excluded.writes, command = excluded.command, "
        "sends = excluded.sends, step = excluded.step, ts = excluded.ts",
        {Param::text(thread_id), Param::text(parent), Param::text(w.task_id), Param::text(w.task_path),
         Param::text(w.node_name), Param::blob(cd::encode_value(w.writes)), Param::blob(cd::encode_value(w.command)),
         Param::blob(cd::encode_value(w.sends)), Param::integer(w.step), Param::integer(w.timestamp)});
}

// The UNIQUE (thread_id, checkpoint_id) constraint would reject a second insert. For that reason
// the old row and its value links are deleted first, links before the checkpoint row.
void save_unlocked(Session& s, const Checkpoint& cp) {
    // Saving an id again replaces the record; it then counts as the newest.
    auto old = s.run("SELECT seq FROM zelmarik_checkpoints WHERE thread_id = $1 AND checkpoint_id = $2",
                     {Param::text(cp.thread_id), Param::text(cp.id)});
    for (const auto& row : old) {
        s.run("DELETE FROM zelmarik_checkpoint_values WHERE seq = $1", {Param::integer(row[0].number)});
        s.run("DELETE FROM zelmarik_checkpoints WHERE seq = $1", {Param::integer(row[0].number)});
    }
    // split_values yields the values_kind stored on the row and the (channel, bytes) parts that
    // become value rows.
    const cd::ValueParts values = cd::split_values(cp.channel_values);
    auto inserted = s.run(
        "INSERT INTO zelmarik_checkpoints (thread_id, checkpoint_id, parent_id, current_node, next_nodes, phase, "
        "barrier_state, channel_versions, metadata, step, ts, schema_version, values_kind) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13) RETURNING seq",
        {Param::text(cp.thread_id), Param::text(cp.id), Param::text(cp.parent_id), Param::text(cp.current_node),
         Param::blob(cd::encode_value(json(cp.next_nodes))),
         Param::integer(static_cast<std::int32_t>(cp.interrupt_phase)),
         Param::blob(cd::encode_value(cd::barrier_to_json(cp.barrier_state))),
         Param::blob(cd::encode_value(cp.channel_versions)), Param::blob(cd::encode_value(cp.metadata)),
         Param::integer(cp.step), Param::integer(cp.timestamp), Param::integer(cp.schema_version),
         Param::integer(values.kind)});
    const std::int64_t seq = inserted.at(0).at(0).number;
    // Most channels hold what they held in the parent checkpoint: take those
    // values from it in one query and look up only the others.
    std::vector<Row> parent;
    // Parent reuse is tried only for values_kind 1 with a parent id. For any other kind, every
    // part goes through intern.
    if (!cp.parent_id.empty() && values.kind == 1) {
        parent = s.run(
            "SELECT v.channel, v.blob_id, b.data FROM zelmarik_checkpoints c JOIN zelmarik_checkpoint_values v "
            "ON v.seq = c.seq JOIN zelmarik_blobs b ON b.blob_id = v.blob_id "
            "WHERE c.thread_id = $1 AND c.checkpoint_id = $2",
            {Param::text(cp.thread_id), Param::text(cp.parent_id)});
    }
    std::vector<std::int64_t> blob_ids;
    blob_ids.reserve(values.parts.size());
    for (const auto& [channel, data] : values.parts) {
        const Row* same = nullptr;
        // A part reuses the parent's blob only when both the channel and the bytes match. The scan
        // is linear over the parent's rows for each part.
        for (const auto& row : parent) {
            if (row[0].bytes == channel && row[2].bytes == data) {
                same = &row;
                break;
            }
        }
        blob_ids.push_back(same != nullptr ? (*same)[1].number : intern(s, cp.thread_id, data));
    }
    insert_value_rows(s, seq, values.parts, blob_ids);
    // Only a replacement can leave blobs with no remaining value link, so the cleanup runs only
    // then and only within this thread.
    if (!old.empty()) {
        s.run("DELETE FROM zelmarik_blobs WHERE thread_id = $1 AND NOT EXISTS "
              "(SELECT 1 FROM zelmarik_checkpoint_values v WHERE v.blob_id = zelmarik_blobs.blob_id)",
              {Param::text(cp.thread_id)});
    }
}

std::optional<Checkpoint> first(std::vector<Checkpoint> rows) {
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

}  // namespace

// Zero is allowed and yields LIMIT 0, which returns an empty list.
void check_limit(std::int32_t limit) {
    if (limit < 0) throw std::invalid_argument("CheckpointStore.list: limit must be non-negative");
}

void save(Session& s, const Checkpoint& checkpoint) {
    s.lock_thread(checkpoint.thread_id);
    save_unlocked(s, checkpoint);
}

// The writes are attached to the checkpoint just saved, under its own id. Parent writes are
// cleared only when asked and when the parent id is set and differs from the new id. If parent_id
// equaled id, the clear would delete the writes stored a line earlier.
void save_with_writes(Session& s, const Checkpoint& checkpoint, const std::vector<PendingWrite>& writes,
                      bool clear_parent_writes) {
    s.lock_thread(checkpoint.thread_id);
    save_unlocked(s, checkpoint);
    for (const auto& w : writes) put_writes_unlocked(s, checkpoint.thread_id, checkpoint.id, w);
    if (clear_parent_writes && !checkpoint.parent_id.empty() && checkpoint.parent_id != checkpoint.id) {
        clear_writes_unlocked(s, checkpoint.thread_id, checkpoint.parent_id);
    }
}

// The newest checkpoint is the one with the highest seq. A re-saved id therefore wins, because its
// seq is new.
std::optional<Checkpoint> load_latest(Session& s, const std::string& thread_id) {
    static const std::string q = std::string(kSelectCheckpoint) + "WHERE thread_id = $1 ORDER BY seq DESC LIMIT 1";
    return first(read_checkpoints(s, s.run(q.c_str(), {Param::text(thread_id)})));
}

// The search is not limited to one thread. If two threads hold the same checkpoint id, the one
// saved most recently is returned.
std::optional<Checkpoint> load_by_id(Session& s, const std::string& checkpoint_id) {
    static const std::string q =
        std::string(kSelectCheckpoint) + "WHERE checkpoint_id = $1 ORDER BY seq DESC LIMIT 1";
    return first(read_checkpoints(s, s.run(q.c_str(), {Param::text(checkpoint_id)})));
}

// limit is bound as a parameter, so one statement text serves every limit.
std::vector<Checkpoint> list(Session& s, const std::string& thread_id, std::int32_t limit) {
    check_limit(limit);
    static const std::string q = std::string(kSelectCheckpoint) + "WHERE thread_id = $1 ORDER BY seq DESC LIMIT $2";
    return read_checkpoints(s, s.run(q.c_str(), {Param::text(thread_id), Param::integer(limit)}));
}

// Value links go first because their subquery finds seq through zelmarik_checkpoints, which must
// still hold the thread's rows. Blobs and writes are keyed by thread_id directly, so they can go
// in any order after that.
void delete_thread(Session& s, const std::string& thread_id) {
    s.lock_thread(thread_id);
    s.run("DELETE FROM zelmarik_checkpoint_values WHERE seq IN "
          "(SELECT seq FROM zelmarik_checkpoints WHERE thread_id = $1)",
          {Param::text(thread_id)});
    s.run("DELETE FROM zelmarik_checkpoints WHERE thread_id = $1", {Param::text(thread_id)});
    s.run("DELETE FROM zelmarik_blobs WHERE thread_id = $1", {Param::text(thread_id)});
    s.run("DELETE FROM zelmarik_writes WHERE thread_id = $1", {Param::text(thread_id)});
}

// Unlike save and delete_thread, this does not call lock_thread.
void put_writes(Session& s, const std::string& thread_id, const std::string& parent_checkpoint_id,
                const PendingWrite& write) {
    put_writes_unlocked(s, thread_id, parent_checkpoint_id, write);
}

std::vector<PendingWrite> get_writes(Session& s, const std::string& thread_id,
                                     const std::string& parent_checkpoint_id) {
    std::vector<PendingWrite> out;
    // ORDER BY idx returns writes in the order they were first inserted, since idx is the row key
    // and an upsert does not change it.
    for (auto& r : s.run("SELECT task_id, task_path, node_name, writes, command, sends, step, ts FROM zelmarik_writes "
                         "WHERE thread_id = $1 AND checkpoint_id = $2 ORDER BY idx",
                         {Param::text(thread_id), Param::text(parent_checkpoint_id)})) {
        PendingWrite w;
        w.task_id = std::move(r[0].bytes);
        w.task_path = std::move(r[1].bytes);
        w.node_name = std::move(r[2].bytes);
        w.writes = decode(r[3]);
        w.command = decode(r[4]);
        w.sends = decode(r[5]);
        w.step = r[6].number;
        w.timestamp = r[7].number;
        out.push_back(std::move(w));
    }
    return out;
}

void clear_writes(Session& s, const std::string& thread_id, const std::string& parent_checkpoint_id) {
    clear_writes_unlocked(s, thread_id, parent_checkpoint_id);
}

// The Dialect supplies the type names, so one schema text serves different databases. seq uses
// ordered_key, and blob_id and idx use row_key. The UNIQUE constraints back save_unlocked's
// delete-then-insert and put_writes_unlocked's ON CONFLICT target. The index on checkpoint_values
// (blob_id) serves the NOT EXISTS check in the orphan-blob cleanup.
std::string schema(const Dialect& d) {
    const std::string i = d.integer, b = d.bytes;
    return "CREATE TABLE IF NOT EXISTS zelmarik_checkpoints (\n"
           "  seq " + std::string(d.ordered_key) + ",\n"
           "  thread_id TEXT NOT NULL,\n"
           "  checkpoint_id TEXT NOT NULL,\n"
           "  parent_id TEXT NOT NULL,\n"
           "  current_node TEXT NOT NULL,\n"
           "  next_nodes " + b + " NOT NULL,\n"
           "  phase " + i + " NOT NULL,\n"
           "  barrier_state " + b + " NOT NULL,\n"
           "  channel_versions " + b + " NOT NULL,\n"
           "  metadata " + b + " NOT NULL,\n"
           "  step " + i + " NOT NULL,\n"
           "  ts " + i + " NOT NULL,\n"
           "  schema_version " + i + " NOT NULL,\n"
           "  values_kind " + i + " NOT NULL,\n"
           "  UNIQUE (thread_id, checkpoint_id));\n"
           "CREATE INDEX IF NOT EXISTS zelmarik_checkpoints_thread ON zelmarik_checkpoints (thread_id, seq);\n"
           "CREATE INDEX IF NOT EXISTS zelmarik_checkpoints_id ON zelmarik_checkpoints (checkpoint_id, seq);\n"
           "CREATE TABLE IF NOT EXISTS zelmarik_blobs (\n"
           "  blob_id " + d.row_key + ",\n"
           "  thread_id TEXT NOT NULL,\n"
           "  hash " + i + " NOT NULL,\n"
           "  data " + b + " NOT NULL);\n"
           "CREATE INDEX IF NOT EXISTS zelmarik_blobs_hash ON zelmarik_blobs (thread_id, hash);\n"
           "CREATE TABLE IF NOT EXISTS zelmarik_checkpoint_values (\n"
           "  seq " + i + " NOT NULL,\n"
           "  pos " + i + " NOT NULL,\n"
           "  channel TEXT NOT NULL,\n"
           "  blob_id " + i + " NOT NULL,\n"
           "  PRIMARY KEY (seq, pos));\n"
           "CREATE INDEX IF NOT EXISTS zelmarik_checkpoint_values_blob ON zelmarik_checkpoint_values (blob_id);\n"
           "CREATE TABLE IF NOT EXISTS zelmarik_writes (\n"
           "  idx " + d.row_key + ",\n"
           "  thread_id TEXT NOT NULL,\n"
           "  checkpoint_id TEXT NOT NULL,\n"
           "  task_id TEXT NOT NULL,\n"
           "  task_path TEXT NOT NULL,\n"
           "  node_name TEXT NOT NULL,\n"
           "  writes " + b + " NOT NULL,\n"
           "  command " + b + " NOT NULL,\n"
           "  sends " + b + " NOT NULL,\n"
           "  step " + i + " NOT NULL,\n"
           "  ts " + i + " NOT NULL,\n"
           "  UNIQUE (thread_id, checkpoint_id, task_id));\n";
}

// Counts blobs across all threads. An empty result set counts as 0.
std::size_t blob_count(Session& s) {
    auto rows = s.run("SELECT COUNT(*) FROM zelmarik_blobs", {});
    return rows.empty() ? 0 : static_cast<std::size_t>(rows[0][0].number);
}

}  // namespace zelmarik::graph::sql

namespace zelmarik::graph {

SqlCheckpointStore::~SqlCheckpointStore() = default;

// transaction's callback returns nothing, so a non-void result is captured in an optional inside
// the callback and moved out once the transaction completes. A void fn is passed straight through.
// The write flag selects a write or read transaction.
template <typename Fn>
auto SqlCheckpointStore::in_transaction(bool write, Fn&& fn) const {
    using Result = decltype(fn(std::declval<sql::Session&>()));
    if constexpr (std::is_void_v<Result>) {
        transaction(write, [&](sql::Session& s) { fn(s); });
    } else {
        std::optional<Result> result;
        transaction(write, [&](sql::Session& s) { result.emplace(fn(s)); });
        return std::move(*result);
    }
}

// Pending writes live in zelmarik_writes next to the checkpoints, so this store always keeps them.
bool SqlCheckpointStore::keeps_pending_writes() const noexcept { return true; }

void SqlCheckpointStore::save(const Checkpoint& checkpoint) {
    in_transaction(true, [&](sql::Session& s) { sql::save(s, checkpoint); });
}

void SqlCheckpointStore::save_with_writes(const Checkpoint& checkpoint, const std::vector<PendingWrite>& writes,
                                          bool clear_parent_writes) {
    in_transaction(true, [&](sql::Session& s) { sql::save_with_writes(s, checkpoint, writes, clear_parent_writes); });
}

std::optional<Checkpoint> SqlCheckpointStore::load_latest(const std::string& thread_id) {
    return in_transaction(false, [&](sql::Session& s) { return sql::load_latest(s, thread_id); });
}

std::optional<Checkpoint> SqlCheckpointStore::load_by_id(const std::string& checkpoint_id) {
    return in_transaction(false, [&](sql::Session& s) { return sql::load_by_id(s, checkpoint_id); });
}

std::vector<Checkpoint> SqlCheckpointStore::list(const std::string& thread_id, std::int32_t limit) {
    // A negative limit is rejected before any transaction opens. sql::list checks it again for
    // callers that use the free function directly.
    sql::check_limit(limit);
    return in_transaction(false, [&](sql::Session& s) { return sql::list(s, thread_id, limit); });
}

void SqlCheckpointStore::delete_thread(const std::string& thread_id) {
    in_transaction(true, [&](sql::Session& s) { sql::delete_thread(s, thread_id); });
}

void SqlCheckpointStore::put_writes(const std::string& thread_id, const std::string& parent_checkpoint_id,
                                    const PendingWrite& write) {
    in_transaction(true, [&](sql::Session& s) { sql::put_writes(s, thread_id, parent_checkpoint_id, write); });
}

std::vector<PendingWrite> SqlCheckpointStore::get_writes(const std::string& thread_id,
                                                         const std::string& parent_checkpoint_id) {
    return in_transaction(false, [&](sql::Session& s) { return sql::get_writes(s, thread_id, parent_checkpoint_id); });
}

void SqlCheckpointStore::clear_writes(const std::string& thread_id, const std::string& parent_checkpoint_id) {
    in_transaction(true, [&](sql::Session& s) { sql::clear_writes(s, thread_id, parent_checkpoint_id); });
}

std::size_t SqlCheckpointStore::blob_count() const {
    return in_transaction(false, [](sql::Session& s) { return sql::blob_count(s); });
}

}  // namespace zelmarik::graph
