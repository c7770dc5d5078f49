// Program enums, budgets and the value classes (sources, snapshots, bundles,
// versions). Every property builds a new Python object.
#include <string_view>

#include <pybind11/stl.h>

#include <zelmarik/program/values.hpp>

#include "module/convert.hpp"
#include "programs/register.hpp"

namespace zelmarik::pybind {

using namespace pybind11::literals;
using program::ExecutionGuarantee;
using program::ProgramBundle;
using program::ProgramSource;
using program::ProgramTerminalStatus;
using program::ProgramUsage;
using program::ProgramVersion;
using program::RegistrySnapshot;
using program::RunBudget;
using program::SourceKind;

// The manifest is fetched and converted to Python on every call, so each caller gets a new object.
void register_program_manifest(py::module_& m) {
    m.def(
        "javascript_authoring_capability_manifest",
        [] { return json_to_python(program::javascript_authoring_capability_manifest()); },
        "Return the installed QuickJS graph-builder and command vocabulary.");
}

// Each Python member corresponds one to one with the C++ enumerator of the same name.
void register_program_enums(py::module_& m) {
    py::enum_<SourceKind>(m, "ProgramSourceKind")
        .value("CanonicalJson", SourceKind::CanonicalJson)
        .value("CppBuilder", SourceKind::CppBuilder)
        .value("JavaScript", SourceKind::JavaScript);
    // ProgramRegistryBuilder.add_registered_node takes this type, with Strict as its default.
    py::enum_<ExecutionGuarantee>(m, "ExecutionGuarantee")
        .value("Strict", ExecutionGuarantee::Strict)
        .value("Recorded", ExecutionGuarantee::Recorded)
        .value("Unmanaged", ExecutionGuarantee::Unmanaged);
    // Exposed to Python as ProgramTerminalStatus, with eight members.
    py::enum_<ProgramTerminalStatus>(m, "ProgramTerminalStatus")
        .value("Completed", ProgramTerminalStatus::Completed)
        .value("Interrupted", ProgramTerminalStatus::Interrupted)
        .value("Cancelled", ProgramTerminalStatus::Cancelled)
        .value("BudgetExhausted", ProgramTerminalStatus::BudgetExhausted)
        .value("TimedOut", ProgramTerminalStatus::TimedOut)
        .value("Failed", ProgramTerminalStatus::Failed)
        .value("AmbiguousEffect", ProgramTerminalStatus::AmbiguousEffect)
        .value("CheckpointIncompatible", ProgramTerminalStatus::CheckpointIncompatible);
}

// The fields are not listed here. for_each_budget_field calls back with a name and a member
// pointer for each field it reports, and each one becomes a read-write attribute. Python therefore
// sees exactly the fields that function enumerates.
void register_program_budget(py::module_& m) {
    py::class_<RunBudget> budget(m, "ProgramRunBudget",
                                 "The limits of one program run: steps, operations, time, tokens and children.");
    // A budget built from Python starts from RunBudget's C++ default values.
    budget.def(py::init<>());
    program::for_each_budget_field([&](const char* name, auto member) { budget.def_readwrite(name, member); });
    // No constructor is bound and every field is read-only, so Python reads usage from a result
    // and never builds or edits it.
    py::class_<ProgramUsage>(m, "ProgramUsage", "What a program run used of its budget.")
        .def_readonly("wall_time_ms", &ProgramUsage::wall_time_ms)
        .def_readonly("model_tokens", &ProgramUsage::model_tokens)
        .def_readonly("monetary_microunits", &ProgramUsage::monetary_microunits)
        .def_readonly("program_operations", &ProgramUsage::program_operations)
        .def_readonly("core_steps", &ProgramUsage::core_steps)
        .def_readonly("peak_concurrency", &ProgramUsage::peak_concurrency);
}

// No constructor is bound, so Python creates a ProgramSource only through from_javascript or
// parse.
void register_program_source_snapshot(py::module_& m) {
    py::class_<ProgramSource>(m, "ProgramSource",
        "A program's JavaScript source with its id and digest.")
        .def_static(
            "from_javascript",
            [](std::string source_id, std::string source_text) {
                // Only an id and the text come from Python. The three remaining arguments are
                // passed as empty values.
                return ProgramSource::from_javascript(std::move(source_id), std::move(source_text), {}, {}, {});
            },
            "source_id"_a, "source_text"_a)
        .def_static("parse", [](std::string_view text) { return ProgramSource::parse(text); }, py::arg("text"), py::pos_only())
        .def_property_readonly("kind", [](const ProgramSource& s) { return s.kind(); })
        .def_property_readonly("source_id", [](const ProgramSource& s) { return s.source_id(); })
        .def_property_readonly("source_hash", [](const ProgramSource& s) { return s.source_hash(); })
        .def_property_readonly("document", [](const ProgramSource& s) { return json_to_python(s.document()); })
        .def("serialize_canonical", [](const ProgramSource& s) { return s.serialize_canonical(); });

    // No constructor or parse is bound here, so ProgramRegistryBuilder.build() is how Python
    // obtains a snapshot. Its fingerprint and manifest are read-only.
    py::class_<RegistrySnapshot>(m, "ProgramRegistrySnapshot",
        "The sealed list of what programs may run: node types, reducers and conditions with their declarations.")
        .def_property_readonly("fingerprint", [](const RegistrySnapshot& s) { return s.fingerprint(); })
        .def_property_readonly("manifest", [](const RegistrySnapshot& s) { return json_to_python(s.manifest()); })
        .def("serialize_canonical", [](const RegistrySnapshot& s) { return s.serialize_canonical(); });
}

// A bundle comes from compile or from parse of serialized text. Its two list properties rebuild
// new Python lists of dicts on every read.
void register_program_bundle(py::module_& m) {
    py::class_<ProgramBundle>(m, "ProgramBundle",
        "A compiled program: its sealed graph definitions and manifest, ready to admit to a host.")
        .def_static("parse", [](std::string_view text) { return ProgramBundle::parse(text); }, py::arg("text"), py::pos_only())
        .def_property_readonly("id", [](const ProgramBundle& b) { return b.id(); })
        .def_property_readonly("source_kind", [](const ProgramBundle& b) { return b.source_kind(); })
        .def_property_readonly("source_hash", [](const ProgramBundle& b) { return b.source_hash(); })
        .def_property_readonly("execution_guarantee", [](const ProgramBundle& b) { return b.execution_guarantee(); })
        .def_property_readonly("sealed_core_definitions",
                               [](const ProgramBundle& b) {
                                   // Each sealed definition becomes a dict holding its name, its
                                   // definition_hash and the definition converted from JSON.
                                   py::list out;
                                   for (const auto& d : b.sealed_core_definitions()) {
                                       py::dict entry;
                                       entry["name"] = py::str(d.name);
                                       entry["definition_hash"] = py::str(d.definition_hash);
                                       entry["definition"] = json_to_python(d.definition);
                                       out.append(std::move(entry));
                                   }
                                   return out;
                               })
        .def_property_readonly("diagnostics",
                               [](const ProgramBundle& b) {
                                   // Entries hold code, message and witness keys. No location is
                                   // exposed here, unlike the compile-error text built in
                                   // compiler.cpp.
                                   py::list out;
                                   for (const auto& d : b.diagnostics()) {
                                       py::dict entry;
                                       entry["code"] = py::str(d.code);
                                       entry["message"] = py::str(d.message);
                                       entry["witness"] = json_to_python(d.witness);
                                       out.append(std::move(entry));
                                   }
                                   return out;
                               })
        .def("serialize_canonical", [](const ProgramBundle& b) { return b.serialize_canonical(); });
}

// Comes from LocalProgramHost.admit or from parse. The Python owner_scope property reads the C++
// ownership_scope accessor.
void register_program_version(py::module_& m) {
    py::class_<ProgramVersion>(m, "ProgramVersion",
        "An admitted program: the bundle a host runs, with its version id.")
        .def_static("parse", [](std::string_view text) { return ProgramVersion::parse(text); }, py::arg("text"), py::pos_only())
        .def_property_readonly("id", [](const ProgramVersion& v) { return v.id(); })
        .def_property_readonly("bundle_id", [](const ProgramVersion& v) { return v.bundle_id(); })
        .def_property_readonly("owner_scope", [](const ProgramVersion& v) { return v.ownership_scope(); })
        .def_property_readonly("execution_guarantee", [](const ProgramVersion& v) { return v.execution_guarantee(); })
        .def("serialize_canonical", [](const ProgramVersion& v) { return v.serialize_canonical(); });
}

}  // namespace zelmarik::pybind
