// The transfer loop: libcurl's multi interface driven by an asio io_context
// on one thread. libcurl says which sockets to watch (its socket callback)
// and when to call it back (its timer callback); each becomes a wait on the
// context, and a ready socket or a fired timer is handed to
// curl_multi_socket_action. Everything that touches the multi handle runs on
// the loop thread.
#include <zelmarik/net/transfer_loop.hpp>

#include <pthread.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <tuple>
#include <unordered_set>
#include <utility>

#include <asio/executor_work_guard.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <curl/curl.h>

#include <zelmarik/core/engine_thread.hpp>
#include <zelmarik/core/engine/fork_safe_mutex.hpp>
#include <zelmarik/core/engine/thread_hooks.hpp>
#include <zelmarik/net/errors.hpp>

namespace zelmarik::net {

namespace {

// The sockets libcurl holds for this process's loop, by fork generation: a
// child closes those its parent opened (they are shared with the parent)
// and never hands them to its own loop.
struct SocketTable {
    ForkSafeMutex mu;
    std::unordered_set<int> fds;
    // Connected sockets by (local port, peer port), filled as asked.
    std::unordered_map<int, long> ports_of;            // fd -> key
    std::unordered_map<long, int> by_ports;            // key -> fd
    unsigned generation = 0;
    std::atomic<std::size_t> count{0};
};

SocketTable& sockets() {
    static SocketTable* table = new SocketTable();  // never destroyed: used until exit
    return *table;
}

}  // namespace

int open_socket(int family, int type, int protocol) noexcept {
    const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) return -1;
    auto& t = sockets();
    try {
        std::lock_guard lock(t.mu);
        t.fds.insert(fd);
        t.count.store(t.fds.size(), std::memory_order_relaxed);
    } catch (...) {
        ::close(fd);
        return -1;
    }
    return fd;
}

namespace {

int port_of(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return -1;
}

long ports_key(int local_port, int peer_port) { return static_cast<long>(local_port) << 16 | peer_port; }

}  // namespace

int connected_socket(int local_port, int peer_port) noexcept {
    auto& t = sockets();
    try {
        std::lock_guard lock(t.mu);
        const long key = ports_key(local_port, peer_port);
        if (auto it = t.by_ports.find(key); it != t.by_ports.end()) return it->second;
        for (int fd : t.fds) {
            if (t.ports_of.count(fd)) continue;
            sockaddr_storage local{}, peer{};
            socklen_t ll = sizeof local, pl = sizeof peer;
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
                ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0)
                continue;  // not connected yet
            const long k = ports_key(port_of(local), port_of(peer));
            t.ports_of[fd] = k;
            t.by_ports[k] = fd;
        }
        if (auto it = t.by_ports.find(key); it != t.by_ports.end()) return it->second;
    } catch (...) {
    }
    return -1;
}

void close_socket(int fd) noexcept {
    auto& t = sockets();
    {
        std::lock_guard lock(t.mu);
        if (auto it = t.ports_of.find(fd); it != t.ports_of.end()) {
            t.by_ports.erase(it->second);
            t.ports_of.erase(it);
        }
        t.fds.erase(fd);
        t.count.store(t.fds.size(), std::memory_order_relaxed);
    }
    ::close(fd);
}

struct TransferLoop::Impl {
    explicit Impl(unsigned gen) : generation(gen), work(asio::make_work_guard(io)), curl_timer(io) {}

    struct Socket {
        explicit Socket(asio::io_context& io, int fd) : d(io, fd) {}
        ~Socket() { forget(); }
        // Takes the descriptor out of the reactor, never closing it (libcurl
        // does). Done when libcurl says it is done with the socket, which it
        // says before it closes it: later (when the last waiting handler lets
        // go of this) the number may be another file's already.
        void forget() noexcept {
            try {
                if (d.is_open()) d.release();
            } catch (...) {
            }
        }
        asio::posix::stream_descriptor d;
        CURL* easy = nullptr;  // the transfer that last asked for it
        int what = 0;  // CURL_POLL_*
        bool reading = false, writing = false;
    };

    const unsigned generation;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    asio::steady_timer curl_timer;
    CURLM* multi = nullptr;
    std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> socks;
    struct Entry {
        Entry(std::function<void(int)>&& d, bool h) : done(std::move(d)), hold(h) {}
        std::function<void(int)> done;  // empty once a held connection is made
        bool hold = false;               // a connect-only handle kept once connected
    };
    std::unordered_map<CURL*, Entry> transfers;
    std::atomic<std::size_t> in_flight{0};
    std::atomic<std::uint64_t> wakeups{0};  // handlers the loop thread has run

    static int on_socket(CURL* easy, curl_socket_t s, int what, void* userp, void*) {
        auto& self = *static_cast<Impl*>(userp);
        if (what == CURL_POLL_REMOVE) {
            if (auto it = self.socks.find(s); it != self.socks.end()) {
                if (it->second) it->second->forget();
                self.socks.erase(it);
            }
            return 0;
        }
        // With no memory for the wait, the transfer fails (as one libcurl
        // had no memory for: a MemoryError, not a dropped connection).
        try {
            auto& sock = self.socks[s];
            if (!sock) sock = std::make_shared<Socket>(self.io, static_cast<int>(s));
            sock->what = what;
            sock->easy = easy;
            self.arm(s, sock);
        } catch (...) {
            note_failed_allocation();
            if (auto it = self.socks.find(s); it != self.socks.end() && !it->second) self.socks.erase(it);
            return -1;
        }
        return 0;
    }

    void arm(curl_socket_t s, const std::shared_ptr<Socket>& sock) {
        if ((sock->what & CURL_POLL_IN) && !sock->reading) {
            sock->reading = true;
            sock->d.async_wait(asio::posix::stream_descriptor::wait_read,
                               [this, s, weak = std::weak_ptr<Socket>(sock)](const asio::error_code& ec) {
                                   ready(s, weak, ec, CURL_CSELECT_IN);
                               });
        }
        if ((sock->what & CURL_POLL_OUT) && !sock->writing) {
            sock->writing = true;
            sock->d.async_wait(asio::posix::stream_descriptor::wait_write,
                               [this, s, weak = std::weak_ptr<Socket>(sock)](const asio::error_code& ec) {
                                   ready(s, weak, ec, CURL_CSELECT_OUT);
                               });
        }
    }

    void ready(curl_socket_t s, const std::weak_ptr<Socket>& weak, const asio::error_code& ec, int event) {
        auto sock = weak.lock();
        if (!sock) return;
        (event == CURL_CSELECT_IN ? sock->reading : sock->writing) = false;
        if (ec == asio::error::operation_aborted) return;
        auto it = socks.find(s);
        if (it == socks.end() || it->second != sock) return;
        // A socket libcurl no longer asks about stays unwatched.
        if (!(sock->what & (event == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT))) return;
        CURL* easy = sock->easy;
        try {
            action(s, ec ? CURL_CSELECT_ERR : event);
            it = socks.find(s);
            if (it != socks.end() && it->second == sock) arm(s, sock);
        } catch (...) {
            // No memory to go on watching: the transfer fails for want of it
            // now, rather than at its deadline.
            note_failed_allocation();
            fail(easy);
        }
    }

    // Ends a transfer as one libcurl had no memory for.
    void fail(CURL* easy) noexcept {
        auto it = transfers.find(easy);
        if (it == transfers.end()) return;
        curl_multi_remove_handle(multi, easy);
        auto done = std::move(it->second.done);
        transfers.erase(it);
        in_flight.fetch_sub(1, std::memory_order_relaxed);
        try {
            if (done) done(CURLE_OUT_OF_MEMORY);
        } catch (...) {
        }
    }

    static int on_timer(CURLM*, long timeout_ms, void* userp) {
        auto& self = *static_cast<Impl*>(userp);
        try {
            self.curl_timer.cancel();
            if (timeout_ms < 0) return 0;
            self.curl_timer.expires_after(std::chrono::milliseconds(timeout_ms));
            self.curl_timer.async_wait([&self](const asio::error_code& ec) {
                if (!ec) self.action(CURL_SOCKET_TIMEOUT, 0);
            });
        } catch (...) {
            note_failed_allocation();
            return -1;
        }
        return 0;
    }

    void action(curl_socket_t s, int events) {
        int running = 0;
        curl_multi_socket_action(multi, s, events, &running);
        finished();
    }

    void finished() {
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg != CURLMSG_DONE) continue;
            CURL* easy = msg->easy_handle;
            const int result = msg->data.result;
            auto it = transfers.find(easy);
            if (it != transfers.end() && it->second.hold && result == CURLE_OK) {
                // A held connection: it stays in the multi handle, and so
                // open, until remove().
                auto done = std::move(it->second.done);
                it->second.done = nullptr;
                try {
                    if (done) done(result);
                } catch (...) {
                }
                continue;
            }
            curl_multi_remove_handle(multi, easy);
            if (it == transfers.end()) continue;
            auto done = std::move(it->second.done);
            transfers.erase(it);
            in_flight.fetch_sub(1, std::memory_order_relaxed);
            try {
                done(result);
            } catch (...) {
            }
        }
    }

    void start() {
        multi = curl_multi_init();
        if (!multi) throw std::bad_alloc();
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
        // No bound per host: the calls to one server all go out at once.
        curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 0L);
        curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, 0L);
        engine_thread([this] {
            pthread_setname_np(pthread_self(), "zelmarik-net");
            for (;;) {
                try {
                    while (io.run_one() != 0) wakeups.fetch_add(1, std::memory_order_relaxed);
                    return;
                } catch (...) {
                    // A handler's failure (memory) leaves the loop running.
                }
            }
        }).detach();
    }
};

namespace {

std::size_t soft_file_limit() noexcept {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    return static_cast<std::size_t>(files.rlim_cur);
}

}  // namespace

std::size_t TransferLoop::call_bound() noexcept {
    const std::size_t files = soft_file_limit();
    const std::size_t kept = static_cast<std::size_t>(kMaxIdleConnections) + kFilesKeptFree;
    return files == SIZE_MAX ? SIZE_MAX : files > kept ? files - kept : 0;
}

TransferLoop::TransferLoop(unsigned generation) : impl_(std::make_unique<Impl>(generation)) {}
TransferLoop::~TransferLoop() = default;

unsigned TransferLoop::generation() const noexcept { return impl_->generation; }

TransferLoop::Executor TransferLoop::executor() noexcept { return impl_->io.get_executor(); }

void TransferLoop::add(void* easy, const std::string& host, std::function<void(int)> done, bool hold_connection) {
    const std::size_t bound = call_bound();
    const std::size_t now = impl_->in_flight.fetch_add(1, std::memory_order_relaxed);
    if (now >= bound) {
        impl_->in_flight.fetch_sub(1, std::memory_order_relaxed);
        throw TransportError("request to " + host + " failed: " + std::to_string(now) +
                             " calls are in flight, as many as the process's limit of open files allows (" +
                             std::to_string(soft_file_limit()) + ", RLIMIT_NOFILE, less " +
                             std::to_string(kMaxIdleConnections + static_cast<long>(kFilesKeptFree)) +
                             " kept for idle connections and other files)");
    }
    try {
        asio::post(impl_->io, [impl = impl_.get(), e = static_cast<CURL*>(easy), done = std::move(done),
                               hold_connection]() mutable {
            // The entry first: a handle in the multi handle always has one.
            std::function<void(int)>* entry = nullptr;
            try {
                entry = &impl->transfers
                             .emplace(std::piecewise_construct, std::forward_as_tuple(e),
                                      std::forward_as_tuple(std::move(done), hold_connection))
                             .first->second.done;
            } catch (...) {
                note_failed_allocation();
            }
            if (entry == nullptr || curl_multi_add_handle(impl->multi, e) != CURLM_OK) {
                auto failed = entry ? std::move(*entry) : std::move(done);
                if (entry) impl->transfers.erase(e);
                impl->in_flight.fetch_sub(1, std::memory_order_relaxed);
                failed(CURLE_OUT_OF_MEMORY);
            }
        });
    } catch (...) {
        impl_->in_flight.fetch_sub(1, std::memory_order_relaxed);
        throw;
    }
}

void TransferLoop::remove(void* easy) {
    auto it = impl_->transfers.find(static_cast<CURL*>(easy));
    if (it == impl_->transfers.end()) return;
    // Out of the multi handle first: what the entry holds may own the handle.
    curl_multi_remove_handle(impl_->multi, static_cast<CURL*>(easy));
    auto done = std::move(it->second.done);
    impl_->transfers.erase(it);
    impl_->in_flight.fetch_sub(1, std::memory_order_relaxed);
}

TransferLoop::Counts TransferLoop::counts() {
    return {impl_->in_flight.load(std::memory_order_relaxed), sockets().count.load(std::memory_order_relaxed),
            impl_->wakeups.load(std::memory_order_relaxed)};
}

TransferLoop& transfer_loop() {
    // Never destroyed: transfers still in flight at exit are left to it. A
    // forked child has no loop thread: it makes its own. No lock guards the
    // choice: one held by another thread at the fork would stay held in the
    // child for ever.
    static std::atomic<TransferLoop*> current{nullptr};
    const unsigned generation = fork_generation();
    TransferLoop* loop = current.load(std::memory_order_acquire);
    while (loop == nullptr || loop->generation() != generation) {
        auto* made = new TransferLoop(generation);
        if (current.compare_exchange_strong(loop, made, std::memory_order_acq_rel)) {
            // The parent's sockets are the parent's: the child closes its
            // copies (without a word on them) and forgets them.
            auto& t = sockets();
            {
                std::lock_guard lock(t.mu);
                if (t.generation != generation) {
                    for (int fd : t.fds) ::close(fd);
                    t.fds.clear();
                    t.ports_of.clear();
                    t.by_ports.clear();
                    t.count.store(0, std::memory_order_relaxed);
                    t.generation = generation;
                }
            }
            made->impl_->start();
            loop = made;
            break;
        }
        delete made;  // another caller's won; `loop` now holds it
    }
    return *loop;
}

}  // namespace zelmarik::net
