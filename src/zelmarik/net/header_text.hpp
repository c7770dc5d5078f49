#pragma once
// HTTP head text shared by the HTTP client and the WebSocket upgrade: names
// in lower case, values without the blanks around them, one "name: value"
// line added to a header list.
#include <string>
#include <string_view>

#include <zelmarik/core/export.hpp>
#include <zelmarik/net/http.hpp>

namespace zelmarik::net {

// ASCII letters in lower case; other bytes as they are.
ZK_API std::string lower_ascii(std::string_view text);

// Without the spaces and tabs before it, nor the spaces, tabs, CR and LF after it.
ZK_API std::string_view trim_blanks(std::string_view text) noexcept;

// Appends the header of one head line ("name: value"): the name trimmed and
// in lower case, the value trimmed. A line without a colon adds nothing.
ZK_API void add_header_line(HeaderList& headers, std::string_view line);

}  // namespace zelmarik::net
