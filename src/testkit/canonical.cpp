// The engine's canonical JSON form, driven directly.
#include <zelmarik/core/canonical.hpp>

#include "bindings/module/convert.hpp"
#include "testkit/testkit.hpp"

namespace zelmarik::testkit {
namespace {

void register_canonical(py::module_& m) {
    m.def("canonical_dump", [](py::handle value) {
        return canonical::dump(zelmarik::pybind::python_to_json(value));
    });
    m.def("canonical_parse", [](const std::string& text) {
        return zelmarik::pybind::json_to_python(canonical::parse(text));
    });
    m.def("canonical_id", [](const std::string& prefix, py::handle value) {
        return canonical::make_id(prefix, zelmarik::pybind::python_to_json(value));
    });
    m.def("sha256_hex", [](py::bytes data) { return canonical::sha256_hex(std::string(data)); });
}

const Registrar registrar_canonical(register_canonical);

}  // namespace
}  // namespace zelmarik::testkit
