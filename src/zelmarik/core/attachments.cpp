// What hosts attach to engines besides stores.
#include <zelmarik/hook_runtime.hpp>
#include <zelmarik/interposition.hpp>

namespace zelmarik {


RuntimeInterpositionController::RuntimeInterpositionController() = default;
RuntimeInterpositionController::~RuntimeInterpositionController() = default;

}  // namespace zelmarik
