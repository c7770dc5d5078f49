// HookDefinitionData (plain record) and HookDefinition (validated, immutable
// except through its data view).
#include <zelmarik/core/hooks/definitions.hpp>

#include <pybind11/stl.h>

#include "hooks/register.hpp"

namespace zelmarik::pybind {

namespace {

using CapabilitySet = std::set<std::string, std::less<>>;

// The setter of HookDefinitionData.predicate accepts up to 999 levels, but create() accepts only
// 32. A record can therefore hold a predicate that create() then refuses.
constexpr std::size_t kMaxCopiedDepth = 999;   // as for HookPredicate.children items
constexpr std::size_t kMaxPredicateDepth = 32;  // what HookDefinition::create accepts

// Accepts a set or frozenset, or any object that collections.abc.Set recognises; a list or tuple
// is refused even though it is iterable. hook_text_from_python reads each item into a sorted
// std::set, so frozenset({"net", "fs"}) is stored as fs, net.
CapabilitySet capabilities_from_python(py::handle value) {
    py::module_ abc = py::module_::import("collections.abc");
    if (!PyAnySet_Check(value.ptr()) && !py::isinstance(value, abc.attr("Set")))
        throw py::type_error("required_capabilities must be a set of str");
    CapabilitySet out;
    for (py::handle item : value) out.insert(hook_text_from_python(item));
    return out;
}

}  // namespace

void register_hook_definitions(py::module_& m) {
    // The predicate and input_mapper getters return references into the record with
    // reference_internal. Editing the returned object therefore edits the record, and the record
    // stays alive while the view does.
    py::class_<HookDefinitionData>(m, "HookDefinitionData",
        "The fields of a hook definition, before it is sealed with HookDefinition.create().")
        .def(py::init<>())
        .def_readwrite("definition_id", &HookDefinitionData::definition_id)
        .def_readwrite("priority", &HookDefinitionData::priority)
        .def_readwrite("phase", &HookDefinitionData::phase)
        .def_readwrite("delivery", &HookDefinitionData::delivery)
        .def_readwrite("failure_mode", &HookDefinitionData::failure_mode)
        .def_readwrite("idempotency", &HookDefinitionData::idempotency)
        .def_readwrite("effect", &HookDefinitionData::effect)
        .def_readwrite("target_id", &HookDefinitionData::target_id)
        .def_property(
            "required_capabilities",
            [](const HookDefinitionData& d) {
                // A new Python set is built on each read, so adding to it leaves the record
                // unchanged; only assigning the attribute changes the capabilities.
                py::set out;
                for (const auto& c : d.required_capabilities) out.add(py::str(c));
                return out;
            },
            [](HookDefinitionData& d, py::handle v) { d.required_capabilities = capabilities_from_python(v); })
        .def_property(
            "predicate", [](HookDefinitionData& d) -> HookPredicate& { return d.predicate; },
            [](HookDefinitionData& d, const HookPredicate& p) {
                // The depth is checked against 999 before p is copied, because the copy recurses
                // once per level.
                check_predicate_tree_depth(p, kMaxCopiedDepth);
                HookPredicate copy = p;  // complete before replacing: p may be a view into d.predicate
                replace_predicate(d.predicate, std::move(copy));
            },
            py::return_value_policy::reference_internal)
        .def_property(
            "input_mapper", [](HookDefinitionData& d) -> HookInputMapper& { return d.input_mapper; },
            [](HookDefinitionData& d, const HookInputMapper& mapper) { d.input_mapper = mapper; },
            py::return_value_policy::reference_internal);

    // No constructor is bound, so Python gets a HookDefinition only from create() or parse().
    py::class_<HookDefinition>(m, "HookDefinition",
        "A sealed lifecycle hook definition: phase, delivery, failure and effect classes, predicate, with its canonical text.")
        .def_static("create",
                    [](const HookDefinitionData& data) {
                        // The engine's own limit, checked before the record is
                        // copied (the copy recurses once per level).
                        if (predicate_tree_depth(data.predicate, kMaxPredicateDepth) > kMaxPredicateDepth)
                            throw py::value_error(
                                "invalid hook definition: predicate is nested deeper than 32 levels");
                        // Only a record whose predicate passed the depth check above reaches
                        // HookDefinition::create.
                        return HookDefinition::create(data);
                    },
                    py::arg("data"), py::pos_only())
        .def_static("parse",
                    [](py::handle text) {
                        // Any type other than str, bytes and bytearray, memoryview included,
                        // raises TypeError before any text is read.
                        if (!PyUnicode_Check(text.ptr()) && !PyBytes_Check(text.ptr()) &&
                            !PyByteArray_Check(text.ptr()))
                            throw py::type_error("parse() takes str, bytes or bytearray");
                        // The text is read by hook_text_from_python, the same reader that
                        // capabilities_from_python uses for capability names.
                        return HookDefinition::parse(hook_text_from_python(text));
                    }, py::arg("text"), py::pos_only())
        .def_property_readonly("id", [](const HookDefinition& d) { return d.id(); })
        .def_property_readonly(
            "data", [](HookDefinition& d) -> HookDefinitionData& { return d.data(); },
            py::return_value_policy::reference_internal)
        .def("serialize_canonical", &HookDefinition::serialize_canonical);
}

}  // namespace zelmarik::pybind
