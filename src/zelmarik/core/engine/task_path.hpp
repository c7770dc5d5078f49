#pragma once
// A task's path: its name in its step, which the step's pending writes,
// kept records, interrupt paths and answers go by. A node's task is the
// node's name with each '#' doubled; the k-th Send of a step is that, then
// "#send<k>". Read left to right, "##" is a '#' of the name and a single '#'
// starts the Send's suffix, so no node name (e.g. "w#send0", path
// "w##send0") has the path of a Send's task. A name without '#' is its own
// path, as it always was. Private to the engine.
#include <cstddef>
#include <string>

namespace zelmarik::graph {

inline std::string node_task_path(const std::string& node) {
    if (node.find('#') == std::string::npos) return node;
    std::string out;
    out.reserve(node.size() + 4);
    for (char c : node) {
        out += c;
        if (c == '#') out += '#';
    }
    return out;
}

inline std::string send_task_path(const std::string& node, std::size_t k) {
    return node_task_path(node) + "#send" + std::to_string(k);
}

}  // namespace zelmarik::graph
