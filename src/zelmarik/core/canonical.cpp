// The canonical JSON writer and strict parser.
#include <zelmarik/canonical.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include <openssl/evp.h>

namespace zelmarik::canonical {
namespace {

[[noreturn]] void refuse(const std::string& why) {
    throw std::invalid_argument("zelmarik: canonical text: " + why);
}

constexpr char kHex[] = "0123456789abcdef";

// Whether an ASCII byte is written as itself inside a string.
constexpr bool plain_ascii(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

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
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (plain_ascii(c)) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            const std::size_t len = utf8_length_at(s, i);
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

std::size_t utf8_length_at(std::string_view s, std::size_t i) noexcept {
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

void append_string(std::string& out, std::string_view s) { write_string(out, s, false); }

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

json parse(std::string_view text) {
    check_bounds(text);
    json value;
    try {
        value = json::parse(text.begin(), text.end());
    } catch (const json::exception&) {
        refuse("not valid JSON");
    }
    if (dump(value) != text) refuse("text is not in canonical form");
    return value;
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("zelmarik: SHA-256 failed");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0xF]);
    }
    return out;
}

std::string make_id(std::string_view prefix, const json& body) {
    std::string id(prefix);
    id.push_back('_');
    id += sha256_hex(dump(body));
    return id;
}

}  // namespace zelmarik::canonical
