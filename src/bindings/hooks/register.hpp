#pragma once
// The pieces of init_hooks, called by it in this order.
#include <cstddef>

#include <zelmarik/core/hooks/definitions.hpp>

#include "init.hpp"

namespace zelmarik::pybind {

void register_hook_enums(py::module_& m);        // hooks/enums.cpp
void register_hook_records(py::module_& m);      // hooks/records.cpp: HookPredicate, HookInputMapper
void register_hook_definitions(py::module_& m);  // hooks/definitions.cpp: HookDefinitionData, HookDefinition
void register_hook_runtime(py::module_& m);      // hooks/runtime.cpp: HookRuntime
void register_hook_boundary_error(py::module_& m);  // hooks/boundary_error.cpp
void register_create_hook_runtime(py::module_& m);  // hooks/runtime.cpp

// The depth of the deepest node below root (0: no children); stops counting
// once it passes stop_above.
std::size_t predicate_tree_depth(const HookPredicate& root, std::size_t stop_above);
// ValueError when the tree nests deeper than `limit` levels below its root.
void check_predicate_tree_depth(const HookPredicate& root, std::size_t limit);
// `dst = src` for a predicate Python may hold views into (records.cpp).
void replace_predicate(HookPredicate& dst, HookPredicate&& src);

// Copies a Python str / bytes / bytearray into engine text; TypeError else.
std::string hook_text_from_python(py::handle value);

}  // namespace zelmarik::pybind
