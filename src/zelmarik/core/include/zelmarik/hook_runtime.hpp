#pragma once
// The host's mandatory lifecycle hook runtime. Engines hold it by shared
// pointer (GraphEngine::set_hook_runtime) and keep it until it is replaced;
// its runner, journal and phases come with the hook area.
#include <zelmarik/export.hpp>

namespace zelmarik {

class ZK_API HookRuntime {
public:
    HookRuntime();
    ~HookRuntime();
    HookRuntime(const HookRuntime&) = delete;
    HookRuntime& operator=(const HookRuntime&) = delete;
};

}  // namespace zelmarik
