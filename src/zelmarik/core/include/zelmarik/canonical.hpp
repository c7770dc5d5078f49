#pragma once
// The engine's one canonical JSON form, shared by every record that has a
// canonical text (hook definitions, runtime-context records and receipts,
// program values). See docs/runtime-context.md, "Canonical text".
//
// - Object members sorted by the bytes of their UTF-8 keys, no insignificant
//   white space, strings escaped minimally (", \, control characters).
// - Integers in decimal; other numbers in shortest round-trip form (always
//   with a '.' or an exponent, so a float stays a float). NaN and infinities
//   are refused.
// - Depth and size are bounded both ways; `parse` accepts only text that is
//   exactly canonical.
// Every refusal throws std::invalid_argument (ValueError in Python).
#include <cstddef>
#include <string>
#include <string_view>

#include <zelmarik/export.hpp>
#include <zelmarik/json.hpp>

namespace zelmarik::canonical {

// The same bound as the conversion between Python values and JSON.
inline constexpr std::size_t kMaxDepth = 1000;
// The largest canonical text parsed or written.
inline constexpr std::size_t kMaxBytes = 64u * 1024u * 1024u;

// The canonical text of `value`.
ZK_API std::string dump(const json& value);

// Appends `s` as a canonical JSON string (what `dump` writes for a string),
// for writers that put a record's fields straight into one buffer. Refuses
// text that is not well-formed UTF-8.
ZK_API void append_string(std::string& out, std::string_view s);

// For digests of values that may hold any bytes (a provider's answer): as
// append_string, but a byte that is not part of well-formed UTF-8 is written
// as \u00XX, an escape canonical text never holds for such a byte. Valid text
// gives exactly the canonical form, and any bytes have a digest.
ZK_API void append_string_lossless(std::string& out, std::string_view s);

// The length (1 to 4) of the well-formed UTF-8 sequence at s[i] (no overlong
// forms, surrogates or values above U+10FFFF), or 0. Needs i < s.size().
ZK_API std::size_t utf8_length_at(std::string_view s, std::size_t i) noexcept;

// Parses `text`, which must be canonical JSON: valid UTF-8, within the depth
// and size bounds, and byte for byte what `dump` writes for its value.
ZK_API json parse(std::string_view text);

// Checks depth and size without building a value (also for text that is not
// required to be canonical, such as rows read back from a store).
ZK_API void check_bounds(std::string_view text);

// Lower-case hex SHA-256 of `bytes`.
ZK_API std::string sha256_hex(std::string_view bytes);

// A record id: `prefix` + "_" + sha256_hex(dump(body)). `body` is the record
// without its id.
ZK_API std::string make_id(std::string_view prefix, const json& body);

}  // namespace zelmarik::canonical
