#pragma once
// GraphValidator and its ValidationReport: the findings on a compiled graph.
#include <functional>
#include <string>
#include <vector>

#include <zelmarik/core/export.hpp>
#include <zelmarik/core/json.hpp>

namespace zelmarik::graph {

struct CompiledGraph;

// One finding of the validator; codes are listed in docs/dsl.md §5.
struct Diagnostic {
    std::string code;      // "E3".."E11"
    std::string severity;  // "error" | "warning"
    std::string path;      // JSON-path-ish, e.g. "$.edges[2].to"
    std::string message;   // self-contained
    json witness;          // the offending part of the definition
    std::string hint;      // how to fix it
};

struct ZK_API ValidationReport {
    std::vector<Diagnostic> diagnostics;

    bool has_errors() const noexcept;
    std::vector<std::reference_wrapper<const Diagnostic>> errors() const;
    std::vector<std::reference_wrapper<const Diagnostic>> warnings() const;
    // Every diagnostic, one per line: "<severity> <code> <path>: <message>".
    std::string summary() const;
};

class ZK_API GraphValidator {
public:
    static ValidationReport validate(const CompiledGraph& graph);
};

}  // namespace zelmarik::graph
