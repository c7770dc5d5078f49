#pragma once
// Names and keys quoted in error texts: control bytes (a NUL among them, which
// would end the text where it is read as a C string) are written as \xNN.
#include <string>
#include <string_view>

namespace zelmarik::graph::detail {

inline std::string printable(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0f]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

}  // namespace zelmarik::graph::detail
