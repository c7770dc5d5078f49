// init_llm: registers chat records, providers, tools and the native providers, in
// dependency order.
#include "providers/chat.hpp"
#include "providers/register.hpp"

namespace zelmarik::pybind {

void init_llm(py::module_& m) {
    register_chat_records(m);
    register_providers(m);
    register_tool(m);
    register_native_providers(m);
}

}  // namespace zelmarik::pybind
