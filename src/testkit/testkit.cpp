// The test-only extension module: runs every registration that the testkit's
// files add. Never shipped.
#include "testkit/testkit.hpp"

namespace zelmarik::testkit {

std::vector<Registration>& registrations() {
    static std::vector<Registration> list;
    return list;
}

}  // namespace zelmarik::testkit

PYBIND11_MODULE(_zelmarik_testkit, m) {
    m.doc() = "Test-only hooks into the engine; never shipped.";
    for (auto fn : zelmarik::testkit::registrations()) fn(m);
}
