#pragma once
// The engine's one reader of JSON text from outside it (peer answers,
// tool-call arguments, schema files, program text handed back, stored
// records): time and memory linear in the text's size, nesting bounded, and
// a hook through which a caller's deadline or cancellation ends a long read.
// Two modes: `any` takes every JSON text (RFC 8259); `canonical` takes only
// the forms the canonical writer produces (no white space, the shortest
// escapes aside) and is what canonical::parse builds on.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <zelmarik/core/export.hpp>
#include <zelmarik/core/json.hpp>

namespace zelmarik {

class ZK_API JsonReadError : public std::runtime_error {
public:
    enum class Kind { invalid, too_deep, too_many };
    JsonReadError(Kind kind, std::size_t byte, const std::string& message);
    ~JsonReadError() override;
    Kind kind() const noexcept { return kind_; }
    // One past the offset of the byte at which the text stopped being
    // acceptable (the text's size plus one when it ended too early).
    std::size_t byte() const noexcept { return byte_; }

private:
    Kind kind_;
    std::size_t byte_;
};

enum class JsonForm {
    any,        // any JSON text, white space around tokens included
    canonical,  // no white space; integers must fit in a signed 64-bit value
    // As `any`, but an integer beyond the signed 64-bit range is read as the
    // floating-point number it stands for: the text of a script's numbers
    // (doubles), which records can then hold.
    script,
};

// Values a text may hold unless the caller bounds them lower. Every value
// costs the reader about 50 bytes beyond its text (a slot in its container
// and, for a container, its own allocation), and a Python object made of it
// about as much again; a 16 MiB answer of nothing but `[]` would hold 5.6
// million. With this bound an answer at the peers' 16 MiB cap costs at most
// a few hundred MB whatever its shape, a small multiple of its bytes.
inline constexpr std::size_t kMaxJsonValues = std::size_t{1} << 21;

// Parses one JSON document. Arrays and objects nested deeper than max_depth
// are refused (too_deep), anything else that is not JSON (or not valid UTF-8,
// or a number beyond the double range) is invalid; the message never quotes
// the text. Objects keep their members in order; a repeated name keeps its
// first place and its last value. `check`, when given, is called every few
// thousand values; an exception it throws ends the read and propagates.
// A text of more than `max_values` values (scalars, arrays and objects, the
// document itself included) is refused (too_many) when the one past the
// bound begins (kMaxJsonValues unless the caller gives a bound). The reader
// recurses once per level: keep max_depth to a few thousand.
ZK_API json read_json(std::string_view text, std::size_t max_depth, const std::function<void()>& check = {},
                      JsonForm form = JsonForm::any, std::size_t max_values = kMaxJsonValues);

// The reader's pieces for string escapes, for code that undoes them in text
// that is not one whole document (the secret masking of a server's words).
namespace json_escape {
// The value of a hexadecimal digit (either case), or -1.
ZK_API int hex_digit(char c) noexcept;
// Appends the code point `cp` (at most U+10FFFF, no surrogate) as UTF-8.
ZK_API void append_utf8(std::string& out, std::uint32_t cp);
}  // namespace json_escape

}  // namespace zelmarik
