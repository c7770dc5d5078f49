// The live Python wrappers of engine objects found at an address (pybind11's
// instance map), so they can be claimed, re-pointed or given an owner.
#include "module/lists.hpp"

#include <cstdint>
#include <limits>

namespace zelmarik::pybind::list_views {

namespace detail = ::pybind11::detail;

void find(void* at, const std::type_info& cpp_type, std::vector<LiveView>& out) {
    const detail::type_info* type = detail::get_type_info(cpp_type);
    if (type == nullptr) return;
    detail::with_instance_map(at, [&](detail::instance_map& instances) {
        auto range = instances.equal_range(at);
        for (auto it = range.first; it != range.second; ++it) {
            detail::instance* inst = it->second;
            // Owners are never moved about; only views follow their element.
            if (inst->owned) continue;
            if (!PyType_IsSubtype(Py_TYPE(inst), type->type)) continue;
            out.push_back({inst, type, at});
        }
    });
}

bool claim(LiveView& view, const std::type_info& cpp_type) {
    const detail::type_info* type = detail::get_type_info(cpp_type);
    if (type == nullptr || view.inst->owned || !PyType_IsSubtype(Py_TYPE(view.inst), type->type)) return false;
    view.type = type;
    return true;
}

std::size_t registered_count() {
#ifdef Py_GIL_DISABLED
    return std::numeric_limits<std::size_t>::max();  // the registry is sharded; look up each position
#else
    return detail::get_internals().registered_instances.size();
#endif
}

void find_in_range(char* begin, char* end, std::vector<LiveView>& out) {
#ifndef Py_GIL_DISABLED
    for (const auto& [ptr, inst] : detail::get_internals().registered_instances) {
        const auto p = reinterpret_cast<std::uintptr_t>(ptr);
        if (p >= reinterpret_cast<std::uintptr_t>(begin) && p < reinterpret_cast<std::uintptr_t>(end)) {
            out.push_back({inst, nullptr, const_cast<void*>(ptr)});
        }
    }
#endif
}

void repoint(const LiveView& view, void* to) {
    auto v_h = view.inst->get_value_and_holder(view.type, false);
    if (!v_h) return;
    detail::deregister_instance(view.inst, view.at, view.type);
    v_h.value_ptr() = to;
    detail::register_instance(view.inst, to, view.type);
}

void add_owner(const LiveView& view, py::handle owner) {
    detail::keep_alive_impl(py::handle(reinterpret_cast<PyObject*>(view.inst)), owner);
}

}  // namespace zelmarik::pybind::list_views
