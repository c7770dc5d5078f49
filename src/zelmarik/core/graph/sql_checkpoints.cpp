// The checkpoint store over SQL shared by the SQLite and PostgreSQL stores: the
// schema, the statements and the rows read back, for any sql::Session.
#include <zelmarik/core/graph/sql_checkpoints.hpp>

#include <algorithm>
#include <type_traits>
#include <stdexcept>

namespace zelmarik::graph::sql {

namespace cd = checkpoint_detail;

Session::~Session() = default;
void Session::lock_thread(const std::string&) {}
void Session::queue(const char* sql, const Param* params, std::size_t count, std::vector<Row>* rows) {
    std::vector<Row> out = execute(sql, params, count);
    if (rows != nullptr) *rows = std::move(out);
}
void Session::flush() {}
bool Session::pipelined() const { return false; }
bool Session::modifying_with() const { return false; }

namespace {

constexpr const char* kSelectCheckpoint =
    "SELECT seq, thread_id, checkpoint_id, parent_id, current_node, next_nodes, phase, barrier_state, "
    "channel_versions, metadata, step, ts, schema_version, values_kind FROM zelmarik_checkpoints ";

json decode(const Value& v) { return cd::decode_value(v.bytes.data(), v.bytes.size()); }

std::vector<Checkpoint> read_checkpoints(Session& s, std::vector<Row> rows) {
    std::vector<Checkpoint> out;
    out.reserve(rows.size());
    // The values of every checkpoint, asked for all at once.
    std::vector<std::vector<Row>> values(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        s.queue("SELECT v.channel, b.data FROM zelmarik_checkpoint_values v JOIN zelmarik_blobs b "
                "ON b.blob_id = v.blob_id WHERE v.seq = $1 ORDER BY v.pos",
                {Param::integer(rows[i][0].number)}, &values[i]);
    }
    s.flush();
    std::size_t index = 0;
    for (auto& r : rows) {
        Checkpoint cp;
        cp.thread_id = std::move(r[1].bytes);
        cp.id = std::move(r[2].bytes);
        cp.parent_id = std::move(r[3].bytes);
        cp.current_node = std::move(r[4].bytes);
        cp.next_nodes = decode(r[5]).get<std::vector<std::string>>();
        cp.interrupt_phase = static_cast<CheckpointPhase>(r[6].number);
        cp.barrier_state = cd::barrier_from_json(decode(r[7]));
        cp.channel_versions = decode(r[8]);
        cp.metadata = decode(r[9]);
        cp.step = r[10].number;
        cp.timestamp = r[11].number;
        cp.schema_version = static_cast<std::uint32_t>(r[12].number);
        std::vector<std::pair<std::string, json>> parts;
        for (auto& v : values[index++]) parts.emplace_back(std::move(v[0].bytes), decode(v[1]));
        cp.channel_values = cd::join_values(static_cast<int>(r[13].number), std::move(parts));
        out.push_back(std::move(cp));
    }
    return out;
}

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
    "barrier_state, channel_versions, metadata, step, ts, schema_version, values_kind) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13)";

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

// "INSERT ... VALUES ($1, $2, $3, $4), ..." for 1..kRowsPerInsert value rows.
const Batched& value_rows() {
    static const Batched b("INSERT INTO zelmarik_checkpoint_values (seq, pos, channel, blob_id) VALUES ", 1, 4, "");
    return b;
}

// A save where each answer is there at once (no round trips to save): the
// new seq, the parent's rows and the stored values are read as they are
// needed, and the rows go in with their blob ids.
void save_parts_direct(Session& s, const Checkpoint& cp, int kind, const std::vector<ChannelPart>& parts,
                       std::vector<Row>* blob_ids) {
    const Param thread = Param::text(cp.thread_id), id = Param::text(cp.id);
    if (!s.run("SELECT 1 FROM zelmarik_checkpoints WHERE thread_id = $1 AND checkpoint_id = $2", {thread, id})
             .empty()) {
        replace_unlocked(s, thread, id);
    }
    std::int64_t seq = 0;
    with_checkpoint_row(cp, kind, [&](const std::vector<Param>& row) {
        static const std::string q = std::string(kInsertCheckpoint) + " RETURNING seq";
        seq = s.run(q.c_str(), row).at(0).at(0).number;
    });
    std::vector<std::int64_t> ids(parts.size(), 0);
    // Parts taken from the parent: its rows must still be what the store
    // saved (and hold the same bytes where those are given).
    bool taken = false, checked = false;
    std::int64_t parent_seq = 0;
    for (const auto& p : parts) {
        taken = taken || p.known_blob > 0;
        checked = checked || (p.known_blob > 0 && !p.data.empty());
        if (p.known_blob > 0) parent_seq = p.parent_seq;
    }
    if (taken) {
        static const std::string plain =
            "SELECT v.pos, v.channel, v.blob_id FROM zelmarik_checkpoint_values v WHERE v.seq = "
            "(SELECT seq FROM zelmarik_checkpoints WHERE thread_id = $1 AND checkpoint_id = $2 AND seq = $3)";
        static const std::string with_data =
            "SELECT v.pos, v.channel, v.blob_id, b.data FROM zelmarik_checkpoint_values v JOIN zelmarik_blobs b ON "
            "b.blob_id = v.blob_id WHERE v.seq = "
            "(SELECT seq FROM zelmarik_checkpoints WHERE thread_id = $1 AND checkpoint_id = $2 AND seq = $3)";
        const std::vector<Row> parent =
            s.run(checked ? with_data.c_str() : plain.c_str(),
                  {thread, Param::text(cp.parent_id), Param::integer(parent_seq)});
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const ChannelPart& p = parts[i];
            if (p.known_blob <= 0) continue;
            const Row* row = nullptr;
            for (const auto& r : parent) {
                if (r[0].number == p.parent_pos) {
                    row = &r;
                    break;
                }
            }
            if (row == nullptr || (*row)[1].bytes != p.name || (*row)[2].number != p.known_blob ||
                (!p.data.empty() && (*row)[3].bytes != p.data)) {
                parent_changed(cp);
            }
            ids[i] = p.known_blob;
        }
    }
    // The others by value: each stored once per thread.
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const ChannelPart& p = parts[i];
        if (p.known_blob > 0) continue;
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
    std::vector<Param> params;
    for (std::size_t first = 0; first < parts.size(); first += kRowsPerInsert) {
        const std::size_t n = std::min(kRowsPerInsert, parts.size() - first);
        params.clear();
        for (std::size_t i = first; i < first + n; ++i) {
            params.push_back(Param::integer(seq));
            params.push_back(Param::integer(static_cast<std::int64_t>(i)));
            params.push_back(Param::text(parts[i].name));
            params.push_back(Param::integer(ids[i]));
        }
        s.run(value_rows()(n), params);
    }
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
    with_checkpoint_row(cp, kind, [&](const std::vector<Param>& row) { s.queue(kInsertCheckpoint, row); });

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

std::optional<Checkpoint> first(std::vector<Checkpoint> rows) {
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

}  // namespace

void check_limit(std::int32_t limit) {
    if (limit < 0) throw std::invalid_argument("CheckpointStore.list: limit must be non-negative");
}

void encode_part(ChannelPart& part, const json& value) {
    part.data = cd::encode_value(value);
    part.quick = std::hash<std::string_view>{}(part.data) | 1;
    part.known_blob = 0;
}

void hash_part(ChannelPart& part) {
    part.hash = static_cast<std::int64_t>(cd::fnv1a64(part.data.data(), part.data.size()));
}

std::vector<ChannelPart> parts_of(const Checkpoint& checkpoint, int& kind, bool with_hash) {
    std::vector<ChannelPart> out;
    const json& values = checkpoint.channel_values;
    kind = values.is_null() ? 0 : values.is_object() ? 1 : 2;
    if (kind == 1) {
        out.resize(values.size());
        std::size_t i = 0;
        for (const auto& [name, value] : values.items()) {
            out[i].name = name;
            encode_part(out[i++], value);
        }
    } else if (kind == 2) {
        out.resize(1);
        encode_part(out[0], values);
    }
    if (with_hash) {
        for (auto& part : out) hash_part(part);
    }
    return out;
}

void save_parts(Session& s, const Checkpoint& checkpoint, int kind, const std::vector<ChannelPart>& parts,
                const std::vector<PendingWrite>& writes, bool clear_parent_writes, std::vector<Row>* blob_ids) {
    s.lock_thread(checkpoint.thread_id);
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

std::optional<Checkpoint> load_latest(Session& s, const std::string& thread_id) {
    static const std::string q = std::string(kSelectCheckpoint) + "WHERE thread_id = $1 ORDER BY seq DESC LIMIT 1";
    return first(read_checkpoints(s, s.run(q.c_str(), {Param::text(thread_id)})));
}

std::optional<Checkpoint> load_by_id(Session& s, const std::string& checkpoint_id) {
    static const std::string q =
        std::string(kSelectCheckpoint) + "WHERE checkpoint_id = $1 ORDER BY seq DESC LIMIT 1";
    return first(read_checkpoints(s, s.run(q.c_str(), {Param::text(checkpoint_id)})));
}

std::vector<Checkpoint> list(Session& s, const std::string& thread_id, std::int32_t limit) {
    check_limit(limit);
    static const std::string q = std::string(kSelectCheckpoint) + "WHERE thread_id = $1 ORDER BY seq DESC LIMIT $2";
    return read_checkpoints(s, s.run(q.c_str(), {Param::text(thread_id), Param::integer(limit)}));
}

void delete_thread(Session& s, const std::string& thread_id) {
    s.lock_thread(thread_id);
    s.queue("DELETE FROM zelmarik_checkpoint_values WHERE seq IN "
            "(SELECT seq FROM zelmarik_checkpoints WHERE thread_id = $1)",
            {Param::text(thread_id)});
    s.queue("DELETE FROM zelmarik_checkpoints WHERE thread_id = $1", {Param::text(thread_id)});
    s.queue("DELETE FROM zelmarik_blobs WHERE thread_id = $1", {Param::text(thread_id)});
    s.queue("DELETE FROM zelmarik_writes WHERE thread_id = $1", {Param::text(thread_id)});
}

void put_writes(Session& s, const std::string& thread_id, const std::string& parent_checkpoint_id,
                const PendingWrite& write) {
    put_writes_unlocked(s, thread_id, parent_checkpoint_id, write);
}

std::vector<PendingWrite> get_writes(Session& s, const std::string& thread_id,
                                     const std::string& parent_checkpoint_id) {
    std::vector<PendingWrite> out;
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

std::size_t blob_count(Session& s) {
    auto rows = s.run("SELECT COUNT(*) FROM zelmarik_blobs", {});
    return rows.empty() ? 0 : static_cast<std::size_t>(rows[0][0].number);
}

}  // namespace zelmarik::graph::sql

namespace zelmarik::graph {

SqlCheckpointStore::~SqlCheckpointStore() = default;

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

bool SqlCheckpointStore::keeps_pending_writes() const noexcept { return true; }

void SqlCheckpointStore::forget(const std::string& thread_id) const {
    std::lock_guard<std::mutex> lock(known_mu_);
    known_.erase(thread_id);
}

void SqlCheckpointStore::save(const Checkpoint& checkpoint) { save_with_writes(checkpoint, {}, false); }

void SqlCheckpointStore::save_with_writes(const Checkpoint& checkpoint, const std::vector<PendingWrite>& writes,
                                          bool clear_parent_writes) {
    int kind = 0;
    std::vector<sql::ChannelPart> parts = sql::parts_of(checkpoint, kind, false);
    if (kind != 1) {
        forget(checkpoint.thread_id);
        for (auto& part : parts) sql::hash_part(part);
        in_transaction(true, [&](sql::Session& s) {
            sql::save_parts(s, checkpoint, kind, parts, writes, clear_parent_writes, nullptr);
        });
        return;
    }
    save_remembered(checkpoint, parts, nullptr, writes, clear_parent_writes);
}

void SqlCheckpointStore::save_shared(const Checkpoint& checkpoint, const SharedChannels& channels,
                                     const std::vector<PendingWrite>& writes, bool clear_parent_writes) {
    std::vector<sql::ChannelPart> parts(channels.size());
    for (std::size_t i = 0; i < channels.size(); ++i) parts[i].name = channels[i].first;
    save_remembered(checkpoint, parts, &channels, writes, clear_parent_writes);
}

namespace {
const SharedValue& shared_at(const SharedChannels& channels, std::size_t i) {
    static const SharedValue null_value = std::make_shared<const json>();
    return channels[i].second ? channels[i].second : null_value;
}
}  // namespace

bool SqlCheckpointStore::match_parent(const Checkpoint& checkpoint, std::vector<sql::ChannelPart>& parts,
                                      const SharedChannels* channels) const {
    bool any = false;
    std::lock_guard<std::mutex> lock(known_mu_);
    auto it = known_.find(checkpoint.thread_id);
    if (it == known_.end() || checkpoint.parent_id.empty() || it->second.checkpoint_id != checkpoint.parent_id ||
        checkpoint.id == checkpoint.parent_id || it->second.seq <= 0) {
        return false;
    }
    const std::vector<KnownChannel>& known = it->second.channels;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const KnownChannel* k = nullptr;
        if (i < known.size() && known[i].name == parts[i].name) {
            k = &known[i];
        } else {
            for (const auto& c : known) {
                if (c.name == parts[i].name) {
                    k = &c;
                    break;
                }
            }
        }
        if (k == nullptr || k->blob_id <= 0) continue;
        const bool same = channels != nullptr
                              ? checkpoint_detail::same_pointer(shared_at(*channels, i), k->source, k->source_raw)
                              : k->quick != 0 && k->quick == parts[i].quick;
        if (!same) continue;
        parts[i].known_blob = k->blob_id;
        parts[i].parent_pos = k->pos;
        parts[i].parent_seq = it->second.seq;
        if (channels != nullptr) parts[i].quick = k->quick;
        any = true;
    }
    return any;
}

void SqlCheckpointStore::save_remembered(const Checkpoint& checkpoint, std::vector<sql::ChannelPart>& parts,
                                         const SharedChannels* channels, const std::vector<PendingWrite>& writes,
                                         bool clear_parent_writes) {
    const bool from_parent = match_parent(checkpoint, parts, channels);
    // What is saved by value is encoded (when it came as a shared value) and
    // hashed.
    auto by_value = [&](bool all) {
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (parts[i].known_blob != 0 && !all) continue;
            if (channels != nullptr && parts[i].data.empty()) sql::encode_part(parts[i], *shared_at(*channels, i));
            parts[i].known_blob = 0;
            sql::hash_part(parts[i]);
        }
    };
    by_value(false);
    std::vector<sql::Row> blob_ids;
    auto save = [&] {
        blob_ids.clear();
        in_transaction(true, [&](sql::Session& s) {
            sql::save_parts(s, checkpoint, 1, parts, writes, clear_parent_writes, &blob_ids);
        });
    };
    try {
        save();
    } catch (...) {
        forget(checkpoint.thread_id);
        if (!from_parent) throw;
        // The parent's rows are not what this store saved (another writer
        // replaced or removed them): every channel by value, once more.
        by_value(true);
        save();
    }
    LastSaved last;
    last.checkpoint_id = checkpoint.id;
    last.channels.resize(parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        KnownChannel& k = last.channels[i];
        k.name = parts[i].name;
        k.quick = parts[i].quick;
        if (channels != nullptr) {
            k.source = shared_at(*channels, i);
            k.source_raw = shared_at(*channels, i).get();
        }
        k.pos = static_cast<std::int64_t>(i);
    }
    for (const auto& row : blob_ids) {
        if (row.size() == 3) last.seq = row[2].number;
        if (row.size() == 3 && row[0].number >= 0 && static_cast<std::size_t>(row[0].number) < last.channels.size()) {
            last.channels[static_cast<std::size_t>(row[0].number)].blob_id = row[1].number;
        }
    }
    std::lock_guard<std::mutex> lock(known_mu_);
    if (known_.size() >= 1024 && known_.find(checkpoint.thread_id) == known_.end()) known_.clear();
    known_[checkpoint.thread_id] = std::move(last);
}

std::optional<Checkpoint> SqlCheckpointStore::load_latest(const std::string& thread_id) {
    return in_transaction(false, [&](sql::Session& s) { return sql::load_latest(s, thread_id); });
}

std::optional<Checkpoint> SqlCheckpointStore::load_by_id(const std::string& checkpoint_id) {
    return in_transaction(false, [&](sql::Session& s) { return sql::load_by_id(s, checkpoint_id); });
}

std::vector<Checkpoint> SqlCheckpointStore::list(const std::string& thread_id, std::int32_t limit) {
    sql::check_limit(limit);
    return in_transaction(false, [&](sql::Session& s) { return sql::list(s, thread_id, limit); });
}

void SqlCheckpointStore::delete_thread(const std::string& thread_id) {
    forget(thread_id);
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
