// HttpClient and RawConnection over libcurl: requests with time limits, byte
// limits and cancel polls; URLs checked before any connection.
#include <zelmarik/net/http.hpp>

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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
#include <zelmarik/net/deadline.hpp>
#include <zelmarik/net/errors.hpp>
#include <zelmarik/net/header_text.hpp>
#include <zelmarik/core/canonical.hpp>
#include <zelmarik/core/redact.hpp>

namespace zelmarik::net {

namespace {

// What is read of the body of an answer that is not a success.
constexpr std::size_t kErrorBodyCap = 64 * 1024;
constexpr std::size_t kMaxIdleHandles = 8;
constexpr int kPollMillis = 50;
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
void* curl_malloc(std::size_t size) { return noted(std::malloc(size), size); }
void curl_free_memory(void* p) { std::free(p); }
void* curl_realloc(void* p, std::size_t size) { return noted(std::realloc(p, size), size); }
char* curl_strdup(const char* s) { return static_cast<char*>(noted(::strdup(s), 1)); }
void* curl_calloc(std::size_t n, std::size_t size) { return noted(std::calloc(n, size), n * size); }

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

// 429 Too Many Requests and 503 Service Unavailable: the answers a client
// retries.
bool asks_for_retry(long status) { return status == 429 || status == 503; }

long connect_millis(const Deadline& deadline) {
    const long left = curl_limit_millis(deadline);
    return left == 0 ? kMaxConnectMillis : std::min(left, kMaxConnectMillis);
}

bool loopback_v4(const in_addr& a) { return (ntohl(a.s_addr) >> 24) == 127; }

bool loopback_v6(const in6_addr& a) {
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a)) return a.s6_addr[12] == 127;
    return false;
}

// Connections of a plain-http request may only go to loopback addresses,
// whatever the name resolved to.
curl_socket_t open_loopback_only(void*, curlsocktype, struct curl_sockaddr* addr) {
    bool ok = false;
    if (addr->family == AF_INET)
        ok = loopback_v4(reinterpret_cast<const sockaddr_in*>(&addr->addr)->sin_addr);
    else if (addr->family == AF_INET6)
        ok = loopback_v6(reinterpret_cast<const sockaddr_in6*>(&addr->addr)->sin6_addr);
    if (!ok) return CURL_SOCKET_BAD;
    return ::socket(addr->family, addr->socktype, addr->protocol);
}

struct UrlHandle {
    CURLU* h = curl_url();
    ~UrlHandle() { curl_url_cleanup(h); }
    std::string part(CURLUPart which) const {
        char* out = nullptr;
        if (curl_url_get(h, which, &out, 0) != CURLUE_OK || !out) return {};
        std::string s(out);
        curl_free(out);
        return s;
    }
};

struct Transfer {
    const HttpRequest* request;
    HttpResponse* response;
    const HttpClient::BodySink* on_body;
    std::string host;
    CURL* easy;
    bool status_known = false;
    int sends = 0;  // times libcurl was about to send the request
    std::size_t header_bytes = 0;  // status lines, headers and trailers
    std::size_t body_bytes = 0;    // as delivered (decoded)
    bool complete = false;         // the sink said the answer is complete
    std::exception_ptr error;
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
int on_prereq(void* ud, char*, char*, int, int) {
    auto& t = *static_cast<Transfer*>(ud);
    return ++t.sends > 1 ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

size_t on_header(char* data, size_t size, size_t n, void* ud) {
    auto& t = *static_cast<Transfer*>(ud);
    const size_t len = size * n;
    try {
        count_bytes(t, len, true);
    } catch (...) {
        t.error = std::current_exception();
        return 0;  // ends the transfer
    }
    std::string_view line(data, len);
    if (line.substr(0, 5) == "HTTP/") {  // a new status line (after 1xx, too)
        t.response->headers.clear();
        t.status_known = false;
        return len;
    }
    if (trim_blanks(line).empty()) {
        long code = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
        t.response->status = code;
        t.status_known = code >= 200;
        return len;
    }
    add_header_line(t.response->headers, line);
    return len;
}

size_t on_write(char* data, size_t size, size_t n, void* ud) {
    auto& t = *static_cast<Transfer*>(ud);
    const size_t len = size * n;
    try {
        if (!t.status_known) {
            long code = 0;
            curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
            t.response->status = code;
            t.status_known = true;
        }
        std::string& body = t.response->body;
        if (t.response->ok()) {
            count_bytes(t, len, false);
            if (t.on_body) {
                (*t.on_body)(*t.response, std::string_view(data, len));
            } else {
                body.append(data, len);
            }
        } else {
            body.append(data, std::min(len, kErrorBodyCap - body.size()));
            // All that is kept of an answer that is not a success has been
            // read: the rest is not waited for (an endless or inflating error
            // body would hold the call to its deadline), and the connection
            // is closed.
            if (body.size() == kErrorBodyCap) throw AnswerComplete{};
        }
    } catch (const AnswerComplete&) {
        t.complete = true;
        return CURL_WRITEFUNC_ERROR;
    } catch (...) {
        t.error = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
    return len;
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

// Idle easy handles, each with its own multi handle, so connections (and TLS
// sessions) are reused between requests of one client.
struct HttpClient::Pool {
    struct Slot {
        CURLM* multi = nullptr;
        CURL* easy = nullptr;
        // The kept connection's socket, owned by the multi handle's cache.
        curl_socket_t idle_socket = CURL_SOCKET_BAD;
        ~Slot() {
            if (multi && easy) curl_multi_remove_handle(multi, easy);
            if (easy) curl_easy_cleanup(easy);
            if (multi) curl_multi_cleanup(multi);
        }
    };
    explicit Pool(bool keep) : keep_connections(keep) {}
    ~Pool() {
        std::lock_guard<std::mutex> lock(mu);
        forget_inherited_locked();
    }
    const bool keep_connections;
    ForkSafeMutex mu;
    std::vector<std::unique_ptr<Slot>> idle;
    // The fork generation the kept connections belong to.
    unsigned generation = fork_generation();

    // In a child made by fork(): a kept connection's socket is shared with
    // the parent, which may send on it too (two answers would cross), and
    // closing it through libcurl could write on it (a TLS close). The child
    // closes its copy of each socket and leaves the handles unfreed.
    void forget_inherited_locked() noexcept {
        if (generation == fork_generation()) return;
        for (auto& s : idle) {
            if (s->idle_socket != CURL_SOCKET_BAD) ::close(static_cast<int>(s->idle_socket));
            (void)s.release();
        }
        idle.clear();
        generation = fork_generation();
    }

    // A server speaks only when asked: bytes (or the end of the stream) on an
    // idle connection would be read as the next request's answer.
    static bool quiet(const Slot& s) {
        if (s.idle_socket == CURL_SOCKET_BAD) return true;
        pollfd p{static_cast<int>(s.idle_socket), POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }

    std::unique_ptr<Slot> take() {
        while (true) {
            std::unique_ptr<Slot> s;
            {
                std::lock_guard<std::mutex> lock(mu);
                forget_inherited_locked();
                if (idle.empty()) break;
                s = std::move(idle.back());
                idle.pop_back();
            }
            if (quiet(*s)) return s;
            // Dropped: its connection closes with it.
        }
        auto s = std::make_unique<Slot>();
        s->multi = curl_multi_init();
        s->easy = curl_easy_init();
        if (!s->multi || !s->easy) throw std::bad_alloc();
        return s;
    }
    // (A slot that is not given back is destroyed with its connection.)
    void give_back(std::unique_ptr<Slot> s) {
        s->idle_socket = CURL_SOCKET_BAD;
        if (curl_easy_getinfo(s->easy, CURLINFO_ACTIVESOCKET, &s->idle_socket) != CURLE_OK)
            s->idle_socket = CURL_SOCKET_BAD;
        curl_multi_remove_handle(s->multi, s->easy);
        curl_easy_reset(s->easy);
        std::lock_guard<std::mutex> lock(mu);
        forget_inherited_locked();
        if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(s));
    }
};

HttpClient::HttpClient(Connections connections)
    : pool_(std::make_unique<Pool>(connections == Connections::keep_alive)) {
    global_init();
}
HttpClient::~HttpClient() = default;

HttpResponse HttpClient::send(const HttpRequest& request, const Deadline& deadline) {
    return perform(request, deadline, nullptr);
}

HttpResponse HttpClient::send_streaming(const HttpRequest& request, const Deadline& deadline,
                                        const BodySink& on_body) {
    return perform(request, deadline, &on_body);
}

HttpResponse HttpClient::perform(const HttpRequest& request, const Deadline& deadline, const BodySink* on_body) {
    const Endpoint ep = check_endpoint(request.url, request.allow_insecure_loopback);
    deadline.check();

    HttpResponse response;
    auto slot = pool_->take();
    CURL* h = slot->easy;
    Transfer t{&request, &response, on_body, ep.host, h, false, 0, 0, 0, false, nullptr};
    const std::uint64_t failed_allocations = g_curl_failed_allocations.load(std::memory_order_relaxed);

    curl_slist* headers = nullptr;
    struct SlistGuard {
        curl_slist*& l;
        ~SlistGuard() { curl_slist_free_all(l); }
    } guard{headers};
    for (const auto& [name, value] : request.headers) {
        const std::string line = name + ": " + value;
        curl_slist* next = curl_slist_append(headers, line.c_str());
        if (!next) throw std::bad_alloc();
        headers = next;
    }
    headers = curl_slist_append(headers, "Expect:");

    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, ep.scheme == "https" ? "https" : "http");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    // libcurl's own limit is the time the call has left.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, curl_limit_millis(deadline));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_millis(deadline));
    if (ep.scheme == "http") {
        curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_loopback_only);
        curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    }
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
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_prereq);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
    if (!pool_->keep_connections) {
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    }

    // An option libcurl had no memory to copy (the URL, a header) is not
    // set: the request is not sent without it.
    if (g_curl_failed_allocations.load(std::memory_order_relaxed) != failed_allocations) throw std::bad_alloc();
    if (curl_multi_add_handle(slot->multi, h) != CURLM_OK) throw TransportError("libcurl refused the request");

    CURLcode result = CURLE_OK;
    bool done = false, cancelled = false;
    int grace = 1;  // polls left for a complete answer to end on its own
    while (!done) {
        int running = 0;
        if (curl_multi_perform(slot->multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(slot->multi, &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                result = msg->data.result;
                done = true;
            }
        }
        if (done || running == 0) break;
        if (deadline.cancelled() || host_interrupted()) {
            cancelled = true;
            break;
        }
        if (deadline.passed()) break;
        if (request.answer_complete && request.answer_complete() && grace-- == 0) {
            t.complete = true;
            break;
        }
        const long left = deadline.limit_millis();
        curl_multi_poll(slot->multi, nullptr, 0, left == 0 ? kPollMillis : static_cast<int>(std::min<long>(left, kPollMillis)),
                        nullptr);
    }
    // Only a connection whose answer was read to its end is kept, and not
    // after an answer that asks to be retried: a server that refuses for
    // now often closes the connection right after, and the retry would be
    // sent on it before the close is seen.
    if (done && result == CURLE_OK && !t.complete && !t.error && !asks_for_retry(response.status))
        pool_->give_back(std::move(slot));

    if (t.error) std::rethrow_exception(t.error);
    if (t.complete) return response;
    if (cancelled) deadline.fail_cancelled();
    if ((!done || result == CURLE_OPERATION_TIMEDOUT) && deadline.passed()) deadline.fail();
    if (!done && result == CURLE_OK) result = CURLE_RECV_ERROR;
    if (result == CURLE_OK) return response;
    if (result == CURLE_OPERATION_TIMEDOUT) deadline.fail();
    // A transfer during which libcurl had no memory fails for want of it,
    // whatever libcurl makes of it ("out of memory" also stands for a header
    // line longer than its limit, below).
    if (g_curl_failed_allocations.load(std::memory_order_relaxed) != failed_allocations) throw std::bad_alloc();
    if (result == CURLE_OUT_OF_MEMORY && !t.status_known && t.body_bytes == 0)
        throw StreamLimitError("a header line of the response from " + ep.host + " is longer than " +
                                   std::to_string(CURL_MAX_HTTP_HEADER) + " bytes",
                               StreamLimitError::Part::head);
    // Once the request has gone out, any failure before the answer means the
    // connection dropped under it; a failed reconnect (the server gone) is
    // the same news, since that reconnect only happens for a re-send.
    const char* dropped = nullptr;
    const bool answered = t.status_known || !response.headers.empty();
    if (t.sends >= 1 && !answered)
        dropped = result == CURLE_SEND_ERROR && t.sends == 1
                      ? "the connection was dropped while the request was being sent"
                      : "the connection was dropped after the request was sent, before any answer";
    else if (answered && (result == CURLE_RECV_ERROR || result == CURLE_PARTIAL_FILE))
        dropped = "the connection was dropped during the answer";
    if (dropped)
        throw TransportError("request to " + ep.host + " failed: " + dropped +
                             " (not sent again: the server may have acted on it)");
    // libcurl looks a name up on a thread of its own; with none to be had
    // the call fails as one with no thread of its own does.
    if (std::string_view(errbuf).find("thread failed to start") != std::string_view::npos)
        throw TransportError("request to " + ep.host +
                             " failed: no thread could be started for the call (libcurl's name lookup)");
    const std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    throw TransportError("request to " + ep.host + " failed: " + detail);
}

std::unique_ptr<RawConnection> RawConnection::open(const std::string& url, bool allow_insecure_loopback,
                                                   const Deadline& deadline) {
    global_init();
    const Endpoint ep = check_endpoint(url, allow_insecure_loopback);
    deadline.check("connection to");
    std::unique_ptr<RawConnection> conn(new RawConnection());
    conn->endpoint_ = ep;
    {
        UrlHandle u;
        curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0);
        std::string target = u.part(CURLUPART_PATH);
        if (target.empty()) target.push_back('/');
        const std::string query = u.part(CURLUPART_QUERY);
        if (!query.empty()) target.append(1, '?').append(query);
        conn->target_ = std::move(target);
    }
    CURL* h = curl_easy_init();
    if (!h) throw std::bad_alloc();
    conn->easy_ = h;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, ep.scheme == "https" ? "https" : "http");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, curl_limit_millis(deadline));
    if (ep.scheme == "http") {
        curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_loopback_only);
        curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    }
    // The connection (and its TLS handshake) is made on a multi handle of the
    // connection's own, polled as a request's transfer is: the wait answers
    // the deadline's cancel and the host's interrupt, and ends at its time
    // point. The easy handle stays in it: a connect-only connection lives in
    // the multi handle's cache, and is closed when the handle leaves it.
    CURLM* multi = curl_multi_init();
    if (!multi) throw std::bad_alloc();
    conn->multi_ = multi;
    if (curl_multi_add_handle(multi, h) != CURLM_OK) throw TransportError("libcurl refused the connection");
    conn->added_ = true;
    CURLcode rc = CURLE_OK;
    for (bool done = false; !done;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            rc = CURLE_FAILED_INIT;
            break;
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                rc = msg->data.result;
                done = true;
            }
        }
        if (done) break;
        if (running == 0) {
            rc = CURLE_COULDNT_CONNECT;
            break;
        }
        if (deadline.cancelled() || host_interrupted()) deadline.fail_cancelled();
        if (deadline.passed()) deadline.fail("connection to");
        const long left = deadline.limit_millis();
        curl_multi_poll(multi, nullptr, 0,
                        left == 0 ? kPollMillis : static_cast<int>(std::min<long>(left, kPollMillis)), nullptr);
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) deadline.fail("connection to");
    if (rc != CURLE_OK)
        throw TransportError("connection to " + ep.host + " failed: " +
                             (errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc))));
    curl_socket_t sock = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK || sock == CURL_SOCKET_BAD)
        throw TransportError("connection to " + ep.host + " has no socket");
    conn->socket_ = static_cast<long>(sock);
    return conn;
}

RawConnection::~RawConnection() {
    if (added_) curl_multi_remove_handle(static_cast<CURLM*>(multi_), static_cast<CURL*>(easy_));
    if (easy_) curl_easy_cleanup(static_cast<CURL*>(easy_));
    if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

std::size_t RawConnection::send_some(const void* data, std::size_t size) {
    size_t sent = 0;
    const CURLcode rc = curl_easy_send(static_cast<CURL*>(easy_), data, size, &sent);
    if (rc == CURLE_AGAIN) return 0;
    if (rc != CURLE_OK)
        throw TransportError("sending to " + endpoint_.host + " failed: " + curl_easy_strerror(rc));
    return sent;
}

std::size_t RawConnection::recv_some(void* buffer, std::size_t size, bool& closed) {
    size_t got = 0;
    closed = false;
    const CURLcode rc = curl_easy_recv(static_cast<CURL*>(easy_), buffer, size, &got);
    if (rc == CURLE_AGAIN) return 0;
    if (rc != CURLE_OK)
        throw TransportError("receiving from " + endpoint_.host + " failed: " + curl_easy_strerror(rc));
    if (got == 0) closed = true;
    return got;
}

bool RawConnection::wait(bool want_write, int millis) {
    pollfd p{};
    p.fd = static_cast<int>(socket_);
    p.events = static_cast<short>(POLLIN | (want_write ? POLLOUT : 0));
    return ::poll(&p, 1, millis) > 0;
}

}  // namespace zelmarik::net
