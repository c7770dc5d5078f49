// The engine's shared exception types (rate limits, node interrupts, ...).
#include <zelmarik/core/errors.hpp>

namespace zelmarik {

// retry_after_seconds is stored as given, with no range check; -1, the default, means the server
// sent no hint.
RateLimitError::RateLimitError(const std::string& message, int retry_after_seconds)
    : std::runtime_error(message), retry_after_seconds_(retry_after_seconds) {}
RateLimitError::~RateLimitError() = default;

namespace graph {

// The reason becomes what() and is also kept in reason_. Details, nested path and progress start
// null until their setters are called.
NodeInterrupt::NodeInterrupt(const std::string& reason, json value, std::string node)
    : std::runtime_error(reason), reason_(reason), value_(std::move(value)), node_(std::move(node)) {}
NodeInterrupt::~NodeInterrupt() = default;

CancelledException::CancelledException(const std::string& message) : std::runtime_error(message) {}
CancelledException::~CancelledException() = default;

// A handler that catches CancelledException also catches a passed deadline, which carries this
// fixed message.
DeadlineExceeded::DeadlineExceeded() : CancelledException("zelmarik: run deadline exceeded") {}
DeadlineExceeded::~DeadlineExceeded() = default;

}  // namespace graph
}  // namespace zelmarik
