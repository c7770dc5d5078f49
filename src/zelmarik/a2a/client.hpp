#pragma once
// Client for one A2A agent: the agent card read from
// "/.well-known/agent-card.json" below the base URL, JSON-RPC requests POSTed
// to the base URL until the card has been fetched, then to the endpoint the
// card names (its "url"), which must lie on the base URL's origin. Every
// operation may be called from several threads at once.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include <zelmarik/a2a/types.hpp>
#include <zelmarik/core/engine/fork_safe_mutex.hpp>
#include <zelmarik/core/export.hpp>

namespace zelmarik::net {
class HttpClient;
}

namespace zelmarik::a2a {

// A failed exchange with an agent: transport, time limit, HTTP status, a
// malformed answer, or a JSON-RPC error answered by the agent.
class ZK_API A2AError : public std::runtime_error {
public:
    explicit A2AError(const std::string& message);
    ~A2AError() override;
};

class ZK_API A2AClient {
public:
    // https:// to any host, http:// to a loopback host; throws
    // std::invalid_argument otherwise.
    explicit A2AClient(std::string base_url);
    ~A2AClient();
    A2AClient(const A2AClient&) = delete;
    A2AClient& operator=(const A2AClient&) = delete;

    const std::string& base_url() const noexcept { return base_url_; }

    // Per-request limit; 30 s until changed. Throws std::invalid_argument
    // for less than one second.
    void set_timeout(std::chrono::seconds timeout);

    // The card, fetched on the first call and kept; force fetches it again.
    AgentCard fetch_agent_card(bool force = false);
    // message/send with text as one text part; an empty id is left out. An
    // agent that answers with a message instead of a task gets it wrapped in
    // a completed task (history: the sent message and the answer).
    // With a task id, an answer about another task (a task, or a message
    // naming one) is an A2AError naming both ids, as with get_task and
    // cancel_task.
    Task send_message_sync(const std::string& text, const std::string& task_id, const std::string& context_id);
    // tasks/get; history_length 0 leaves the choice to the agent.
    Task get_task(const std::string& task_id, std::int32_t history_length = 0);
    Task cancel_task(const std::string& task_id);

private:
    // Where requests go: the endpoint of the fetched card, the base URL
    // before one was fetched. Throws A2AError for a card that names another
    // origin.
    std::string endpoint(const std::string& method);
    json call(const std::string& method, json params);
    int timeout_seconds() const;
    // What texts quoted from the agent mask for a request to `url`.
    std::vector<std::string> secrets_for(const std::string& url) const;

    std::string base_url_;
    std::unique_ptr<net::HttpClient> http_;
    // Held only to read or change the two fields below (a forked child finds it free).
    mutable ForkSafeMutex mu_;
    std::int64_t timeout_seconds_ = 30;
    std::optional<AgentCard> card_;
};

}  // namespace zelmarik::a2a
