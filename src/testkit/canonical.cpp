// The engine's canonical JSON form, driven directly.
#include <zelmarik/core/canonical.hpp>
#include <zelmarik/core/json_read.hpp>

#include "bindings/module/convert.hpp"
#include "testkit/testkit.hpp"

namespace zelmarik::testkit {
namespace {

// Each function converts between Python values and the engine's json, so what is tested is the
// engine's canonical form, not Python's.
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
    // The one reader of outside text, in its `any` mode: a refusal is a
    // ValueError "<kind> at byte N: <why>".
    m.def("read_json", [](py::bytes data, std::size_t max_depth) {
        // The bytes are copied as they are, without decoding, so invalid UTF-8 reaches read_json
        // unchanged.
        const std::string text(data);
        json value;
        try {
            value = read_json(text, max_depth);
        } catch (const JsonReadError& e) {
            // too_deep and too_many get their own names; every other kind of refusal is reported
            // as "invalid".
            const char* kind = e.kind() == JsonReadError::Kind::too_deep   ? "too_deep"
                               : e.kind() == JsonReadError::Kind::too_many ? "too_many"
                                                                           : "invalid";
            throw py::value_error(std::string(kind) + " at byte " + std::to_string(e.byte()) + ": " + e.what());
        }
        return zelmarik::pybind::json_to_python(value);
    });
    // Hashes the raw bytes with no canonicalisation.
    m.def("sha256_hex", [](py::bytes data) { return canonical::sha256_hex(std::string(data)); });
}

const Registrar registrar_canonical(register_canonical);

}  // namespace
}  // namespace zelmarik::testkit
