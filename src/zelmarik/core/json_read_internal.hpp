#pragma once
// What the canonical writer shares with the one reader: the reader's
// canonical mode and the table of bytes that stand for themselves. Internal
// to the core.
#include <cstddef>
#include <string_view>

#include <zelmarik/core/json.hpp>

namespace zelmarik::json_read_detail {

// Whether an ASCII byte stands for itself inside a JSON string (no escape),
// by table: the canonical writer and the reader of outside text share it.
struct PlainBytes {
    bool plain[256] = {};
    constexpr PlainBytes() {
        for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
    }
};
inline constexpr PlainBytes kPlainBytes;

// Reads `text` in the canonical mode. `earlier_numbers` is set when a
// floating-point number is written not in the shortest form but in the form
// texts stored before had (see number_text.hpp); a number in neither form is
// left for the caller's comparison of the text written back.
json read_canonical(std::string_view text, std::size_t max_depth, bool* earlier_numbers);

}  // namespace zelmarik::json_read_detail
