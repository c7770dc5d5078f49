// Masking of secrets in texts that leave the engine.
#include <zelmarik/core/redact.hpp>

#include <algorithm>
#include <vector>

#include <zelmarik/core/canonical.hpp>

namespace zelmarik {

std::string redact(std::string text, std::string_view secret) {
    if (secret.empty()) return text;
    for (std::size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3))
        text.replace(pos, secret.size(), "***");
    return text;
}


namespace {

// Marks in hide[] the bytes of text that give away part of secret.
void mark_secret_pieces(std::string_view text, std::string_view secret, std::vector<bool>& hide) {
    const std::size_t n = secret.size();
    const std::size_t inner = std::min<std::size_t>(8, n), edge = std::min<std::size_t>(3, n);
    // run[j]: length of the common run ending at the current text byte and
    // at secret[j] (the longest-common-substring table, one row at a time).
    std::vector<std::size_t> run(n + 1, 0), prev(n + 1, 0);
    std::size_t marked = 0;  // hide[] is final below this
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::swap(run, prev);
        std::size_t longest = 0;
        for (std::size_t j = 1; j <= n; ++j) {
            run[j] = text[i] == secret[j - 1] ? prev[j - 1] + 1 : 0;
            longest = std::max(longest, run[j]);
        }
        if (longest >= inner) {
            for (std::size_t k = std::max(marked, i + 1 - longest); k <= i; ++k) hide[k] = true;
            marked = i + 1;
        }
    }
    // A cut text may start with the end of the secret or end with its start.
    for (std::size_t k = std::min(n, text.size()); k >= edge && k > 0; --k) {
        if (text.substr(text.size() - k) == secret.substr(0, k)) {
            for (std::size_t x = text.size() - k; x < text.size(); ++x) hide[x] = true;
            break;
        }
    }
    for (std::size_t k = std::min(n, text.size()); k >= edge && k > 0; --k) {
        if (text.substr(0, k) == secret.substr(n - k)) {
            for (std::size_t x = 0; x < k; ++x) hide[x] = true;
            break;
        }
    }
}

}  // namespace


std::string server_excerpt(std::string_view text, const std::vector<std::string>& secrets, std::size_t max_bytes,
                           ExcerptStyle style) {
    const bool one_line = style == ExcerptStyle::one_line;
    const char* cut_mark = style == ExcerptStyle::as_sent ? "\u2026" : "...";
    // Longest first, so that a value is masked whole before a part of it.
    std::vector<std::string_view> order;
    std::size_t longest = 0;
    for (const auto& s : secrets)
        if (!s.empty()) {
            order.push_back(s);
            longest = std::max(longest, s.size());
        }
    std::sort(order.begin(), order.end(), [](auto a, auto b) { return a.size() > b.size(); });
    std::string redacted(text);
    for (auto s : order) redacted = redact(std::move(redacted), s);
    // Only the start can be shown. Hidden runs shrink to "***", so look at a
    // few times max_bytes; the end of that window counts as a cut, where a
    // piece of a secret may begin.
    const std::size_t window = std::min(redacted.size(), 4 * max_bytes + 2 * longest);
    const std::string_view view = std::string_view(redacted).substr(0, window);
    std::vector<bool> hide(window, false);
    for (auto s : order) mark_secret_pieces(view, s, hide);
    std::string out;
    bool cut = window < redacted.size();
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
