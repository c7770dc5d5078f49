// The PostgreSQL checkpoint store: its schema, its statements' parameters
// and result rows in binary form; connections and transactions are in
// pg_connection.cpp and pg_transaction.cpp.
#include <zelmarik/postgres/postgres_checkpoint_store.hpp>

#include <cstring>
#include <stdexcept>

#include <libpq-fe.h>

#include <zelmarik/core/errors.hpp>
#include <zelmarik/core/graph/sql_checkpoints.hpp>

#include "pg_connection.hpp"
#include "pg_rows.hpp"
#include "pg_thread_lock.hpp"
#include "pg_transaction.hpp"

namespace zelmarik::graph {

namespace {

// The column types sql::schema and sql::add_channel_count render into PostgreSQL DDL for this
// store; create_schema builds every statement it runs from them.
const sql::Dialect kDialect{"BIGSERIAL PRIMARY KEY", "BIGSERIAL PRIMARY KEY", "BIGINT", "BYTEA"};

// Makes concurrent constructors create the tables one after another.
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(7310293011642390271)";

// PostgreSQL's built-in type OIDs for int8, int4, text and bytea. Parameters are bound with these
// types, and decode_rows reads result columns by them.
constexpr Oid kInt8 = 20;
constexpr Oid kInt4 = 23;
constexpr Oid kText = 25;
constexpr Oid kBytea = 17;

// Reverses the byte order: 0x0102030405060708 becomes 0x0807060504030201. On a little-endian host,
// the result's bytes in memory are then v's most significant byte first, which is the order a
// binary int8 parameter is sent in.
std::uint64_t be64(std::uint64_t v) {
    std::uint64_t out = 0;
    for (int i = 0; i < 8; ++i) out = (out << 8) | ((v >> (8 * i)) & 0xff);
    return out;
}

// Reads len bytes as one big-endian integer. For example, bytes 00 00 01 00 give 256.
std::int64_t read_be(const char* p, int len) {
    std::uint64_t v = 0;
    for (int i = 0; i < len; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    // An int4 is sign-extended from 32 bits, so the bytes ff ff ff fe give -2 and not 4294967294;
    // eight bytes keep their two's-complement value through the cast.
    if (len == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    return static_cast<std::int64_t>(v);
}

}  // namespace

namespace pg {

// Every parameter is sent in binary format (formats all 1). values[i] points into this object's
// own ints for integers and into the caller's bytes otherwise, so params and this object must both
// outlive the libpq call that uses these arrays.
BoundParams::BoundParams(const sql::Param* params, std::size_t n)
    : types(n), values(n), lengths(n), formats(n, 1), ints(n) {
    for (std::size_t i = 0; i < n; ++i) {
        const sql::Param& p = params[i];
        if (p.kind == sql::Param::Kind::Int) {
            ints[i] = be64(static_cast<std::uint64_t>(p.number));
            types[i] = kInt8;
            // ints was sized n in the initializer list and is never resized, so this pointer keeps
            // pointing at the converted value.
            values[i] = reinterpret_cast<const char*>(&ints[i]);
            lengths[i] = 8;
        } else {
            types[i] = p.kind == sql::Param::Kind::Text ? kText : kBytea;
            // libpq treats a null value pointer as SQL NULL, so an empty text or blob whose data()
            // is null gets "" and is sent as a zero-length value.
            values[i] = p.bytes.data() != nullptr ? p.bytes.data() : "";
            lengths[i] = static_cast<int>(p.bytes.size());
        }
    }
}

// Expects a result fetched in binary format. It makes one Row per tuple, with one Value per
// column.
std::vector<sql::Row> decode_rows(const PGresult* r) {
    std::vector<sql::Row> rows(static_cast<std::size_t>(PQntuples(r)));
    const int cols = PQnfields(r);
    for (int row = 0; row < static_cast<int>(rows.size()); ++row) {
        rows[row].resize(static_cast<std::size_t>(cols));
        for (int c = 0; c < cols; ++c) {
            // A SQL NULL leaves the cell as a default-constructed Value.
            if (PQgetisnull(r, row, c)) continue;
            const char* p = PQgetvalue(r, row, c);
            const int len = PQgetlength(r, row, c);
            const Oid t = PQftype(r, c);
            // Both integer widths become Integer; read_be tells them apart by length (4 or 8).
            // Every other type is kept as raw bytes.
            if (t == kInt8 || t == kInt4) {
                rows[row][c].type = sql::Value::Type::Integer;
                rows[row][c].number = read_be(p, len);
            } else {
                rows[row][c].type = sql::Value::Type::Other;
                rows[row][c].bytes.assign(p, static_cast<std::size_t>(len));
            }
        }
    }
    return rows;
}


}  // namespace pg

using pg::PgError;

namespace {

// Creates the tables and indexes that are missing, and the column
// channel_count in a checkpoints table made before it. When all are there
// (the usual start), nothing but one catalog query runs: DDL takes locks
// that running saves hold in the other order. Concurrent creators take turns
// (the schema lock); a deadlock all the same is tried again.
void create_schema(PostgresCheckpointStore::Impl& impl, PGconn* c) {
    // ddl is run only when something is missing. The table text also supplies the relation names
    // that are checked before that.
    const std::string tables = sql::schema(kDialect);
    const std::string ddl = tables + sql::add_channel_count(kDialect) + ";\n";
    std::string names;
    constexpr std::string_view kMark = "IF NOT EXISTS ";
    // Collects the name after each "IF NOT EXISTS ", up to a space, parenthesis or newline.
    // "CREATE TABLE IF NOT EXISTS zelmarik_checkpoints (" adds 'zelmarik_checkpoints', and the
    // names are joined as 'a','b'.
    for (std::size_t at = tables.find(kMark); at != std::string::npos; at = tables.find(kMark, at)) {
        at += kMark.size();
        const std::size_t end = tables.find_first_of(" (\n", at);
        names += (names.empty() ? "'" : ",'") + tables.substr(at, end - at) + "'";
    }
    // A single number: the count of named relations to_regclass cannot find, plus 1 if
    // zelmarik_checkpoints lacks a live channel_count column. Zero means nothing is missing.
    const std::string missing_sql =
        "SELECT (SELECT count(*) FROM unnest(ARRAY[" + names + "]::text[]) AS n WHERE to_regclass(n) IS NULL) + "
        "(SELECT count(*) FROM (SELECT 1) AS one WHERE NOT EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = "
        "to_regclass('zelmarik_checkpoints') AND attname = 'channel_count' AND NOT attisdropped))";
    PGresult* r = impl.exec(c, missing_sql.c_str());
    // A null or unexpected result counts as incomplete, so the DDL runs; it is idempotent because
    // of IF NOT EXISTS.
    const bool complete = r != nullptr && PQntuples(r) == 1 && std::strcmp(PQgetvalue(r, 0, 0), "0") == 0;
    PQclear(r);
    if (complete) return;
    // Only a deadlock is retried, at most 5 attempts in all. A statement error rolls back the open
    // transaction before anything else; other error kinds propagate without a ROLLBACK.
    for (int attempt = 1;; ++attempt) {
        try {
            PQclear(impl.exec(c, "BEGIN"));
            PQclear(impl.exec(c, kSchemaLock));
            PQclear(impl.exec(c, ddl.c_str()));
            PQclear(impl.exec(c, "COMMIT"));
            return;
        } catch (const PgError& e) {
            if (e.kind != PgError::Kind::statement) throw;
            PQclear(impl.exec(c, "ROLLBACK"));
            // 40P01 is the SQLSTATE for deadlock_detected.
            if (e.sqlstate != "40P01" || attempt >= 5) throw;
        }
    }
}

}  // namespace

// All connections are opened up front, and the schema is created on the first one before any can
// be handed out.
PostgresCheckpointStore::PostgresCheckpointStore(const std::string& conn_str, std::size_t pool_size)
    : pool_size_(pool_size), impl_(std::make_unique<Impl>()) {
    if (pool_size == 0) throw std::invalid_argument("PostgresCheckpointStore: pool_size must be at least 1");
    // libpq takes the connection string as a C string, so an embedded NUL would cut it short.
    if (conn_str.find('\0') != std::string::npos) {
        throw std::invalid_argument("PostgresCheckpointStore: the connection string must not contain NUL characters");
    }
    impl_->set_conn_str(conn_str);
    // Sizes the pool to pool_size null slots first; connect() then fills them one by one.
    impl_->conns.assign(pool_size, nullptr);
    impl_->prepared.resize(pool_size);
    try {
        for (std::size_t i = 0; i < pool_size; ++i) impl_->conns[i] = impl_->connect();
        // Runs before the catalog query below, so the current schema is read after the tables
        // exist on that connection.
        create_schema(*impl_, impl_->conns[0]);
        PGresult* r = impl_->exec(impl_->conns[0], "SELECT current_database(), current_schema()");
        const bool named = r != nullptr && PQntuples(r) == 1 && PQnfields(r) == 2;
        const std::string database = named ? PQgetvalue(r, 0, 0) : "";
        impl_->schema = named ? PQgetvalue(r, 0, 1) : "";
        PQclear(r);
        const char* host = PQhost(impl_->conns[0]);
        const char* port = PQport(impl_->conns[0]);
        // Builds host:port/database/schema, for example "localhost:5432/app/public". An unknown
        // part stays empty, leaving its separators in place.
        impl_->data = std::string(host != nullptr ? host : "") + ":" + (port != nullptr ? port : "") + "/" + database +
                      "/" + impl_->schema;
    } catch (const PgError& e) {
        // Construction errors leave as std::runtime_error carrying the PgError's message.
        throw std::runtime_error(e.what());
    }
    // Pushes indexes pool_size-1 down to 0, so for a pool of 3, idle is [2, 1, 0] and its last
    // element is connection 0.
    for (std::size_t i = pool_size; i > 0; --i) impl_->idle.push_back(i - 1);
}

// Defined here, where Impl is a complete type, so the unique_ptr can destroy it.
PostgresCheckpointStore::~PostgresCheckpointStore() = default;

void PostgresCheckpointStore::transaction(bool write, const std::function<void(sql::Session&)>& fn) const {
    // Passes the store's reconnect counter in, so a replaced connection counts toward
    // reconnect_count().
    pg::with_transaction(*impl_, reconnects_, write, fn);
}

std::unique_ptr<ThreadHold> PostgresCheckpointStore::hold_thread(const std::string& thread_id,
                                                                 const std::string& writer) {
    return pg::hold_thread(*impl_, thread_id, writer);
}

WriterState PostgresCheckpointStore::claim_writer(const std::string& writer_id) {
    return pg::writer_state(*impl_, writer_id);
}

}  // namespace zelmarik::graph
