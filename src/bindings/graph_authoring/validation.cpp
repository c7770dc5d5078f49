// validate(), upgrade_topology() and the report types.
#include <pybind11/stl.h>

#include <zelmarik/core/engine/compiler.hpp>
#include <zelmarik/core/engine/validation.hpp>

#include "graph_authoring/register.hpp"
#include "module/convert.hpp"

namespace zelmarik::pybind {

namespace {

using graph::Diagnostic;
using graph::ValidationReport;

// errors() and warnings() give references into a report, so each Diagnostic is copied before it is
// cast. The list then owns its items and outlives the report, unlike the views that the
// diagnostics property returns.
py::list copies(const std::vector<std::reference_wrapper<const Diagnostic>>& items) {
    py::list out;
    for (const Diagnostic& d : items) out.append(py::cast(Diagnostic(d)));
    return out;
}

}  // namespace

void register_validation(py::module_& m) {
    py::class_<Diagnostic>(m, "Diagnostic", "One thing the validator found.")
        .def_readonly("code", &Diagnostic::code, "Catalog code, E3..E11 \u2014 see docs/dsl \u00a75.")
        .def_readonly("severity", &Diagnostic::severity, "\"error\" | \"warning\"")
        .def_readonly("path", &Diagnostic::path, "Where in the definition, JSON-path-ish.")
        .def_readonly("message", &Diagnostic::message, "Human-readable and self-contained.")
        .def_property_readonly(
            "witness", [](const Diagnostic& d) { return json_to_python(d.witness); },
            "A machine-readable counterexample \u2014 the thing that is actually wrong, not a description of it.")
        .def("__repr__", [](const Diagnostic& d) {
            // For example, severity "error", code "E3", path "nodes.a" and message "x" give <error
            // E3 nodes.a: x>.
            return "<" + d.severity + " " + d.code + " " + d.path + ": " + d.message + ">";
        });

    py::class_<ValidationReport>(
        m, "ValidationReport",
        "What the validator found. Errors will make compile() throw; warnings will not, and are worth reading "
        "anyway.")
        .def("has_errors", &ValidationReport::has_errors)
        .def_property_readonly(
            "diagnostics",
            [](py::object self) {
                // self is kept as a py::object so that it can be passed as the parent of each
                // returned element.
                auto& report = self.cast<ValidationReport&>();
                py::list out;
                for (auto& d : report.diagnostics) {
                    // reference_internal makes each element a view of the Diagnostic inside the
                    // report, and it keeps the report's Python object alive for as long as that
                    // view lives.
                    out.append(py::cast(&d, py::return_value_policy::reference_internal, self));
                }
                return out;
            })
        .def(
            "errors", [](const ValidationReport& r) { return copies(r.errors()); }, "The diagnostics that are errors.")
        .def("warnings", [](const ValidationReport& r) { return copies(r.warnings()); })
        .def("summary", &ValidationReport::summary, "Every diagnostic, as one block of text.")
        .def(
            "__bool__", [](const ValidationReport& r) { return !r.has_errors(); },
            "True when the graph is clean, so ``if not validate(defn): ...`` reads the way you would say it.");

    m.def(
        "validate",
        [](py::object definition) {
            // The definition is compiled with a fresh NodeContext whose extra_config is a default
            // json(). The compiled graph lives only in the inner block, so it is destroyed before
            // the report is returned. Nothing here catches, so an exception from conversion,
            // compile or validate reaches Python instead of a report.
            graph::NodeContext ctx;
            ctx.extra_config = json();
            ValidationReport report;
            {
                graph::CompiledGraph compiled = graph::GraphCompiler::compile(python_to_json(definition), ctx);
                report = graph::GraphValidator::validate(compiled);
            }
            return report;
        },
        py::arg("definition"),
        "Check a graph definition and hand back the report \u2014 dangling edges, unreachable nodes, dead barriers "
        "\u2014 instead of finding out when compile() throws.\n\n    report = zk.validate(definition)\n    if "
        "report.has_errors():\n        print(report.summary())\n");

    m.def(
        "upgrade_topology",
        [](py::object definition) {
            // Converts the definition to JSON, upgrades it, and returns a new Python object built
            // from the upgraded JSON.
            return json_to_python(graph::GraphCompiler::upgrade_to_latest(python_to_json(definition)));
        },
        py::arg("definition"),
        "Return a lossless strict-schema upgrade of a legacy graph definition. Ignored legacy fields are preserved "
        "as x-upgraded-* annotations.");
}

}  // namespace zelmarik::pybind
