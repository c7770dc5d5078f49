// The network clients' errors.
#include <zelmarik/net/errors.hpp>

namespace zelmarik::net {

// Each constructor passes its text up to std::runtime_error, so what() returns the message as
// given for every kind below.
Error::Error(const std::string& message) : std::runtime_error(message) {}
Error::~Error() = default;

TransportError::TransportError(const std::string& message) : Error(message) {}
TransportError::~TransportError() = default;

// TimeoutError derives from TransportError, so a handler that catches TransportError catches
// timeouts too.
TimeoutError::TimeoutError(const std::string& message) : TransportError(message) {}
TimeoutError::~TimeoutError() = default;

// The status is kept apart from the text and read back through status().
HttpStatusError::HttpStatusError(const std::string& message, long status)
    : Error(message), status_(status) {}
HttpStatusError::~HttpStatusError() = default;

// part_ records whether the whole response or only its head broke a limit.
StreamLimitError::StreamLimitError(const std::string& message, Part part) : Error(message), part_(part) {}
StreamLimitError::~StreamLimitError() = default;

ProtocolError::ProtocolError(const std::string& message) : Error(message) {}
ProtocolError::~ProtocolError() = default;

}  // namespace zelmarik::net
