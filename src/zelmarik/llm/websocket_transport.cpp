// The WebSocket transport of SchemaProvider: the request rendered as the
// schema's WebSocket message, sent through net's WebSocket exchange; every
// message that comes back is one event for the schema's stream rules, until
// a terminal event arrives. The exchange waits on the transfer loop; what
// arrives is read on the awaiting coroutine's executor.
#include <functional>
#include <string>

#include <zelmarik/core/json_text.hpp>
#include <zelmarik/net/deadline.hpp>
#include <zelmarik/net/errors.hpp>
#include <zelmarik/net/header_text.hpp>
#include <zelmarik/net/websocket.hpp>

#include "schema_client.hpp"
#include "schema_rules.hpp"

namespace zelmarik::llm::detail {

asio::awaitable<ChatCompletion> SchemaClient::complete_websocket(const CompletionParams& params,
                                                                 const ChunkCallback* on_chunk,
                                                                 const net::Deadline& deadline) {
    const auto& rules = schema_->rules();
    const std::string model = params.model.empty() ? s_.default_model : params.model;
    const std::string message =
        dump_compact(render_ws_message(rules, render_request(rules, params, model, false, s_.routing)));
    // Reading, parsing and checking what came back keep to the call's deadline.
    const std::function<void()> check = [&deadline] { deadline.check("WebSocket exchange with"); };

    net::WebSocketExchange ex;
    ex.url = url_for(rules.ws_endpoint, model);
    ex.allow_insecure_loopback = s_.allow_insecure_loopback;
    for (const auto& [name, value] : schema_->headers) {
        const std::string lower = net::lower_ascii(name);
        if (lower != "content-type" && lower != "accept") ex.headers.emplace_back(name, value);
    }
    if (!s_.api_key.empty() && !s_.auth_header.empty())
        ex.headers.emplace_back(s_.auth_header, s_.auth_prefix + s_.api_key);
    ex.label = s_.label;
    ex.max_handshake_bytes = s_.ws_max_handshake_bytes;
    ex.max_frame_bytes = s_.ws_max_frame_bytes;
    ex.max_message_bytes = s_.ws_max_message_bytes;
    ex.max_response_bytes = s_.max_response_bytes;
    ex.on_refused = [this](const net::HttpResponse& refusal) { fail_status(refusal, host_); };
    Accumulator acc(rules, s_.label, on_chunk, s_.secrets, host_);
    ex.on_message = [&](std::string_view text) {
        const json data = parse_answer(s_, host_, text, "a WebSocket message", check);
        std::string event;
        if (auto t = data.find("type"); t != data.end() && t->is_string()) event = t->get<std::string>();
        acc.event(event, data);
        for (const auto& terminal : rules.ws_terminal_events)
            if (event == terminal) return true;
        return false;
    };
    co_await net::exchange_websocket(ex, deadline, message);
    if (!acc.recognised())
        throw ProtocolError(s_.label + ": the WebSocket answer from " + host_ + " holds no completion");
    acc.check_tool_arguments(true, check);
    co_return acc.finish();
}

}  // namespace zelmarik::llm::detail
