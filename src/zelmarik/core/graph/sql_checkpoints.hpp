#pragma once
// The part of the SQL checkpoint stores that does not depend on the database:
// the schema, the statements on the zelmarik_ tables and how a checkpoint
// maps onto them. A database store derives from SqlCheckpointStore and
// supplies transactions over a Session that runs one statement with bound
// parameters.
//
// Tables (each store creates them with its own column types):
//   zelmarik_checkpoints        one row per checkpoint, seq = order of saving
//   zelmarik_blobs              channel values, stored once per thread
//   zelmarik_checkpoint_values  (checkpoint seq, position) -> channel, blob
//                               (PostgreSQL; SQLite keeps the list in the
//                               checkpoint's row, column `channels`)
//   zelmarik_writes             pending writes, one row per task, idx = order
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <string>
#include <string_view>
#include <vector>

#include <zelmarik/core/graph/checkpoint.hpp>

namespace zelmarik::graph::sql {

struct Param {
    enum class Kind { Text, Blob, Int };
    Kind kind;
    std::string_view bytes;
    std::int64_t number = 0;

    static Param text(std::string_view s) { return {Kind::Text, s, 0}; }
    static Param blob(std::string_view s) { return {Kind::Blob, s, 0}; }
    static Param integer(std::int64_t n) { return {Kind::Int, {}, n}; }
};

// One column of a result row: integer columns fill `number`, text and blob
// columns `bytes`; `type` says which the database gave (a column retyped by
// hand gives Other for what should be an integer, and is refused on read).
struct Value {
    enum class Type : std::uint8_t { Null, Integer, Other };
    std::string bytes;
    std::int64_t number = 0;
    Type type = Type::Null;
};
using Row = std::vector<Value>;

class ZK_API Session {
public:
    virtual ~Session();
    // Runs one statement; $1..$n are the parameters in order. `sql` is a
    // text of static lifetime, so stores may cache its prepared form by
    // address.
    virtual std::vector<Row> execute(const char* sql, const Param* params, std::size_t count) = 0;

    std::vector<Row> run(const char* sql, std::initializer_list<Param> params) {
        return execute(sql, params.begin(), params.size());
    }
    std::vector<Row> run(const char* sql, const std::vector<Param>& params) {
        return execute(sql, params.data(), params.size());
    }

    // Runs a statement whose rows are not needed at once: a store may send
    // it together with the statements that follow (one round trip for the
    // lot). Its rows, when `rows` is given, are there once flush() returns or
    // the transaction has ended; a failure surfaces there too. The default
    // runs it at once.
    virtual void queue(const char* sql, const Param* params, std::size_t count, std::vector<Row>* rows);
    void queue(const char* sql, std::initializer_list<Param> params, std::vector<Row>* rows = nullptr) {
        queue(sql, params.begin(), params.size(), rows);
    }
    void queue(const char* sql, const std::vector<Param>& params, std::vector<Row>* rows = nullptr) {
        queue(sql, params.data(), params.size(), rows);
    }
    // Runs what was queued.
    virtual void flush();
    // True when queue() sends statements ahead (their answers come later, so
    // nothing may depend on them before the transaction ends).
    virtual bool pipelined() const;
    // True when statements may modify data inside WITH (PostgreSQL).
    virtual bool modifying_with() const;
    // True when the database keeps a checkpoint's channel list in its row
    // (column `channels`: CBOR [[name, blob_id], ...]) instead of a row per
    // channel in zelmarik_checkpoint_values. Such a session answers at once
    // (not pipelined).
    virtual bool channels_in_row() const;

    // Serialises writers of one thread where the database does not already.
    virtual void lock_thread(const std::string& thread_id);

    // The store's name, at the head of the errors about its rows.
    virtual std::string owner() const;
};

// A row that is not what the store writes: "<owner>: damaged row in <table>
// (thread '...', checkpoint '...', <where>): <why>". Ids are quoted as an
// excerpt (valid UTF-8, bounded length).
class ZK_API DamagedRow : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
[[noreturn]] ZK_API void damaged(const Session& s, std::string_view table, std::string_view thread_id,
                                 std::string_view checkpoint_id, std::string_view where, std::string_view why);
// Text columns must hold UTF-8 (what Python reads them as): `bytes`, checked.
ZK_API bool valid_text(std::string_view bytes) noexcept;

// The longest thread, checkpoint or task id the stores take (PostgreSQL
// indexes refuse keys over about 2.7 KB): longer ones are refused with
// std::invalid_argument before any statement runs.
inline constexpr std::size_t kMaxIdBytes = 512;
ZK_API void check_id(std::string_view owner, std::string_view what, std::string_view id);

// One channel of a checkpoint being saved: its encoded value (`data`, with
// `hash`, the 64-bit FNV-1a the tables key values by), or, when known_blob
// > 0, the value the parent checkpoint holds at position parent_pos, taken
// over from the parent's row (compared byte for byte with `data` when that
// is given, taken as it is when not). `quick` is a hash of `data` (0: none)
// by which a later save recognises the value without the parent's bytes.
struct ChannelPart {
    std::string name;
    std::string data;
    std::int64_t hash = 0;
    std::size_t quick = 0;
    std::int64_t known_blob = 0;
    std::int64_t parent_pos = 0;
    // The seq of the parent's row the part is taken from: a replaced parent
    // has a new one (blob ids may come back, seq never do).
    std::int64_t parent_seq = 0;
};

// Column types of one database, for schema().
struct Dialect {
    const char* ordered_key;  // key column whose values grow with each insert
    const char* row_key;      // key column assigned on insert
    const char* integer;      // 64-bit integer
    const char* bytes;        // binary string
};
// The CREATE statements (IF NOT EXISTS) of the four tables and their indexes.
ZK_API std::string schema(const Dialect& dialect);

// Saves `checkpoint` (its channel_values not read) with the channels `parts`
// of values kind `kind` (0 null, 1 object, 2 a whole value under ""), then
// the writes. Every statement is queued; `blob_ids`, when given, receives a
// row (pos, blob_id, seq) per channel once the transaction ends. A part taken
// from the parent that the parent no longer holds fails the transaction.
ZK_API void save_parts(Session& s, const Checkpoint& checkpoint, int kind, const std::vector<ChannelPart>& parts,
                       const std::vector<PendingWrite>& writes, bool clear_parent_writes,
                       std::vector<Row>* blob_ids);
// The encoded parts of a checkpoint's channel_values (data and quick; hash
// too when `with_hash`).
ZK_API std::vector<ChannelPart> parts_of(const Checkpoint& checkpoint, int& kind, bool with_hash);
ZK_API void encode_part(ChannelPart& part, const json& value);
ZK_API void hash_part(ChannelPart& part);
ZK_API void save(Session& s, const Checkpoint& checkpoint);
ZK_API void save_with_writes(Session& s, const Checkpoint& checkpoint, const std::vector<PendingWrite>& writes,
                             bool clear_parent_writes);
ZK_API std::optional<Checkpoint> load_latest(Session& s, const std::string& thread_id);
ZK_API std::optional<Checkpoint> load_by_id(Session& s, const std::string& checkpoint_id);
ZK_API std::vector<Checkpoint> list(Session& s, const std::string& thread_id, std::int32_t limit);
ZK_API void delete_thread(Session& s, const std::string& thread_id);
ZK_API void put_writes(Session& s, const std::string& thread_id, const std::string& parent_checkpoint_id,
                       const PendingWrite& write);
ZK_API std::vector<PendingWrite> get_writes(Session& s, const std::string& thread_id,
                                            const std::string& parent_checkpoint_id);
ZK_API void clear_writes(Session& s, const std::string& thread_id, const std::string& parent_checkpoint_id);
ZK_API std::size_t blob_count(Session& s);

// The refusal of a negative list limit, before any transaction is opened.
ZK_API void check_limit(std::int32_t limit);

}  // namespace zelmarik::graph::sql

namespace zelmarik::graph {

// Every store operation, each in one transaction of the database store.
class ZK_API SqlCheckpointStore : public CheckpointStore {
public:
    ~SqlCheckpointStore() override;

    void save(const Checkpoint& checkpoint) override;
    std::optional<Checkpoint> load_latest(const std::string& thread_id) override;
    std::optional<Checkpoint> load_by_id(const std::string& checkpoint_id) override;
    std::vector<Checkpoint> list(const std::string& thread_id, std::int32_t limit) override;
    void delete_thread(const std::string& thread_id) override;
    void put_writes(const std::string& thread_id, const std::string& parent_checkpoint_id,
                    const PendingWrite& write) override;
    std::vector<PendingWrite> get_writes(const std::string& thread_id,
                                         const std::string& parent_checkpoint_id) override;
    void clear_writes(const std::string& thread_id, const std::string& parent_checkpoint_id) override;
    void save_with_writes(const Checkpoint& checkpoint, const std::vector<PendingWrite>& writes,
                          bool clear_parent_writes) override;
    bool keeps_pending_writes() const noexcept override;

    void save_shared(const Checkpoint& checkpoint, const SharedChannels& channels,
                     const std::vector<PendingWrite>& writes, bool clear_parent_writes) override;

    // Distinct channel values currently stored (all threads).
    std::size_t blob_count() const;

protected:
    // Runs fn in one transaction: committed when fn returns, rolled back
    // when it throws (the exception then passes on). `write` transactions
    // change data.
    virtual void transaction(bool write, const std::function<void(sql::Session&)>& fn) const = 0;

private:
    template <typename Fn>
    auto in_transaction(bool write, Fn&& fn) const;

    // Per thread, the channels of the checkpoint this store saved last
    // through save_shared: the pointer each value came in as, its blob and
    // position. The next checkpoint of that thread takes the channels whose
    // pointer is unchanged from its parent's rows, without encoding them.
    struct KnownChannel {
        std::string name;
        std::weak_ptr<const json> source;  // empty after a save by value
        const json* source_raw = nullptr;
        std::size_t quick = 0;  // ChannelPart::quick, 0 when not known
        std::int64_t blob_id = 0;
        std::int64_t pos = 0;
    };
    struct LastSaved {
        std::string checkpoint_id;
        std::int64_t seq = 0;  // its row's seq
        std::vector<KnownChannel> channels;
    };
    void forget(const std::string& thread_id) const;
    // The parent's remembered channels matching `parts` (by name and quick
    // hash, or by pointer when `channels` is given) become taken from the
    // parent; the others are hashed for saving by value.
    bool match_parent(const Checkpoint& checkpoint, std::vector<sql::ChannelPart>& parts,
                      const SharedChannels* channels) const;
    // Saves in one transaction and remembers the channels for the next save
    // of the thread; when parts taken from the parent fail, once more with
    // every part by value.
    void save_remembered(const Checkpoint& checkpoint, std::vector<sql::ChannelPart>& parts,
                         const SharedChannels* channels, const std::vector<PendingWrite>& writes,
                         bool clear_parent_writes);

    mutable std::mutex known_mu_;
    mutable std::unordered_map<std::string, LastSaved> known_;
};

}  // namespace zelmarik::graph
