#pragma once
// The dispatch interposition of built-in model calls. Engines hold it by
// shared pointer (GraphEngine::set_runtime_interposition) and keep it until
// it is replaced; the epoch assembly and the receipt journal come with the
// runtime-context area.
#include <zelmarik/export.hpp>

namespace zelmarik {

class ZK_API RuntimeInterpositionController {
public:
    RuntimeInterpositionController();
    ~RuntimeInterpositionController();
    RuntimeInterpositionController(const RuntimeInterpositionController&) = delete;
    RuntimeInterpositionController& operator=(const RuntimeInterpositionController&) = delete;
};

}  // namespace zelmarik
