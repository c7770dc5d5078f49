#pragma once
// The engine's one canonical JSON form, shared by every record that has a
// canonical text (hook definitions, runtime-context records and receipts,
// program values). See docs/runtime-context.md, "Canonical text".
//
// - Object members sorted by the bytes of their UTF-8 keys, no insignificant
//   white space, strings escaped minimally (", \, control characters).
// - Integers in decimal, within the signed 64-bit range; other numbers in
//   the shortest round-trip form, laid out as docs/runtime-context.md says
//   (always with a '.' or an exponent, so a float stays a float). NaN and
//   infinities are refused.
// - Depth and size are bounded both ways; `parse` accepts only text that is
//   exactly canonical.
// Every refusal throws std::invalid_argument (ValueError in Python).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zelmarik/core/export.hpp>
#include <zelmarik/core/json.hpp>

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

// Appends the canonical text of `value`, which sits at nesting level `depth`
// of the whole text (1 for the whole text itself): the depth bound counts
// from there.
ZK_API void append_json(std::string& out, const json& value, std::size_t depth = 1);

// For digests of values that may hold any bytes (a provider's answer): as
// append_string, but a byte that is not part of well-formed UTF-8 is written
// as \u00XX, an escape canonical text never holds for such a byte. Valid text
// gives exactly the canonical form, and any bytes have a digest.
ZK_API void append_string_lossless(std::string& out, std::string_view s);

// The length (1 to 4) of the well-formed UTF-8 sequence at s[i] (no overlong
// forms, surrogates or values above U+10FFFF), or 0. Needs i < s.size().
ZK_API std::size_t utf8_length_at(std::string_view s, std::size_t i) noexcept;

// The offset of the first byte at which text stops being well-formed UTF-8
// (overlong forms, surrogates and values above U+10FFFF included), or npos.
ZK_API std::size_t utf8_error_at(std::string_view text) noexcept;

// Parses `text`, which must be canonical JSON: valid UTF-8, within the depth
// and size bounds, and byte for byte what `dump` writes for its value. A
// text stored before numbers took their shortest form is accepted when it is
// what `dump` wrote then; `earlier_numbers` (when given) says so, and a
// caller that checks an id made from the text makes it in an EarlierNumbers
// scope.
ZK_API json parse(std::string_view text, bool* earlier_numbers = nullptr);

// Parses `text` within the depth and size bounds without requiring the
// canonical form, for callers that rebuild the canonical text of what they
// read and compare it with `text` themselves (the records' `parse`): the text
// is then written once instead of twice. `earlier_numbers` is set when the
// text's floating-point numbers are in the earlier form: rebuild it in an
// EarlierNumbers scope.
ZK_API json parse_bounded(std::string_view text, bool* earlier_numbers = nullptr);

// While alive (and constructed with `on`), floating-point numbers written on
// this thread take the form texts had before they took the shortest one, so
// that a stored text and its id read back as they were stored.
class ZK_API EarlierNumbers {
public:
    explicit EarlierNumbers(bool on = false);
    ~EarlierNumbers();
    // Turns the earlier form on (or leaves it as the scope began).
    void set(bool on);
    EarlierNumbers(const EarlierNumbers&) = delete;
    EarlierNumbers& operator=(const EarlierNumbers&) = delete;

private:
    bool saved_;
};

// Lower-case hex SHA-256 of `bytes`.
ZK_API std::string sha256_hex(std::string_view bytes);

// A record id: `prefix` + "_" + sha256_hex(dump(body)). `body` is the record
// without its id.
ZK_API std::string make_id(std::string_view prefix, const json& body);

// One JSON object in canonical form, written straight from a record's
// fields without a JSON tree: each value is written as it is added, into one
// buffer, and the members are put in key order when the text is made.
// Keys are held by view: give string literals (or text that outlives the
// writer).
class ZK_API ObjectWriter {
public:
    ObjectWriter();
    ~ObjectWriter();

    void add_string(std::string_view key, std::string_view value);
    void add_uint(std::string_view key, std::uint64_t value);
    void add_int(std::string_view key, std::int64_t value);
    void add_bool(std::string_view key, bool value);
    void add_strings(std::string_view key, const std::vector<std::string>& values);
    void add_json(std::string_view key, const json& value);
    // A value the caller writes itself: `write(buffer)` appends its
    // canonical text to the buffer.
    template <class Write>
    void add_written(std::string_view key, Write&& write) {
        const std::size_t begin = values_.size();
        write(values_);
        members_.push_back(Member{key, begin, values_.size()});
    }

    // The canonical text of the object.
    std::string text() const;
    // A record's id and text: the id is `prefix` + "_" + sha256_hex of the
    // text without an "id" member (see make_id), and the text is the object
    // with that id as its "id" member. No member may be named "id".
    std::pair<std::string, std::string> seal(std::string_view prefix) const;

private:
    struct Member {
        std::string_view key;
        std::size_t begin, end;  // the value in values_
    };
    // The text in key order; `id_at` receives where an "id" member belongs.
    std::string sorted_text(std::size_t* id_at) const;

    std::string values_;
    std::vector<Member> members_;
};

}  // namespace zelmarik::canonical
