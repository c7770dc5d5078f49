#pragma once
// The HTTP (and WebSocket) side shared by OpenAIProvider and SchemaProvider.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include <zelmarik/core/chat.hpp>
#include <zelmarik/core/json.hpp>
#include <zelmarik/net/deadline.hpp>
#include <zelmarik/net/http.hpp>
#include <zelmarik/llm/schema.hpp>
#include <zelmarik/core/provider.hpp>

namespace zelmarik::llm::detail {

struct ClientSettings {
    std::string label;  // names the provider in error texts
    std::string api_key;
    std::string base_url;
    std::string auth_header;
    std::string auth_prefix;
    std::string default_model;
    int timeout_seconds = 60;
    json routing;
    bool allow_insecure_loopback = false;
    std::size_t max_line_bytes = 65536;
    std::size_t max_response_bytes = 16777216;
    bool use_websocket = false;
    std::size_t ws_max_handshake_bytes = 65536;
    std::size_t ws_max_frame_bytes = 16777216;
    std::size_t ws_max_message_bytes = 16777216;
    // What no text taken from a server may show: the key, and the
    // credentials the base URL carries (net::url_secrets). Set by
    // SchemaClient from the fields above.
    std::vector<std::string> secrets;
};

// The settings both provider configurations have under the same names.
template <class Config>
ClientSettings common_settings(const Config& config, std::string label) {
    ClientSettings s;
    s.label = std::move(label);
    s.api_key = config.api_key;
    s.default_model = config.default_model;
    s.timeout_seconds = config.timeout_seconds;
    s.routing = config.provider_routing;
    s.allow_insecure_loopback = config.allow_insecure_loopback;
    s.max_line_bytes = config.max_stream_line_bytes;
    s.max_response_bytes = config.max_stream_response_bytes;
    return s;
}

// Answers nest no deeper than this (arrays and objects).
constexpr std::size_t kMaxAnswerDepth = 512;

// Server text for an error message: the secrets hidden, one line of UTF-8,
// cut short.
std::string excerpt(const ClientSettings& s, std::string_view text);

// Parses one JSON document of a server's answer, in time linear in its size.
// Text that is not UTF-8, nests deeper than kMaxAnswerDepth or is not JSON
// throws ProtocolError naming the provider, what (e.g. "the response") and
// the host. `check` (may be empty) is called now and then during the parse:
// the call's deadline and cancellation.
json parse_answer(const ClientSettings& s, const std::string& host, std::string_view text, const std::string& what,
                  const std::function<void()>& check = {});

class SchemaClient {
public:
    // Checks the settings against the schema; throws std::invalid_argument.
    SchemaClient(std::shared_ptr<const Schema> schema, ClientSettings settings);
    ~SchemaClient();

    // One call; streamed (server-sent events, or WebSocket messages when so
    // configured) when on_chunk is given, whole otherwise. Its time limit
    // counts from now.
    ChatCompletion complete(const CompletionParams& params, const ChunkCallback* on_chunk);
    // The same within `deadline`, the call's one deadline (deadline_for).
    ChatCompletion complete(const CompletionParams& params, const ChunkCallback* on_chunk,
                            const net::Deadline& deadline);
    // The awaitable form: the HTTP transfer or the WebSocket exchange waits
    // on the transfer loop, and what arrives is read on the awaiting
    // coroutine's executor.
    asio::awaitable<ChatCompletion> complete_async(const CompletionParams& params, const ChunkCallback* on_chunk,
                                                   const net::Deadline& deadline);
    // The one deadline of a call asked for at `started`: its timeout (the
    // call's, else the client's), the run's cancel, and the host it names.
    net::Deadline deadline_for(const CompletionParams& params,
                               net::Deadline::Clock::time_point started = net::Deadline::Clock::now()) const;

    const Schema& schema() const noexcept { return *schema_; }

private:
    asio::awaitable<ChatCompletion> complete_http(const CompletionParams& params, const ChunkCallback* on_chunk,
                                                  const net::Deadline& deadline);
    asio::awaitable<ChatCompletion> complete_websocket(const CompletionParams& params, const ChunkCallback* on_chunk,
                                                       const net::Deadline& deadline);
    std::string url_for(const std::string& endpoint, const std::string& model) const;
    net::HttpRequest request_for(const CompletionParams& params, std::string url, std::string body) const;
    [[noreturn]] void fail_status(const net::HttpResponse& response, const std::string& host) const;
    [[noreturn]] void rethrow_redacted() const;

    std::shared_ptr<const Schema> schema_;
    ClientSettings s_;
    std::string host_;
    net::HttpClient http_;
};

}  // namespace zelmarik::llm::detail
