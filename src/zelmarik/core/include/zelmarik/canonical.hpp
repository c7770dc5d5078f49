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
