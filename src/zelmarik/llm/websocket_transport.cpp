#include <zelmarik/llm/errors.hpp>

#include "schema_client.hpp"

namespace zelmarik::llm::detail {

ChatCompletion SchemaClient::complete_websocket(const CompletionParams&, const ChunkCallback*) {
    throw TransportError(s_.label + ": the WebSocket transport is not built");
}

}  // namespace zelmarik::llm::detail
