// SseReader: server-sent events read from a byte stream within line and total
// byte limits.
#include <zelmarik/net/errors.hpp>
#include <zelmarik/net/sse.hpp>

#include <algorithm>
#include <stdexcept>

namespace zelmarik::net {

SseReader::SseReader(std::size_t max_line_bytes, std::size_t max_total_bytes, Handler on_event)
    : max_line_(max_line_bytes), max_total_(max_total_bytes), on_event_(std::move(on_event)) {
    if (max_line_ == 0 || max_total_ == 0)
        throw std::invalid_argument("stream byte limits must be greater than 0");
}

void SseReader::feed(std::string_view bytes) {
    // Checked by subtraction, since total_ never exceeds max_total_, so a huge piece cannot wrap
    // the sum: with max 100 and total 90, 10 bytes pass and 11 throw. BOM bytes count too.
    if (bytes.size() > max_total_ - total_)
        throw StreamLimitError("streamed response exceeds max_stream_response_bytes (" +
                               std::to_string(max_total_) + ")");
    total_ += bytes.size();
    std::string_view before;
    bytes = bom_.strip(bytes, before);
    // Held-back bytes that proved not to be a BOM are scanned ahead of this piece, keeping the
    // text in order.
    scan(before);
    scan(bytes);
}

void SseReader::scan(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        // The last line ended in CR; an LF right after it, even at the start of the next piece, is
        // part of the same line end.
        if (skip_lf_) {
            skip_lf_ = false;
            if (bytes[i] == '\n') {
                ++i;
                continue;
            }
        }
        std::size_t end = bytes.find_first_of("\r\n", i);
        std::size_t stop = end == std::string_view::npos ? bytes.size() : end;
        // Subtraction again keeps this from overflowing, and the check runs before appending, so
        // an overlong line throws without growing line_.
        if (stop - i > max_line_ - line_.size())
            throw StreamLimitError("stream line exceeds max_stream_line_bytes (" +
                                   std::to_string(max_line_) + ")");
        line_.append(bytes.substr(i, stop - i));
        if (end == std::string_view::npos) break;
        skip_lf_ = bytes[end] == '\r';
        i = end + 1;
        line_done();
    }
}

void SseReader::finish() {
    // A BOM start the stream never completed is text, scanned before the last line is taken.
    scan(bom_.held());
    if (!line_.empty()) line_done();
    dispatch();
}

void SseReader::line_done() {
    std::string line;
    line.swap(line_);
    if (line.empty()) {
        dispatch();
        return;
    }
    if (line.front() == ':') return;  // comment / keep-alive
    const std::string_view text(line);
    std::string_view field = text, value;
    // std::find, not string::find: GCC 12 misjudges the latter's memchr
    // bound after the swap above (-Wstringop-overread).
    if (auto colon = std::find(text.begin(), text.end(), ':'); colon != text.end()) {
        const auto at = static_cast<std::size_t>(colon - text.begin());
        field = text.substr(0, at);
        value = text.substr(at + 1);
        // Only one space is dropped: "data:  x" gives " x". A line with no colon is a field name
        // with an empty value.
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (field == "data") {
        // "data: a" then "data: b" gives "a\nb".
        if (has_data_) pending_.data.push_back('\n');
        pending_.data.append(value);
        has_data_ = true;
    } else if (field == "event") {
        pending_.event.assign(value);
    }
    // "id" and "retry" carry nothing a model stream needs.
}

// An event with no data lines is dropped, and pending_ is still reset so its event name does not
// carry over.
void SseReader::dispatch() {
    if (has_data_) {
        SseEvent ev;
        std::swap(ev, pending_);
        has_data_ = false;
        on_event_(ev);
    }
    pending_ = SseEvent{};
}

}  // namespace zelmarik::net
