#pragma once
// The names of a graph's implicit entry and exit nodes, the one spelling every
// part of the engine compares against.

namespace zelmarik::graph {

inline constexpr const char* START_NODE = "__start__";
inline constexpr const char* END_NODE = "__end__";

}  // namespace zelmarik::graph
