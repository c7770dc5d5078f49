// Saving checkpoints, pending writes and a thread's removal in the SQL
// stores. A session that answers at once (SQLite) reads what it needs as it
// goes; one that pipelines (PostgreSQL) gets statements none of which needs
// another's answer.
#include <zelmarik/core/graph/sql_write.hpp>

#include <algorithm>
#include <set>
#include <stdexcept>

#include <zelmarik/core/graph/checkpoint_values.hpp>

namespace zelmarik::graph::sql {

namespace cd = checkpoint_detail;

namespace {

// Statements over 1..kRowsPerInsert rows of parameters, built once per size:
// head + the rows "(" $a, $b, ... ")" joined by ", " + tail, the rows'
// parameters numbered from `first`.
constexpr std::size_t kRowsPerInsert = 32;

class Batched {
public:
    Batched(std::string head, std::size_t first, std::size_t per_row, std::string tail) {
        for (std::size_t n = 1; n <= kRowsPerInsert; ++n) {
            std::string sql = head;
            for (std::size_t r = 0; r < n; ++r) {
                sql += r ? ", (" : "(";
                for (std::size_t c = 0; c < per_row; ++c) {
                    sql += (c ? ", $" : "$") + std::to_string(first + r * per_row + c);
                }
                sql += ")";
            }
            texts_[n] = sql + tail;
        }
    }
    const char* operator()(std::size_t rows) const { return texts_[rows].c_str(); }

private:
    std::string texts_[kRowsPerInsert + 1];
};

constexpr const char* kNewSeq =
    "(SELECT seq FROM zelmarik_checkpoints WHERE thread_id = $1 AND checkpoint_id = $2)";

// Channels saved by value, rows (pos, channel, hash, data): each value is
// stored unless the thread already holds the same bytes, and the checkpoint
// refers to it.
const Batched& by_value_blobs() {  // rows (hash, data), after $1 thread
    static const Batched b("INSERT INTO zelmarik_blobs (thread_id, hash, data) SELECT $1, k.column1, k.column2 FROM "
                           "(VALUES ", 2, 2,
                           ") AS k WHERE NOT EXISTS (SELECT 1 FROM zelmarik_blobs b WHERE b.thread_id = $1 AND "
                           "b.hash = k.column1 AND b.data = k.column2)");
    return b;
}
const Batched& by_value_rows() {
    static const Batched b("INSERT INTO zelmarik_checkpoint_values (seq, pos, channel, blob_id) SELECT "
                           "(SELECT seq FROM zelmarik_checkpoints WHERE thread_id = $1 AND checkpoint_id = $2), "
                           "k.column1, k.column2, (SELECT min(b.blob_id) FROM zelmarik_blobs b WHERE b.thread_id = $1 "
                           "AND b.hash = k.column3 AND b.data = k.column4) FROM (VALUES ", 3, 4, ") AS k");
    return b;
}
// Both in one statement, each value sent once (databases that modify data
// inside WITH).
const Batched& by_value_with() {
    static const Batched b(
        "WITH k (pos, channel, hash, data) AS (VALUES ", 3, 4,
        "), added AS (INSERT INTO zelmarik_blobs (thread_id, hash, data) SELECT DISTINCT $1, k.hash, k.data FROM k "
        "WHERE NOT EXISTS (SELECT 1 FROM zelmarik_blobs b WHERE b.thread_id = $1 AND b.hash = k.hash AND "
        "b.data = k.data) RETURNING blob_id, hash, data) "
        "INSERT INTO zelmarik_checkpoint_values (seq, pos, channel, blob_id) SELECT n.seq, k.pos, k.channel, "
        "COALESCE((SELECT min(b.blob_id) FROM zelmarik_blobs b WHERE b.thread_id = $1 AND b.hash = k.hash AND "
        "b.data = k.data), (SELECT min(a.blob_id) FROM added a WHERE a.hash = k.hash AND a.data = k.data)) "
        "FROM zelmarik_checkpoints n, k WHERE n.thread_id = $1 AND n.checkpoint_id = $2");
    return b;
}
// Channels taken from the parent, rows (pos, channel, blob_id, parent pos,
// data): only where the parent still holds that value there, with the same
// bytes. (The checkpoints' seq are scalar subqueries, looked up once per
// statement.)
const Batched& from_parent_checked_rows() {
    static const Batched b(
        "INSERT INTO zelmarik_checkpoint_values (seq, pos, channel, blob_id) SELECT "
        "(SELECT seq FROM zelmarik_checkpoints WHERE thread_id = $1 AND checkpoint_id = $2), k.column1, k.column2, "
        "p.blob_id FROM (VALUES ", 5, 5,
        ") AS k, zelmarik_checkpoint_values p, zelmarik_blobs b WHERE p.seq = (SELECT seq FROM zelmarik_checkpoints "
        "WHERE thread_id = $1 AND checkpoint_id = $3 AND seq = $4) AND p.pos = k.column4 AND p.channel = k.column2 AND "
        "p.blob_id = k.column3 AND b.blob_id = p.blob_id AND b.data = k.column5");
    return b;
}
// The same without the bytes, for values known unchanged (the very value
// the parent was saved with), rows (pos, channel, blob_id, parent pos).
const Batched& from_parent_rows() {
    static const Batched b(
        "INSERT INTO zelmarik_checkpoint_values (seq, pos, channel, blob_id) SELECT "
        "(SELECT seq FROM zelmarik_checkpoints WHERE thread_id = $1 AND checkpoint_id = $2), k.column1, k.column2, "
        "p.blob_id FROM (VALUES ", 5, 4,
        ") AS k, zelmarik_checkpoint_values p WHERE p.seq = (SELECT seq FROM zelmarik_checkpoints "
        "WHERE thread_id = $1 AND checkpoint_id = $3 AND seq = $4) AND p.pos = k.column4 AND p.channel = k.column2 AND "
        "p.blob_id = k.column3");
    return b;
}

void clear_writes_unlocked(Session& s, const std::string& thread_id, const std::string& parent) {
    s.queue("DELETE FROM zelmarik_writes WHERE thread_id = $1 AND checkpoint_id = $2",
            {Param::text(thread_id), Param::text(parent)});
}

void put_writes_unlocked(Session& s, const std::string& thread_id, const std::string& parent,
                         const PendingWrite& w) {
    check_id(s.owner(), "thread_id", thread_id);
    check_id(s.owner(), "checkpoint_id", parent);
    check_id(s.owner(), "task_id", w.task_id);
    // The encoded fields live until the statement is sent.
    const std::string writes = cd::encode_value(w.writes), command = cd::encode_value(w.command),
                      sends = cd::encode_value(w.sends);
    s.queue(
        "INSERT INTO zelmarik_writes (thread_id, checkpoint_id, task_id, task_path, node_name, writes, command, "
        "sends, step, ts) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) "
        "ON CONFLICT (thread_id, checkpoint_id, task_id) DO UPDATE SET task_path = excluded.task_path, "
        "node_name = excluded.node_name, writes = excluded.writes, command = excluded.command, "
        "sends = excluded.sends, step = excluded.step, ts = excluded.ts",
        {Param::text(thread_id), Param::text(parent), Param::text(w.task_id), Param::text(w.task_path),
         Param::text(w.node_name), Param::blob(writes), Param::blob(command), Param::blob(sends),
         Param::integer(w.step), Param::integer(w.timestamp)});
}

void replace_unlocked(Session& s, const Param& thread, const Param& id) {
    s.queue("DELETE FROM zelmarik_blobs WHERE blob_id IN (SELECT v.blob_id FROM zelmarik_checkpoint_values v "
            "JOIN zelmarik_checkpoints c ON c.seq = v.seq WHERE c.thread_id = $1 AND c.checkpoint_id = $2 AND "
            "NOT EXISTS (SELECT 1 FROM zelmarik_checkpoint_values w WHERE w.blob_id = v.blob_id AND w.seq <> v.seq))",
            {thread, id});
    s.queue("DELETE FROM zelmarik_checkpoint_values WHERE seq IN "
            "(SELECT seq FROM zelmarik_checkpoints WHERE thread_id = $1 AND checkpoint_id = $2)",
            {thread, id});
    s.queue("DELETE FROM zelmarik_checkpoints WHERE thread_id = $1 AND checkpoint_id = $2", {thread, id});
}

constexpr const char* kInsertCheckpoint =
    "INSERT INTO zelmarik_checkpoints (thread_id, checkpoint_id, parent_id, current_node, next_nodes, phase, "
    "barrier_state, channel_versions, metadata, step, ts, schema_version, values_kind, channel_count) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14)";

// The checkpoint's own row; fn runs while its encoded fields are alive.
template <typename Fn>
void with_checkpoint_row(const Checkpoint& cp, int kind, Fn&& fn) {
    const std::string next_nodes = cd::encode_value(json(cp.next_nodes));
    const std::string barrier = cd::encode_value(cd::barrier_to_json(cp.barrier_state));
    const std::string versions = cd::encode_value(cp.channel_versions);
    const std::string metadata = cd::encode_value(cp.metadata);
    fn(std::vector<Param>{Param::text(cp.thread_id), Param::text(cp.id), Param::text(cp.parent_id),
                          Param::text(cp.current_node), Param::blob(next_nodes),
                          Param::integer(static_cast<std::int32_t>(cp.interrupt_phase)), Param::blob(barrier),
                          Param::blob(versions), Param::blob(metadata), Param::integer(cp.step),
                          Param::integer(cp.timestamp), Param::integer(cp.schema_version), Param::integer(kind)});
}

[[noreturn]] void parent_changed(const Checkpoint& cp) {
    throw std::runtime_error("zelmarik: the parent checkpoint '" + cp.parent_id + "' no longer holds its values");
}

// In the channel-list layout a row goes in with seq = 1 + the greater of the
// highest seq and the floor, which is raised to the highest seq before any
// row is deleted: no seq is given twice.
constexpr const char* kRaiseSeqFloor =
    "INSERT INTO zelmarik_seq_floor (id, seq) SELECT 0, max(coalesce((SELECT max(seq) FROM zelmarik_checkpoints), 0), "
    "coalesce((SELECT seq FROM zelmarik_seq_floor), 0)) WHERE true ON CONFLICT (id) DO UPDATE SET seq = excluded.seq";

// How many other checkpoints of its thread a re-save reads to learn which of
// the replaced record's values nothing else lists: more would make a re-save
// cost in proportion to the thread's history.
constexpr std::int64_t kRemoveScanRows = 32;

// Removes a checkpoint row of the channel-list layout, with the values only
// it held (those no other checkpoint of the thread lists, nor `keep`), as
// long as its thread has at most kRemoveScanRows other rows; in a longer
// thread such values stay until the thread is deleted. When another row's
// list cannot be read, no value is removed.
void remove_in_row(Session& s, const Param& thread, std::int64_t seq, const std::vector<std::int64_t>& keep) {
    s.run(kRaiseSeqFloor, {});
    auto old = s.run("SELECT channels FROM zelmarik_checkpoints WHERE seq = $1", {Param::integer(seq)});
    std::vector<ChannelRef> own;
    std::set<std::int64_t> used(keep.begin(), keep.end());
    bool alone = false;  // a value of the old row that no other lists
    if (!old.empty() && decode_channels(old[0][0].bytes, own)) {
        for (const auto& r : own) alone = alone || (r.blob_id > 0 && used.count(r.blob_id) == 0);
    }
    if (alone) {
        auto others = s.run("SELECT channels FROM zelmarik_checkpoints WHERE thread_id = $1 AND seq <> $2 LIMIT $3",
                            {thread, Param::integer(seq), Param::integer(kRemoveScanRows + 1)});
        bool all_read = static_cast<std::int64_t>(others.size()) <= kRemoveScanRows;
        std::vector<ChannelRef> refs;
        for (auto& row : others) {
            if (!all_read || !decode_channels(row[0].bytes, refs)) {
                all_read = false;
                break;
            }
            for (const auto& r : refs) used.insert(r.blob_id);
        }
        for (const auto& r : own) {
            if (all_read && r.blob_id > 0 && used.insert(r.blob_id).second) {
                s.run("DELETE FROM zelmarik_blobs WHERE blob_id = $1", {Param::integer(r.blob_id)});
            }
        }
    }
    s.run("DELETE FROM zelmarik_checkpoints WHERE seq = $1", {Param::integer(seq)});
}

// A save for sessions whose answers are there at once (SQLite), into the
// layout that keeps the channel list in the checkpoint's row: the values not
// taken from the parent are stored (once per thread), then the row goes in
// with its list. One statement for the row, one per new value.
void save_parts_direct(Session& s, const Checkpoint& cp, int kind, const std::vector<ChannelPart>& parts,
                       std::vector<Row>* blob_ids) {
    const Param thread = Param::text(cp.thread_id), id = Param::text(cp.id);
    std::vector<std::int64_t> ids(parts.size(), 0);
    // Parts taken from the parent: its list must still be what the store
    // saved (and the values the same bytes where those are given).
    bool taken = false;
    std::int64_t parent_seq = 0;
    for (const auto& p : parts) {
        taken = taken || p.known_blob > 0;
        if (p.known_blob > 0) parent_seq = p.parent_seq;
    }
    if (taken) {
        auto parent = s.run(
            "SELECT channels FROM zelmarik_checkpoints WHERE seq = $3 AND thread_id = $1 AND checkpoint_id = $2",
            {thread, Param::text(cp.parent_id), Param::integer(parent_seq)});
        std::vector<ChannelRef> refs;
        if (parent.empty() || !decode_channels(parent[0][0].bytes, refs)) parent_changed(cp);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const ChannelPart& p = parts[i];
            if (p.known_blob <= 0) continue;
            if (p.parent_pos < 0 || static_cast<std::size_t>(p.parent_pos) >= refs.size() ||
                refs[static_cast<std::size_t>(p.parent_pos)].name != p.name ||
                refs[static_cast<std::size_t>(p.parent_pos)].blob_id != p.known_blob) {
                parent_changed(cp);
            }
            if (!p.data.empty()) {
                auto data = s.run("SELECT data FROM zelmarik_blobs WHERE blob_id = $1", {Param::integer(p.known_blob)});
                if (data.empty() || data[0][0].bytes != p.data) parent_changed(cp);
            }
            ids[i] = p.known_blob;
        }
    }
    // The others by value: small ones in the row, each other stored once per
    // thread.
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const ChannelPart& p = parts[i];
        if (p.known_blob > 0 || p.data.size() <= kInlineBytes) continue;
        for (std::size_t j = 0; j < i && ids[i] == 0; ++j) {
            if (parts[j].known_blob <= 0 && parts[j].hash == p.hash && parts[j].data == p.data) ids[i] = ids[j];
        }
        if (ids[i] != 0) continue;
        for (const auto& row : s.run("SELECT blob_id, data FROM zelmarik_blobs WHERE thread_id = $1 AND hash = $2",
                                     {thread, Param::integer(p.hash)})) {
            if (row[1].bytes == p.data) {
                ids[i] = row[0].number;
                break;
            }
        }
        if (ids[i] == 0) {
            ids[i] = s.run("INSERT INTO zelmarik_blobs (thread_id, hash, data) VALUES ($1, $2, $3) RETURNING blob_id",
                           {thread, Param::integer(p.hash), Param::blob(p.data)})
                         .at(0)
                         .at(0)
                         .number;
        }
    }
    const std::string channels = encode_channels(parts, ids);
    std::int64_t seq = 0;
    with_checkpoint_row(cp, kind, [&](std::vector<Param> row) {
        static const char* q =
            "INSERT INTO zelmarik_checkpoints (seq, thread_id, checkpoint_id, parent_id, current_node, next_nodes, "
            "phase, barrier_state, channel_versions, metadata, step, ts, schema_version, values_kind, channels) "
            "VALUES (1 + max(coalesce((SELECT max(seq) FROM zelmarik_checkpoints), 0), "
            "coalesce((SELECT seq FROM zelmarik_seq_floor), 0)), "
            "$1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14) "
            "ON CONFLICT (checkpoint_id, thread_id) DO NOTHING RETURNING seq";
        row.push_back(Param::blob(channels));
        auto inserted = s.run(q, row);
        if (inserted.empty()) {
            // Saving an id again replaces the record (it then counts as the
            // newest); the values the new one lists stay.
            auto existing = s.run("SELECT seq FROM zelmarik_checkpoints WHERE checkpoint_id = $2 AND thread_id = $1",
                                  {thread, id});
            if (existing.empty()) throw std::logic_error("zelmarik: checkpoint row neither new nor present");
            remove_in_row(s, thread, existing[0][0].number, ids);
            inserted = s.run(q, row);
        }
        seq = inserted.at(0).at(0).number;
    });
    if (blob_ids != nullptr) {
        blob_ids->clear();
        for (std::size_t i = 0; i < parts.size(); ++i) {
            Row row(3);
            row[0].number = static_cast<std::int64_t>(i);
            row[1].number = ids[i];
            row[2].number = seq;
            blob_ids->push_back(std::move(row));
        }
    }
}

// A save as statements that need no answer, for sessions that send them
// ahead (one round trip): the new checkpoint's seq is looked up inside the
// statements, values are stored and referred to by their bytes, parts taken
// from the parent are checked by the database, and a failed check fails the
// transaction.
void save_parts_pipelined(Session& s, const Checkpoint& cp, int kind, const std::vector<ChannelPart>& parts,
                          std::vector<Row>* blob_ids) {
    const Param thread = Param::text(cp.thread_id), id = Param::text(cp.id);
    // Saving an id again replaces the record (it then counts as the newest):
    // the values only it held go, then its rows.
    replace_unlocked(s, thread, id);
    with_checkpoint_row(cp, kind, [&](std::vector<Param> row) {
        row.push_back(Param::integer(static_cast<std::int64_t>(parts.size())));
        s.queue(kInsertCheckpoint, row);
    });

    std::vector<std::size_t> by_value, from_parent, from_parent_checked;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i].known_blob <= 0) {
            by_value.push_back(i);
        } else {
            (parts[i].data.empty() ? from_parent : from_parent_checked).push_back(i);
        }
    }
    std::vector<Param> params;
    for (std::size_t first = 0; first < by_value.size(); first += kRowsPerInsert) {
        const std::size_t n = std::min(kRowsPerInsert, by_value.size() - first);
        if (!s.modifying_with()) {
            // The values first (each distinct one once), then the rows
            // (which find them by their bytes).
            params.assign({thread});
            std::size_t rows = 0;
            for (std::size_t k = first; k < first + n; ++k) {
                const ChannelPart& p = parts[by_value[k]];
                bool seen = false;
                for (std::size_t j = first; j < k && !seen; ++j) {
                    seen = parts[by_value[j]].hash == p.hash && parts[by_value[j]].data == p.data;
                }
                if (seen) continue;
                params.push_back(Param::integer(p.hash));
                params.push_back(Param::blob(p.data));
                ++rows;
            }
            s.queue(by_value_blobs()(rows), params);
        }
        params.assign({thread, id});
        for (std::size_t k = first; k < first + n; ++k) {
            const ChannelPart& p = parts[by_value[k]];
            params.push_back(Param::integer(static_cast<std::int64_t>(by_value[k])));
            params.push_back(Param::text(p.name));
            params.push_back(Param::integer(p.hash));
            params.push_back(Param::blob(p.data));
        }
        s.queue(s.modifying_with() ? by_value_with()(n) : by_value_rows()(n), params);
    }
    for (const auto* list : {&from_parent, &from_parent_checked}) {
        const bool checked = list == &from_parent_checked;
        for (std::size_t first = 0; first < list->size(); first += kRowsPerInsert) {
            const std::size_t n = std::min(kRowsPerInsert, list->size() - first);
            params.assign({thread, id, Param::text(cp.parent_id), Param::integer(parts[(*list)[first]].parent_seq)});
            for (std::size_t k = first; k < first + n; ++k) {
                const ChannelPart& p = parts[(*list)[k]];
                params.push_back(Param::integer(static_cast<std::int64_t>((*list)[k])));
                params.push_back(Param::text(p.name));
                params.push_back(Param::integer(p.known_blob));
                params.push_back(Param::integer(p.parent_pos));
                if (checked) params.push_back(Param::blob(p.data));
            }
            s.queue(checked ? from_parent_checked_rows()(n) : from_parent_rows()(n), params);
        }
    }
    if (!from_parent.empty() || !from_parent_checked.empty()) {
        // Every channel has its row, or the transaction fails (a NULL seq
        // breaks the table's NOT NULL): the parent's rows were not all there.
        static const std::string guard =
            std::string("INSERT INTO zelmarik_checkpoint_values (seq, pos, channel, blob_id) SELECT NULL, -1, '', 0 "
                        "WHERE (SELECT count(*) FROM zelmarik_checkpoint_values WHERE seq = ") +
            kNewSeq + ") <> $3";
        s.queue(guard.c_str(), {thread, id, Param::integer(static_cast<std::int64_t>(parts.size()))});
    }
    if (blob_ids != nullptr) {
        static const std::string q =
            std::string("SELECT pos, blob_id, seq FROM zelmarik_checkpoint_values WHERE seq = ") + kNewSeq + " ORDER BY pos";
        s.queue(q.c_str(), {thread, id}, blob_ids);
    }
}

void save_parts_unlocked(Session& s, const Checkpoint& cp, int kind, const std::vector<ChannelPart>& parts,
                         std::vector<Row>* blob_ids) {
    if (s.pipelined()) {
        save_parts_pipelined(s, cp, kind, parts, blob_ids);
    } else {
        save_parts_direct(s, cp, kind, parts, blob_ids);
    }
}
}  // namespace

void save_parts(Session& s, const Checkpoint& checkpoint, int kind, const std::vector<ChannelPart>& parts,
                const std::vector<PendingWrite>& writes, bool clear_parent_writes, std::vector<Row>* blob_ids,
                bool claim) {
    check_id(s.owner(), "thread_id", checkpoint.thread_id);
    check_id(s.owner(), "checkpoint id", checkpoint.id);
    check_id(s.owner(), "parent_id", checkpoint.parent_id);
    for (const auto& w : writes) check_id(s.owner(), "task_id", w.task_id);
    s.lock_thread(checkpoint.thread_id);
    if (claim) {
        // The thread's writers are held off (SQLite: the write lock taken at
        // BEGIN; PostgreSQL: the advisory lock above, after which this
        // statement's snapshot is taken), so the latest read here stays the
        // latest until this transaction ends.
        const auto latest = s.run("SELECT checkpoint_id FROM zelmarik_checkpoints WHERE thread_id = $1 "
                                  "ORDER BY seq DESC LIMIT 1",
                                  {Param::text(checkpoint.thread_id)});
        const std::string latest_id = latest.empty() ? std::string() : latest[0][0].bytes;
        if (latest_id != checkpoint.parent_id) {
            throw CheckpointClaimLost("the thread's latest checkpoint is no longer '" + checkpoint.parent_id + "'");
        }
    }
    save_parts_unlocked(s, checkpoint, kind, parts, blob_ids);
    for (const auto& w : writes) put_writes_unlocked(s, checkpoint.thread_id, checkpoint.id, w);
    if (clear_parent_writes && !checkpoint.parent_id.empty() && checkpoint.parent_id != checkpoint.id) {
        clear_writes_unlocked(s, checkpoint.thread_id, checkpoint.parent_id);
    }
}

void save(Session& s, const Checkpoint& checkpoint) { save_with_writes(s, checkpoint, {}, false); }

void save_with_writes(Session& s, const Checkpoint& checkpoint, const std::vector<PendingWrite>& writes,
                      bool clear_parent_writes) {
    int kind = 0;
    const std::vector<ChannelPart> parts = parts_of(checkpoint, kind, true);
    save_parts(s, checkpoint, kind, parts, writes, clear_parent_writes, nullptr);
}
void delete_thread(Session& s, const std::string& thread_id) {
    s.lock_thread(thread_id);
    if (!s.channels_in_row()) {
        s.queue("DELETE FROM zelmarik_checkpoint_values WHERE seq IN "
                "(SELECT seq FROM zelmarik_checkpoints WHERE thread_id = $1)",
                {Param::text(thread_id)});
    } else {
        s.queue(kRaiseSeqFloor, {});
    }
    s.queue("DELETE FROM zelmarik_checkpoints WHERE thread_id = $1", {Param::text(thread_id)});
    s.queue("DELETE FROM zelmarik_blobs WHERE thread_id = $1", {Param::text(thread_id)});
    s.queue("DELETE FROM zelmarik_writes WHERE thread_id = $1", {Param::text(thread_id)});
}

void put_writes(Session& s, const std::string& thread_id, const std::string& parent_checkpoint_id,
                const PendingWrite& write) {
    put_writes_unlocked(s, thread_id, parent_checkpoint_id, write);
}

void clear_writes(Session& s, const std::string& thread_id, const std::string& parent_checkpoint_id) {
    clear_writes_unlocked(s, thread_id, parent_checkpoint_id);
}

}  // namespace zelmarik::graph::sql
