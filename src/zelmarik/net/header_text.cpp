// HTTP head text: lower-case names, trimmed values, header lines.
#include <zelmarik/net/header_text.hpp>

namespace zelmarik::net {

// Works on a copy, byte by byte, and only A to Z change, so "Content-Type" gives "content-type"
// and bytes above 127 pass through.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The result views the caller's buffer, so that text must outlive it; an all-blank input gives an
// empty view.
std::string_view trim_blanks(std::string_view s) noexcept {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// The first colon splits the line, so "Host: a:443" gives name "host" and value "a:443"; a
// repeated name is appended again, not merged.
void add_header_line(HeaderList& headers, std::string_view line) {
    line = trim_blanks(line);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    headers.emplace_back(lower_ascii(trim_blanks(line.substr(0, colon))),
                         std::string(trim_blanks(line.substr(colon + 1))));
}

}  // namespace zelmarik::net
