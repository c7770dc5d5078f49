#pragma once
// LeadingBom: one U+FEFF (EF BB BF) at the very start of a byte stream is
// not part of its text and is skipped, however its bytes are split across
// the pieces that arrive; anywhere else it is text like any other.
#include <cstddef>
#include <string_view>

namespace zelmarik::net {

class LeadingBom {
public:
    // The part of `piece` that is the stream's text. `before` is set to the
    // bytes to read ahead of it: the start of a BOM held back from earlier
    // pieces (or this one) that turned out not to be one; else empty.
    std::string_view strip(std::string_view piece, std::string_view& before) noexcept {
        before = {};
        if (decided_) return piece;
        std::size_t i = 0;
        while (i < piece.size() && matched_ < kBom.size() && piece[i] == kBom[matched_]) ++i, ++matched_;
        if (matched_ == kBom.size()) {
            decided_ = true;
            return piece.substr(i);
        }
        if (i == piece.size()) return {};  // all of it may still be a BOM
        decided_ = true;
        before = kBom.substr(0, matched_);
        return piece.substr(i);
    }

    // Bytes still held when the stream ends: the start of a BOM that the
    // stream never completed, which is text.
    std::string_view held() const noexcept { return decided_ ? std::string_view() : kBom.substr(0, matched_); }

private:
    static constexpr std::string_view kBom{"\xEF\xBB\xBF"};
    std::size_t matched_ = 0;
    bool decided_ = false;
};

}  // namespace zelmarik::net
