// The SQL checkpoint stores' rows read back and checked: checkpoints with
// their channels (from the row's channel list or a row per channel), pending
// writes, the count of stored values.
#include <zelmarik/core/graph/sql_read.hpp>

#include <limits>
#include <map>
#include <set>
#include <stdexcept>

#include <zelmarik/core/graph/checkpoint_values.hpp>
#include <zelmarik/core/graph/sql_channels.hpp>
#include <zelmarik/core/redact.hpp>

namespace zelmarik::graph::sql {

namespace cd = checkpoint_detail;

namespace {

// Both SELECT texts list 15 columns in the same order. Index 0 (seq) keys the per-channel rows.
// Index 14 is channel_count here, and the encoded channel list in the in-row variant.
constexpr const char* kSelectCheckpoint =
    "SELECT seq, thread_id, checkpoint_id, parent_id, current_node, next_nodes, phase, barrier_state, "
    "channel_versions, metadata, step, ts, schema_version, values_kind, channel_count FROM zelmarik_checkpoints ";
// The same with the channel list, where the row holds it.
constexpr const char* kSelectCheckpointInRow =
    "SELECT seq, thread_id, checkpoint_id, parent_id, current_node, next_nodes, phase, barrier_state, "
    "channel_versions, metadata, step, ts, schema_version, values_kind, channels FROM zelmarik_checkpoints ";

// Reads the columns of one stored row, each checked: a column that is not
// what the store writes fails as a damaged row naming the table, the thread,
// the checkpoint and the column.
class RowReader {
public:
    // The reader keeps only a reference and string views, so the table name, thread and checkpoint
    // strings must outlive it.
    RowReader(const Session& s, const char* table, std::string_view thread, std::string_view checkpoint)
        : s_(s), table_(table), thread_(thread), checkpoint_(checkpoint) {}

    void set_checkpoint(std::string_view checkpoint) { checkpoint_ = checkpoint; }

    // Never returns: damaged() is noreturn here, so callers need no else after a fail.
    [[noreturn]] void fail(std::string_view where, std::string_view why) const {
        damaged(s_, table_, thread_, checkpoint_, where, why);
    }
    // Only Integer-typed values pass; text that holds digits is refused.
    std::int64_t integer(const Value& v, const char* column) const {
        if (v.type != Value::Type::Integer) fail(std::string("column ") + column, "not an integer");
        return v.number;
    }
    // Both bounds are inclusive. For example, phase is accepted in 0..kMaxPhase, and 7 with hi 3
    // fails as "7 is out of range".
    std::int64_t integer(const Value& v, const char* column, std::int64_t lo, std::int64_t hi) const {
        const std::int64_t n = integer(v, column);
        if (n < lo || n > hi) {
            fail(std::string("column ") + column, std::to_string(n) + " is out of range");
        }
        return n;
    }
    // NULL passes the type check as well as text. The bytes are moved out, so each Value can be
    // read as text once.
    std::string text(Value& v, const char* column) const {
        if (v.type != Value::Type::Other && v.type != Value::Type::Null) {
            fail(std::string("column ") + column, "not text");
        }
        if (!valid_text(v.bytes)) fail(std::string("column ") + column, "text is not UTF-8");
        return std::move(v.bytes);
    }
    // Integers are refused before decoding. An invalid_argument from decode_value becomes a
    // damaged-row failure at `where`; other exceptions pass on unchanged.
    json value(const Value& v, std::string_view where) const {
        if (v.type == Value::Type::Integer) fail(where, "not an encoded value");
        try {
            return cd::decode_value(v.bytes.data(), v.bytes.size());
        } catch (const std::invalid_argument& e) {
            fail(where, e.what());
        }
    }
    json value(const Value& v, const char* column) const { return value(v, std::string("column ") + column); }
    // Expects a JSON array of strings, for example ["a","b"]. One non-string element fails the
    // whole column.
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
    // Expects an object mapping names to arrays of strings. Repeats collapse into the set, so
    // {"n":["a","a","b"]} gives n -> {a, b}.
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

// The highest phase value accepted, so the cast to CheckpointPhase stays within the enum's
// declared values.
constexpr std::int64_t kMaxPhase = static_cast<std::int64_t>(CheckpointPhase::Updated);

// A channel of a stored checkpoint as read: its name and its value row
// (absent: the value row is missing).
struct StoredChannel {
    std::string name;
    // Stays false when the value row cannot be found, which read_checkpoints reports as missing.
    bool present = false;
    Value thread, hash, data;
    // Used only to name the table in error messages. It becomes zelmarik_checkpoints for values
    // stored inline in the checkpoint's row.
    const char* table = "zelmarik_blobs";  // where the value is kept
};

// The channels of each checkpoint row, from the rows of
// zelmarik_checkpoint_values (one per channel), asked for all at once: as
// many as the row's channel_count (column 14) where it has one.
std::vector<std::vector<StoredChannel>> channels_from_rows(Session& s, std::vector<Row>& rows) {
    // One query per checkpoint is queued, and a single flush runs them all, each filling
    // values[i]. A row whose seq is not an integer is skipped here and gets no values;
    // read_checkpoints then fails it on its seq column.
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
        // A NULL channel_count skips the count check. Otherwise the value rows must number exactly
        // channel_count. Example: count 3 with rows at positions 0 and 1 fails at "position 2";
        // four rows fail at "position 3".
        if (rows[k][14].type != Value::Type::Null) {
            const std::int64_t count =
                RowReader(s, "zelmarik_checkpoints", rows[k][1].bytes, rows[k][2].bytes)
                    .integer(rows[k][14], "channel_count", 0, std::numeric_limits<std::int32_t>::max());
            if (static_cast<std::int64_t>(values[k].size()) < count) {
                read.fail("position " + std::to_string(values[k].size()), "a channel row is missing");
            }
            if (static_cast<std::int64_t>(values[k].size()) > count) {
                read.fail("position " + std::to_string(count), "a channel row past the checkpoint's channels");
            }
        }
        for (std::size_t i = 0; i < values[k].size(); ++i) {
            Row& v = values[k][i];
            // The query orders rows by pos, so positions must run 0, 1, 2 in turn. Rows at 0 and 2
            // fail at position 1.
            if (read.integer(v[0], "pos") != static_cast<std::int64_t>(i)) {
                read.fail("position " + std::to_string(i), "a channel row is missing");
            }
            StoredChannel c;
            c.name = read.text(v[1], "channel");
            // Read only to check that the referenced blob id is an integer.
            read.integer(v[2], "blob_id");
            // The LEFT JOIN gives a NULL b.blob_id when the blob row is gone.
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
    // decode_channels parses column 14 into references. A reference with blob_id 0 holds its value
    // inline. It counts as present, with the row's own thread, so the thread check passes, and
    // with the reference's hash. Any other reference is looked up with one query; when not found,
    // present stays false.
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

// Three passes. The first checks the column count and names and writes the checked names back.
// Then the channels of every row are fetched together. Finally each row is decoded and checked.
std::vector<Checkpoint> read_checkpoints(Session& s, std::vector<Row> rows) {
    std::vector<Checkpoint> out;
    out.reserve(rows.size());
    const bool in_row = s.channels_in_row();
    const std::size_t columns = 15;
    std::string thread_id, id;
    // Names are checked before the channels are read, so that errors about
    // those can quote them.
    for (auto& r : rows) {
        RowReader row(s, "zelmarik_checkpoints", {}, {});
        if (r.size() != columns) row.fail("row", "wrong number of columns");
        thread_id = row.text(r[1], "thread_id");
        // This reader already knows the thread, so an error on checkpoint_id names it.
        id = RowReader(s, "zelmarik_checkpoints", thread_id, {}).text(r[2], "checkpoint_id");
        // text() moved the bytes out of r[1] and r[2]. The checked copies are put back because the
        // channel readers below use rows[k][1] and [2].
        r[1].bytes = thread_id;
        r[2].bytes = id;
    }
    std::vector<std::vector<StoredChannel>> channels = in_row ? channels_in_row(s, rows) : channels_from_rows(s, rows);
    std::size_t index = 0;
    for (auto& r : rows) {
        Checkpoint cp;
        const char* table = "zelmarik_checkpoints";
        // The channel lists are built by this point, so the names can be moved out of the row.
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
        // Only kinds 0..2 are accepted; the checks after the channel loop relate the kind to the
        // channel rows.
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
            // Each channel must be present, belong to this thread, match its stored hash and
            // decode. The first failure ends the read.
            if (!c.present) cread.fail(where, "its value row is missing");
            if (c.thread.type != Value::Type::Other || c.thread.bytes != thread_id) {
                bread.fail(where, "the value belongs to another thread");
            }
            const std::int64_t hash = bread.integer(c.hash, "hash");
            // The stored hash is the 64-bit FNV-1a of the data bytes, kept as a signed integer, so
            // it is compared after the same cast.
            if (hash != static_cast<std::int64_t>(cd::fnv1a64(c.data.bytes.data(), c.data.bytes.size()))) {
                bread.fail(where, "the value does not match its hash");
            }
            json value = bread.value(c.data, where);
            parts.emplace_back(std::move(c.name), std::move(value));
        }
        // The names set holds views into the strings in parts. They stay valid because parts is
        // not changed after the loop above.
        for (const auto& [name, value] : parts) {
            if (!names.insert(name).second) {
                cread.fail("channel '" + server_excerpt(name, {}, 80, ExcerptStyle::one_line) + "'",
                           "the channel appears twice");
            }
        }
        // Kind 0 allows no channel rows, and kind 2 exactly one row with an empty name. Kind 1
        // takes any set of distinct names.
        if (kind == 0 && !parts.empty()) read.fail("column values_kind", "no values, but channel rows");
        if (kind == 2 && (parts.size() != 1 || !parts[0].first.empty())) {
            read.fail("column values_kind", "one whole value, but not one unnamed channel row");
        }
        cp.channel_values = cd::join_values(kind, std::move(parts));
        out.push_back(std::move(cp));
    }
    return out;
}

// Moves the first row out, and gives nullopt when the query matched nothing.
std::optional<Checkpoint> first(std::vector<Checkpoint> rows) {
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

// The checkpoint query `tail` for the session's layout (texts of static
// lifetime, one per layout).
const char* select_checkpoints(const Session& s, const std::string (&texts)[2]) {
    // Index 1 holds the text for stores that keep the channel list in the checkpoint's row, and
    // index 0 the text for the per-channel table.
    return texts[s.channels_in_row() ? 1 : 0].c_str();
}

}  // namespace

std::optional<Checkpoint> load_latest(Session& s, const std::string& thread_id) {
    // The static texts are built once, so the c_str pointers that select_checkpoints returns stay
    // valid.
    static const std::string q[2] = {std::string(kSelectCheckpoint) + "WHERE thread_id = $1 ORDER BY seq DESC LIMIT 1",
                                     std::string(kSelectCheckpointInRow) +
                                         "WHERE thread_id = $1 ORDER BY seq DESC LIMIT 1"};
    return first(read_checkpoints(s, s.run(select_checkpoints(s, q), {Param::text(thread_id)})));
}

std::optional<Checkpoint> load_by_id(Session& s, const std::string& checkpoint_id) {
    // Checkpoint ids are unique only per thread, so when an id appears in several threads, the row
    // saved last (highest seq) is returned.
    static const std::string q[2] = {
        std::string(kSelectCheckpoint) + "WHERE checkpoint_id = $1 ORDER BY seq DESC LIMIT 1",
        std::string(kSelectCheckpointInRow) + "WHERE checkpoint_id = $1 ORDER BY seq DESC LIMIT 1"};
    return first(read_checkpoints(s, s.run(select_checkpoints(s, q), {Param::text(checkpoint_id)})));
}

std::vector<Checkpoint> list(Session& s, const std::string& thread_id, std::int32_t limit) {
    // sql::list can be called directly, so the limit is checked here too.
    check_limit(limit);
    static const std::string q[2] = {
        std::string(kSelectCheckpoint) + "WHERE thread_id = $1 ORDER BY seq DESC LIMIT $2",
        std::string(kSelectCheckpointInRow) + "WHERE thread_id = $1 ORDER BY seq DESC LIMIT $2"};
    return read_checkpoints(s, s.run(select_checkpoints(s, q), {Param::text(thread_id), Param::integer(limit)}));
}

std::vector<PendingWrite> get_writes(Session& s, const std::string& thread_id,
                                     const std::string& parent_checkpoint_id) {
    std::vector<PendingWrite> out;
    // One reader serves every row. Value errors are prefixed with the task id, so a damaged row
    // names its task.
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

std::size_t blob_count(Session& s) {
    auto rows = s.run("SELECT COUNT(*) FROM zelmarik_blobs", {});
    // COUNT(*) returns one row; the empty check only guards the index.
    return rows.empty() ? 0 : static_cast<std::size_t>(rows[0][0].number);
}

}  // namespace zelmarik::graph::sql
