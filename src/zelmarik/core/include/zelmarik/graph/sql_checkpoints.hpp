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
//   zelmarik_writes             pending writes, one row per task, idx = order
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zelmarik/graph/checkpoint.hpp>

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
// columns `bytes`.
struct Value {
    std::string bytes;
    std::int64_t number = 0;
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
    // Serialises writers of one thread where the database does not already.
    virtual void lock_thread(const std::string& thread_id);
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
};

}  // namespace zelmarik::graph
