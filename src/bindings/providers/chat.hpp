#pragma once
// Pieces of the provider area's registration, called by init_llm in order.
#include <cfloat>
#include <cmath>
#include <limits>

#include "init.hpp"

namespace zelmarik::pybind {

// ToolCall, ChatMessage, ChatTool, CompletionParams, ChatCompletion and
// ChatCompletion.Usage.
void register_chat_records(py::module_& m);  // providers/chat_records.cpp

// Provider (with its Python adapter) and _CallbackThreadProvider.
void register_providers(py::module_& m);  // providers/provider.cpp

// Tool.
void register_tool(py::module_& m);  // providers/provider.cpp

// A Python float as the nearest 32-bit float (ties to even); magnitudes
// beyond the float range become infinities, NaN stays NaN.
inline float narrow_to_float(double d) {
    if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
    // Halfway between FLT_MAX and the next power of two rounds to infinity.
    constexpr double kOverflow = 0x1.ffffffp+127;
    constexpr float kInf = std::numeric_limits<float>::infinity();
    if (std::fabs(d) >= kOverflow) return d > 0 ? kInf : -kInf;
    if (std::fabs(d) > FLT_MAX) return d > 0 ? FLT_MAX : -FLT_MAX;
    return static_cast<float>(d);
}

}  // namespace zelmarik::pybind
