#pragma once
// Server-sent-event reader with byte limits on one line and on the stream;
// one U+FEFF at the stream's start is skipped, as the format says.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <zelmarik/core/export.hpp>
#include <zelmarik/net/leading_bom.hpp>

namespace zelmarik::net {

struct SseEvent {
    std::string event;  // the "event:" field, empty when not given
    std::string data;   // the "data:" lines joined with "\n"
};

class ZK_API SseReader {
public:
    using Handler = std::function<void(SseEvent&)>;

    // Both limits must be > 0. A line longer than max_line_bytes, or more than
    // max_total_bytes in all, throws StreamLimitError from feed().
    SseReader(std::size_t max_line_bytes, std::size_t max_total_bytes, Handler on_event);

    void feed(std::string_view bytes);
    // Delivers an event left without its closing blank line.
    void finish();

private:
    void scan(std::string_view bytes);
    void line_done();
    void dispatch();

    std::size_t max_line_;
    std::size_t max_total_;
    std::size_t total_ = 0;
    bool skip_lf_ = false;
    LeadingBom bom_;
    std::string line_;
    SseEvent pending_;
    bool has_data_ = false;
    Handler on_event_;
};

}  // namespace zelmarik::net
