#pragma once
// What the SQL checkpoint statements need of a database: a Session that runs
// one statement with bound parameters (Param) and gives rows of Values back,
// and the errors and checks shared by every database store (damaged rows,
// id lengths, list limits).
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <zelmarik/core/export.hpp>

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
    // channel in zelmarik_checkpoint_values, and gives each row its seq
    // itself, above zelmarik_seq_floor. Such a session answers at once (not
    // pipelined).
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
// indexes refuse keys over about 2.7 KB): longer ones, and ones that are not
// UTF-8 text or hold a NUL byte, are refused with std::invalid_argument
// before any statement runs.
inline constexpr std::size_t kMaxIdBytes = 512;
ZK_API void check_id(std::string_view owner, std::string_view what, std::string_view id);

// The refusal of a negative list limit, before any transaction is opened.
ZK_API void check_limit(std::int32_t limit);

}  // namespace zelmarik::graph::sql
