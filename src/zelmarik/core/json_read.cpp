// The one reader of JSON text: a recursive descent over the bytes that builds
// the value itself. The library's DOM parser looks every new member's name up
// by scanning the members before it (the engine's objects keep insertion
// order), which makes a large object cost time quadratic in its size: members
// go in through MemberInserter instead (a name index past a few members).
// Strings are copied in runs, not byte by byte. Nesting is checked before a
// level is entered, so the stack never holds more than max_depth levels.
#include <zelmarik/core/json_read.hpp>

#include <zelmarik/core/canonical.hpp>
#include <zelmarik/core/json_members.hpp>

#include <charconv>
#include <cstdlib>
#include <string>

#include "json_read_internal.hpp"
#include "number_text.hpp"

namespace zelmarik {

// The byte offset is stored as given; every throw in the reader passes the offset of the offending
// byte plus one, so a text that ends too early reports its size plus one.
JsonReadError::JsonReadError(Kind kind, std::size_t byte, const std::string& message)
    : std::runtime_error(message), kind_(kind), byte_(byte) {}
JsonReadError::~JsonReadError() = default;

namespace {

// Values between two calls of the caller's check.
constexpr std::size_t kCheckEvery = 4096;

// One Reader parses one document. p_ moves forward through [begin_, end_) and never goes back.
// read() recurses once per nesting level, and values_ counts every value begun, containers
// included.
class Reader {
public:
    // The check hook is kept only when it holds a callable, so counted() never calls an empty
    // std::function. The form sets two flags: any gives any_ true and signed_only_ false,
    // canonical gives false and true, and script gives true and true.
    Reader(std::string_view text, std::size_t max_depth, const std::function<void()>* check, JsonForm form,
           bool* earlier_numbers, std::size_t max_values = SIZE_MAX)
        : begin_(text.data()),
          p_(text.data()),
          end_(text.data() + text.size()),
          max_depth_(max_depth),
          max_values_(max_values),
          check_(check != nullptr && *check ? check : nullptr),
          any_(form != JsonForm::canonical),
          signed_only_(form != JsonForm::any),
          earlier_numbers_(earlier_numbers) {}

    // The document is read at depth 1. Anything left after its trailing space is refused: in the
    // any form, "1 2" fails at byte 3.
    json document() {
        space();
        json value = read(1);
        space();
        if (p_ != end_) bad(p_);
        return value;
    }

private:
    // `at` may equal end_, which gives the text's size plus one.
    [[noreturn]] void bad(const char* at, const char* why = "not valid JSON") const {
        throw JsonReadError(JsonReadError::Kind::invalid, static_cast<std::size_t>(at - begin_) + 1, why);
    }

    // In the canonical form no white space is skipped, so a space byte fails at the next token
    // check instead.
    void space() {
        if (!any_) return;
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    // Only the word itself is matched; "nullx" fails in the caller, which then finds 'x' where it
    // expects ',', ']', '}' or the end.
    void literal(std::string_view word) {
        for (char c : word) {
            if (p_ == end_ || *p_ != c) bad(p_);
            ++p_;
        }
    }

    // The count is raised before the value is parsed, so with a bound of 3 the fourth value is
    // refused as it begins. The hook runs on values 4096, 8192 and so on.
    void counted() {
        ++values_;
        if (values_ > max_values_)
            throw JsonReadError(JsonReadError::Kind::too_many, static_cast<std::size_t>(p_ - begin_) + 1,
                                "more than " + std::to_string(max_values_) + " values");
        if (check_ != nullptr && values_ % kCheckEvery == 0) (*check_)();
    }

    // `depth` is the level of the container being opened. With max_depth 1, "[1]" passes (1 > 1 is
    // false), but the inner '[' of "[[1]]" enters at 2 and is refused. Scalars never call this.
    void enter(std::size_t depth) const {
        if (depth > max_depth_)
            throw JsonReadError(JsonReadError::Kind::too_deep, static_cast<std::size_t>(p_ - begin_) + 1,
                                "nested deeper than " + std::to_string(max_depth_) + " levels");
    }

    json read(std::size_t depth) {
        // Empty text, or a value expected where the text ends.
        if (p_ == end_) bad(p_);
        counted();
        // Any first byte that is not one of these goes to number(), which refuses everything that
        // is not '-' or a digit.
        switch (*p_) {
            case 'n': literal("null"); return json(nullptr);
            case 't': literal("true"); return json(true);
            case 'f': literal("false"); return json(false);
            case '"': {
                // The decoded bytes go straight into the value's own string, with no temporary
                // copy.
                json s(json::value_t::string);
                string(s.get_ref<std::string&>());
                return s;
            }
            case '[': {
                enter(depth);
                ++p_;
                json a(json::value_t::array);
                space();
                // Only "[]" is handled here. In "[,]" or "[1,]", read() meets ',' or ']' and
                // number() refuses it.
                if (p_ != end_ && *p_ == ']') {
                    ++p_;
                    return a;
                }
                auto& items = a.get_ref<json::array_t&>();
                for (;;) {
                    space();
                    items.push_back(read(depth + 1));
                    space();
                    if (p_ == end_) bad(p_);
                    if (*p_ == ']') {
                        ++p_;
                        return a;
                    }
                    if (*p_ != ',') bad(p_);
                    ++p_;
                }
            }
            case '{': {
                enter(depth);
                ++p_;
                json o(json::value_t::object);
                space();
                if (p_ != end_ && *p_ == '}') {
                    ++p_;
                    return o;
                }
                // Built only for a non-empty object. It points into o's member container, which
                // stays put when o is moved on return.
                MemberInserter members(o);
                for (;;) {
                    space();
                    // Names must be strings; a bare or missing name fails here.
                    if (p_ == end_ || *p_ != '"') bad(p_);
                    std::string key;
                    string(key);
                    space();
                    if (p_ == end_ || *p_ != ':') bad(p_);
                    ++p_;
                    space();
                    // A repeated name keeps its first place and its last
                    // value (a canonical text then differs from its value's).
                    members.put(std::move(key), read(depth + 1));
                    space();
                    if (p_ == end_) bad(p_);
                    if (*p_ == '}') {
                        ++p_;
                        return o;
                    }
                    if (*p_ != ',') bad(p_);
                    ++p_;
                }
            }
            default: return number();
        }
    }

    // At the opening quote; appends the decoded string to `out`.
    void string(std::string& out) {
        // `rest` is the whole remaining text. `i` scans it, and `run` marks the first byte not yet
        // appended, so unescaped bytes are copied in one append per run.
        ++p_;
        const std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
        std::size_t i = 0, run = 0;
        while (i < rest.size()) {
            const auto c = static_cast<unsigned char>(rest[i]);
            if (c == '"') {
                out.append(rest.data() + run, i - run);
                p_ += i + 1;
                return;
            }
            // Bytes 0x20 to 0x7F other than '"' and '\\' only lengthen the run.
            if (json_read_detail::kPlainBytes.plain[c]) {
                ++i;
                continue;
            }
            // A multi-byte UTF-8 sequence is validated as a whole and left in the run, copied as
            // written.
            if (c >= 0x80) {
                const std::size_t len = canonical::utf8_length_at(rest, i);
                if (len == 0) bad(p_ + i, "not valid UTF-8");
                i += len;
                continue;
            }
            if (c != '\\') bad(p_ + i);  // a raw control character
            // The run before the escape is flushed first, so the escape's output lands after it.
            out.append(rest.data() + run, i - run);
            // A backslash that is the last byte of the text.
            if (i + 1 >= rest.size()) bad(end_);
            switch (rest[i + 1]) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    std::uint32_t cp = unit(rest, i + 2);
                    i += 4;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {  // a surrogate pair
                        if (i + 3 >= rest.size() || rest[i + 2] != '\\' || rest[i + 3] != 'u') bad(p_ + i + 2);
                        const std::uint32_t low = unit(rest, i + 4);
                        if (low < 0xDC00 || low > 0xDFFF) bad(p_ + i + 2);
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        i += 6;
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        // p_ + i - 4 is the backslash of the lone escape.
                        bad(p_ + i - 4);  // a lone low surrogate
                    }
                    json_escape::append_utf8(out, cp);
                    break;
                }
                // An escape letter outside the set above.
                default: bad(p_ + i + 1);
            }
            // Skips the backslash and its letter; the next run begins after the whole escape.
            i += 2;
            run = i;
        }
        // The text ended inside the string.
        bad(end_);  // no closing quote
    }

    // The four hex digits at rest[at].
    std::uint32_t unit(std::string_view rest, std::size_t at) const {
        // Fewer than four bytes remain for the digits.
        if (at + 4 > rest.size()) bad(end_);
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const int h = json_escape::hex_digit(rest[at + k]);
            if (h < 0) bad(rest.data() + at + k);
            v = v * 16 + static_cast<std::uint32_t>(h);
        }
        return v;
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // The JSON number grammar is checked by hand before any conversion, so from_chars only ever
    // sees text of that grammar ("+1", ".5" and "1." never reach it).
    json number() {
        const char* start = p_;
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        if (p_ == end_ || !digit(*p_)) bad(p_);
        // "0" and "0.5" pass, but "01" is refused at its second byte.
        if (*p_ == '0' && p_ + 1 < end_ && digit(p_[1])) bad(p_ + 1);  // no leading zeros
        while (p_ != end_ && digit(*p_)) ++p_;
        bool integral = true;
        if (p_ != end_ && *p_ == '.') {
            integral = false;
            ++p_;
            if (p_ == end_ || !digit(*p_)) bad(p_);
            while (p_ != end_ && digit(*p_)) ++p_;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            integral = false;
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_ || !digit(*p_)) bad(p_);
            while (p_ != end_ && digit(*p_)) ++p_;
        }
        // A text with no fraction and no exponent is tried as an integer: a negative one as int64,
        // any other as uint64. Out-of-range text falls through to the double path below.
        if (integral) {
            if (negative) {
                std::int64_t v = 0;
                auto [ptr, ec] = std::from_chars(start, p_, v);
                if (ec == std::errc() && ptr == p_) return json(v);
            } else {
                std::uint64_t v = 0;
                auto [ptr, ec] = std::from_chars(start, p_, v);
                if (ec == std::errc() && ptr == p_) {
                    // For 18446744073709551615: the any form keeps a uint64, script makes it a
                    // double, and canonical refuses it.
                    if (v <= static_cast<std::uint64_t>(INT64_MAX) || !signed_only_) return json(v);
                    if (!any_) bad(start, "an integer is beyond the signed 64-bit range");
                    return json(static_cast<double>(v));
                }
            }
            // Beyond 64 bits: a record's integer is refused; a peer's is read
            // as a floating-point number, as JSON readers take it.
            if (!any_) bad(start, "an integer is beyond the signed 64-bit range");
        }
        // This is also reached by an integer too large for 64 bits in the any and script forms; it
        // is read as a double.
        double d = 0;
        auto [ptr, ec] = std::from_chars(start, p_, d);
        if (ptr != p_) bad(start);
        // Underflow (e.g. 1e-400) takes strtod's small or zero result; overflow (1e400) gives
        // HUGE_VAL and is refused.
        if (ec == std::errc::result_out_of_range) {
            // from_chars leaves `d` alone: tell overflow from underflow.
            const double near = std::strtod(std::string(start, p_).c_str(), nullptr);
            if (near == HUGE_VAL || near == -HUGE_VAL) bad(start, "a number is beyond the double range");
            d = near;
        } else if (ec != std::errc()) {
            bad(start);
        }
        // Done only in the canonical form, and only when a flag to set was given.
        if (!any_ && earlier_numbers_ != nullptr) note_form(start, d);
        return json(d);
    }

    // Whether the number's text is the shortest form or the earlier one.
    void note_form(const char* start, double d) {
        // The flag is set only when the text matches the earlier form and not the shortest one; a
        // text in neither form leaves it unchanged.
        const std::string_view written(start, static_cast<std::size_t>(p_ - start));
        std::string form;
        number_text::append_shortest(form, d);
        if (form == written) return;
        form.clear();
        number_text::append_earlier(form, d);
        if (form == written) *earlier_numbers_ = true;
    }

    // The start of the text, kept only to turn pointers into byte offsets for errors.
    const char* begin_;
    const char* p_;
    const char* end_;
    std::size_t max_depth_;
    std::size_t max_values_;
    const std::function<void()>* check_;
    bool any_;
    bool signed_only_;  // integers beyond the signed 64-bit range are not kept as integers
    bool* earlier_numbers_;
    std::size_t values_ = 0;
};

}  // namespace

// The hook is passed by address; Reader drops it when it is empty.
json read_json(std::string_view text, std::size_t max_depth, const std::function<void()>& check, JsonForm form,
               std::size_t max_values) {
    return Reader(text, max_depth, &check, form, nullptr, max_values).document();
}

// No hook and no value bound (SIZE_MAX); only depth limits this read.
json json_read_detail::read_canonical(std::string_view text, std::size_t max_depth, bool* earlier_numbers) {
    return Reader(text, max_depth, nullptr, JsonForm::canonical, earlier_numbers).document();
}

int json_escape::hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Example: U+00E9 gives 0xC0|3, 0x80|0x29 = C3 A9, and U+1F600 gives F0 9F 98 80.
void json_escape::append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace zelmarik
