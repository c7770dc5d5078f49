// What hosts attach to engines besides stores.
#include <zelmarik/core/hooks/hook_runtime.hpp>
#include <zelmarik/core/runtime_context/interposition.hpp>

namespace zelmarik {

// The runtime interposition controller lives with the runtime-context area
// (runtime_context/interposition.cpp).

}  // namespace zelmarik
