#pragma once
// The network clients' errors: one base, Error (any failed exchange), and its
// kinds: transport, time limit, HTTP status, stream limit and protocol
// failures; texts name the host, never a header or a key.
#include <stdexcept>
#include <string>

#include <zelmarik/core/export.hpp>

namespace zelmarik::net {

// Any failed exchange with a peer; callers that treat every failure alike
// catch this one type.
class ZK_API Error : public std::runtime_error {
public:
    explicit Error(const std::string& message);
    ~Error() override;
};

// A transport failure: connection refused, TLS failure, a refused URL. The
// text names the host, never a header or a key.
class ZK_API TransportError : public Error {
public:
    explicit TransportError(const std::string& message);
    ~TransportError() override;
};

// The request ran longer than its time limit.
class ZK_API TimeoutError : public TransportError {
public:
    explicit TimeoutError(const std::string& message);
    ~TimeoutError() override;
};

// The server answered with a status outside 2xx (429 and 503-with-Retry-After
// become zelmarik::RateLimitError instead).
class ZK_API HttpStatusError : public Error {
public:
    HttpStatusError(const std::string& message, long status);
    ~HttpStatusError() override;
    long status() const noexcept { return status_; }

private:
    long status_;
};

// A response broke a byte limit (one stream line, or the whole response), or
// its head did (status lines, headers and trailers, which have a limit of
// their own).
class ZK_API StreamLimitError : public Error {
public:
    enum class Part { whole, head };
    explicit StreamLimitError(const std::string& message, Part part = Part::whole);
    ~StreamLimitError() override;
    Part part() const noexcept { return part_; }

private:
    Part part_;
};

// The server's answer could not be understood (bad JSON, missing fields), or
// the server reported an error inside a successful response.
class ZK_API ProtocolError : public Error {
public:
    explicit ProtocolError(const std::string& message);
    ~ProtocolError() override;
};

}  // namespace zelmarik::net
