// RawConnection: a connect-only transfer that the transfer loop holds, read
// and written on the loop as its socket becomes ready, with the call's
// deadline a timer there and its cancel a wake-up.
#include <zelmarik/net/raw_connection.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>

#include <curl/curl.h>

#include <zelmarik/core/errors.hpp>
#include <zelmarik/core/engine/thread_hooks.hpp>
#include <zelmarik/net/curl_setup.hpp>
#include <zelmarik/net/errors.hpp>
#include <zelmarik/net/transfer_loop.hpp>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace zelmarik::net {

using namespace curl_setup;

// The loop's side of a RawConnection, shared with the caller's: the loop
// reads into `inbox` (at most kRawReadAheadBytes ahead of the caller) and
// sends from `outbox`; the two meet under `mu`, and every change the caller
// may wait for counts an event and wakes it. What the loop side touches
// (the easy handle, the waits, the timer) is touched on the loop thread
// only; it holds no reference into the caller's call (the deadline's time
// point and token are copied), so it may outlive the call.
struct RawConnection::Link : std::enable_shared_from_this<Link> {
    enum class End { none, timed_out, cancelled };

    Link(TransferLoop& l, const Deadline& d, std::string h)
        : loop(&l), at(d.at()), bounded(d.bounded()), token(d.token()), host(std::move(h)),
          socket(l.executor()), timer(l.executor()) {
        outbox.reserve(kRawSendQueueBytes);  // never moved: no stray copy of sent bytes
    }

    TransferLoop* const loop;
    const Deadline::Clock::time_point at;
    const bool bounded;
    const std::shared_ptr<graph::CancelToken> token;
    const std::string host;
    CURL* easy = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {0};

    // Loop thread only.
    asio::posix::stream_descriptor socket;  // a copy of the connection's descriptor, for waits
    asio::steady_timer timer;               // the deadline
    std::shared_ptr<graph::CancelToken> watch;  // woken by the run's cancel
    bool reading = false, writing = false;  // a wait is armed
    bool shut = false;                      // close() ran
    std::array<char, 16 * 1024> io_buffer{};

    // Both sides, under mu.
    std::mutex mu;
    bool connecting = true;
    int connect_result = CURLE_OK;
    std::string inbox;
    bool read_stalled = false;  // the loop stopped reading: the inbox is full
    bool peer_closed = false;
    std::string outbox;
    std::size_t out_sent = 0;
    End end = End::none;
    std::exception_ptr error;  // a failed read or send
    unsigned events = 0;
    std::function<void()> waker;  // the caller's wait, when it waits

    void event_locked(std::unique_lock<std::mutex>& lock) {
        ++events;
        auto w = std::move(waker);
        waker = nullptr;
        lock.unlock();
        if (w) w();
    }

    static void wipe(std::string& bytes) noexcept { std::fill(bytes.begin(), bytes.end(), '\0'); }

    // Loop thread: the call ends here (its deadline, its cancel); the caller
    // learns it at its wait.
    void finish(End how) {
        std::unique_lock lock(mu);
        if (end != End::none) return;
        end = how;
        event_locked(lock);
        stop_watching();
    }

    void stop_watching() noexcept {
        timer.cancel();
        if (watch) {
            watch->cancellation_slot().clear();
            watch->unbind_executor();
            watch.reset();
        }
    }

    // Loop thread: the deadline as a timer (set again should it fire
    // early), the run's cancel as a wake-up; nothing looked at on a tick.
    void watch_deadline() {
        if (token) {
            watch = std::make_shared<graph::CancelToken>();
            watch->bind_executor(loop->executor());
            watch->cancellation_slot().assign([self = weak_from_this()](asio::cancellation_type) {
                if (auto l = self.lock()) l->finish(End::cancelled);
            });
            token->add_child(watch);
        }
        arm_timer();
    }

    void arm_timer() {
        if (!bounded) return;
        timer.expires_at(at);
        timer.async_wait([self = shared_from_this()](const asio::error_code& ec) {
            if (ec || self->shut) return;
            if (Deadline::Clock::now() >= self->at) return self->finish(End::timed_out);
            self->arm_timer();
        });
    }

    bool ended() {
        std::lock_guard lock(mu);
        return shut || end != End::none || error != nullptr;
    }

    void fail_locked(std::unique_lock<std::mutex>& lock, std::string text) {
        if (!error) error = std::make_exception_ptr(TransportError(std::move(text)));
        event_locked(lock);
    }

    // Loop thread: the connect-only transfer ended.
    void connected(int result) {
        curl_socket_t s = CURL_SOCKET_BAD;
        std::string failure;
        if (result == CURLE_OK) {
            if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &s) != CURLE_OK || s == CURL_SOCKET_BAD) {
                failure = "connection to " + host + " has no socket";
            } else {
                // The loop's own watch of the socket (libcurl's, while it
                // connected) and this one never share a descriptor.
                const int copy = ::fcntl(static_cast<int>(s), F_DUPFD_CLOEXEC, 0);
                asio::error_code ec;
                if (copy < 0) failure = "connection to " + host + " failed: " + std::strerror(errno);
                else if (socket.assign(copy, ec); ec) {
                    ::close(copy);
                    failure = "connection to " + host + " failed: " + ec.message();
                }
            }
        }
        std::unique_lock lock(mu);
        connecting = false;
        connect_result = result;
        if (!failure.empty()) return fail_locked(lock, std::move(failure));
        event_locked(lock);
        if (result == CURLE_OK) {
            pump_read();
            pump_write();
        }
    }

    // Loop thread: reads until the socket has nothing more or the inbox is
    // full; then waits for the socket, or for the caller to take bytes.
    void pump_read() {
        if (ended()) return;
        bool moved = false;
        std::unique_lock lock(mu);
        for (;;) {
            if (inbox.size() >= kRawReadAheadBytes) {
                read_stalled = true;
                break;
            }
            const std::size_t room = std::min(io_buffer.size(), kRawReadAheadBytes - inbox.size());
            lock.unlock();
            std::size_t n = 0;
            const CURLcode rc = curl_easy_recv(easy, io_buffer.data(), room, &n);
            lock.lock();
            if (rc == CURLE_AGAIN) {
                lock.unlock();
                arm(asio::posix::stream_descriptor::wait_read);
                lock.lock();
                break;
            }
            if (rc != CURLE_OK)
                return fail_locked(lock, "receiving from " + host + " failed: " + curl_easy_strerror(rc));
            moved = true;
            if (n == 0) {
                peer_closed = true;
                break;
            }
            inbox.append(io_buffer.data(), n);
        }
        if (moved) event_locked(lock);
    }

    // Loop thread: sends what is queued until the socket takes no more;
    // then waits for it. Sent bytes are wiped, and the buffer they passed
    // through.
    void pump_write(bool last_try = false) {
        if (!last_try && ended()) return;
        bool moved = false;
        std::unique_lock lock(mu);
        for (;;) {
            const std::size_t left = outbox.size() - out_sent;
            if (left == 0) break;
            const std::size_t n = std::min(left, io_buffer.size());
            std::memcpy(io_buffer.data(), outbox.data() + out_sent, n);
            lock.unlock();
            std::size_t sent = 0;
            const CURLcode rc = curl_easy_send(easy, io_buffer.data(), n, &sent);
            std::memset(io_buffer.data(), 0, n);
            lock.lock();
            if (rc == CURLE_AGAIN) {
                if (last_try) break;
                lock.unlock();
                arm(asio::posix::stream_descriptor::wait_write);
                lock.lock();
                break;
            }
            if (rc != CURLE_OK) {
                if (last_try) break;
                return fail_locked(lock, "sending to " + host + " failed: " + curl_easy_strerror(rc));
            }
            moved = true;
            out_sent += sent;
            if (out_sent == outbox.size()) {
                wipe(outbox);
                outbox.clear();
                out_sent = 0;
            }
        }
        if (moved && !last_try) event_locked(lock);
    }

    void arm(asio::posix::stream_descriptor::wait_type type) {
        const bool read = type == asio::posix::stream_descriptor::wait_read;
        bool& armed = read ? reading : writing;
        if (armed) return;
        armed = true;
        socket.async_wait(type, [self = shared_from_this(), read](const asio::error_code& ec) {
            (read ? self->reading : self->writing) = false;
            if (ec == asio::error::operation_aborted || self->ended()) return;
            if (ec) {
                std::unique_lock lock(self->mu);
                return self->fail_locked(
                    lock, (read ? "receiving from " : "sending to ") + self->host + " failed: " + ec.message());
            }
            read ? self->pump_read() : self->pump_write();
        });
    }

    // Loop thread: the connection is closed (libcurl closes a connect-only
    // connection when its handle leaves the multi handle), after one last
    // try at sending what is queued (a goodbye).
    void close() noexcept {
        if (shut) return;
        bool open;
        {
            std::lock_guard lock(mu);
            open = !connecting && connect_result == CURLE_OK && socket.is_open() && !error;
        }
        if (open) pump_write(true);
        {
            std::lock_guard lock(mu);
            shut = true;
            wipe(outbox);
            outbox.clear();
        }
        stop_watching();
        asio::error_code ignored;
        socket.close(ignored);
        if (easy) {
            loop->remove(easy);
            curl_easy_cleanup(easy);
            easy = nullptr;
        }
    }
};

asio::awaitable<std::unique_ptr<RawConnection>> RawConnection::open(const std::string& url,
                                                                    bool allow_insecure_loopback,
                                                                    const Deadline& deadline) {
    global_init();
    const Endpoint ep = check_endpoint(url, allow_insecure_loopback);
    deadline.check("connection to");
    TransferLoop& loop = transfer_loop();
    std::unique_ptr<RawConnection> conn(new RawConnection());
    conn->endpoint_ = ep;
    conn->deadline_ = &deadline;
    {
        UrlHandle u;
        if (!u.h) throw std::bad_alloc();
        curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0);
        std::string target = u.part(CURLUPART_PATH);
        if (target.empty()) target.push_back('/');
        const std::string query = u.part(CURLUPART_QUERY);
        if (!query.empty()) target.append(1, '?').append(query);
        conn->target_ = std::move(target);
    }
    auto link = std::make_shared<Link>(loop, deadline, ep.host);
    conn->link_ = link;  // from here on, closed on the loop when conn goes
    link->easy = curl_easy_init();
    if (!link->easy) throw std::bad_alloc();
    CURL* h = link->easy;
    const std::uint64_t failed_before = failed_allocations();
    connection_options(h, url, ep.scheme == "http", link->errbuf);
    curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, curl_limit_millis(deadline));
    if (failed_allocations() != failed_before) throw std::bad_alloc();

    loop.add(h, ep.host, [link](int result) { link->connected(result); }, true);
    asio::post(loop.executor(), [link] {
        if (!link->ended()) link->watch_deadline();
    });
    for (;;) {
        int result;
        {
            std::lock_guard lock(link->mu);
            result = link->connecting ? -1 : link->connect_result;
            if (!link->connecting && link->error) std::rethrow_exception(link->error);
        }
        if (result == CURLE_OK) break;
        if (result == CURLE_OPERATION_TIMEDOUT) deadline.fail("connection to");
        if (result != -1) {
            if (failed_allocations() != failed_before)
                throw std::bad_alloc();
            throw TransportError("connection to " + ep.host + " failed: " +
                                 (link->errbuf[0] ? std::string(link->errbuf)
                                                  : std::string(curl_easy_strerror(static_cast<CURLcode>(result)))));
        }
        co_await conn->wait("connection to");
    }
    co_return conn;
}

RawConnection::~RawConnection() {
    if (!link_) return;
    try {
        const auto loop = link_->loop->executor();
        asio::post(loop, [link = std::move(link_)] { link->close(); });
    } catch (...) {
        // No memory to hand it over: the connection is left open.
    }
}

std::size_t RawConnection::send_some(const void* data, std::size_t size) {
    Link& l = *link_;
    std::unique_lock lock(l.mu);
    if (l.error) std::rethrow_exception(l.error);
    const std::size_t n = std::min(size, kRawSendQueueBytes - l.outbox.size());
    if (n == 0) return 0;
    const bool idle = l.outbox.empty();
    l.outbox.append(static_cast<const char*>(data), n);
    lock.unlock();
    // A write already under way takes these bytes too.
    if (idle) asio::post(l.loop->executor(), [link = link_] { link->pump_write(); });
    return n;
}

std::size_t RawConnection::recv_some(std::string& into, bool& closed) {
    Link& l = *link_;
    std::unique_lock lock(l.mu);
    closed = false;
    const std::size_t n = l.inbox.size();
    if (n == 0) {
        if (l.error) std::rethrow_exception(l.error);
        closed = l.peer_closed;
        return 0;
    }
    into.append(l.inbox);
    l.inbox.clear();
    if (!l.read_stalled) return n;
    l.read_stalled = false;
    lock.unlock();
    asio::post(l.loop->executor(), [link = link_] { link->pump_read(); });
    return n;
}

asio::awaitable<void> RawConnection::wait(std::string_view action) {
    deadline_->check(action);
    const std::shared_ptr<Link> link = link_;
    const unsigned seen = seen_;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&link, seen](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            std::function<void()> resume = [shared, work]() mutable {
                asio::post(work, [h = std::move(shared)]() mutable { (*h)(); });
            };
            std::unique_lock lock(link->mu);
            if (link->events != seen || link->end != Link::End::none) {
                lock.unlock();
                resume();
                return;
            }
            link->waker = std::move(resume);
            lock.unlock();
            if (slot.is_connected())
                slot.assign([weak = std::weak_ptr<Link>(link)](asio::cancellation_type) {
                    if (auto l = weak.lock())
                        asio::post(l->loop->executor(), [l] { l->finish(Link::End::cancelled); });
                });
        },
        asio::use_awaitable);
    Link::End end;
    {
        std::lock_guard lock(link->mu);
        seen_ = link->events;
        end = link->end;
    }
    if (end == Link::End::cancelled) deadline_->fail_cancelled();
    if (end == Link::End::timed_out) deadline_->fail(action);
    deadline_->check(action);
}

}  // namespace zelmarik::net
