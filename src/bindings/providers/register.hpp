#pragma once
// Registration functions of the providers area.
#include "init.hpp"

namespace zelmarik::pybind {

// The native provider wrappers (RateLimitedProvider, OpenAIProvider,
// SchemaProvider), registered from init_llm at their place in its order.
void register_native_providers(py::module_& m);  // providers/native_providers.cpp

}  // namespace zelmarik::pybind
