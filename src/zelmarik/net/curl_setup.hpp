#pragma once
// The libcurl set-up that the HTTP client and the raw connection share
// (defined in http.cpp): one global initialisation with counted allocations,
// the socket callbacks that make every socket the transfer loop's (and
// plain-http ones loopback only), libcurl's limit for a deadline, and a URL
// handle.
#include <cstdint>
#include <string>

#include <curl/curl.h>

#include <zelmarik/net/deadline.hpp>

namespace zelmarik::net::curl_setup {

// Once per process; throws TransportError when libcurl cannot start.
void global_init();
// libcurl's allocations that failed so far (libcurl says "out of memory" for
// a header line over its limit too: a count that moved during a transfer
// tells the two apart).
std::uint64_t failed_allocations() noexcept;
// libcurl's own limit for what is left of the deadline, a little behind its
// time point (0: none).
long curl_limit_millis(const Deadline& deadline);
// The open-socket callback's data: a plain-http request's connections may
// only go to loopback addresses, whatever the name resolved to.
extern const bool kLoopbackOnly;
extern const bool kAnyAddress;
// The open and close socket callbacks (net::open_socket, net::close_socket).
curl_socket_t open_socket_for(void* loopback_only, curlsocktype, struct curl_sockaddr* addr);
int close_socket_for(void*, curl_socket_t fd);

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

}  // namespace zelmarik::net::curl_setup
