#pragma once
// Text that Python code hands the engine inside the records a node returns
// or a state update applies (channel names, node names) must be UTF-8.
//
// The records themselves keep whatever bytes Python stored in them (reading
// such a member back raises UnicodeDecodeError, as for every record). The
// engine keeps these names in the thread's state and checkpoints and reads
// them back as text, so the bytes are checked where the engine takes the
// record: text that is not UTF-8 raises the interpreter's UnicodeDecodeError
// with a note naming who handed it over and which field holds it ("node 'n0'
// returned a Send whose target_node is not UTF-8 text"). Lock held.
#include <string>
#include <string_view>
#include <vector>

#include <zelmarik/core/graph/values.hpp>

namespace zelmarik::pybind {

// `who` says who handed the records over: "node 'n0' returned",
// "update_state() was given".
void require_utf8_names(const graph::NodeResult& result, const std::string& who);
void require_utf8_names(const std::vector<graph::ChannelWrite>& writes, const std::string& who);
// One name given on its own: "update_state() was given an as_node".
void require_utf8_name(std::string_view text, const std::string& who, const char* what);

}  // namespace zelmarik::pybind
