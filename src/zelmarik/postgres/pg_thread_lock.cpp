// The PostgreSQL store's writer of a thread (see pg_thread_lock.hpp).
#include "pg_thread_lock.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <zelmarik/core/engine_thread.hpp>
#include <zelmarik/core/engine/thread_hooks.hpp>
#include <zelmarik/core/errors.hpp>
#include <zelmarik/core/graph/checkpoint_values.hpp>

namespace zelmarik::graph::pg {

namespace {

using Impl = PostgresCheckpointStore::Impl;

// The two keys of an advisory lock naming `text`.
std::pair<std::uint32_t, std::uint32_t> keys_of(const std::string& text) {
    const std::uint64_t h = checkpoint_detail::fnv1a64(text.data(), text.size());
    return {static_cast<std::uint32_t>(h >> 32), static_cast<std::uint32_t>(h)};
}

std::string key_args(std::pair<std::uint32_t, std::uint32_t> k) {
    return std::to_string(static_cast<std::int32_t>(k.first)) + ", " +
           std::to_string(static_cast<std::int32_t>(k.second));
}

std::string thread_keys(const Impl& impl, const std::string& thread_id) {
    return key_args(keys_of(impl.schema + std::string(1, '\0') + thread_id));
}

std::pair<std::uint32_t, std::uint32_t> writer_keys(const std::string& writer_id) {
    return keys_of(std::string("zelmarik writer") + std::string(1, '\0') + writer_id);
}

// The server's idle_session_timeout (ms) of the session, set to the default
// bound when the session has none; 0 on a server without the setting.
std::int64_t set_idle_bound(const Impl& impl, PGconn* c) {
    if (PQserverVersion(c) < 140000) return 0;
    const std::string sql = "SELECT set_config('idle_session_timeout', '" + std::to_string(kDefaultWriterIdle.count()) +
                            "', false) WHERE current_setting('idle_session_timeout') = '0';"
                            "SELECT setting FROM pg_settings WHERE name = 'idle_session_timeout'";
    PGresult* r = impl.exec(c, sql.c_str());
    std::int64_t ms = 0;
    if (r != nullptr && PQntuples(r) == 1 && PQnfields(r) == 1) ms = std::strtoll(PQgetvalue(r, 0, 0), nullptr, 10);
    PQclear(r);
    return ms;
}

bool try_advisory_lock(const Impl& impl, PGconn* c, const std::string& keys) {
    PGresult* r = impl.exec(c, ("SELECT pg_try_advisory_lock(" + keys + ")").c_str());
    const bool got = r != nullptr && PQntuples(r) == 1 && std::string(PQgetvalue(r, 0, 0)) == "t";
    PQclear(r);
    return got;
}

// Keeps at most this many writer connections between holds.
constexpr std::size_t kKeptWriterConns = 4;

// The count of writer connections open, of this process (a child made by
// fork() has none of the parent's). writers_mu held.
std::size_t& open_count(Impl& impl) {
    if (impl.writer_generation != fork_generation()) {
        impl.writer_generation = fork_generation();
        impl.writer_open = 0;
    }
    return impl.writer_open;
}

// Ends a writer connection of this process, and its count.
void finish_writer(Impl& impl, PGconn* c) noexcept {
    PQfinish(c);
    std::lock_guard<std::mutex> lock(impl.writers_mu);
    std::size_t& open = open_count(impl);
    if (open > 0) --open;
}

// Puts a writer connection back for the next hold, or ends it.
void keep_writer(Impl& impl, Impl::WriterConn c) noexcept {
    {
        std::lock_guard<std::mutex> lock(impl.writers_mu);
        if (impl.writer_conns.size() < kKeptWriterConns) {
            try {
                impl.writer_conns.push_back(c);
                return;
            } catch (...) {
            }
        }
    }
    finish_writer(impl, c.conn);
}

// A notice of severity FATAL or PANIC on the hold session: the server ends
// it (pg_terminate_backend, a shutdown). An idle connection's libpq takes
// the server's unasked error for a notice.
void note_fatal(void* arg, const PGresult* r) {
    const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (severity != nullptr && (std::string(severity) == "FATAL" || std::string(severity) == "PANIC")) {
        *static_cast<bool*>(arg) = true;
    }
}

class SessionHold final : public ThreadHold {
public:
    // `asked_at`: when the query that took the keys was sent (the server
    // counts the session's idle time from after it).
    SessionHold(Impl& impl, Impl::WriterConn c, std::string keys, std::string writer_keys,
                std::unique_ptr<ThreadHold> in_process, Clock::time_point asked_at)
        : impl_(impl),
          conn_(c),
          keys_(std::move(keys)),
          writer_keys_(std::move(writer_keys)),
          in_process_(std::move(in_process)),
          wake_(::eventfd(0, EFD_CLOEXEC)),
          last_ok_(asked_at),
          last_answer_(Clock::now()) {
        if (wake_ < 0) throw std::runtime_error("PostgresCheckpointStore: cannot make an event descriptor");
        notices_ = PQsetNoticeReceiver(conn_.conn, note_fatal, &fatal_);
        try {
            watcher_ = engine_thread([this] { watch(); });
        } catch (...) {
            PQsetNoticeReceiver(conn_.conn, notices_, nullptr);
            ::close(wake_);
            throw;
        }
    }
    ~SessionHold() override {
        if (conn_.generation != fork_generation()) {
            // The parent's session: this process may only close its socket.
            // Its watcher is a thread of the parent, not of this process.
            if (conn_.conn != nullptr && PQsocket(conn_.conn) >= 0) ::close(PQsocket(conn_.conn));
            watcher_.detach();
            ::close(wake_);
            return;
        }
        const std::uint64_t one = 1;
        while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
        }
        watcher_.join();
        ::close(wake_);
        if (conn_.conn == nullptr) return;  // lost: closed then
        PQsetNoticeReceiver(conn_.conn, notices_, nullptr);
        if (ping_in_flight_) {
            // Its answer is not waited for: ending the session lets the locks go.
            finish_writer(impl_, conn_.conn);
            return;
        }
        // Unlocked, the connection serves the next hold; when that fails
        // (or is interrupted), ending the session lets the locks go.
        try {
            PQclear(impl_.exec(conn_.conn,
                               ("SELECT pg_advisory_unlock(" + keys_ + "), pg_advisory_unlock(" + writer_keys_ + ")")
                                   .c_str()));
        } catch (...) {
            finish_writer(impl_, conn_.conn);
            return;
        }
        keep_writer(impl_, conn_);
    }
    std::string writer_id() const override { return in_process_->writer_id(); }

    bool lost() noexcept override {
        if (lost_.load()) return true;
        std::function<void()> stop;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (lost_.load()) return true;
            if (alive(Clock::now(), false)) return false;
            stop = lose();
        }
        if (stop) stop();
        return true;
    }

    void on_lost(std::function<void()> stop) override {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (!lost_.load()) {
                stop_ = std::move(stop);
                return;
            }
        }
        if (stop) stop();
    }

private:
    // Whether the session is still this writer's, read without waiting:
    // what the server sent (an error or a FATAL notice, the connection's
    // end, a ping's answer), and by the clock, the idle bound: the server
    // ends an idle session no sooner than idle_ms after the last query it
    // answered, which was sent at last_ok_ or later, so half of it past
    // last_ok_ with no answer since is taken for the end. `readable`: the
    // caller saw the socket readable. mu_ held.
    bool alive(Clock::time_point now, bool readable) {
        PGconn* c = conn_.conn;
        if (c == nullptr || PQsocket(c) < 0) return false;
        if (!readable) {
            pollfd p{PQsocket(c), POLLIN, 0};
            readable = ::poll(&p, 1, 0) != 0;
        }
        if (readable) {
            if (PQconsumeInput(c) == 0 || PQstatus(c) != CONNECTION_OK || fatal_) return false;
            while (PGnotify* note = PQnotifies(c)) PQfreemem(note);
            if (ping_in_flight_ && PQisBusy(c) == 0) {
                bool answered = false;
                while (PGresult* r = PQgetResult(c)) {
                    const ExecStatusType st = PQresultStatus(r);
                    PQclear(r);
                    if (st != PGRES_TUPLES_OK) return false;
                    answered = true;
                }
                if (!answered) return false;
                ping_in_flight_ = false;
                last_ok_ = ping_sent_;
                last_answer_ = now;
            }
            if (fatal_ || PQstatus(c) != CONNECTION_OK) return false;
        }
        return conn_.idle_ms <= 0 || now - last_ok_ < std::chrono::milliseconds(conn_.idle_ms / 2);
    }

    // Marks the hold lost and ends its session (it is never taken again);
    // the stop to call, outside mu_. mu_ held.
    std::function<void()> lose() noexcept {
        lost_.store(true);
        if (conn_.conn != nullptr) {
            PQsetNoticeReceiver(conn_.conn, notices_, nullptr);
            finish_writer(impl_, conn_.conn);
            conn_.conn = nullptr;
        }
        return std::exchange(stop_, nullptr);
    }

    // Waits on the session's socket: whatever the server sends unasked
    // (its end) is read at once; every quarter of the idle bound it pings
    // (sent without waiting, its answer read as it comes). A lost hold ends
    // the watch.
    void watch() {
        for (;;) {
            int timeout = -1;
            int fd = -1;
            {
                std::lock_guard<std::mutex> lock(mu_);
                if (lost_.load()) return;
                fd = PQsocket(conn_.conn);
                if (conn_.idle_ms > 0) {
                    const auto now = Clock::now();
                    auto next = last_ok_ + std::chrono::milliseconds(conn_.idle_ms / 2);
                    if (!ping_in_flight_) next = std::min(next, last_answer_ + std::chrono::milliseconds(conn_.idle_ms / 4));
                    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
                    timeout = static_cast<int>(std::clamp<std::int64_t>(left + 1, 1, 1 << 30));
                }
            }
            pollfd fds[2] = {{wake_, POLLIN, 0}, {fd, POLLIN, 0}};
            const int n = ::poll(fds, fd >= 0 ? 2 : 1, timeout);
            if (n < 0 && errno == EINTR) continue;
            if (fds[0].revents != 0) return;
            std::function<void()> stop;
            {
                std::lock_guard<std::mutex> lock(mu_);
                if (lost_.load()) return;
                const auto now = Clock::now();
                bool ok = n >= 0 && alive(now, n > 0);
                if (ok && conn_.idle_ms > 0 && !ping_in_flight_ &&
                    now >= last_answer_ + std::chrono::milliseconds(conn_.idle_ms / 4)) {
                    ping_sent_ = now;
                    ok = PQsendQuery(conn_.conn, "SELECT 1") == 1;
                    ping_in_flight_ = ok;
                }
                if (!ok) stop = lose();
                else continue;
            }
            if (stop) stop();
            return;
        }
    }

    Impl& impl_;
    Impl::WriterConn conn_;  // conn null once lost (closed then)
    std::string keys_;
    std::string writer_keys_;
    std::unique_ptr<ThreadHold> in_process_;  // dropped last
    int wake_;
    std::mutex mu_;  // the session's connection, between the watcher and lost(); never held across a wait
    std::atomic<bool> lost_{false};
    bool fatal_ = false;
    bool ping_in_flight_ = false;
    Clock::time_point last_ok_;      // sent: the last query the server answered
    Clock::time_point last_answer_;  // when its answer came
    Clock::time_point ping_sent_{};
    std::function<void()> stop_;
    PQnoticeReceiver notices_ = nullptr;  // the connection's own, given back (its argument is unused)
    std::thread watcher_;
};

// A kept writer connection of this process, or none.
std::optional<Impl::WriterConn> kept_conn(Impl& impl) {
    std::vector<PGconn*> broken;  // ended after the lock is let go (PQfinish writes)
    std::optional<Impl::WriterConn> found;
    {
        std::lock_guard<std::mutex> lock(impl.writers_mu);
        while (!impl.writer_conns.empty() && !found) {
            const auto c = impl.writer_conns.back();
            impl.writer_conns.pop_back();
            if (c.generation == fork_generation() && PQstatus(c.conn) == CONNECTION_OK) {
                found = c;
            } else if (c.generation != fork_generation()) {
                if (PQsocket(c.conn) >= 0) ::close(PQsocket(c.conn));
            } else {
                broken.push_back(c.conn);
            }
        }
    }
    for (PGconn* c : broken) finish_writer(impl, c);
    return found;
}

// Takes a count for a new writer connection, when fewer than the pool's
// size and kKeptWriterConns are open (a writer nested in another's run on
// one Python thread, with a pool of one, still gets one).
bool may_open(Impl& impl) {
    std::lock_guard<std::mutex> lock(impl.writers_mu);
    std::size_t& open = open_count(impl);
    if (open >= impl.conns.size() + kKeptWriterConns) return false;
    ++open;
    return true;
}

}  // namespace

std::unique_ptr<ThreadHold> hold_thread(Impl& impl, const std::string& thread_id, const std::string& writer) {
    auto in_process = hold_in_process("postgres:" + impl.data, thread_id, writer);
    const std::string keys = thread_keys(impl, thread_id);
    const std::string mine = key_args(writer_keys(in_process->writer_id()));
    const auto deadline = Clock::now() + kThreadHoldWait;
    std::optional<Impl::WriterConn> c;
    bool fresh = false;
    bool writer_held = false;
    const auto give_back = [&] {
        if (!c) return;
        if (writer_held) {
            try {
                PQclear(impl.exec(c->conn, ("SELECT pg_advisory_unlock(" + mine + ")").c_str()));
            } catch (...) {
                finish_writer(impl, c->conn);
                c.reset();
                return;
            }
        }
        keep_writer(impl, *c);
        c.reset();
    };
    for (;;) {
        if (!c) c = kept_conn(impl);
        if (!c && may_open(impl)) {
            PGconn* opened = nullptr;
            try {
                opened = impl.connect();
                c = Impl::WriterConn{opened, 0, fork_generation()};
                c->idle_ms = set_idle_bound(impl, opened);
            } catch (const PgError& e) {
                if (opened != nullptr) {
                    finish_writer(impl, opened);
                } else {
                    std::lock_guard<std::mutex> lock(impl.writers_mu);
                    --open_count(impl);
                }
                throw std::runtime_error(e.what());
            } catch (...) {
                if (opened != nullptr) {
                    finish_writer(impl, opened);
                } else {
                    std::lock_guard<std::mutex> lock(impl.writers_mu);
                    --open_count(impl);
                }
                throw;
            }
            fresh = true;
        }
        if (c) {
            bool got = false;
            const Clock::time_point asked_at = Clock::now();
            try {
                if (writer_held) {
                    got = try_advisory_lock(impl, c->conn, keys);
                } else {
                    // Both in one round trip; the writer's key is never
                    // held by another session (its id is this hold's).
                    PGresult* r = impl.exec(c->conn, ("SELECT pg_try_advisory_lock(" + mine +
                                                      "), pg_try_advisory_lock(" + keys + ")")
                                                         .c_str());
                    const bool two = r != nullptr && PQntuples(r) == 1 && PQnfields(r) == 2;
                    writer_held = two && std::string(PQgetvalue(r, 0, 0)) == "t";
                    got = two && std::string(PQgetvalue(r, 0, 1)) == "t";
                    PQclear(r);
                }
            } catch (const PgError& e) {
                finish_writer(impl, c->conn);
                c.reset();
                writer_held = false;
                // A kept connection the server ended meanwhile (its idle
                // bound): once more on a new one.
                if (fresh) throw std::runtime_error(e.what());
                continue;
            } catch (...) {
                finish_writer(impl, c->conn);
                throw;
            }
            if (got) {
                // Another process's writer on the same key (a 64-bit hash)
                // makes this writer's claims look live to others: a wait.
                try {
                    return std::make_unique<SessionHold>(impl, *c, keys, mine, std::move(in_process), asked_at);
                } catch (...) {
                    try {
                        PQclear(impl.exec(c->conn, ("SELECT pg_advisory_unlock(" + keys + ")").c_str()));
                    } catch (...) {
                    }
                    give_back();
                    throw;
                }
            }
        }
        const bool interrupted = host_interrupted();
        if (interrupted || Clock::now() >= deadline) {
            give_back();
            if (interrupted) throw CancelledException();
            throw busy_elsewhere(thread_id, writer, kThreadHoldWait);
        }
        const BlockingRegion unlocked;  // the holder may need the host's lock to end
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

WriterState writer_state(Impl& impl, const std::string& writer_id) {
    const WriterState here = writer_state_here(writer_id);
    if (here != WriterState::Unknown) return here;
    const auto k = writer_keys(writer_id);
    const std::string sql =
        "SELECT 1 FROM pg_locks WHERE locktype = 'advisory' AND granted AND objsubid = 2 AND database = "
        "(SELECT oid FROM pg_database WHERE datname = current_database()) AND classid = " +
        std::to_string(k.first) + " AND objid = " + std::to_string(k.second) + " LIMIT 1";
    const std::size_t slot = impl.acquire();
    try {
        if (impl.conns[slot] == nullptr || PQstatus(impl.conns[slot]) != CONNECTION_OK) {
            impl.drop(slot);
            impl.conns[slot] = impl.connect();
        }
        PGresult* r = impl.exec(impl.conns[slot], sql.c_str());
        const bool held = r != nullptr && PQntuples(r) > 0;
        PQclear(r);
        impl.release(slot);
        return held ? WriterState::Live : WriterState::Gone;
    } catch (const PgError& e) {
        if (e.broken()) impl.drop(slot);
        impl.release(slot);
        throw std::runtime_error(e.what());
    } catch (...) {
        impl.release(slot);
        throw;
    }
}

}  // namespace zelmarik::graph::pg
