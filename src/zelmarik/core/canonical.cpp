// The canonical JSON writer and strict parser.
#include <zelmarik/core/canonical.hpp>
#include <zelmarik/core/json_members.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <vector>

// The low-level digest calls are kept by OpenSSL 3 (marked deprecated in
// favour of the generic interface, which costs more per small text).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

namespace zelmarik::canonical {
namespace {

[[noreturn]] void refuse(const std::string& why) {
    throw std::invalid_argument("zelmarik: canonical text: " + why);
}

constexpr char kHex[] = "0123456789abcdef";

// Whether an ASCII byte is written as itself inside a string, by table.
struct PlainTable {
    bool plain[256] = {};
    constexpr PlainTable() {
        for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
    }
};
constexpr PlainTable kPlain;

// The length (1 to 4) of the well-formed UTF-8 sequence at s[i], or 0.
inline std::size_t utf8_length(std::string_view s, std::size_t i) noexcept {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c == 0xE0) n = 3, lo = 0xA0;  // no overlong forms
    else if (c >= 0xE1 && c <= 0xEC) n = 3;
    else if (c == 0xED) n = 3, hi = 0x9F;  // no surrogates
    else if (c >= 0xEE && c <= 0xEF) n = 3;
    else if (c == 0xF0) n = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) n = 4;
    else if (c == 0xF4) n = 4, hi = 0x8F;  // at most U+10FFFF
    else return 0;
    if (s.size() - i < n) return 0;
    if (b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
    }
    return n;
}

void write_escape(std::string& out, unsigned char c) {
    switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
            const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out.append(u, 6);
        }
    }
}

// Appends `s` as a JSON string. Runs of bytes written as they are go in one
// append. A byte that does not start well-formed UTF-8 is refused, or, when
// `lossless`, written as \u00XX.
void write_string(std::string& out, std::string_view s, bool lossless) {
    out.push_back('"');
    const std::size_t n = s.size();
    std::size_t run = 0;  // start of the bytes not yet appended
    std::size_t i = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
    while (i < n) {
        while (i < n && kPlain.plain[bytes[i]]) ++i;
        if (i == n) break;
        const unsigned char c = bytes[i];
        if (c >= 0x80) {
            const std::size_t len = utf8_length(s, i);
            if (len != 0) {
                i += len;
                continue;
            }
            if (!lossless) refuse("a string is not valid UTF-8");
        }
        out.append(s.data() + run, i - run);
        write_escape(out, c);
        run = ++i;
    }
    out.append(s.data() + run, n - run);
    out.push_back('"');
}

void write(std::string& out, const json& v, std::size_t depth) {
    if (depth > kMaxDepth) refuse("nesting exceeds the depth limit of " + std::to_string(kMaxDepth));
    switch (v.type()) {
        case json::value_t::null: out += "null"; break;
        case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
        case json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
        case json::value_t::number_float: {
            double d = v.get<double>();
            if (!std::isfinite(d)) refuse("numbers must be finite (NaN and infinities have no canonical form)");
            out += json(d).dump();  // shortest round-trip form
            break;
        }
        case json::value_t::string: write_string(out, v.get_ref<const std::string&>(), false); break;
        case json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : v) {
                if (!first) out.push_back(',');
                first = false;
                write(out, e, depth + 1);
            }
            out.push_back(']');
            break;
        }
        case json::value_t::object: {
            std::vector<const std::pair<const std::string, json>*> members;
            members.reserve(v.size());
            for (const auto& kv : v.get_ref<const json::object_t&>()) members.push_back(&kv);
            std::sort(members.begin(), members.end(),
                      [](const auto* a, const auto* b) { return a->first < b->first; });
            out.push_back('{');
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (i) out.push_back(',');
                if (i && members[i]->first == members[i - 1]->first) refuse("an object has a duplicate key");
                write_string(out, members[i]->first, false);
                out.push_back(':');
                write(out, members[i]->second, depth + 1);
            }
            out.push_back('}');
            break;
        }
        case json::value_t::binary: refuse("binary values have no canonical form");
        case json::value_t::discarded: refuse("a discarded value has no canonical form");
    }
    if (out.size() > kMaxBytes) refuse("text exceeds " + std::to_string(kMaxBytes) + " bytes");
}

}  // namespace

std::size_t utf8_length_at(std::string_view s, std::size_t i) noexcept { return utf8_length(s, i); }

std::size_t utf8_error_at(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8_length(text, i);
        if (n == 0) return i;
        i += n;
    }
    return std::string_view::npos;
}

void append_string(std::string& out, std::string_view s) { write_string(out, s, false); }

void append_json(std::string& out, const json& value, std::size_t depth) { write(out, value, depth); }

void append_string_lossless(std::string& out, std::string_view s) { write_string(out, s, true); }

std::string dump(const json& value) {
    std::string out;
    write(out, value, 1);
    return out;
}

void check_bounds(std::string_view text) {
    if (text.size() > kMaxBytes) refuse("text exceeds " + std::to_string(kMaxBytes) + " bytes");
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) refuse("nesting exceeds the depth limit of " + std::to_string(kMaxDepth));
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
}

namespace {

// A JSON reader for the texts the writer produces: white space, escapes
// other than the writer's own, and numbers beyond the writer's forms are
// not JSON to it. What it reads is not yet known to be canonical (member
// order, duplicate keys, the shortest number form): the caller compares
// the text written back. Strings are copied in runs, not byte by byte.
class Reader {
public:
    explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    json document() {
        json value = read(1);
        if (p_ != end_) bad();
        return value;
    }

private:
    [[noreturn]] static void bad() { refuse("not valid JSON"); }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) bad();
        p_ += word.size();
        return true;
    }

    json read(std::size_t depth) {
        if (p_ == end_) bad();
        switch (*p_) {
            case 'n': literal("null"); return json(nullptr);
            case 't': literal("true"); return json(true);
            case 'f': literal("false"); return json(false);
            case '"': {
                json s(json::value_t::string);
                string(s.get_ref<std::string&>());
                return s;
            }
            case '[': {
                if (depth > kMaxDepth) refuse("nesting exceeds the depth limit of " + std::to_string(kMaxDepth));
                ++p_;
                json a(json::value_t::array);
                if (p_ != end_ && *p_ == ']') {
                    ++p_;
                    return a;
                }
                for (;;) {
                    a.get_ref<json::array_t&>().push_back(read(depth + 1));
                    if (p_ == end_) bad();
                    if (*p_ == ']') {
                        ++p_;
                        return a;
                    }
                    if (*p_ != ',') bad();
                    ++p_;
                }
            }
            case '{': {
                if (depth > kMaxDepth) refuse("nesting exceeds the depth limit of " + std::to_string(kMaxDepth));
                ++p_;
                json o(json::value_t::object);
                if (p_ != end_ && *p_ == '}') {
                    ++p_;
                    return o;
                }
                MemberInserter members(o);
                for (;;) {
                    if (p_ == end_ || *p_ != '"') bad();
                    std::string key;
                    string(key);
                    if (p_ == end_ || *p_ != ':') bad();
                    ++p_;
                    // A repeated key keeps one member: the text then differs.
                    members.put(std::move(key), read(depth + 1));
                    if (p_ == end_) bad();
                    if (*p_ == '}') {
                        ++p_;
                        return o;
                    }
                    if (*p_ != ',') bad();
                    ++p_;
                }
            }
            default: return number();
        }
    }

    // At the opening quote; appends the decoded string to `out`.
    void string(std::string& out) {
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
            if (kPlain.plain[c]) {
                ++i;
                continue;
            }
            if (c >= 0x80) {
                const std::size_t len = utf8_length(rest, i);
                if (len == 0) bad();
                i += len;
                continue;
            }
            if (c != '\\') bad();  // a raw control character
            out.append(rest.data() + run, i - run);
            if (i + 1 >= rest.size()) bad();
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
                        if (i + 2 >= rest.size() || rest[i + 2] != '\\' || rest[i + 3] != 'u') bad();
                        const std::uint32_t low = unit(rest, i + 4);
                        if (low < 0xDC00 || low > 0xDFFF) bad();
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        i += 6;
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        bad();
                    }
                    append_utf8(out, cp);
                    break;
                }
                default: bad();
            }
            i += 2;
            run = i;
        }
        bad();  // no closing quote
    }

    // The four hex digits at rest[at].
    static std::uint32_t unit(std::string_view rest, std::size_t at) {
        if (at + 4 > rest.size()) bad();
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const int h = hex(rest[at + k]);
            if (h < 0) bad();
            v = v * 16 + static_cast<std::uint32_t>(h);
        }
        return v;
    }

    static void append_utf8(std::string& out, std::uint32_t cp) {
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

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    json number() {
        const char* start = p_;
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        if (p_ == end_ || *p_ < '0' || *p_ > '9') bad();
        if (*p_ == '0' && p_ + 1 < end_ && p_[1] >= '0' && p_[1] <= '9') bad();  // no leading zeros
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        bool integral = true;
        if (p_ != end_ && *p_ == '.') {
            integral = false;
            ++p_;
            if (p_ == end_ || *p_ < '0' || *p_ > '9') bad();
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            integral = false;
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_ || *p_ < '0' || *p_ > '9') bad();
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        }
        if (integral) {
            if (negative) {
                std::int64_t v = 0;
                auto [ptr, ec] = std::from_chars(start, p_, v);
                if (ec == std::errc() && ptr == p_) return json(v);
            } else {
                std::uint64_t v = 0;
                auto [ptr, ec] = std::from_chars(start, p_, v);
                if (ec == std::errc() && ptr == p_) return json(v);
            }
            // Out of the 64-bit range: a floating-point number, as JSON readers take it.
        }
        double d = 0;
        auto [ptr, ec] = std::from_chars(start, p_, d);
        if (ptr != p_ || (ec != std::errc() && ec != std::errc::result_out_of_range)) bad();
        return json(d);
    }

    const char* p_;
    const char* end_;
};

}  // namespace

json parse_bounded(std::string_view text) {
    if (text.size() > kMaxBytes) refuse("text exceeds " + std::to_string(kMaxBytes) + " bytes");
    try {
        return Reader(text).document();
    } catch (const std::invalid_argument&) {
        // Say which: JSON in another form (white space, say), or no JSON.
        check_bounds(text);
        if (json::accept(text.begin(), text.end())) refuse("text is not in canonical form");
        throw;
    }
}

json parse(std::string_view text) {
    json value = parse_bounded(text);
    if (dump(value) != text) refuse("text is not in canonical form");
    return value;
}

std::string sha256_hex(std::string_view bytes) {
    // The digest's own functions on a context on the stack: ids and digests
    // are made several times per model call, and the generic interface
    // looks the algorithm up, locks and allocates on every call.
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256_CTX ctx;
    if (SHA256_Init(&ctx) != 1 || SHA256_Update(&ctx, bytes.data(), bytes.size()) != 1 ||
        SHA256_Final(digest, &ctx) != 1)
        throw std::runtime_error("zelmarik: SHA-256 failed");
    std::string out(2 * SHA256_DIGEST_LENGTH, '\0');
    for (std::size_t i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 0xF];
    }
    return out;
}

std::string make_id(std::string_view prefix, const json& body) {
    std::string id(prefix);
    id.push_back('_');
    id += sha256_hex(dump(body));
    return id;
}

// --- ObjectWriter ------------------------------------------------------------

ObjectWriter::ObjectWriter() {
    members_.reserve(16);
    values_.reserve(512);
}
ObjectWriter::~ObjectWriter() = default;

void ObjectWriter::add_string(std::string_view key, std::string_view value) {
    add_written(key, [&](std::string& out) { write_string(out, value, false); });
}

void ObjectWriter::add_uint(std::string_view key, std::uint64_t value) {
    add_written(key, [&](std::string& out) { out += std::to_string(value); });
}

void ObjectWriter::add_int(std::string_view key, std::int64_t value) {
    add_written(key, [&](std::string& out) { out += std::to_string(value); });
}

void ObjectWriter::add_bool(std::string_view key, bool value) {
    add_written(key, [&](std::string& out) { out += value ? "true" : "false"; });
}

void ObjectWriter::add_strings(std::string_view key, const std::vector<std::string>& values) {
    add_written(key, [&](std::string& out) {
        out.push_back('[');
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i) out.push_back(',');
            write_string(out, values[i], false);
        }
        out.push_back(']');
    });
}

void ObjectWriter::add_json(std::string_view key, const json& value) {
    // One level below the object itself, as in dump.
    add_written(key, [&](std::string& out) { write(out, value, 2); });
}

std::string ObjectWriter::sorted_text(std::size_t* id_at) const {
    // Records have a handful of members: their order is sorted on the stack.
    constexpr std::size_t kOnStack = 32;
    const Member* on_stack[kOnStack];
    std::vector<const Member*> on_heap;
    const Member** order = on_stack;
    if (members_.size() > kOnStack) {
        on_heap.resize(members_.size());
        order = on_heap.data();
    }
    std::size_t size = 2;
    for (std::size_t i = 0; i < members_.size(); ++i) {
        order[i] = &members_[i];
        size += members_[i].key.size() + 4 + (members_[i].end - members_[i].begin);
    }
    std::sort(order, order + members_.size(), [](const Member* a, const Member* b) { return a->key < b->key; });
    std::string out;
    out.reserve(size + 96);
    out.push_back('{');
    bool id_placed = false;
    for (std::size_t i = 0; i < members_.size(); ++i) {
        const Member& m = *order[i];
        if (i && m.key == order[i - 1]->key) refuse("an object has a duplicate key");
        if (id_at != nullptr && !id_placed && std::string_view("id") < m.key) {
            *id_at = out.size();
            id_placed = true;
        }
        if (i) out.push_back(',');
        write_string(out, m.key, false);
        out.push_back(':');
        out.append(values_, m.begin, m.end - m.begin);
    }
    if (id_at != nullptr && !id_placed) *id_at = out.size();
    out.push_back('}');
    if (out.size() > kMaxBytes) refuse("text exceeds " + std::to_string(kMaxBytes) + " bytes");
    return out;
}

std::string ObjectWriter::text() const { return sorted_text(nullptr); }

std::pair<std::string, std::string> ObjectWriter::seal(std::string_view prefix) const {
    for (const auto& m : members_) {
        if (m.key == "id") refuse("a record's members include its id");
    }
    std::size_t at = 0;
    std::string text = sorted_text(&at);
    std::string id(prefix);
    id.push_back('_');
    id += sha256_hex(text);
    // `at` is where "id" sorts: at the ',' before the member that follows it,
    // just after '{' when it comes first, or at '}' when it comes last.
    const bool first = at == 1;
    const bool last = at == text.size() - 1;
    std::string member;
    member.reserve(id.size() + 8);
    if (!first) member.push_back(',');
    member += "\"id\":";
    write_string(member, id, false);
    if (first && !last) member.push_back(',');
    text.insert(at, member);
    if (text.size() > kMaxBytes) refuse("text exceeds " + std::to_string(kMaxBytes) + " bytes");
    return {std::move(id), std::move(text)};
}

}  // namespace zelmarik::canonical
