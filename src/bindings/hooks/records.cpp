// HookPredicate and HookInputMapper: mutable records; nested records read as
// views that keep their holder alive.
#include <zelmarik/core/hooks/definitions.hpp>

#include <algorithm>
#include <utility>

#include "hooks/register.hpp"
#include "module/convert.hpp"
#include "module/errors.hpp"
#include "module/lists.hpp"

namespace zelmarik::pybind {

namespace {

// How deep a predicate tree may be where the binding copies it. Copying and
// destroying a tree recurse once per level, and so does freeing a chain of
// child views (each keeps the view it was read from alive): both are bounded
// here, by the limit of the JSON conversions.
constexpr std::size_t kMaxTreeDepth = 1000;

// The number of views from `self` up to the object that owns its tree (0 for
// an owner), counted up to kMaxTreeDepth + 1.
std::size_t view_chain_length(py::handle self) {
    const auto* type = py::detail::get_type_info(typeid(HookPredicate));
    const auto& patients = py::detail::get_internals().patients;
    std::size_t length = 0;
    PyObject* current = self.ptr();
    while (length <= kMaxTreeDepth) {
        auto it = patients.find(current);
        if (it == patients.end()) break;
        PyObject* holder = nullptr;
        for (PyObject* patient : it->second) {
            if (PyType_IsSubtype(Py_TYPE(patient), type->type)) {
                holder = patient;
                break;
            }
        }
        if (holder == nullptr) break;
        current = holder;
        ++length;
    }
    return length;
}

// Deep copies of the predicates in a sequence (or drained iterable); the
// caller replaces the children only after every item converted.
std::vector<HookPredicate> predicates_from_python(py::handle value) {
    if (value.is_none() || py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value) ||
        py::isinstance<py::dict>(value) || py::isinstance<py::bytearray>(value))
        throw py::type_error("children must be a sequence of HookPredicate");
    py::object items = py::reinterpret_borrow<py::object>(value);
    if (!PySequence_Check(value.ptr())) {
        if (!attribute_if_present(value, "__iter__")) throw py::type_error("children must be a sequence of HookPredicate");
        items = py::tuple(py::iter(value));
    }
    py::sequence seq = py::reinterpret_borrow<py::sequence>(items);
    std::vector<HookPredicate> out;
    const std::size_t n = seq.size();
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Held while read: a sequence's __getitem__ may hand out an object
        // that nothing else keeps.
        py::object item = seq[i];
        if (!py::isinstance<HookPredicate>(item)) throw py::type_error("children items must be HookPredicate");
        const auto& predicate = item.cast<const HookPredicate&>();
        check_predicate_tree_depth(predicate, kMaxTreeDepth - 1);
        out.push_back(predicate);
    }
    return out;
}

}  // namespace

std::size_t predicate_tree_depth(const HookPredicate& root, std::size_t stop_above) {
    // Iterative: the tree may be deeper than the stack allows recursion.
    std::vector<std::pair<const HookPredicate*, std::size_t>> pending{{&root, 0}};
    std::size_t deepest = 0;
    while (!pending.empty()) {
        auto [node, depth] = pending.back();
        pending.pop_back();
        deepest = std::max(deepest, depth);
        if (deepest > stop_above) break;
        for (const auto& child : node->children) pending.emplace_back(&child, depth + 1);
    }
    return deepest;
}

void check_predicate_tree_depth(const HookPredicate& root, std::size_t limit) {
    if (predicate_tree_depth(root, limit) > limit)
        throw py::value_error("HookPredicate tree nests deeper than " + std::to_string(limit) + " levels");
}

void replace_predicate(HookPredicate& dst, HookPredicate&& src) {
    // The children that leave take their views with them (they keep their
    // last value); views of dst itself stay and show the new values.
    RecordList<HookPredicate>::replace(dst.children, std::move(src.children));
    dst.kind = src.kind;
    dst.field = src.field;
    dst.pointer = std::move(src.pointer);
    dst.value = std::move(src.value);
}

std::string hook_text_from_python(py::handle value) {
    if (PyUnicode_Check(value.ptr())) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
        if (data == nullptr) {
            PyErr_Clear();
            throw py::type_error("text has no UTF-8 encoding");
        }
        return std::string(data, static_cast<std::size_t>(size));
    }
    if (PyBytes_Check(value.ptr())) return std::string(PyBytes_AS_STRING(value.ptr()), PyBytes_GET_SIZE(value.ptr()));
    if (PyByteArray_Check(value.ptr()))
        return std::string(PyByteArray_AS_STRING(value.ptr()), PyByteArray_GET_SIZE(value.ptr()));
    throw py::type_error("expected str, bytes or bytearray");
}

void register_hook_records(py::module_& m) {
    py::class_<HookPredicate>(m, "HookPredicate",
        "A condition on the event data that decides whether a hook runs (a tree of all/any/not and field tests).")
        .def(py::init<>())
        .def_readwrite("kind", &HookPredicate::kind)
        .def_readwrite("field", &HookPredicate::field)
        .def_readwrite("pointer", &HookPredicate::pointer)
        .def_property(
            "value", [](const HookPredicate& p) { return json_to_python(p.value); },
            json_setter(&HookPredicate::value))
        .def_property(
            "children",
            [](py::object self) {
                auto& p = self.cast<HookPredicate&>();
                if (!p.children.empty() && view_chain_length(self) >= kMaxTreeDepth)
                    throw py::value_error("HookPredicate views nest deeper than " + std::to_string(kMaxTreeDepth) +
                                          " levels; copy the predicate to read further down");
                return element_views(self, p.children);
            },
            [](ViewArg<HookPredicate> self, py::handle v) {
                // Every item is copied before anything changes: items may be
                // views of the predicate's own children, and reading them runs
                // Python code, after which the predicate is found anew.
                auto children = predicates_from_python(v);
                RecordList<HookPredicate>::replace(self.now().children, std::move(children));
            });

    py::class_<HookInputMapper>(m, "HookInputMapper",
        "How a hook's input is built from the event data.")
        .def(py::init<>())
        .def_readwrite("kind", &HookInputMapper::kind)
        .def_readwrite("json_pointer", &HookInputMapper::json_pointer)
        .def_property(
            "value_template", [](const HookInputMapper& m) { return json_to_python(m.value_template); },
            json_setter(&HookInputMapper::value_template))
        .def_readwrite("host_mapper_id", &HookInputMapper::host_mapper_id);
}

}  // namespace zelmarik::pybind
