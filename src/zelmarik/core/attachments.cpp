// What hosts attach to engines besides stores.
#include <zelmarik/hook_runtime.hpp>
#include <zelmarik/interposition.hpp>

namespace zelmarik {

// The runtime interposition controller lives with the runtime-context area
// (runtime_context/interposition.cpp).

}  // namespace zelmarik
