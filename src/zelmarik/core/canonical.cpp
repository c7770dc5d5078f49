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

// Appends `s` as a JSON string, checking that it is well-formed UTF-8.
void write_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        out.push_back(kHex[c >> 4]);
                        out.push_back(kHex[c & 0xF]);
                    } else {
                        out.push_back(static_cast<char>(c));
                    }
            }
            ++p;
            continue;
        }
        // Multi-byte sequence: validate (no overlongs, no surrogates, <= U+10FFFF).
        std::size_t n;
        std::uint32_t cp;
        if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
        else refuse("a string is not valid UTF-8");
        if (static_cast<std::size_t>(end - p) < n) refuse("a string is not valid UTF-8");
        for (std::size_t i = 1; i < n; ++i) {
            if ((p[i] & 0xC0) != 0x80) refuse("a string is not valid UTF-8");
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            refuse("a string is not valid UTF-8");
        out.append(reinterpret_cast<const char*>(p), n);
        p += n;
    }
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
        case json::value_t::string: write_string(out, v.get_ref<const std::string&>()); break;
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
                write_string(out, members[i]->first);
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
