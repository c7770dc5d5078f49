// The A2A client: fetches an agent's card and sends its JSON-RPC methods over
// HTTP; every failure becomes an A2AError naming the host only.
#include <zelmarik/a2a/client.hpp>

#include <cctype>
#include <climits>
#include <cstdio>
#include <random>
#include <stdexcept>

#include <zelmarik/core/redact.hpp>
#include <zelmarik/jsonrpc/jsonrpc.hpp>
#include <zelmarik/net/deadline.hpp>
#include <zelmarik/net/errors.hpp>
#include <zelmarik/net/http.hpp>
#include <zelmarik/net/url_secrets.hpp>

namespace zelmarik::a2a {

namespace {

constexpr const char* kCardPath = "/.well-known/agent-card.json";
// An agent card is a small document.
constexpr std::size_t kMaxCardBytes = 1024 * 1024;

std::string new_message_id() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    const std::uint64_t hi = rng(), lo = rng();
    unsigned char b[16];
    for (int i = 0; i < 8; ++i) {
        b[i] = static_cast<unsigned char>(hi >> (56 - 8 * i));
        b[8 + i] = static_cast<unsigned char>(lo >> (56 - 8 * i));
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    char out[37];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

std::string card_url(const std::string& base) {
    std::string url = base;
    // The card lives below the base URL's path; a query or fragment does not
    // belong to that path.
    if (auto q = url.find_first_of("?#"); q != std::string::npos) url.erase(q);
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url + kCardPath;
}

// "scheme://host[:port]" with the scheme's default port left out, for
// comparing where two URLs point.
std::string origin_of(const net::Endpoint& ep) {
    std::string host = ep.host;
    for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string default_port = ep.scheme == "https" ? ":443" : ":80";
    if (host.size() > default_port.size() && host.ends_with(default_port) && host[0] != '[')
        host.erase(host.size() - default_port.size());
    else if (host.size() > default_port.size() && host.ends_with("]" + default_port))
        host.erase(host.size() - default_port.size());
    return ep.scheme + "://" + host;
}

bool is_message(const json& result) {
    if (!result.is_object()) return false;
    auto kind = result.find("kind");
    if (kind != result.end()) return *kind == "message";
    return result.contains("messageId") && !result.contains("status");
}

// Longest piece of a task id quoted in a message.
constexpr std::size_t kQuotedIdBytes = 200;

std::string quoted_id(const std::string& id) {
    return "\"" + server_excerpt(id, {}, kQuotedIdBytes, ExcerptStyle::one_line) + "\"";
}

// `answered`, the id of the task an answer is about, when it is the task
// asked for; an A2AError naming both otherwise.
void require_task(const std::string& method, const std::string& asked, const std::string& answered) {
    if (answered == asked) return;
    throw A2AError("A2A " + method + " failed: the agent answered about task " + quoted_id(answered) +
                   ", not about task " + quoted_id(asked) + " that was asked for");
}

}  // namespace

A2AError::A2AError(const std::string& message) : std::runtime_error(message) {}
A2AError::~A2AError() = default;


A2AClient::A2AClient(std::string base_url) : base_url_(std::move(base_url)) {
    net::check_endpoint(base_url_, true);  // names the host only
    http_ = std::make_unique<net::HttpClient>(net::HttpClient::Connections::per_request);
}

A2AClient::~A2AClient() = default;

// The agent's words may echo the credentials of the URLs (userinfo, query
// values): they are masked in every text quoted from it.
std::vector<std::string> A2AClient::secrets_for(const std::string& url) const {
    std::vector<std::string> secrets = net::url_secrets(base_url_);
    for (auto& piece : net::url_secrets(url))
        if (std::find(secrets.begin(), secrets.end(), piece) == secrets.end()) secrets.push_back(std::move(piece));
    return secrets;
}

void A2AClient::set_timeout(std::chrono::seconds timeout) {
    if (timeout.count() < 1)
        throw std::invalid_argument("A2AClient timeout must be at least 1 second (got " +
                                    std::to_string(timeout.count()) + ")");
    std::lock_guard lock(mu_);
    timeout_seconds_ = timeout.count();
}

int A2AClient::timeout_seconds() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::min<std::int64_t>(timeout_seconds_, INT_MAX / 1000));
}

AgentCard A2AClient::fetch_agent_card(bool force) {
    if (!force) {
        std::lock_guard lock(mu_);
        if (card_) return *card_;
    }
    jsonrpc::Exchange ex;
    ex.url = card_url(base_url_);
    ex.secrets = secrets_for(ex.url);
    ex.max_response_bytes = kMaxCardBytes;
    const net::Deadline deadline(timeout_seconds(), jsonrpc::host_of(ex.url));
    AgentCard card;
    try {
        card = agent_card_from_json(jsonrpc::get_json(*http_, ex, deadline));
    } catch (const net::Error& e) {
        throw A2AError(std::string("A2A agent card fetch failed: ") + e.what());
    }
    std::lock_guard lock(mu_);
    card_ = card;
    return card;
}

std::string A2AClient::endpoint(const std::string& method) {
    // The card is read when the caller asks for it, never behind a request's
    // back: each request stays one connection.
    std::string url;
    {
        std::lock_guard lock(mu_);
        if (!card_) return base_url_;
        url = card_->url;
    }
    if (url.empty()) return base_url_;
    if (auto f = url.find('#'); f != std::string::npos) url.erase(f);
    const net::Endpoint base = net::check_endpoint(base_url_, true);
    net::Endpoint named;
    try {
        named = net::check_endpoint(url, true);
    } catch (const std::invalid_argument& e) {
        throw A2AError("A2A " + method + " failed: the agent card names an endpoint this client refuses (" +
                       e.what() + ")");
    }
    // The card comes from the agent; it may move the endpoint within the
    // agent's own origin, never send this client's requests elsewhere.
    if (origin_of(named) != origin_of(base))
        throw A2AError("A2A " + method + " failed: the agent card names an endpoint on another origin (" +
                       named.scheme + "://" + named.host + "); this client sends requests only to " +
                       base.scheme + "://" + base.host);
    return url;
}

json A2AClient::call(const std::string& method, json params) {
    jsonrpc::Exchange ex;
    ex.url = endpoint(method);
    ex.secrets = secrets_for(ex.url);
    // The time limit covers the whole call: sending, reading and parsing.
    const net::Deadline deadline(timeout_seconds(), jsonrpc::host_of(ex.url));
    thread_local std::mt19937_64 ids{std::random_device{}()};
    const auto id = static_cast<std::int64_t>(ids() >> 12);
    try {
        jsonrpc::Reply reply =
            jsonrpc::post(*http_, ex, deadline, jsonrpc::make_request(id, method, std::move(params)));
        return jsonrpc::take_result(std::move(reply.message), method, ex.secrets);
    } catch (const net::Error& e) {
        throw A2AError("A2A " + method + " failed: " + e.what());
    }
}

Task A2AClient::send_message_sync(const std::string& text, const std::string& task_id,
                                  const std::string& context_id) {
    Message msg;
    msg.message_id = new_message_id();
    msg.role = Role::User;
    msg.parts.push_back(Part::text_part(text));
    if (!task_id.empty()) msg.task_id = task_id;
    if (!context_id.empty()) msg.context_id = context_id;
    json params = json::object();
    params["message"] = to_json(msg);
    json result = call("message/send", std::move(params));
    if (!is_message(result)) {
        Task task = task_from_json(std::move(result));
        if (!task_id.empty()) require_task("message/send", task_id, task.id);
        return task;
    }
    Message answer = message_from_json(std::move(result));
    if (!task_id.empty() && answer.task_id) require_task("message/send", task_id, *answer.task_id);
    Task task;
    task.id = answer.task_id.value_or(task_id);
    task.context_id = answer.context_id.value_or(context_id);
    task.status.state = TaskState::Completed;
    task.status.message = answer;
    task.history.push_back(std::move(msg));
    task.history.push_back(std::move(answer));
    return task;
}

Task A2AClient::get_task(const std::string& task_id, std::int32_t history_length) {
    if (task_id.empty()) throw std::invalid_argument("task_id must not be empty");
    if (history_length < 0) throw std::invalid_argument("history_length must not be negative");
    json params = json::object();
    params["id"] = task_id;
    if (history_length > 0) params["historyLength"] = history_length;
    Task task = task_from_json(call("tasks/get", std::move(params)));
    require_task("tasks/get", task_id, task.id);
    return task;
}

Task A2AClient::cancel_task(const std::string& task_id) {
    if (task_id.empty()) throw std::invalid_argument("task_id must not be empty");
    json params = json::object();
    params["id"] = task_id;
    Task task = task_from_json(call("tasks/cancel", std::move(params)));
    require_task("tasks/cancel", task_id, task.id);
    return task;
}

}  // namespace zelmarik::a2a
