// The PostgreSQL store's pool of libpq connections and its waits on the
// server (see pg_connection.hpp).
#include "pg_connection.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include <poll.h>
#include <unistd.h>

#include <zelmarik/core/engine_thread.hpp>
#include <zelmarik/core/engine/thread_hooks.hpp>
#include <zelmarik/core/errors.hpp>
#include <zelmarik/core/redact.hpp>

namespace zelmarik::graph {

namespace pg {

std::chrono::milliseconds answer_timeout(std::chrono::milliseconds statement_timeout) noexcept {
    using std::chrono::milliseconds;
    const milliseconds grace = std::clamp(statement_timeout, milliseconds(1000), milliseconds(10000));
    return statement_timeout + grace;
}

void send_cancel(PGconn* c) noexcept {
    // A few cancels at once at most: each may block on a server that does
    // not answer (libpq's cancel request has no timeout of its own).
    static std::atomic<int> in_flight{0};
    PGcancel* cancel = PQgetCancel(c);
    if (cancel == nullptr) return;
    if (in_flight.fetch_add(1) >= 4) {
        in_flight.fetch_sub(1);
        PQfreeCancel(cancel);
        return;
    }
    try {
        engine_thread([cancel] {
            char err[256];
            PQcancel(cancel, err, sizeof err);
            PQfreeCancel(cancel);
            in_flight.fetch_sub(1);
        }).detach();
    } catch (...) {
        PQfreeCancel(cancel);
        in_flight.fetch_sub(1);
    }
}

}  // namespace pg

namespace {

using pg::Clock;
using pg::PgError;

void no_notices(void*, const char*) {}

// Run on every new connection: the deadlines the session lacks get the
// store's defaults (a value set by the connection string's `options`, the
// role or the database stays), then the statement deadline in effect (ms).
const std::string kSessionSetup =
    "SELECT set_config('statement_timeout', '" + std::to_string(pg::kDefaultStatementTimeout.count()) +
    "', false) WHERE current_setting('statement_timeout') = '0';"
    "SELECT set_config('lock_timeout', '" + std::to_string(pg::kDefaultLockTimeout.count()) +
    "', false) WHERE current_setting('lock_timeout') = '0';"
    "SELECT set_config('idle_in_transaction_session_timeout', current_setting('statement_timeout'), false) "
    "WHERE current_setting('idle_in_transaction_session_timeout') = '0';"
    "SELECT setting FROM pg_settings WHERE name = 'statement_timeout'";

std::string seconds_text(std::chrono::milliseconds ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(ms.count()) / 1000.0);
    return buf;
}

}  // namespace

PostgresCheckpointStore::Impl::Impl() : generation(fork_generation()) {}

PostgresCheckpointStore::Impl::~Impl() {
    for (const WriterConn& w : writer_conns) {
        if (w.generation != fork_generation()) {
            if (PQsocket(w.conn) >= 0) ::close(PQsocket(w.conn));
        } else {
            PQfinish(w.conn);
        }
    }
    const bool inherited = generation.load() != fork_generation();
    for (PGconn* c : conns) {
        if (c == nullptr) continue;
        if (inherited) {
            // The parent's: closing the socket is all this process may do.
            if (PQsocket(c) >= 0) ::close(PQsocket(c));
        } else {
            PQfinish(c);
        }
    }
}

void PostgresCheckpointStore::Impl::set_conn_str(const std::string& text) {
    conn_str = text;
    exact = {text};
    secrets.clear();
    std::vector<std::string> passwords;
    // A URI's user information runs to its last '@', whatever the password
    // holds; libpq may cut it elsewhere and show a piece as host or port.
    for (const char* scheme : {"postgresql://", "postgres://"}) {
        if (text.rfind(scheme, 0) != 0) continue;
        const std::size_t start = std::strlen(scheme);
        const std::size_t at = text.rfind('@');
        if (at == std::string::npos || at < start) break;
        const std::string userinfo = text.substr(start, at - start);
        exact.push_back(userinfo);
        const std::size_t colon = userinfo.find(':');
        if (colon != std::string::npos) {
            const std::string password = userinfo.substr(colon + 1);
            passwords.push_back(password);
            std::size_t from = 0;
            for (;;) {
                const std::size_t cut = password.find_first_of("@/:?#", from);
                passwords.push_back(password.substr(from, cut == std::string::npos ? cut : cut - from));
                if (cut == std::string::npos) break;
                from = cut + 1;
            }
        }
        break;
    }
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(text.c_str(), &err);
    if (opts == nullptr) {
        // libpq's message may quote pieces of the string: leave it out.
        if (err != nullptr) PQfreemem(err);
        throw std::invalid_argument("PostgresCheckpointStore: the connection string is not valid libpq syntax");
    }
    for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
        if (std::strcmp(o->keyword, "password") == 0 && o->val != nullptr) passwords.emplace_back(o->val);
    }
    PQconninfoFree(opts);
    // A short secret would mask unrelated text (a password "0" in
    // "127.0.0.1"): it is masked where libpq quotes a value ("0"); a longer
    // one wherever it or a telling piece of it appears.
    for (std::string& p : passwords) {
        if (p.empty()) continue;
        if (p.size() < 8) {
            exact.push_back('"' + p + '"');
        } else {
            secrets.push_back(std::move(p));
        }
    }
    std::sort(exact.begin(), exact.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string PostgresCheckpointStore::Impl::scrub(std::string_view text) const {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    std::string out(text);
    for (const std::string& e : exact) {
        for (std::size_t at = out.find(e); at != std::string::npos; at = out.find(e, at + 3)) {
            out.replace(at, e.size(), e.front() == '"' ? "\"***\"" : "***");
        }
    }
    return server_excerpt(out, secrets, 2000, ExcerptStyle::one_line);
}

PGconn* PostgresCheckpointStore::Impl::connect() {
    // An unreachable server must not hang the caller: a default connect
    // timeout applies unless the connection string names its own.
    const char* keys[] = {"connect_timeout", "dbname", nullptr};
    const char* vals[] = {"10", conn_str.c_str(), nullptr};
    PGconn* c = PQconnectStartParams(keys, vals, 1);
    if (c == nullptr) throw std::bad_alloc();
    struct Finish {
        PGconn* c;
        ~Finish() {
            if (c != nullptr) PQfinish(c);
        }
    } finish{c};
    if (PQstatus(c) == CONNECTION_BAD) {
        throw PgError("PostgresCheckpointStore: cannot connect: " + scrub(PQerrorMessage(c)), PgError::Kind::broken);
    }
    // libpq's connect_timeout (at least 2 s; 0 or less: none) bounds the
    // whole connect here.
    long seconds = 10;
    if (PQconninfoOption* opts = PQconninfo(c)) {
        for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
            if (std::strcmp(o->keyword, "connect_timeout") == 0 && o->val != nullptr) {
                seconds = std::strtol(o->val, nullptr, 10);
            }
        }
        PQconninfoFree(opts);
    }
    const auto deadline = seconds <= 0 ? Clock::time_point::max() : Clock::now() + std::chrono::seconds(std::max(2L, seconds));
    for (PostgresPollingStatusType st = PGRES_POLLING_WRITING; st != PGRES_POLLING_OK; st = PQconnectPoll(c)) {
        if (st == PGRES_POLLING_FAILED) {
            throw PgError("PostgresCheckpointStore: cannot connect: " + scrub(PQerrorMessage(c)),
                          PgError::Kind::broken);
        }
        const FdWait w = wait_fd(PQsocket(c), st == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline);
        if (w == FdWait::interrupted) throw CancelledException("PostgresCheckpointStore: interrupted while connecting");
        if (w == FdWait::timed_out) {
            throw PgError("PostgresCheckpointStore: cannot connect: no answer within " +
                              seconds_text(std::chrono::seconds(std::max(2L, seconds))) + " (connect_timeout)",
                          PgError::Kind::broken);
        }
    }
    if (PQsetnonblocking(c, 1) != 0) fail_connection(c, "cannot connect");
    PQsetNoticeProcessor(c, &no_notices, nullptr);
    PGresult* r = exec(c, kSessionSetup.c_str());
    std::int64_t statement_ms = pg::kDefaultStatementTimeout.count();
    if (r != nullptr && PQntuples(r) == 1 && PQnfields(r) == 1) {
        statement_ms = std::strtoll(PQgetvalue(r, 0, 0), nullptr, 10);
    }
    PQclear(r);
    if (statement_ms > 0) answer_ms.store(pg::answer_timeout(std::chrono::milliseconds(statement_ms)).count());
    finish.c = nullptr;
    return c;
}

void PostgresCheckpointStore::Impl::adopt_after_fork() noexcept {
    std::lock_guard<std::mutex> lock(fork_mu);
    const unsigned now = fork_generation();
    if (generation.load() == now) return;
    // A thread of the parent may have held the pool's mutex at the fork; no
    // thread of this process can hold it now.
    new (&mu) std::mutex();
    new (&cv) std::condition_variable();
    for (PGconn*& c : conns) {
        if (c != nullptr && PQsocket(c) >= 0) ::close(PQsocket(c));
        c = nullptr;  // left unfreed: PQfinish would write on the socket
    }
    for (auto& p : prepared) p.clear();
    idle.clear();
    for (std::size_t i = conns.size(); i > 0; --i) idle.push_back(i - 1);
    generation.store(now);
}

std::size_t PostgresCheckpointStore::Impl::acquire() {
    if (generation.load() != fork_generation()) adopt_after_fork();
    std::unique_lock<std::mutex> lock(mu);
    // Every connection busy: the host may end the wait (Ctrl-C), asked
    // without the pool's mutex held.
    while (!cv.wait_for(lock, kInterruptPoll, [&] { return !idle.empty(); })) {
        lock.unlock();
        const bool stop = host_interrupted();
        lock.lock();
        if (stop && idle.empty()) {
            throw graph::CancelledException("PostgresCheckpointStore: interrupted while waiting for a connection");
        }
    }
    const std::size_t slot = idle.back();
    idle.pop_back();
    return slot;
}

void PostgresCheckpointStore::Impl::release(std::size_t slot) {
    {
        std::lock_guard<std::mutex> lock(mu);
        idle.push_back(slot);
    }
    cv.notify_one();
}

void PostgresCheckpointStore::Impl::drop(std::size_t slot) noexcept {
    if (conns[slot] != nullptr) PQfinish(conns[slot]);
    conns[slot] = nullptr;
    prepared[slot].clear();
}

void PostgresCheckpointStore::Impl::wait_socket(PGconn* c, short events, Clock::time_point deadline) const {
    const int fd = PQsocket(c);
    if (fd < 0) fail_connection(c, "connection lost");
    switch (wait_fd(fd, events, deadline)) {
        case FdWait::ready:
            return;
        case FdWait::interrupted:
            pg::send_cancel(c);
            throw CancelledException("PostgresCheckpointStore: interrupted while waiting for the server");
        case FdWait::timed_out:
            pg::send_cancel(c);
            throw PgError("PostgresCheckpointStore: no answer from the server within " +
                              seconds_text(std::chrono::milliseconds(answer_ms.load())) +
                              "; the statement was cancelled and the connection closed",
                          PgError::Kind::stalled);
    }
}

void PostgresCheckpointStore::Impl::flush(PGconn* c, Clock::time_point deadline) const {
    for (;;) {
        const int rc = PQflush(c);
        if (rc == 0) return;
        if (rc < 0) fail_connection(c, "cannot send");
        // Answers are read meanwhile, so that a server blocked on sending
        // them does not stop reading.
        wait_socket(c, POLLOUT | POLLIN, deadline);
        if (PQconsumeInput(c) != 1) fail_connection(c, "cannot send");
    }
}

PGresult* PostgresCheckpointStore::Impl::next_result(PGconn* c, Clock::time_point deadline) const {
    flush(c, deadline);
    while (PQisBusy(c)) {
        wait_socket(c, POLLIN, deadline);
        if (PQconsumeInput(c) != 1) fail_connection(c, "no answer");
    }
    return PQgetResult(c);
}

PGresult* PostgresCheckpointStore::Impl::exec(PGconn* c, const char* sql) const {
    if (PQsendQuery(c, sql) != 1) fail_connection(c, "cannot send");
    const auto deadline = answer_deadline();
    PGresult* last = nullptr;
    std::string failure_state;
    PGresult* failure = nullptr;
    while (PGresult* r = next_result(c, deadline)) {
        const auto st = PQresultStatus(r);
        if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
            PQclear(last);
            last = r;
        } else if (failure == nullptr) {
            failure = r;
        } else {
            PQclear(r);
        }
    }
    if (failure != nullptr) {
        PQclear(last);
        fail_result(c, failure, "statement failed");
    }
    return last;
}

void PostgresCheckpointStore::Impl::fail_result(PGconn* c, PGresult* r, const char* context) const {
    // Everything read from the result is copied out before it is freed.
    std::string state;
    std::string msg;
    if (r != nullptr) {
        if (const char* field = PQresultErrorField(r, PG_DIAG_SQLSTATE)) state = field;
        msg = PQresultErrorMessage(r);
        PQclear(r);
    }
    if (msg.empty()) msg = PQerrorMessage(c);
    const auto kind = broken_state(c, state) ? PgError::Kind::broken : PgError::Kind::statement;
    throw PgError(std::string("PostgresCheckpointStore: ") + context + ": " + scrub(msg), kind, state);
}

void PostgresCheckpointStore::Impl::fail_connection(PGconn* c, const char* what) const {
    throw PgError(std::string("PostgresCheckpointStore: ") + what + ": " + scrub(PQerrorMessage(c)),
                  PgError::Kind::broken);
}

// Its status is bad, or the statement failed with a connection exception
// (class 08) or an operator intervention that ends the session (57P..).
bool PostgresCheckpointStore::Impl::broken_state(PGconn* c, const std::string& sqlstate) {
    return PQstatus(c) == CONNECTION_BAD || sqlstate.rfind("08", 0) == 0 || sqlstate.rfind("57P", 0) == 0;
}

}  // namespace zelmarik::graph
