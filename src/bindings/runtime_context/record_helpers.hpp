#pragma once
// Shared pieces of the canonical record bindings.
#include <optional>
#include <string>

#include "module/pybind11_checked.hpp"

#include "module/convert.hpp"

namespace zelmarik::pybind {

// The last two members of every canonical record: `id` and `serialize_canonical()`.
template <class Cls>
void bind_record_id_and_serialize_canonical(Cls& cls) {
    using T = typename Cls::type;
    cls.def_property_readonly("id", [](const T& r) { return r.id(); })
        .def("serialize_canonical", [](const T& r) { return r.serialize_canonical(); });
}

// An optional JSON field: None when absent; assigning None makes it absent.
// The new value is converted completely before the field changes.
inline py::object optional_json_to_python(const std::optional<json>& v) {
    return v ? json_to_python(*v) : py::none();
}
inline void assign_optional_json(std::optional<json>& field, py::handle value) {
    if (value.is_none()) {
        field.reset();
        return;
    }
    json converted = python_to_json(value);
    field = std::move(converted);
}

}  // namespace zelmarik::pybind
