// The network clients' errors.
#include <zelmarik/net/errors.hpp>

namespace zelmarik::net {

TransportError::TransportError(const std::string& message) : std::runtime_error(message) {}
TransportError::~TransportError() = default;

TimeoutError::TimeoutError(const std::string& message) : TransportError(message) {}
TimeoutError::~TimeoutError() = default;

HttpStatusError::HttpStatusError(const std::string& message, long status)
    : std::runtime_error(message), status_(status) {}
HttpStatusError::~HttpStatusError() = default;

StreamLimitError::StreamLimitError(const std::string& message) : std::runtime_error(message) {}
StreamLimitError::~StreamLimitError() = default;

ProtocolError::ProtocolError(const std::string& message) : std::runtime_error(message) {}
ProtocolError::~ProtocolError() = default;

}  // namespace zelmarik::net
