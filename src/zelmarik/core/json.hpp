#pragma once
// The engine's JSON value type, whose destruction never allocates.
//
// The JSON library frees a value by first moving its nested values into a
// vector it allocates; when memory is exhausted that allocation fails in a
// destructor and ends the process. This header replaces that member for the
// engine's one instantiation: it empties nested arrays and objects in place,
// in fixed space, without recursion (json.cpp). It must be seen before any
// use of the type, and is: it is the only place the library is included.
#include <memory>

#include <nlohmann/json.hpp>

#include <zelmarik/core/export.hpp>

namespace zelmarik {

// The engine's dynamic value. Objects keep their members in insertion order,
// so a Python dict crosses the boundary and comes back in its own order.
using json = nlohmann::ordered_json;

namespace json_detail {
// Destroy every member of a non-empty array or object, nested values
// included, leaving it empty. Allocates nothing, never throws, uses a fixed
// amount of stack whatever the nesting.
ZK_API void empty_array(json::array_t& array) noexcept;
ZK_API void empty_object(json::object_t& object) noexcept;
}  // namespace json_detail

}  // namespace zelmarik

// Frees what the value holds as the library does, its nested values through
// the functions above. (Inside this definition `json` names the library's
// own type: the member types are named unqualified.)
template <>
inline void nlohmann::ordered_json::json_value::destroy(value_t t) {
    static_assert(std::is_same_v<allocator_type, std::allocator<basic_json>>);
    switch (t) {
        case value_t::object: {
            if (object == nullptr) return;
            if (!object->empty()) ::zelmarik::json_detail::empty_object(*object);
            std::allocator<object_t> alloc;
            std::allocator_traits<decltype(alloc)>::destroy(alloc, object);
            std::allocator_traits<decltype(alloc)>::deallocate(alloc, object, 1);
            break;
        }
        case value_t::array: {
            if (array == nullptr) return;
            if (!array->empty()) ::zelmarik::json_detail::empty_array(*array);
            std::allocator<array_t> alloc;
            std::allocator_traits<decltype(alloc)>::destroy(alloc, array);
            std::allocator_traits<decltype(alloc)>::deallocate(alloc, array, 1);
            break;
        }
        case value_t::string: {
            if (string == nullptr) return;
            std::allocator<string_t> alloc;
            std::allocator_traits<decltype(alloc)>::destroy(alloc, string);
            std::allocator_traits<decltype(alloc)>::deallocate(alloc, string, 1);
            break;
        }
        case value_t::binary: {
            if (binary == nullptr) return;
            std::allocator<binary_t> alloc;
            std::allocator_traits<decltype(alloc)>::destroy(alloc, binary);
            std::allocator_traits<decltype(alloc)>::deallocate(alloc, binary, 1);
            break;
        }
        case value_t::null:
        case value_t::boolean:
        case value_t::number_integer:
        case value_t::number_unsigned:
        case value_t::number_float:
        case value_t::discarded:
        default:
            break;
    }
}
