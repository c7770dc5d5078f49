#pragma once
// The PostgreSQL store's connections: the fixed pool of libpq connections,
// how one is opened, and every wait on the server. All connections are
// non-blocking; each wait is bounded by the answer deadline and asks the
// host (Ctrl-C) every kInterruptPoll; a wait that ends early asks the server
// to cancel the statement and gives the connection up. Error texts never
// hold the connection string or its password.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <libpq-fe.h>

#include <zelmarik/core/engine/fork_safe_mutex.hpp>
#include <zelmarik/postgres/postgres_checkpoint_store.hpp>

namespace zelmarik::graph {

namespace pg {

using Clock = std::chrono::steady_clock;

// An error of one statement or connection.
struct PgError : std::runtime_error {
    enum class Kind {
        statement,  // the server refused a statement; the connection is fine
        broken,     // the connection is gone: a fresh one may succeed
        stalled,    // no answer within the deadline: given up, cancel sent
    };
    Kind kind;
    std::string sqlstate;
    PgError(const std::string& what, Kind kind_, std::string state = {})
        : std::runtime_error(what), kind(kind_), sqlstate(std::move(state)) {}
    bool broken() const noexcept { return kind != Kind::statement; }
};

// Session settings a connection gets unless the connection string (its
// `options`), the role or the database set them: the server's own deadline
// for one statement and for one lock wait, and the end of a session left
// idle inside a transaction (a stalled client must not hold locks for ever).
inline constexpr std::chrono::milliseconds kDefaultStatementTimeout{60000};
inline constexpr std::chrono::milliseconds kDefaultLockTimeout{30000};

// How long the client waits for an answer, given the server's statement
// deadline: the server's own cancel comes first when the server is there.
std::chrono::milliseconds answer_timeout(std::chrono::milliseconds statement_timeout) noexcept;

// Asks the server to cancel what the connection runs, from a thread of its
// own (libpq's cancel request blocks); never waits for it.
void send_cancel(PGconn* c) noexcept;

}  // namespace pg

struct PostgresCheckpointStore::Impl {
    std::string conn_str;  // kept to reconnect; never part of a message
    // Texts removed from every message, whatever their source: the
    // connection string, for a URI all before its last '@' (a password with
    // an unencoded '@' or '/' is parsed as host or port), the password and
    // its pieces (`exact`: each occurrence; `secrets`: with any telling
    // piece, see server_excerpt).
    std::vector<std::string> exact;
    std::vector<std::string> secrets;
    std::vector<PGconn*> conns;
    // Per connection: the statements prepared on it, by SQL text address.
    std::vector<std::unordered_map<const char*, std::string>> prepared;
    std::vector<std::size_t> idle;
    std::mutex mu;
    std::condition_variable cv;
    // The fork generation the connections belong to (see adopt_after_fork).
    std::atomic<unsigned> generation{0};
    // Held only while a child adopts the pool (adopt_after_fork), so a fork
    // takes it: a grandchild finds it free.
    ForkSafeMutex fork_mu;
    // Connections of thread writers (pg_thread_lock.cpp) between two holds,
    // with their idle_session_timeout (ms, 0: none) and the fork generation
    // they belong to.
    struct WriterConn {
        PGconn* conn;
        std::int64_t idle_ms;
        unsigned generation;
    };
    // Held only to take or put back a kept connection (never across I/O), so
    // a fork takes it: a child forked while another thread did finds it free.
    ForkSafeMutex writers_mu;
    std::vector<WriterConn> writer_conns;
    // Writer connections open (held or kept), at most the pool's size.
    std::size_t writer_open = 0;
    unsigned writer_generation = 0;  // the fork generation writer_open counts for
    // The data the store's threads live in, which one writer per thread is
    // kept for: "<host>:<port>/<database>/<schema>", and the schema alone
    // (its thread keys hash it with the thread id). Set by the constructor.
    std::string data;
    std::string schema;
    // How long to wait for the server's answer (from its statement deadline).
    std::atomic<std::int64_t> answer_ms{pg::answer_timeout(pg::kDefaultStatementTimeout).count()};

    Impl();
    ~Impl();

    // Reads the connection string's secrets; throws std::invalid_argument
    // for a string libpq cannot parse.
    void set_conn_str(const std::string& text);

    // Removes the secrets from a text (one line, bounded).
    std::string scrub(std::string_view text) const;

    // Opens a connection and sets its session up; throws PgError (broken)
    // when it cannot, CancelledException when the host interrupts.
    PGconn* connect();

    // Takes an idle pool slot, waiting for one; the host may end the wait.
    std::size_t acquire();
    void release(std::size_t slot);
    // Closes a slot's connection (the slot gets a new one on next use).
    void drop(std::size_t slot) noexcept;

    pg::Clock::time_point answer_deadline() const noexcept {
        return pg::Clock::now() + std::chrono::milliseconds(answer_ms.load(std::memory_order_relaxed));
    }

    // The waits on the server: send everything buffered, wait for the next
    // result (nullptr: the statement's results are over). They throw
    // PgError (stalled, after sending a cancel) at the deadline,
    // CancelledException (after sending a cancel) when the host interrupts,
    // PgError (broken) when the connection fails.
    void flush(PGconn* c, pg::Clock::time_point deadline) const;
    PGresult* next_result(PGconn* c, pg::Clock::time_point deadline) const;

    // Runs one statement (simple protocol, no parameters) and throws its
    // error; the result of the last statement of `sql` is returned.
    PGresult* exec(PGconn* c, const char* sql) const;

    // Throws the error of a failed result (freed here).
    [[noreturn]] void fail_result(PGconn* c, PGresult* r, const char* context) const;
    [[noreturn]] void fail_connection(PGconn* c, const char* what) const;

    // The connection is gone (so a new one may succeed).
    static bool broken_state(PGconn* c, const std::string& sqlstate);

private:
    // In a child made by fork(): the connections are the parent's (their
    // sockets shared with it): each is closed here without a word to the
    // server and left unfreed, and the pool starts afresh.
    void adopt_after_fork() noexcept;
    void wait_socket(PGconn* c, short events, pg::Clock::time_point deadline) const;
};

}  // namespace zelmarik::graph
