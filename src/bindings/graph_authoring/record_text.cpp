// The UTF-8 check of the names inside the records the engine takes from
// Python: each record's text fields are listed once, in each_name.
#include "graph_authoring/record_text.hpp"

#include "module/errors.hpp"

namespace zelmarik::pybind {

namespace {

using graph::ChannelWrite;
using graph::Command;
using graph::NodeResult;
using graph::Send;

// Calls f(record kind, field as Python names it, text) for every name a
// record holds.
template <class F>
void each_name(const ChannelWrite& w, F&& f) {
    f("a ChannelWrite", "channel", w.channel);
}

template <class F>
void each_name(const Send& s, F&& f) {
    f("a Send", "target_node", s.target_node);
}

template <class F>
void each_name(const Command& c, F&& f) {
    f("a Command", "goto_node", c.goto_node);
    for (std::size_t i = 0; i < c.updates.size(); ++i) {
        f("a Command", "updates[" + std::to_string(i) + "].channel", c.updates[i].channel);
    }
}

template <class Record>
void check(const Record& record, const std::string& who) {
    each_name(record, [&](const char* kind, const std::string& field, const std::string& text) {
        require_utf8_text(text, "zelmarik: " + who + " " + kind + " whose " + field + " is not UTF-8 text");
    });
}

}  // namespace

void require_utf8_names(const NodeResult& result, const std::string& who) {
    for (const auto& w : result.writes) check(w, who);
    for (const auto& s : result.sends) check(s, who);
    if (result.command) check(*result.command, who);
}

void require_utf8_names(const std::vector<ChannelWrite>& writes, const std::string& who) {
    for (const auto& w : writes) check(w, who);
}

void require_utf8_name(std::string_view text, const std::string& who, const char* what) {
    require_utf8_text(text, "zelmarik: " + who + " " + what + " that is not UTF-8 text");
}

}  // namespace zelmarik::pybind
