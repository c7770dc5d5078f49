// url_secrets: the userinfo, path segments and query values of a URL, read
// with libcurl's URL parser (the one that sends them).
#include <zelmarik/net/url_secrets.hpp>

#include <algorithm>
#include <string_view>

#include <curl/curl.h>
#include <openssl/evp.h>

namespace zelmarik::net {

namespace {

constexpr std::size_t kShortestMasked = 4;
// Path segments are mostly names ("v1", "chat", "mcp"); a key or token put
// in the path is long.
constexpr std::size_t kShortestPathSegment = 8;

// Owns one libcurl URL handle for one call; part() returns an empty string when libcurl reports an
// error or gives no text, so a missing part reads the same as an empty one.
struct Url {
    CURLU* h = curl_url();
    ~Url() { curl_url_cleanup(h); }
    std::string part(CURLUPart which, unsigned flags = 0) const {
        char* out = nullptr;
        if (curl_url_get(h, which, &out, flags) != CURLUE_OK || !out) return {};
        std::string s(out);
        curl_free(out);
        return s;
    }
};

// Sizes the buffer at 4 bytes per 3 input bytes rounded up, plus one for the NUL that
// EVP_EncodeBlock writes; 5 bytes give 4*((5+2)/3)+1 = 9, then trimmed to the 8 characters
// returned.
std::string base64(std::string_view data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A query value (or, without `plus`, a path segment) decoded as a server
// reads it: %XX, and in a query '+' for a blank.
std::string url_decoded(std::string_view v, bool plus = true) {
    std::string out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (plus && v[i] == '+') {
            out.push_back(' ');
        } else if (v[i] == '%' && i + 2 < v.size() && hex_value(v[i + 1]) >= 0 && hex_value(v[i + 2]) >= 0) {
            // Example: "%41" gives 4*16+1 = 65, the byte 'A'.
            out.push_back(static_cast<char>(hex_value(v[i + 1]) * 16 + hex_value(v[i + 2])));
            i += 2;
        } else {
            out.push_back(v[i]);
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> url_secrets(const std::string& url) {
    std::vector<std::string> out;
    // Skips duplicates and pieces shorter than `shortest`; `always` bypasses only the length test.
    auto add = [&out](std::string piece, bool always = false, std::size_t shortest = kShortestMasked) {
        if ((always || piece.size() >= shortest) && std::find(out.begin(), out.end(), piece) == out.end())
            out.push_back(std::move(piece));
    };
    Url u;
    // A null handle or a URL libcurl rejects yields an empty list.
    if (!u.h || curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return out;
    // Read without CURLU_URLDECODE, these are the userinfo as written, escapes included.
    const std::string user = u.part(CURLUPART_USER), password = u.part(CURLUPART_PASSWORD);
    if (!user.empty() || !password.empty()) {
        const std::string user_text = u.part(CURLUPART_USER, CURLU_URLDECODE);
        const std::string password_text = u.part(CURLUPART_PASSWORD, CURLU_URLDECODE);
        // Both the decoded and the as-written pairs are encoded, since the two differ when the
        // userinfo holds escapes.
        add(base64(user_text + ":" + password_text), true);
        add(base64(user + ":" + password), true);
        for (const std::string* piece : {&user, &password, &user_text, &password_text}) add(*piece);
    }
    const std::string path = u.part(CURLUPART_PATH);
    std::string_view segments(path);
    // For "/v1/abcdefghij" the segments are "", "v1" and "abcdefghij"; only the last reaches the
    // 8-byte minimum.
    while (!segments.empty()) {
        const auto slash = segments.find('/');
        const std::string_view segment = segments.substr(0, slash);
        segments.remove_prefix(slash == std::string_view::npos ? segments.size() : slash + 1);
        add(std::string(segment), false, kShortestPathSegment);
        add(url_decoded(segment, false), false, kShortestPathSegment);
    }
    const std::string query = u.part(CURLUPART_QUERY);
    std::string_view rest(query);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        std::string_view item = rest.substr(0, amp);
        rest.remove_prefix(amp == std::string_view::npos ? rest.size() : amp + 1);
        // Keeps the text after the first '='; an item with no '=' is kept whole, e.g.
        // "token=ab%2Bc" adds "ab%2Bc" and "ab+c".
        if (const auto eq = item.find('='); eq != std::string_view::npos) item.remove_prefix(eq + 1);
        add(std::string(item));
        add(url_decoded(item));
    }
    return out;
}

}  // namespace zelmarik::net
