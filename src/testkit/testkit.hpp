#pragma once
// The test-only extension. Each area adds its functions from its own file
// through a static Registrar, so no file needs to list them all.
#include <functional>
#include <vector>

#include "module/pybind11_checked.hpp"

namespace zelmarik::testkit {

namespace py = ::pybind11;

using Registration = void (*)(py::module_&);

std::vector<Registration>& registrations();

struct Registrar {
    explicit Registrar(Registration fn) { registrations().push_back(fn); }
};

}  // namespace zelmarik::testkit
