// The checkpoint store over SQL shared by the SQLite and PostgreSQL stores: the
// schema, the statements and the rows read back, for any sql::Session.
#include <zelmarik/core/graph/sql_checkpoints.hpp>

#include <algorithm>
#include <limits>
#include <set>

#include <zelmarik/core/canonical.hpp>
#include <zelmarik/core/redact.hpp>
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
bool Session::channels_in_row() const { return false; }

namespace {

constexpr const char* kSelectCheckpoint =
    "SELECT seq, thread_id, checkpoint_id, parent_id, current_node, next_nodes, phase, barrier_state, "
    "channel_versions, metadata, step, ts, schema_version, values_kind FROM zelmarik_checkpoints ";
// The same with the channel list, where the row holds it.
constexpr const char* kSelectCheckpointInRow =
    "SELECT seq, thread_id, checkpoint_id, parent_id, current_node, next_nodes, phase, barrier_state, "
    "channel_versions, metadata, step, ts, schema_version, values_kind, channels FROM zelmarik_checkpoints ";

// One entry of a channel list kept in the checkpoint's row: a value stored
// in zelmarik_blobs (blob_id > 0), or a small one kept in the list itself
// (blob_id 0: its encoded bytes and their hash).
struct ChannelRef {
    std::string name;
    std::int64_t blob_id = 0;
    std::int64_t hash = 0;
    std::string data;
};

// Values encoded in at most this many bytes are kept in the checkpoint's row:
// a reference to a stored value costs about as much.
constexpr std::size_t kInlineBytes = 64;

void cbor_head(std::string& out, int major, std::uint64_t n) {
    const auto m = static_cast<char>(major << 5);
    if (n < 24) {
        out += static_cast<char>(m | static_cast<char>(n));
        return;
    }
    int bytes = n <= 0xff ? 1 : n <= 0xffff ? 2 : n <= 0xffffffffULL ? 4 : 8;
    out += static_cast<char>(m | static_cast<char>(bytes == 1 ? 24 : bytes == 2 ? 25 : bytes == 4 ? 26 : 27));
    for (int k = bytes - 1; k >= 0; --k) out += static_cast<char>((n >> (8 * k)) & 0xff);
}

void cbor_int(std::string& out, std::int64_t n) {
    if (n >= 0) {
        cbor_head(out, 0, static_cast<std::uint64_t>(n));
    } else {
        cbor_head(out, 1, static_cast<std::uint64_t>(-1 - n));
    }
}

// The CBOR of a channel list: an array of [name, blob id] and
// [name, hash, bytes] entries.
std::string encode_channels(const std::vector<ChannelPart>& parts, const std::vector<std::int64_t>& ids) {
    std::string out;
    cbor_head(out, 4, parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        cbor_head(out, 4, ids[i] > 0 ? 2 : 3);
        cbor_head(out, 3, parts[i].name.size());
        out += parts[i].name;
        if (ids[i] > 0) {
            cbor_int(out, ids[i]);
        } else {
            cbor_int(out, parts[i].hash);
            cbor_head(out, 2, parts[i].data.size());
            out += parts[i].data;
        }
    }
    return out;
}

// A channel list back, or false when the bytes are not one.
bool decode_channels(const std::string& bytes, std::vector<ChannelRef>& out, std::string* why = nullptr) {
    json list;
    try {
        list = cd::decode_value(bytes.data(), bytes.size(), true);
    } catch (const std::invalid_argument& e) {
        if (why != nullptr) *why = e.what();
        return false;
    }
    out.clear();
    auto bad = [&] {
        if (why != nullptr) *why = "not a list of channels";
        return false;
    };
    if (!list.is_array()) return bad();
    for (auto& entry : list) {
        if (!entry.is_array() || entry.empty() || !entry[0].is_string()) return bad();
        ChannelRef ref;
        ref.name = std::move(entry[0].get_ref<std::string&>());
        if (entry.size() == 2 && entry[1].is_number_integer() && entry[1].get<std::int64_t>() > 0) {
            ref.blob_id = entry[1].get<std::int64_t>();
        } else if (entry.size() == 3 && entry[1].is_number_integer() && entry[2].is_binary()) {
            ref.hash = entry[1].get<std::int64_t>();
            const auto& bin = entry[2].get_binary();
            ref.data.assign(bin.begin(), bin.end());
        } else {
            return bad();
        }
        out.push_back(std::move(ref));
    }
    return true;
}

// Reads the columns of one stored row, each checked: a column that is not
// what the store writes fails as a damaged row naming the table, the thread,
// the checkpoint and the column.
class RowReader {
public:
    RowReader(const Session& s, const char* table, std::string_view thread, std::string_view checkpoint)
        : s_(s), table_(table), thread_(thread), checkpoint_(checkpoint) {}

    void set_checkpoint(std::string_view checkpoint) { checkpoint_ = checkpoint; }

    [[noreturn]] void fail(std::string_view where, std::string_view why) const {
        damaged(s_, table_, thread_, checkpoint_, where, why);
    }
    std::int64_t integer(const Value& v, const char* column) const {
        if (v.type != Value::Type::Integer) fail(std::string("column ") + column, "not an integer");
        return v.number;
    }
    std::int64_t integer(const Value& v, const char* column, std::int64_t lo, std::int64_t hi) const {
        const std::int64_t n = integer(v, column);
        if (n < lo || n > hi) {
            fail(std::string("column ") + column, std::to_string(n) + " is out of range");
        }
        return n;
    }
    std::string text(Value& v, const char* column) const {
        if (v.type != Value::Type::Other && v.type != Value::Type::Null) {
            fail(std::string("column ") + column, "not text");
        }
        if (!valid_text(v.bytes)) fail(std::string("column ") + column, "text is not UTF-8");
        return std::move(v.bytes);
    }
    json value(const Value& v, std::string_view where) const {
        if (v.type == Value::Type::Integer) fail(where, "not an encoded value");
        try {
            return cd::decode_value(v.bytes.data(), v.bytes.size());
        } catch (const std::invalid_argument& e) {
            fail(where, e.what());
        }
    }
    json value(const Value& v, const char* column) const { return value(v, std::string("column ") + column); }
    std::vector<std::string> strings(const Value& v, const char* column) const {
        json j = value(v, column);
        if (!j.is_array()) fail(std::string("column ") + column, "not a list of names");
        std::vector<std::string> out;
        out.reserve(j.size());
        for (auto& n : j) {
            if (!n.is_string()) fail(std::string("column ") + column, "not a list of names");
            out.push_back(std::move(n.get_ref<std::string&>()));
        }
        return out;
    }
    std::map<std::string, std::set<std::string>> barrier(const Value& v, const char* column) const {
        json j = value(v, column);
        std::map<std::string, std::set<std::string>> out;
        if (!j.is_object()) fail(std::string("column ") + column, "not a map of name lists");
        for (auto& [name, nodes] : j.items()) {
            if (!nodes.is_array()) fail(std::string("column ") + column, "not a map of name lists");
            auto& set = out[name];
            for (auto& n : nodes) {
                if (!n.is_string()) fail(std::string("column ") + column, "not a map of name lists");
                set.insert(n.get<std::string>());
            }
        }
        return out;
    }

private:
    const Session& s_;
    const char* table_;
    std::string_view thread_, checkpoint_;
};

constexpr std::int64_t kMaxPhase = static_cast<std::int64_t>(CheckpointPhase::Updated);

// A channel of a stored checkpoint as read: its name and its value row
// (absent: the value row is missing).
struct StoredChannel {
    std::string name;
    bool present = false;
    Value thread, hash, data;
    const char* table = "zelmarik_blobs";  // where the value is kept
};

// The channels of each checkpoint row, from the rows of
// zelmarik_checkpoint_values (one per channel), asked for all at once.
std::vector<std::vector<StoredChannel>> channels_from_rows(Session& s, std::vector<Row>& rows) {
    std::vector<std::vector<Row>> values(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i][0].type != Value::Type::Integer) continue;
        // A value row whose blob is gone comes with NULLs.
        s.queue("SELECT v.pos, v.channel, v.blob_id, b.blob_id, b.thread_id, b.hash, b.data FROM "
                "zelmarik_checkpoint_values v LEFT JOIN zelmarik_blobs b ON b.blob_id = v.blob_id WHERE v.seq = $1 "
                "ORDER BY v.pos",
                {Param::integer(rows[i][0].number)}, &values[i]);
    }
    s.flush();
    std::vector<std::vector<StoredChannel>> out(rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
        RowReader read(s, "zelmarik_checkpoint_values", rows[k][1].bytes, rows[k][2].bytes);
        for (std::size_t i = 0; i < values[k].size(); ++i) {
            Row& v = values[k][i];
            if (read.integer(v[0], "pos") != static_cast<std::int64_t>(i)) {
                read.fail("position " + std::to_string(i), "a channel row is missing");
            }
            StoredChannel c;
            c.name = read.text(v[1], "channel");
            read.integer(v[2], "blob_id");
            c.present = v[3].type != Value::Type::Null;
            c.thread = std::move(v[4]);
            c.hash = std::move(v[5]);
            c.data = std::move(v[6]);
            out[k].push_back(std::move(c));
        }
    }
    return out;
}

// The channels of each checkpoint row from the channel list in its row
// (column 14), each value looked up by its id.
std::vector<std::vector<StoredChannel>> channels_in_row(Session& s, std::vector<Row>& rows) {
    std::vector<std::vector<StoredChannel>> out(rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
        RowReader read(s, "zelmarik_checkpoints", rows[k][1].bytes, rows[k][2].bytes);
        if (rows[k][14].type != Value::Type::Other) read.fail("column channels", "not a list of channels");
        std::vector<ChannelRef> refs;
        std::string why;
        if (!decode_channels(rows[k][14].bytes, refs, &why)) read.fail("column channels", why);
        for (auto& ref : refs) {
            StoredChannel c;
            if (!valid_text(ref.name)) read.fail("column channels", "text is not UTF-8");
            c.name = std::move(ref.name);
            if (ref.blob_id == 0) {
                c.present = true;
                c.table = "zelmarik_checkpoints";
                c.thread.type = c.data.type = Value::Type::Other;
                c.thread.bytes = rows[k][1].bytes;
                c.hash.type = Value::Type::Integer;
                c.hash.number = ref.hash;
                c.data.bytes = std::move(ref.data);
                out[k].push_back(std::move(c));
                continue;
            }
            auto found = s.run("SELECT thread_id, hash, data FROM zelmarik_blobs WHERE blob_id = $1",
                               {Param::integer(ref.blob_id)});
            if (!found.empty()) {
                c.present = true;
                c.thread = std::move(found[0][0]);
                c.hash = std::move(found[0][1]);
                c.data = std::move(found[0][2]);
            }
            out[k].push_back(std::move(c));
        }
    }
    return out;
}

std::vector<Checkpoint> read_checkpoints(Session& s, std::vector<Row> rows) {
    std::vector<Checkpoint> out;
    out.reserve(rows.size());
    const bool in_row = s.channels_in_row();
    const std::size_t columns = in_row ? 15 : 14;
    std::string thread_id, id;
    // Names are checked before the channels are read, so that errors about
    // those can quote them.
    for (auto& r : rows) {
        RowReader row(s, "zelmarik_checkpoints", {}, {});
        if (r.size() != columns) row.fail("row", "wrong number of columns");
        thread_id = row.text(r[1], "thread_id");
        id = RowReader(s, "zelmarik_checkpoints", thread_id, {}).text(r[2], "checkpoint_id");
        r[1].bytes = thread_id;
        r[2].bytes = id;
    }
    std::vector<std::vector<StoredChannel>> channels = in_row ? channels_in_row(s, rows) : channels_from_rows(s, rows);
    std::size_t index = 0;
    for (auto& r : rows) {
        Checkpoint cp;
        const char* table = "zelmarik_checkpoints";
        thread_id = std::move(r[1].bytes);
        id = std::move(r[2].bytes);
        RowReader read(s, table, thread_id, id);
        read.integer(r[0], "seq");
        cp.thread_id = thread_id;
        cp.id = id;
        cp.parent_id = read.text(r[3], "parent_id");
        cp.current_node = read.text(r[4], "current_node");
        cp.next_nodes = read.strings(r[5], "next_nodes");
        cp.interrupt_phase = static_cast<CheckpointPhase>(read.integer(r[6], "phase", 0, kMaxPhase));
        cp.barrier_state = read.barrier(r[7], "barrier_state");
        cp.channel_versions = read.value(r[8], "channel_versions");
        cp.metadata = read.value(r[9], "metadata");
        cp.step = read.integer(r[10], "step");
        cp.timestamp = read.integer(r[11], "ts");
        cp.schema_version = static_cast<std::uint32_t>(
            read.integer(r[12], "schema_version", 0, std::numeric_limits<std::uint32_t>::max()));
        const int kind = static_cast<int>(read.integer(r[13], "values_kind", 0, 2));
        // Each channel's value present, of this thread, matching its hash;
        // names distinct.
        RowReader cread(s, in_row ? "zelmarik_checkpoints" : "zelmarik_checkpoint_values", thread_id, id);
        std::vector<std::pair<std::string, json>> parts;
        std::set<std::string_view> names;
        auto& list = channels[index++];
        parts.reserve(list.size());
        for (auto& c : list) {
            RowReader bread(s, c.table, thread_id, id);
            const std::string where = "channel '" + server_excerpt(c.name, {}, 80, ExcerptStyle::one_line) + "'";
            if (!c.present) cread.fail(where, "its value row is missing");
            if (c.thread.type != Value::Type::Other || c.thread.bytes != thread_id) {
                bread.fail(where, "the value belongs to another thread");
            }
            const std::int64_t hash = bread.integer(c.hash, "hash");
            if (hash != static_cast<std::int64_t>(cd::fnv1a64(c.data.bytes.data(), c.data.bytes.size()))) {
                bread.fail(where, "the value does not match its hash");
            }
            json value = bread.value(c.data, where);
            parts.emplace_back(std::move(c.name), std::move(value));
        }
        for (const auto& [name, value] : parts) {
            if (!names.insert(name).second) {
                cread.fail("channel '" + server_excerpt(name, {}, 80, ExcerptStyle::one_line) + "'",
                           "the channel appears twice");
            }
        }
        if (kind == 0 && !parts.empty()) read.fail("column values_kind", "no values, but channel rows");
        if (kind == 2 && (parts.size() != 1 || !parts[0].first.empty())) {
            read.fail("column values_kind", "one whole value, but not one unnamed channel row");
        }
        cp.channel_values = cd::join_values(kind, std::move(parts));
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

// Removes a checkpoint row of the channel-list layout, with the values only
// it held (those no other checkpoint of the thread lists, nor `keep`). When
// another row's list cannot be read, no value is removed.
void remove_in_row(Session& s, const Param& thread, std::int64_t seq, const std::vector<std::int64_t>& keep) {
    auto old = s.run("SELECT channels FROM zelmarik_checkpoints WHERE seq = $1", {Param::integer(seq)});
    std::vector<ChannelRef> own;
    if (!old.empty() && decode_channels(old[0][0].bytes, own)) {
        std::set<std::int64_t> used(keep.begin(), keep.end());
        bool all_read = true;
        std::vector<ChannelRef> refs;
        for (auto& row : s.run("SELECT channels FROM zelmarik_checkpoints WHERE thread_id = $1 AND seq <> $2",
                               {thread, Param::integer(seq)})) {
            if (!decode_channels(row[0].bytes, refs)) {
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
            "INSERT INTO zelmarik_checkpoints (thread_id, checkpoint_id, parent_id, current_node, next_nodes, phase, "
            "barrier_state, channel_versions, metadata, step, ts, schema_version, values_kind, channels) "
            "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14) "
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
}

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
    check_id(s.owner(), "thread_id", checkpoint.thread_id);
    check_id(s.owner(), "checkpoint id", checkpoint.id);
    check_id(s.owner(), "parent_id", checkpoint.parent_id);
    for (const auto& w : writes) check_id(s.owner(), "task_id", w.task_id);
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

// The checkpoint query `tail` for the session's layout (texts of static
// lifetime, one per layout).
const char* select_checkpoints(const Session& s, const std::string (&texts)[2]) {
    return texts[s.channels_in_row() ? 1 : 0].c_str();
}

std::optional<Checkpoint> load_latest(Session& s, const std::string& thread_id) {
    static const std::string q[2] = {std::string(kSelectCheckpoint) + "WHERE thread_id = $1 ORDER BY seq DESC LIMIT 1",
                                     std::string(kSelectCheckpointInRow) +
                                         "WHERE thread_id = $1 ORDER BY seq DESC LIMIT 1"};
    return first(read_checkpoints(s, s.run(select_checkpoints(s, q), {Param::text(thread_id)})));
}

std::optional<Checkpoint> load_by_id(Session& s, const std::string& checkpoint_id) {
    static const std::string q[2] = {
        std::string(kSelectCheckpoint) + "WHERE checkpoint_id = $1 ORDER BY seq DESC LIMIT 1",
        std::string(kSelectCheckpointInRow) + "WHERE checkpoint_id = $1 ORDER BY seq DESC LIMIT 1"};
    return first(read_checkpoints(s, s.run(select_checkpoints(s, q), {Param::text(checkpoint_id)})));
}

std::vector<Checkpoint> list(Session& s, const std::string& thread_id, std::int32_t limit) {
    check_limit(limit);
    static const std::string q[2] = {
        std::string(kSelectCheckpoint) + "WHERE thread_id = $1 ORDER BY seq DESC LIMIT $2",
        std::string(kSelectCheckpointInRow) + "WHERE thread_id = $1 ORDER BY seq DESC LIMIT $2"};
    return read_checkpoints(s, s.run(select_checkpoints(s, q), {Param::text(thread_id), Param::integer(limit)}));
}

void delete_thread(Session& s, const std::string& thread_id) {
    s.lock_thread(thread_id);
    if (!s.channels_in_row()) {
        s.queue("DELETE FROM zelmarik_checkpoint_values WHERE seq IN "
                "(SELECT seq FROM zelmarik_checkpoints WHERE thread_id = $1)",
                {Param::text(thread_id)});
    }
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
    RowReader read(s, "zelmarik_writes", thread_id, parent_checkpoint_id);
    for (auto& r : s.run("SELECT task_id, task_path, node_name, writes, command, sends, step, ts FROM zelmarik_writes "
                         "WHERE thread_id = $1 AND checkpoint_id = $2 ORDER BY idx",
                         {Param::text(thread_id), Param::text(parent_checkpoint_id)})) {
        PendingWrite w;
        w.task_id = read.text(r[0], "task_id");
        const std::string task = "task '" + server_excerpt(w.task_id, {}, 80, ExcerptStyle::one_line) + "' ";
        w.task_path = read.text(r[1], "task_path");
        w.node_name = read.text(r[2], "node_name");
        w.writes = read.value(r[3], task + "column writes");
        w.command = read.value(r[4], task + "column command");
        w.sends = read.value(r[5], task + "column sends");
        w.step = read.integer(r[6], "step");
        w.timestamp = read.integer(r[7], "ts");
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
