// Masking of configured secrets in texts that leave the engine: which bytes
// give a secret away (found in one pass per piece length, with the pieces
// of every secret looked up together), and the masked text or excerpt.
#include <zelmarik/core/redact.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>

#include <zelmarik/core/canonical.hpp>
#include <zelmarik/core/json_read.hpp>

namespace zelmarik {

namespace {

constexpr std::size_t kPiece = 8;  // bytes of a secret that give it away anywhere
constexpr std::size_t kEdge = 3;   // ... at the start or end of a text

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The pieces of one length (8 bytes, or a whole secret shorter than that),
// each packed into an integer, with a bit filter in front of the sorted
// list so that most bytes of a text cost one lookup in a small table.
class PieceSet {
public:
    void add(std::string_view piece) {
        const std::uint64_t key = pack(piece);
        keys_.push_back(key);
        filter_[slot(key) / 64] |= std::uint64_t{1} << (slot(key) % 64);
    }
    void seal() {
        std::sort(keys_.begin(), keys_.end());
        keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
    }
    // Marks in hide[] every window of `width` bytes of text that is a piece.
    void mark(std::string_view text, std::size_t width, std::vector<unsigned char>& hide) const {
        if (text.size() < width) return;
        const std::uint64_t keep = width >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * width)) - 1;
        std::uint64_t key = 0;
        std::size_t marked = 0;  // hide[] is set below this for this width
        for (std::size_t i = 0; i < text.size(); ++i) {
            key = ((key << 8) | static_cast<unsigned char>(text[i])) & keep;
            if (i + 1 < width || !has(key)) continue;
            for (std::size_t k = std::max(marked, i + 1 - width); k <= i; ++k) hide[k] = 1;
            marked = i + 1;
        }
    }

private:
    static std::uint64_t pack(std::string_view piece) {
        std::uint64_t key = 0;
        for (char c : piece) key = (key << 8) | static_cast<unsigned char>(c);
        return key;
    }
    static std::size_t slot(std::uint64_t key) { return (key * 0x9E3779B97F4A7C15ULL) >> 48; }
    bool has(std::uint64_t key) const {
        if ((filter_[slot(key) / 64] >> (slot(key) % 64) & 1) == 0) return false;
        return std::binary_search(keys_.begin(), keys_.end(), key);
    }

    std::vector<std::uint64_t> keys_;
    std::array<std::uint64_t, 1024> filter_{};  // 65536 bits
};

// A pattern's failure table: fail[i] is the length of the longest proper
// prefix of pattern[0..i] that also ends it.
std::vector<std::size_t> failure_table(std::string_view pattern) {
    std::vector<std::size_t> fail(pattern.size(), 0);
    for (std::size_t i = 1, q = 0; i < pattern.size(); ++i) {
        while (q > 0 && pattern[i] != pattern[q]) q = fail[q - 1];
        if (pattern[i] == pattern[q]) ++q;
        fail[i] = q;
    }
    return fail;
}

// The length of the longest prefix of `pattern` that ends the bytes
// [first, last) (the matcher's state after reading them).
template <class It>
std::size_t longest_prefix_ending(It first, It last, std::string_view pattern, const std::vector<std::size_t>& fail) {
    const std::size_t n = pattern.size();
    std::size_t q = 0;
    for (; first != last; ++first) {
        const char c = *first;
        while (q > 0 && (q == n || pattern[q] != c)) q = fail[q - 1];
        if (q < n && pattern[q] == c) ++q;
    }
    return q;
}

}  // namespace

struct SecretMask::Prepared {
    struct Secret {
        std::string text, reversed;
        std::vector<std::size_t> fail, fail_reversed;
    };
    std::vector<Secret> secrets;
    // Pieces by length: 8 bytes of every secret that long, a shorter secret whole.
    std::map<std::size_t, PieceSet> pieces;
    std::size_t longest = 0;
};

SecretMask::SecretMask(const std::vector<std::string>& secrets) {
    auto p = std::make_unique<Prepared>();
    for (const auto& s : secrets) {
        if (s.empty()) continue;
        Prepared::Secret secret{s, std::string(s.rbegin(), s.rend()), failure_table(s), {}};
        secret.fail_reversed = failure_table(secret.reversed);
        p->secrets.push_back(std::move(secret));
        p->longest = std::max(p->longest, s.size());
        if (s.size() < kPiece) {
            p->pieces[s.size()].add(s);
        } else {
            const std::string_view v(s);
            for (std::size_t i = 0; i + kPiece <= v.size(); ++i) p->pieces[kPiece].add(v.substr(i, kPiece));
        }
    }
    for (auto& [width, set] : p->pieces) set.seal();
    prepared_ = std::move(p);
}

SecretMask::~SecretMask() = default;

bool SecretMask::empty() const noexcept { return prepared_->secrets.empty(); }

std::size_t SecretMask::longest() const noexcept { return prepared_->longest; }

namespace {

// A text with its escapes undone: JSON string escapes (\/, \", \\, \n,
// \uXXXX, a surrogate pair as one character) and percent-encoding (%XX),
// each decoded byte with the span of the text it came from. A secret a
// server echoes in an escaped form is found here.
struct Decoded {
    std::string text;
    std::vector<std::size_t> from, to;  // decoded byte i came from text [from[i], to[i])
    bool changed = false;
};

using json_escape::hex_digit;

// The \uXXXX at text[i] (4 hex digits after "\u"), or -1.
long escaped_unit(std::string_view text, std::size_t i) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    long v = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
        const int h = hex_digit(text[k]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

Decoded decode_escapes(std::string_view text) {
    Decoded d;
    d.text.reserve(text.size());
    d.from.reserve(text.size());
    d.to.reserve(text.size());
    auto emit = [&](std::string_view bytes, std::size_t from, std::size_t to) {
        for (char c : bytes) {
            d.text.push_back(c);
            d.from.push_back(from);
            d.to.push_back(to);
        }
    };
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
            hex_digit(text[i + 2]) >= 0) {
            const char b = static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            emit(std::string_view(&b, 1), i, i + 3);
            d.changed = true;
            i += 3;
            continue;
        }
        if (c == '\\' && i + 1 < text.size()) {
            const char e = text[i + 1];
            const char* simple = nullptr;
            switch (e) {
                case '/': simple = "/"; break;
                case '"': simple = "\""; break;
                case '\\': simple = "\\"; break;
                case 'n': simple = "\n"; break;
                case 't': simple = "\t"; break;
                case 'r': simple = "\r"; break;
                case 'b': simple = "\b"; break;
                case 'f': simple = "\f"; break;
                default: break;
            }
            if (simple) {
                emit(std::string_view(simple, 1), i, i + 2);
                d.changed = true;
                i += 2;
                continue;
            }
            if (const long unit = escaped_unit(text, i); unit >= 0) {
                std::string bytes;
                std::size_t end = i + 6;
                unsigned long cp = static_cast<unsigned long>(unit);
                if (unit >= 0xD800 && unit < 0xDC00) {
                    const long low = escaped_unit(text, end);
                    if (low >= 0xDC00 && low < 0xE000) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<unsigned long>(low - 0xDC00);
                        end += 6;
                    }
                }
                if (cp < 0xD800 || cp >= 0xE000) {
                    json_escape::append_utf8(bytes, static_cast<std::uint32_t>(cp));
                    emit(bytes, i, end);
                    d.changed = true;
                    i = end;
                    continue;
                }
            }
        }
        emit(std::string_view(&c, 1), i, i + 1);
        ++i;
    }
    return d;
}

// Escapes nest (a percent-encoded key inside a JSON string, an escape of an
// escape): this many layers are undone.
constexpr int kDecodedLayers = 2;

}  // namespace

void SecretMask::mark(std::string_view text, std::vector<unsigned char>& hide) const {
    for (const auto& [width, set] : prepared_->pieces) set.mark(text, width, hide);
    // A text may start with the end of a secret or end with its start.
    for (const auto& s : prepared_->secrets) {
        const std::size_t edge = std::min(kEdge, s.text.size());
        const auto span = static_cast<std::ptrdiff_t>(std::min(s.text.size(), text.size()));
        if (std::size_t k = longest_prefix_ending(text.end() - span, text.end(), s.text, s.fail); k >= edge) {
            std::fill(hide.end() - static_cast<std::ptrdiff_t>(k), hide.end(), 1);
        }
        const auto head_reversed = text.rend() - span;
        if (std::size_t k = longest_prefix_ending(head_reversed, text.rend(), s.reversed, s.fail_reversed);
            k >= edge) {
            std::fill(hide.begin(), hide.begin() + static_cast<std::ptrdiff_t>(k), 1);
        }
    }
}

std::vector<unsigned char> SecretMask::hidden(std::string_view text) const {
    std::vector<unsigned char> hide(text.size(), 0);
    if (empty() || text.empty()) return hide;
    mark(text, hide);
    // The text as it will be read: its escapes undone, layer by layer, each
    // decoded byte's span of the original text known; a piece found there
    // hides the bytes it was written as.
    std::string layer(text);
    std::vector<std::size_t> from(text.size()), to(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) from[i] = i, to[i] = i + 1;
    for (int round = 0; round < kDecodedLayers; ++round) {
        Decoded d = decode_escapes(layer);
        if (!d.changed) break;
        std::vector<unsigned char> decoded_hide(d.text.size(), 0);
        mark(d.text, decoded_hide);
        std::vector<std::size_t> next_from(d.text.size()), next_to(d.text.size());
        for (std::size_t i = 0; i < d.text.size(); ++i) {
            next_from[i] = from[d.from[i]];
            next_to[i] = to[d.to[i] - 1];
            if (decoded_hide[i])
                std::fill(hide.begin() + static_cast<std::ptrdiff_t>(next_from[i]),
                          hide.begin() + static_cast<std::ptrdiff_t>(next_to[i]), 1);
        }
        layer = std::move(d.text);
        from = std::move(next_from);
        to = std::move(next_to);
    }
    // Whole characters: a piece may begin or end inside one.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!hide[i]) continue;
        if (i > 0 && !hide[i - 1] && continuation(text[i])) {
            for (std::size_t k = i, steps = 0; k > 0 && steps < 3; --k, ++steps) {
                hide[k - 1] = 1;
                if (!continuation(text[k - 1])) break;
            }
        }
        std::size_t end = i;
        while (end < text.size() && hide[end]) ++end;
        for (std::size_t steps = 0; end < text.size() && steps < 3 && continuation(text[end]); ++end, ++steps) {
            hide[end] = 1;
        }
        i = end;
    }
    return hide;
}

std::string SecretMask::apply(std::string_view text) const {
    if (empty()) return std::string(text);
    const std::vector<unsigned char> hide = hidden(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t end = i;
        const bool hidden_run = hide[i] != 0;
        while (end < text.size() && (hide[end] != 0) == hidden_run) ++end;
        if (hidden_run) {
            out += "***";
        } else {
            out.append(text.substr(i, end - i));
        }
        i = end;
    }
    return out;
}

std::string mask_secrets(std::string_view text, const std::vector<std::string>& secrets) {
    return SecretMask(secrets).apply(text);
}

std::string redact(std::string_view text, std::string_view secret) {
    return mask_secrets(text, {std::string(secret)});
}

std::string server_excerpt(std::string_view text, const std::vector<std::string>& secrets, std::size_t max_bytes,
                           ExcerptStyle style) {
    const bool one_line = style == ExcerptStyle::one_line;
    const char* cut_mark = style == ExcerptStyle::as_sent ? "\u2026" : "...";
    const SecretMask mask(secrets);
    const std::size_t longest = mask.longest();
    // Only the start can be shown: each byte kept shows as one or more, a
    // hidden run as "***", so a few times max_bytes is all that is read.
    // (A secret written escaped takes up to 12 bytes per byte of it:
    // \\uXXXX, percent-encoded.)
    const std::size_t limit = max_bytes > (std::string_view::npos - 24 * longest - 16) / 4
                                  ? std::string_view::npos
                                  : 4 * max_bytes + 24 * longest + 16;
    const std::string_view view = text.substr(0, std::min(text.size(), limit));
    const std::vector<unsigned char> hide = mask.hidden(view);
    std::string out;
    bool cut = view.size() < text.size();
    for (std::size_t i = 0; i < view.size();) {
        if (out.size() >= max_bytes) {
            cut = true;
            break;
        }
        if (hide[i]) {
            while (i < view.size() && hide[i]) ++i;
            if (out.size() < 3 || out.compare(out.size() - 3, 3, "***") != 0) out += "***";
            continue;
        }
        const auto c = static_cast<unsigned char>(view[i]);
        const std::size_t n = canonical::utf8_length_at(view, i);
        std::string piece;
        if (n == 0) {
            static const char* hex = "0123456789abcdef";
            piece = {'\\', 'x', hex[c >> 4], hex[c & 15]};
            ++i;
        } else if (n == 1) {
            piece.assign(1, one_line && (c < 0x20 || c == 0x7f) ? ' ' : static_cast<char>(c));
            ++i;
        } else {
            piece.assign(view.substr(i, n));
            i += n;
        }
        if (out.size() + piece.size() > max_bytes) {
            cut = true;
            break;
        }
        out += piece;
    }
    if (cut) out += cut_mark;
    return out;
}

}  // namespace zelmarik
