// The canonical JSON writer and strict parser.
#include <zelmarik/core/canonical.hpp>
#include <zelmarik/core/json_read.hpp>

#include <cstdint>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <vector>

// The low-level digest calls are kept by OpenSSL 3 (marked deprecated in
// favour of the generic interface, which costs more per small text).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "json_read_internal.hpp"
#include "number_text.hpp"

namespace zelmarik::canonical {
namespace {

// Set while texts are written in the number form of texts stored before
// (EarlierNumbers).
thread_local bool t_earlier_numbers = false;

// Every refusal in this file is std::invalid_argument with the same prefix.
[[noreturn]] void refuse(const std::string& why) {
    throw std::invalid_argument("zelmarik: canonical text: " + why);
}

// Lowercase, so escapes and digests are always written in lowercase hex.
constexpr char kHex[] = "0123456789abcdef";

// The length (1 to 4) of the well-formed UTF-8 sequence at s[i], or 0.
inline std::size_t utf8_length(std::string_view s, std::size_t i) noexcept {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    // Precondition: i < s.size(); the lead byte is read before any length check.
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    // 0x80 to 0xC1 and 0xF5 to 0xFF are never accepted as lead bytes; 0xC0 and 0xC1 could only
    // start overlong two-byte forms.
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c == 0xE0) n = 3, lo = 0xA0;  // no overlong forms
    else if (c >= 0xE1 && c <= 0xEC) n = 3;
    else if (c == 0xED) n = 3, hi = 0x9F;  // no surrogates
    else if (c >= 0xEE && c <= 0xEF) n = 3;
    else if (c == 0xF0) n = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) n = 4;
    else if (c == 0xF4) n = 4, hi = 0x8F;  // at most U+10FFFF
    else return 0;
    // A sequence cut off by the end of the text is refused before any byte beyond it is read.
    if (s.size() - i < n) return 0;
    if (b(i + 1) < lo || b(i + 1) > hi) return 0;
    // Bytes after the second must be continuation bytes 10xxxxxx.
    for (std::size_t k = 2; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
    }
    return n;
}

// Integers beyond the signed 64-bit range have no canonical form: readers
// in other languages would read them as another number.
void append_uint(std::string& out, std::uint64_t v) {
    // E.g. 2^63 − 1 is written, 2^63 is refused.
    if (v > static_cast<std::uint64_t>(INT64_MAX)) refuse("an integer is beyond the signed 64-bit range");
    out += std::to_string(v);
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
        while (i < n && json_read_detail::kPlainBytes.plain[bytes[i]]) ++i;
        if (i == n) break;
        const unsigned char c = bytes[i];
        // A well-formed multi-byte sequence stays in the run unescaped.
        if (c >= 0x80) {
            const std::size_t len = utf8_length(s, i);
            if (len != 0) {
                i += len;
                continue;
            }
            // In lossless mode only the offending byte is escaped; the bytes after it are examined
            // on their own on the next turn.
            if (!lossless) refuse("a string is not valid UTF-8");
        }
        // The pending run goes out in one append before the escape, and the run restarts after the
        // escaped byte.
        out.append(s.data() + run, i - run);
        write_escape(out, c);
        run = ++i;
    }
    out.append(s.data() + run, n - run);
    out.push_back('"');
}

void write(std::string& out, const json& v, std::size_t depth) {
    // dump starts at depth 1, so the depth counts the value itself and each level of nesting below
    // it.
    if (depth > kMaxDepth) refuse("nesting exceeds the depth limit of " + std::to_string(kMaxDepth));
    switch (v.type()) {
        case json::value_t::null: out += "null"; break;
        case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
        case json::value_t::number_unsigned: append_uint(out, v.get<std::uint64_t>()); break;
        case json::value_t::number_float: {
            double d = v.get<double>();
            if (!std::isfinite(d)) refuse("numbers must be finite (NaN and infinities have no canonical form)");
            // The same double can be written in either form, depending on whether an
            // EarlierNumbers scope is active on this thread.
            if (t_earlier_numbers) number_text::append_earlier(out, d);
            else number_text::append_shortest(out, d);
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
            // Pointers are sorted so members are not copied; std::string's < orders keys by their
            // bytes.
            std::vector<const std::pair<const std::string, json>*> members;
            members.reserve(v.size());
            for (const auto& kv : v.get_ref<const json::object_t&>()) members.push_back(&kv);
            std::sort(members.begin(), members.end(),
                      [](const auto* a, const auto* b) { return a->first < b->first; });
            out.push_back('{');
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (i) out.push_back(',');
                // After sorting, equal keys are neighbours, so one comparison per member finds any
                // duplicate.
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
    // Checked after every value, nested ones included, so an over-long text is refused as soon as
    // it crosses the limit.
    if (out.size() > kMaxBytes) refuse("text exceeds " + std::to_string(kMaxBytes) + " bytes");
}

}  // namespace

// Keeps the thread's flag; `on` can only switch it on, so an enclosing scope's setting survives a
// nested EarlierNumbers(false).
EarlierNumbers::EarlierNumbers(bool on) : saved_(t_earlier_numbers) {
    if (on) t_earlier_numbers = true;
}
// Restores the saved flag, so nested scopes unwind in order.
EarlierNumbers::~EarlierNumbers() { t_earlier_numbers = saved_; }
// Can switch the form off only if it was off when this scope began.
void EarlierNumbers::set(bool on) { t_earlier_numbers = on || saved_; }

std::size_t utf8_length_at(std::string_view s, std::size_t i) noexcept { return utf8_length(s, i); }

// The offset of the first byte that does not start well-formed UTF-8, or npos when there is none
// (an empty text included).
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

json parse_bounded(std::string_view text, bool* earlier_numbers) {
    // The size is checked before any reading.
    if (text.size() > kMaxBytes) refuse("text exceeds " + std::to_string(kMaxBytes) + " bytes");
    bool earlier = false;
    try {
        json value = json_read_detail::read_canonical(text, kMaxDepth, &earlier);
        if (earlier_numbers != nullptr) *earlier_numbers = earlier;
        return value;
    } catch (const JsonReadError& e) {
        // Too-deep input gets the same message as the writer gives.
        if (e.kind() == JsonReadError::Kind::too_deep)
            refuse("nesting exceeds the depth limit of " + std::to_string(kMaxDepth));
        const std::string why = e.what();
        // Only the plain "not valid JSON" falls through; every other reason is refused with its
        // byte offset.
        if (why != "not valid JSON") refuse(why + " (at byte " + std::to_string(e.byte()) + ")");
    }
    // Say which: JSON in another form (white space, say), or no JSON.
    try {
        (void)read_json(text, kMaxDepth);
    } catch (const JsonReadError& e) {
        // The lenient reader also fails: the text is not JSON at all, and its error is reported.
        refuse(std::string(e.what()) + " (at byte " + std::to_string(e.byte()) + ")");
    }
    // The lenient reader accepted it, so the text is JSON but not in canonical form.
    refuse("text is not in canonical form");
}

json parse(std::string_view text, bool* earlier_numbers) {
    bool earlier = false;
    // The strict read can still accept a text whose canonical rewrite differs, which the round
    // trip below catches.
    json value = parse_bounded(text, &earlier);
    // The text is rewritten in the number form it was read in, so a stored text with earlier
    // numbers matches its own form.
    EarlierNumbers form(earlier);
    if (dump(value) != text) refuse("text is not in canonical form");
    // The caller's flag is set only when the text is accepted.
    if (earlier_numbers != nullptr) *earlier_numbers = earlier;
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
    // Two lowercase hex digits per digest byte: 64 characters.
    std::string out(2 * SHA256_DIGEST_LENGTH, '\0');
    for (std::size_t i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 0xF];
    }
    return out;
}

// The prefix, '_' and the hash of the canonical text, e.g. "msg_" followed by 64 hex digits; the
// same JSON always gives the same id.
std::string make_id(std::string_view prefix, const json& body) {
    std::string id(prefix);
    id.push_back('_');
    id += sha256_hex(dump(body));
    return id;
}

// --- ObjectWriter ------------------------------------------------------------

ObjectWriter::ObjectWriter() {
    // Capacity hints only; more members or longer values still fit.
    members_.reserve(16);
    values_.reserve(512);
}
ObjectWriter::~ObjectWriter() = default;

void ObjectWriter::add_string(std::string_view key, std::string_view value) {
    // Each value is written through the same writers as dump, so it gets the same UTF-8, range and
    // depth checks.
    add_written(key, [&](std::string& out) { write_string(out, value, false); });
}

void ObjectWriter::add_uint(std::string_view key, std::uint64_t value) {
    add_written(key, [&](std::string& out) { append_uint(out, value); });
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
    // More than 32 members fall back to a vector on the heap.
    if (members_.size() > kOnStack) {
        on_heap.resize(members_.size());
        order = on_heap.data();
    }
    // The estimate: two braces, then per member its key, two quotes, a colon and a comma, and its
    // written value.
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
        // The offset where an "id" member would sort: with keys "a" and "name" it is the end of
        // a's value, where the comma before "name" is about to go.
        if (id_at != nullptr && !id_placed && std::string_view("id") < m.key) {
            *id_at = out.size();
            id_placed = true;
        }
        if (i) out.push_back(',');
        write_string(out, m.key, false);
        out.push_back(':');
        out.append(values_, m.begin, m.end - m.begin);
    }
    // No key sorts after "id", so it belongs just before the closing brace.
    if (id_at != nullptr && !id_placed) *id_at = out.size();
    out.push_back('}');
    if (out.size() > kMaxBytes) refuse("text exceeds " + std::to_string(kMaxBytes) + " bytes");
    return out;
}

std::string ObjectWriter::text() const { return sorted_text(nullptr); }

std::pair<std::string, std::string> ObjectWriter::seal(std::string_view prefix) const {
    for (const auto& m : members_) {
        // The id is the hash of everything else, so a record may not carry an "id" of its own.
        if (m.key == "id") refuse("a record's members include its id");
    }
    std::size_t at = 0;
    // The hash is taken over the text without the id, which is then inserted at its sorted place,
    // so the result is still canonical.
    std::string text = sorted_text(&at);
    std::string id(prefix);
    id.push_back('_');
    id += sha256_hex(text);
    // `at` is where "id" sorts: at the ',' before the member that follows it,
    // just after '{' when it comes first, or at '}' when it comes last.
    const bool first = at == 1;
    // For an empty record both are true and the result is {"id":"..."} with no comma.
    const bool last = at == text.size() - 1;
    std::string member;
    member.reserve(id.size() + 8);
    if (!first) member.push_back(',');
    member += "\"id\":";
    write_string(member, id, false);
    // A first member followed by others takes the comma that the following member's position
    // lacks.
    if (first && !last) member.push_back(',');
    text.insert(at, member);
    // Checked again because the inserted id lengthens the text.
    if (text.size() > kMaxBytes) refuse("text exceeds " + std::to_string(kMaxBytes) + " bytes");
    return {std::move(id), std::move(text)};
}

}  // namespace zelmarik::canonical
