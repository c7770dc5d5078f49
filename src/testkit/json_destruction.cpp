// The engine's JSON values freed under the C library's allocation trace:
// a value from Python, nested further in C++ (deeper than any Python value
// can be), destroyed between mtrace() and muntrace(). The caller runs this
// in a child with the C library's debugging allocator preloaded and
// MALLOC_TRACE naming the trace file, and counts the allocations it lists.
#include <mcheck.h>

#include <cstddef>
#include <utility>

#include "bindings/module/convert.hpp"
#include "testkit/testkit.hpp"

namespace zelmarik::testkit {
namespace {

// `value` as the last member of `levels` arrays and objects in turn, each
// with a number and a string before it.
json nest(json value, std::size_t levels) {
    for (std::size_t i = 0; i < levels; ++i) {
        json outer = i % 2 == 0 ? json::array() : json::object();
        if (outer.is_array()) {
            auto& members = outer.get_ref<json::array_t&>();
            members.reserve(3);
            members.emplace_back(i);
            members.emplace_back("level");
            members.emplace_back(std::move(value));
        } else {
            // Reserved: growing the member vector copies its members.
            auto& members = outer.get_ref<json::object_t&>();
            members.reserve(3);
            members.emplace_back("n", i);
            members.emplace_back("s", "level");
            members.emplace_back("next", std::move(value));
        }
        value = std::move(outer);
    }
    return value;
}

void register_json_destruction(py::module_& m) {
    m.def("destroy_json_traced", [](py::handle value, std::size_t levels) {
        json whole = nest(zelmarik::pybind::python_to_json(value), levels);
        ::mtrace();
        { json gone = std::move(whole); }
        ::muntrace();
    });
}

const Registrar registrar_json_destruction(register_json_destruction);

}  // namespace
}  // namespace zelmarik::testkit
