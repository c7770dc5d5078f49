// Emptying a JSON array or object without allocating (json.hpp).
//
// The walk goes down along the last member of each array or object, and
// destroys the last member of the current one once that holds nothing
// nested (a scalar, a string, binary data or an empty array or object:
// destroying it frees no nested value, so the library's destructor comes
// back here for none). The way back up is kept in the values themselves:
// going down moves the member out of its slot and puts the way up there
// (the parent, whose own last slot holds the way further up), so the walk
// needs two values of its own whatever the nesting, and each value is
// visited once. Going up destroys the emptied container, takes the parent
// back and drops the slot that held the way.
#include "json.hpp"

#include <utility>

namespace zelmarik::json_detail {

namespace {

using array_t = json::array_t;
using object_t = json::object_t;

bool holds_nested(const json& value) noexcept {
    if (const auto* array = value.get_ptr<const array_t*>()) return !array->empty();
    if (const auto* object = value.get_ptr<const object_t*>()) return !object->empty();
    return false;
}

// For `container`, an array or an object.
bool is_empty(const json& container) noexcept {
    if (const auto* array = container.get_ptr<const array_t*>()) return array->empty();
    return container.get_ptr<const object_t*>()->empty();
}

// The last member (its value) of a non-empty array or object.
json& last(json& container) noexcept {
    if (auto* array = container.get_ptr<array_t*>()) return array->back();
    return container.get_ptr<object_t*>()->back().second;
}

void drop_last(json& container) noexcept {
    if (auto* array = container.get_ptr<array_t*>())
        array->pop_back();
    else
        container.get_ptr<object_t*>()->pop_back();
}

// Frees `value`, a non-empty array or object, leaving null in its place.
void free_nested(json& value) noexcept {
    json here = std::move(value);
    json up;  // null while `here` is where the walk started
    for (;;) {
        if (!is_empty(here)) {
            json& member = last(here);
            if (!holds_nested(member)) {
                drop_last(here);
                continue;
            }
            json below = std::move(member);
            member = std::move(up);
            up = std::move(here);
            here = std::move(below);
            continue;
        }
        if (up.is_null()) return;  // `here`, empty, is freed on the way out
        here = std::move(up);      // frees the emptied one
        json& way_up = last(here);
        up = std::move(way_up);
        drop_last(here);
    }
}

}  // namespace

void empty_array(array_t& array) noexcept {
    while (!array.empty()) {
        if (holds_nested(array.back())) free_nested(array.back());
        array.pop_back();
    }
}

void empty_object(object_t& object) noexcept {
    while (!object.empty()) {
        if (holds_nested(object.back().second)) free_nested(object.back().second);
        object.pop_back();
    }
}

}  // namespace zelmarik::json_detail
