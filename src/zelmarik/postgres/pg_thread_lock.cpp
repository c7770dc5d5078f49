// The PostgreSQL store's writer of a thread (see pg_thread_lock.hpp).
#include "pg_thread_lock.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include <unistd.h>

#include <zelmarik/core/engine/thread_hooks.hpp>
#include <zelmarik/core/errors.hpp>
#include <zelmarik/core/graph/checkpoint_values.hpp>

namespace zelmarik::graph::pg {

namespace {

// The server's idle_session_timeout (ms) of the session, set to the default
// bound when the session has none; 0 on a server without the setting.
std::int64_t set_idle_bound(const PostgresCheckpointStore::Impl& impl, PGconn* c) {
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

bool try_advisory_lock(const PostgresCheckpointStore::Impl& impl, PGconn* c, const std::string& keys) {
    PGresult* r = impl.exec(c, ("SELECT pg_try_advisory_lock(" + keys + ")").c_str());
    const bool got = r != nullptr && PQntuples(r) == 1 && std::string(PQgetvalue(r, 0, 0)) == "t";
    PQclear(r);
    return got;
}

// Keeps at most this many writer connections between holds.
constexpr std::size_t kKeptWriterConns = 4;

class SessionHold final : public ThreadHold {
public:
    SessionHold(PostgresCheckpointStore::Impl& impl, PostgresCheckpointStore::Impl::WriterConn c, std::string keys)
        : impl_(impl), conn_(c), keys_(std::move(keys)) {
        if (c.idle_ms > 0) {
            const auto every = std::chrono::milliseconds(std::max<std::int64_t>(c.idle_ms / 4, 20));
            renewer_ = std::thread([this, every] { renew(every); });
        }
    }
    ~SessionHold() override {
        if (conn_.generation != fork_generation()) {
            // The parent's session: this process may only close its socket.
            if (PQsocket(conn_.conn) >= 0) ::close(PQsocket(conn_.conn));
            return;
        }
        if (renewer_.joinable()) {
            {
                std::lock_guard<std::mutex> lock(mu_);
                stop_ = true;
            }
            cv_.notify_all();
            renewer_.join();
        }
        // Unlocked, the connection serves the next hold; when that fails
        // (or is interrupted), ending the session lets the lock go.
        try {
            PQclear(impl_.exec(conn_.conn, ("SELECT pg_advisory_unlock(" + keys_ + ")").c_str()));
            std::lock_guard<std::mutex> lock(impl_.writers_mu);
            if (impl_.writer_conns.size() < kKeptWriterConns) {
                impl_.writer_conns.push_back(conn_);
                return;
            }
        } catch (...) {
        }
        PQfinish(conn_.conn);
    }

private:
    void renew(std::chrono::milliseconds every) {
        std::unique_lock<std::mutex> lock(mu_);
        while (!cv_.wait_for(lock, every, [this] { return stop_; })) {
            lock.unlock();
            try {
                PQclear(impl_.exec(conn_.conn, "SELECT 1"));
            } catch (...) {
                return;  // the session is gone, and the lock with it
            }
            lock.lock();
        }
    }

    PostgresCheckpointStore::Impl& impl_;
    PostgresCheckpointStore::Impl::WriterConn conn_;
    std::string keys_;
    std::thread renewer_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
};

class Both final : public ThreadHold {
public:
    Both(std::unique_ptr<ThreadHold> in_process, std::unique_ptr<ThreadHold> session)
        : session_(std::move(session)), in_process_(std::move(in_process)) {}

private:
    std::unique_ptr<ThreadHold> session_;  // dropped first
    std::unique_ptr<ThreadHold> in_process_;
};

// A kept writer connection of this process, or none.
std::optional<PostgresCheckpointStore::Impl::WriterConn> kept_conn(PostgresCheckpointStore::Impl& impl) {
    std::vector<PGconn*> broken;  // ended after the lock is let go (PQfinish writes)
    std::optional<PostgresCheckpointStore::Impl::WriterConn> found;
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
    for (PGconn* c : broken) PQfinish(c);
    return found;
}

}  // namespace

std::unique_ptr<ThreadHold> hold_thread(PostgresCheckpointStore::Impl& impl, const std::string& thread_id,
                                        const std::string& writer) {
    char domain[40];
    std::snprintf(domain, sizeof domain, "postgres:%p", static_cast<const void*>(&impl));
    auto in_process = hold_in_process(domain, thread_id, writer);
    const std::uint64_t h = checkpoint_detail::fnv1a64(thread_id.data(), thread_id.size());
    const std::string keys = std::to_string(static_cast<std::int32_t>(static_cast<std::uint32_t>(h >> 32))) + ", " +
                             std::to_string(static_cast<std::int32_t>(static_cast<std::uint32_t>(h)));
    const auto deadline = Clock::now() + kThreadHoldWait;
    std::optional<PostgresCheckpointStore::Impl::WriterConn> c = kept_conn(impl);
    bool fresh = false;
    for (;;) {
        if (!c) {
            try {
                PGconn* opened = impl.connect();
                c = PostgresCheckpointStore::Impl::WriterConn{opened, 0, fork_generation()};
                c->idle_ms = set_idle_bound(impl, opened);
            } catch (const PgError& e) {
                if (c) PQfinish(c->conn);
                throw std::runtime_error(e.what());
            } catch (...) {
                if (c) PQfinish(c->conn);
                throw;
            }
            fresh = true;
        }
        bool got = false;
        try {
            got = try_advisory_lock(impl, c->conn, keys);
        } catch (const PgError& e) {
            PQfinish(c->conn);
            c.reset();
            // A kept connection the server ended meanwhile (its idle bound):
            // once more on a new one.
            if (fresh) throw std::runtime_error(e.what());
            continue;
        } catch (...) {
            PQfinish(c->conn);
            throw;
        }
        if (got) return std::make_unique<Both>(std::move(in_process), std::make_unique<SessionHold>(impl, *c, keys));
        const bool interrupted = host_interrupted();
        if (interrupted || Clock::now() >= deadline) {
            bool kept = false;
            {
                std::lock_guard<std::mutex> lock(impl.writers_mu);
                if (impl.writer_conns.size() < kKeptWriterConns) {
                    impl.writer_conns.push_back(*c);
                    kept = true;
                }
            }
            if (!kept) PQfinish(c->conn);
            if (interrupted) throw CancelledException();
            throw busy_elsewhere(thread_id, writer, kThreadHoldWait);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace zelmarik::graph::pg
