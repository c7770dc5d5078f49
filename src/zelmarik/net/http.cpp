// HttpClient over libcurl, on the transfer loop: requests with time limits,
// byte limits and cancel wake-ups; URLs checked before any connection. Also
// the libcurl set-up the raw connection shares (curl_setup.hpp).
#include <zelmarik/net/http.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <climits>
#include <ctime>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>

#include <curl/curl.h>

#include <zelmarik/core/errors.hpp>
#include <zelmarik/core/engine/fork_safe_mutex.hpp>
#include <zelmarik/core/engine/thread_hooks.hpp>
#include <zelmarik/net/curl_setup.hpp>
#include <zelmarik/net/deadline.hpp>
#include <zelmarik/net/errors.hpp>
#include <zelmarik/net/header_text.hpp>
#include <zelmarik/core/canonical.hpp>
#include <zelmarik/core/redact.hpp>
#include <zelmarik/net/run_here.hpp>
#include <zelmarik/net/transfer_loop.hpp>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace zelmarik::net {

namespace {

// What is read of the body of an answer that is not a success.
constexpr std::size_t kErrorBodyCap = 64 * 1024;
// Time a complete streamed answer is given to end on its own (its
// connection is then kept for reuse).
constexpr auto kAnswerGrace = std::chrono::milliseconds(50);
// Longest wait for a connection, whatever the call's deadline.
constexpr long kMaxConnectMillis = 30000;

// libcurl's allocations, counted when they fail: libcurl says "out of
// memory" for a header line longer than its limit too, and only a failed
// allocation tells the two apart. (Had libcurl been set up by someone else
// first, none is counted.)
std::atomic<std::uint64_t> g_curl_failed_allocations{0};

void* noted(void* p, std::size_t size) noexcept {
    if (p == nullptr && size != 0) g_curl_failed_allocations.fetch_add(1, std::memory_order_relaxed);
    return p;
}
}  // namespace

void note_failed_allocation() noexcept { g_curl_failed_allocations.fetch_add(1, std::memory_order_relaxed); }

namespace {

void* curl_malloc(std::size_t size) { return noted(std::malloc(size), size); }
void curl_free_memory(void* p) { std::free(p); }
void* curl_realloc(void* p, std::size_t size) { return noted(std::realloc(p, size), size); }
char* curl_strdup(const char* s) { return static_cast<char*>(noted(::strdup(s), 1)); }
void* curl_calloc(std::size_t n, std::size_t size) { return noted(std::calloc(n, size), n * size); }

bool loopback_v4(const in_addr& a) { return (ntohl(a.s_addr) >> 24) == 127; }

bool loopback_v6(const in6_addr& a) {
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a)) return a.s6_addr[12] == 127;
    return false;
}

// An address libcurl is about to connect to is a loopback one.
bool is_loopback(const curl_sockaddr* addr) {
    if (addr->family == AF_INET) return loopback_v4(reinterpret_cast<const sockaddr_in*>(&addr->addr)->sin_addr);
    if (addr->family == AF_INET6) return loopback_v6(reinterpret_cast<const sockaddr_in6*>(&addr->addr)->sin6_addr);
    return false;
}

}  // namespace

namespace curl_setup {

std::uint64_t failed_allocations() noexcept { return g_curl_failed_allocations.load(std::memory_order_relaxed); }

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init_mem(CURL_GLOBAL_DEFAULT, &curl_malloc, &curl_free_memory, &curl_realloc, &curl_strdup,
                                 &curl_calloc) != CURLE_OK)
            throw TransportError("libcurl could not be initialised");
    });
}

// libcurl's own limit runs this much behind the deadline, whose time point
// the wait loop keeps to the millisecond: libcurl's timer may fire a little
// early, and the call must not end before its time.
constexpr long kCurlSlackMillis = 20;

long curl_limit_millis(const Deadline& deadline) {
    const long left = deadline.limit_millis();
    return left == 0 ? 0 : left + std::min(kCurlSlackMillis, LONG_MAX - left);
}

namespace {

// Connections of a plain-http request may only go to loopback addresses,
// whatever the name resolved to. Every socket is the transfer loop's
// (net::open_socket), so that a forked child can close its copies.
const bool kLoopbackOnly = true;
const bool kAnyAddress = false;

curl_socket_t open_socket_for(void* loopback_only, curlsocktype, struct curl_sockaddr* addr) {
    if (*static_cast<const bool*>(loopback_only) && !is_loopback(addr)) return CURL_SOCKET_BAD;
    const int fd = open_socket(addr->family, addr->socktype, addr->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
}

int close_socket_for(void*, curl_socket_t fd) {
    close_socket(static_cast<int>(fd));
    return 0;
}

}  // namespace

void connection_options(CURL* h, const std::string& url, bool plain_http, char* errbuf) {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, plain_http ? "http" : "https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_socket_for);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, plain_http ? &kLoopbackOnly : &kAnyAddress);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &close_socket_for);
    if (plain_http) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
}

}  // namespace curl_setup

using namespace curl_setup;

namespace {

// 429 Too Many Requests and 503 Service Unavailable: the answers a client
// retries.
bool asks_for_retry(long status) { return status == 429 || status == 503; }

long connect_millis(const Deadline& deadline) {
    const long left = curl_limit_millis(deadline);
    return left == 0 ? kMaxConnectMillis : std::min(left, kMaxConnectMillis);
}

// One transfer, shared by the transfer loop (which reads the answer off the
// socket and counts its bytes) and the caller's coroutine (which hands the
// body to its sink). What the loop has read waits in `pending` until the
// caller takes it; the two meet under `mu`.
struct Transfer : std::enable_shared_from_this<Transfer> {
    enum class End { none, finished, timed_out, cancelled, complete, failed };

    Transfer(const HttpRequest& r, std::string h, const Deadline& d)
        : request(&r), host(std::move(h)), deadline(&d), timer(transfer_loop().executor()),
          grace(transfer_loop().executor()) {}
    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
    }

    const HttpRequest* request;
    const std::string host;
    const Deadline* deadline;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {0};

    // The loop's side (loop thread only, until the transfer has ended).
    bool fresh = false;  // on a new connection only
    bool stale = false;  // the kept connection it was given had bytes waiting
    bool status_known = false;
    int sends = 0;                 // times libcurl was about to send the request
    std::size_t header_bytes = 0;  // status lines, headers and trailers
    std::size_t body_bytes = 0;    // as delivered (decoded)
    asio::steady_timer timer;      // the deadline
    asio::steady_timer grace;      // a complete answer's time to end on its own
    std::shared_ptr<graph::CancelToken> watch;  // woken by the run's cancel

    // Both sides, under mu.
    std::mutex mu;
    HttpResponse head;  // status, headers; the kept part of an error body
    unsigned head_version = 0;
    std::string pending;  // body bytes of a 2xx answer not yet taken
    End end = End::none;
    int result = CURLE_OK;
    std::exception_ptr loop_error;  // a bound the answer broke
    std::function<void()> waker;    // the caller's wait, when it waits

    bool ready_locked(unsigned seen_version) const {
        return end != End::none || !pending.empty() || head_version != seen_version;
    }
    // Wakes the caller (posted to its executor, never inline).
    void wake_locked(std::unique_lock<std::mutex>& lock) {
        auto w = std::move(waker);
        waker = nullptr;
        lock.unlock();
        if (w) w();
    }

    // Loop thread: the transfer ends here, however it ended.
    void finish(End how, int code = CURLE_OK, std::exception_ptr error = nullptr, bool remove = true) {
        const auto keep = shared_from_this();  // the loop's hold on it may go below
        std::unique_lock lock(mu);
        if (end != End::none) return;
        end = how;
        result = code;
        if (error && !loop_error) loop_error = std::move(error);
        lock.unlock();
        if (remove) transfer_loop().remove(easy);
        asio::error_code ignored;
        timer.cancel();
        grace.cancel();
        if (watch) {
            watch->cancellation_slot().clear();
            watch->unbind_executor();
            watch.reset();
        }
        lock.lock();
        wake_locked(lock);
    }

    // Any thread: ends the transfer on the loop.
    void stop(End how) {
        asio::post(transfer_loop().executor(), [self = shared_from_this(), how] { self->finish(how); });
    }

    // Loop thread: the call's deadline and the run's cancel become its timer
    // and its wake-up; nothing is looked at on a tick.
    void watch_deadline() {
        if (deadline->token()) {
            watch = std::make_shared<graph::CancelToken>();
            watch->bind_executor(transfer_loop().executor());
            watch->cancellation_slot().assign(
                [self = weak_from_this()](asio::cancellation_type) {
                    if (auto t = self.lock()) t->finish(End::cancelled);
                });
            deadline->token()->add_child(watch);
        }
        arm_timer();
    }

    // A timer at the deadline's time point (set again should it fire early).
    void arm_timer() {
        if (!deadline->bounded()) return;
        timer.expires_at(deadline->at());
        timer.async_wait([self = weak_from_this()](const asio::error_code& ec) {
            auto t = self.lock();
            if (!t || ec) return;
            if (t->deadline->passed()) return t->finish(End::timed_out);
            t->arm_timer();
        });
    }
};

// Every byte of an answer counts toward its limit, whichever part it is in.
void count_bytes(Transfer& t, std::size_t n, bool header) {
    if (header) {
        t.header_bytes += n;
        if (t.header_bytes > kMaxHeaderBytes)
            throw StreamLimitError("the headers and trailers of the response from " + t.host + " exceed " +
                                       std::to_string(kMaxHeaderBytes) + " bytes",
                                   StreamLimitError::Part::head);
    } else {
        t.body_bytes += n;
    }
    if (t.header_bytes + t.body_bytes > t.request->max_response_bytes)
        throw StreamLimitError("response from " + t.host + " exceeds max_stream_response_bytes (" +
                               std::to_string(t.request->max_response_bytes) + ")");
}

// libcurl sends a request again on a fresh connection when a reused one
// closes before any answer byte (and in a few other cases). The server may
// have acted on the first copy, so a second send is refused here: the
// transfer ends with CURLE_ABORTED_BY_CALLBACK and is reported as a dropped
// connection.
//
// A server speaks only when asked: bytes (or the end of the stream) on a
// kept connection would be read as this request's answer. Such a connection
// is found here, before anything is sent on it: the transfer ends (the
// connection with it) and is made again on a fresh one.
int on_prereq(void* ud, char*, char*, int peer_port, int local_port) {
    auto& t = *static_cast<Transfer*>(ud);
    long connects = -1;
    if (!t.fresh && curl_easy_getinfo(t.easy, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects == 0) {
        const int fd = connected_socket(local_port, peer_port);
        pollfd p{fd, POLLIN, 0};
        if (fd >= 0 && ::poll(&p, 1, 0) != 0) {
            t.stale = true;
            curl_easy_setopt(t.easy, CURLOPT_FORBID_REUSE, 1L);
            return CURL_PREREQFUNC_ABORT;
        }
    }
    return ++t.sends > 1 ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

void note_status(Transfer& t) {
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    t.status_known = code >= 200;
    // The connection of an answer that asks to be retried is not kept: a
    // server that refuses for now often closes it right after, and the
    // retry would be sent on it before the close is seen.
    if (asks_for_retry(code)) curl_easy_setopt(t.easy, CURLOPT_FORBID_REUSE, 1L);
    std::unique_lock lock(t.mu);
    t.head.status = code;
    ++t.head_version;
    t.wake_locked(lock);
}

size_t on_header(char* data, size_t size, size_t n, void* ud) {
    auto& t = *static_cast<Transfer*>(ud);
    const size_t len = size * n;
    try {
        count_bytes(t, len, true);
        std::string_view line(data, len);
        if (line.substr(0, 5) == "HTTP/") {  // a new status line (after 1xx, too)
            std::lock_guard lock(t.mu);
            t.head.headers.clear();
            t.status_known = false;
            return len;
        }
        if (trim_blanks(line).empty()) {
            note_status(t);
            return len;
        }
        std::lock_guard lock(t.mu);
        add_header_line(t.head.headers, line);
    } catch (...) {
        std::lock_guard lock(t.mu);
        if (!t.loop_error) t.loop_error = std::current_exception();
        return 0;  // ends the transfer
    }
    return len;
}

size_t on_write(char* data, size_t size, size_t n, void* ud) {
    auto& t = *static_cast<Transfer*>(ud);
    const size_t len = size * n;
    try {
        if (!t.status_known) note_status(t);
        std::unique_lock lock(t.mu);
        if (t.head.ok()) {
            lock.unlock();
            count_bytes(t, len, false);
            lock.lock();
            t.pending.append(data, len);
            t.wake_locked(lock);
            return len;
        }
        std::string& body = t.head.body;
        body.append(data, std::min(len, kErrorBodyCap - body.size()));
        // All that is kept of an answer that is not a success has been
        // read: the rest is not waited for (an endless or inflating error
        // body would hold the call to its deadline), and the connection
        // is closed.
        if (body.size() == kErrorBodyCap) {
            lock.unlock();
            asio::post(transfer_loop().executor(),
                       [self = t.shared_from_this()] { self->finish(Transfer::End::complete); });
            return CURL_WRITEFUNC_PAUSE;
        }
    } catch (...) {
        std::lock_guard lock(t.mu);
        if (!t.loop_error) t.loop_error = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
    return len;
}

// Waits (without a thread) until the loop has something for the caller:
// bytes, a new head, or the end. A cancel of the awaiting coroutine ends
// the transfer as cancelled.
asio::awaitable<void> next_event(std::shared_ptr<Transfer> t, unsigned seen_version) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&t, seen_version](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            std::function<void()> resume = [shared, work]() mutable {
                asio::post(work, [h = std::move(shared)]() mutable { (*h)(); });
            };
            std::unique_lock lock(t->mu);
            if (t->ready_locked(seen_version)) {
                lock.unlock();
                resume();
                return;
            }
            t->waker = std::move(resume);
            lock.unlock();
            if (slot.is_connected())
                slot.assign([weak = std::weak_ptr<Transfer>(t)](asio::cancellation_type) {
                    if (auto tt = weak.lock()) tt->stop(Transfer::End::cancelled);
                });
        },
        asio::use_awaitable);
}

}  // namespace

const std::string* HttpResponse::header(std::string_view name) const {
    for (auto it = headers.rbegin(); it != headers.rend(); ++it)
        if (it->first == name) return &it->second;
    return nullptr;
}

bool is_loopback_host(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (lower_ascii(host) == "localhost") return true;
    const std::string h(host);
    in_addr v4{};
    if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return loopback_v4(v4);
    in6_addr v6{};
    if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return loopback_v6(v6);
    return false;
}

Endpoint check_endpoint(const std::string& url, bool allow_insecure_loopback) {
    UrlHandle u;
    if (!u.h) throw std::bad_alloc();
    if (url.empty() || curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        throw std::invalid_argument("not a valid absolute URL (expected https://host/...)");
    Endpoint ep;
    ep.scheme = lower_ascii(u.part(CURLUPART_SCHEME));
    const std::string host = u.part(CURLUPART_HOST);
    const std::string port = u.part(CURLUPART_PORT);
    ep.host = port.empty() ? host : host + ":" + port;
    ep.loopback = is_loopback_host(host);
    if (ep.scheme == "https") return ep;
    if (ep.scheme == "http") {
        if (!ep.loopback)
            throw std::invalid_argument("plain http:// is refused for " + ep.host +
                                        ": use https:// (http:// is allowed only to a loopback address)");
        if (!allow_insecure_loopback)
            throw std::invalid_argument("plain http:// to " + ep.host +
                                        " needs allow_insecure_loopback=True");
        return ep;
    }
    throw std::invalid_argument("unsupported URL scheme \"" + ep.scheme + "\" (expected https://)");
}

int parse_retry_after(std::string_view value) {
    value = trim_blanks(value);
    if (value.empty()) return -1;
    if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        long long v = 0;
        for (char c : value) {
            v = v * 10 + (c - '0');
            if (v > INT_MAX) return INT_MAX;
        }
        return static_cast<int>(v);
    }
    const std::string s(value);
    const time_t when = curl_getdate(s.c_str(), nullptr);
    if (when == -1) return -1;
    const long long delta = static_cast<long long>(when) - static_cast<long long>(std::time(nullptr));
    if (delta <= 0) return 0;
    return delta > INT_MAX ? INT_MAX : static_cast<int>(delta);
}

std::size_t utf8_error_at(std::string_view text) noexcept { return canonical::utf8_error_at(text); }

// A transfer made ready and handed to the loop. `fresh`: on a connection of
// its own, closed after it.
std::shared_ptr<Transfer> start_transfer(const HttpRequest& request, const Deadline& deadline, const Endpoint& ep,
                                         bool fresh) {
    TransferLoop& loop = transfer_loop();
    auto t = std::make_shared<Transfer>(request, ep.host, deadline);
    t->fresh = fresh;
    t->easy = curl_easy_init();
    if (!t->easy) throw std::bad_alloc();
    CURL* h = t->easy;
    const std::uint64_t failed_before = failed_allocations();

    for (const auto& [name, value] : request.headers) {
        const std::string line = name + ": " + value;
        curl_slist* next = curl_slist_append(t->headers, line.c_str());
        if (!next) throw std::bad_alloc();
        t->headers = next;
    }
    if (curl_slist* next = curl_slist_append(t->headers, "Expect:")) t->headers = next;
    else throw std::bad_alloc();

    curl_easy_setopt(h, CURLOPT_PRIVATE, t.get());
    connection_options(h, request.url, ep.scheme == "http", t->errbuf);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, t->headers);
    // libcurl's own limit is the time the call has left; the deadline's
    // timer on the loop keeps the time point itself.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, curl_limit_millis(deadline));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_millis(deadline));
    if (request.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    } else if (request.method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (!request.body.empty()) {
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        }
    }
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_prereq);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, t.get());
    if (fresh) {
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    }

    // An option libcurl had no memory to copy (the URL, a header) is not
    // set: the request is not sent without it.
    if (failed_allocations() != failed_before) throw std::bad_alloc();

    // A cancel reaches the transfer as the awaiting coroutine's cancellation
    // (a blocking caller's run_here) or as the run's token (the deadline's
    // token): a wake-up either way, never a look on a tick.
    // The loop holds the transfer while it is in flight.
    loop.add(h, ep.host, [t](int code) { t->finish(Transfer::End::finished, code, nullptr, false); });
    asio::post(loop.executor(), [t] {
        bool ended;
        {
            std::lock_guard lock(t->mu);
            ended = t->end != Transfer::End::none;
        }
        if (!ended) t->watch_deadline();
    });

    return t;
}

HttpClient::HttpClient(Connections connections) : keep_connections_(connections == Connections::keep_alive) {
    global_init();
}
HttpClient::~HttpClient() = default;

HttpResponse HttpClient::send(const HttpRequest& request, const Deadline& deadline) {
    return run_here(send_async(request, deadline), deadline);
}

HttpResponse HttpClient::send_streaming(const HttpRequest& request, const Deadline& deadline,
                                        const BodySink& on_body) {
    return run_here(send_streaming_async(request, deadline, on_body), deadline);
}

asio::awaitable<HttpResponse> HttpClient::send_async(const HttpRequest& request, const Deadline& deadline) {
    std::string body;
    HttpResponse r = co_await send_streaming_async(request, deadline, [&body](const HttpResponse&, std::string_view bytes) {
        body.append(bytes);
    });
    if (r.ok()) r.body = std::move(body);
    co_return r;
}

asio::awaitable<HttpResponse> HttpClient::send_streaming_async(const HttpRequest& request, const Deadline& deadline,
                                                               const BodySink& on_body) {
    const Endpoint ep = check_endpoint(request.url, request.allow_insecure_loopback);
    deadline.check();
    TransferLoop& loop = transfer_loop();
    const std::uint64_t failed_before = failed_allocations();
    std::shared_ptr<Transfer> t = start_transfer(request, deadline, ep, !keep_connections_);
    HttpResponse response;
    unsigned seen_version = 0;
    bool stopping = false;  // the transfer is being ended by this side
    bool complete = false;  // the sink said the answer is complete
    bool grace_asked = false;
    std::exception_ptr sink_error;
    for (;;) {
        co_await next_event(t, seen_version);
        std::string bytes;
        Transfer::End end;
        {
            std::lock_guard lock(t->mu);
            if (t->head_version != seen_version) {
                seen_version = t->head_version;
                response.status = t->head.status;
                response.headers = t->head.headers;
            }
            bytes.swap(t->pending);
            end = t->end;
        }
        if (!bytes.empty() && !stopping) {
            try {
                if (on_body) on_body(response, bytes);
            } catch (const AnswerComplete&) {
                complete = stopping = true;
                t->stop(Transfer::End::complete);
            } catch (...) {
                sink_error = std::current_exception();
                stopping = true;
                t->stop(Transfer::End::failed);
            }
        }
        // A reader that has all it needs gives the server a moment to end
        // the answer itself (its connection is kept); then the transfer ends.
        if (!stopping && !grace_asked && request.answer_complete && request.answer_complete()) {
            grace_asked = true;
            asio::post(loop.executor(), [t] {
                t->grace.expires_after(kAnswerGrace);
                t->grace.async_wait([weak = std::weak_ptr<Transfer>(t)](const asio::error_code& ec) {
                    if (auto tt = weak.lock(); tt && !ec) tt->finish(Transfer::End::complete);
                });
            });
        }
        if (end == Transfer::End::none) continue;
        bool stale;
        {
            std::lock_guard lock(t->mu);
            stale = t->stale && t->end == Transfer::End::finished;
        }
        if (!stale) break;
        t = start_transfer(request, deadline, ep, true);
        seen_version = 0;
    }
    Transfer::End end;
    int code;
    std::exception_ptr loop_error;
    {
        std::lock_guard lock(t->mu);
        end = t->end;
        code = t->result;
        loop_error = t->loop_error;
        response.status = t->head.status;
        response.headers = t->head.headers;
        if (!response.ok()) response.body = std::move(t->head.body);
    }
    if (loop_error) std::rethrow_exception(loop_error);
    if (sink_error) std::rethrow_exception(sink_error);
    if (complete || end == Transfer::End::complete) co_return response;
    if (end == Transfer::End::cancelled) deadline.fail_cancelled();
    if (end == Transfer::End::timed_out) deadline.fail();
    auto result = static_cast<CURLcode>(code);
    if (result == CURLE_OK) co_return response;
    if (result == CURLE_OPERATION_TIMEDOUT) {
        if (deadline.cancelled()) deadline.fail_cancelled();
        deadline.fail();
    }
    // A transfer during which libcurl had no memory fails for want of it,
    // whatever libcurl makes of it ("out of memory" also stands for a header
    // line longer than its limit, below).
    if (failed_allocations() != failed_before) throw std::bad_alloc();
    if (result == CURLE_OUT_OF_MEMORY && !t->status_known && t->body_bytes == 0)
        throw StreamLimitError("a header line of the response from " + ep.host + " is longer than " +
                                   std::to_string(CURL_MAX_HTTP_HEADER) + " bytes",
                               StreamLimitError::Part::head);
    // Once the request has gone out, any failure before the answer means the
    // connection dropped under it; a failed reconnect (the server gone) is
    // the same news, since that reconnect only happens for a re-send.
    const char* dropped = nullptr;
    const bool answered = t->status_known || !response.headers.empty();
    if (t->sends >= 1 && !answered)
        dropped = result == CURLE_SEND_ERROR && t->sends == 1
                      ? "the connection was dropped while the request was being sent"
                      : "the connection was dropped after the request was sent, before any answer";
    else if (answered && (result == CURLE_RECV_ERROR || result == CURLE_PARTIAL_FILE))
        dropped = "the connection was dropped during the answer";
    if (dropped)
        throw TransportError("request to " + ep.host + " failed: " + dropped +
                             " (not sent again: the server may have acted on it)");
    // libcurl looks a name up on a thread of its own; with none to be had
    // the call fails as one with no thread of its own does.
    if (std::string_view(t->errbuf).find("thread failed to start") != std::string_view::npos)
        throw TransportError("request to " + ep.host +
                             " failed: no thread could be started for the call (libcurl's name lookup)");
    const std::string detail = t->errbuf[0] ? std::string(t->errbuf) : std::string(curl_easy_strerror(result));
    throw TransportError("request to " + ep.host + " failed: " + detail);
}

}  // namespace zelmarik::net
