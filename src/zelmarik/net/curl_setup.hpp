#pragma once
// The libcurl set-up that the HTTP client and the raw connection share
// (defined in http.cpp): one global initialisation with counted allocations,
// the options every connection gets, libcurl's limit for a deadline, and a
// URL handle.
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
// What every handle of ours gets: its URL and scheme (https, or plain http
// to loopback addresses only, whatever the name resolved to, and never
// through a proxy), the peer's certificate checked, no signals, libcurl's
// error text into `errbuf`, and sockets that are the transfer loop's
// (net::open_socket, net::close_socket).
void connection_options(CURL* h, const std::string& url, bool plain_http, char* errbuf);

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
