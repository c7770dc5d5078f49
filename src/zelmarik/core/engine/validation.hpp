#pragma once
// GraphValidator and its ValidationReport: the findings on a compiled graph,
// or on a definition's shape alone.
#include <functional>
#include <string>
#include <vector>

#include <zelmarik/core/export.hpp>
#include <zelmarik/core/json.hpp>

namespace zelmarik::graph {

struct CompiledGraph;
struct Topology;

// One finding of the validator; codes are listed in docs/dsl.md §5.
struct Diagnostic {
    std::string code;      // "E3".."E11"
    std::string severity;  // "error" | "warning"
    std::string path;      // JSON-path-ish, e.g. "$.edges[2].to"
    std::string message;   // self-contained
    json witness;          // the offending part of the definition, bounded: a list or map of more
                           // than 8 items in it is {"count": N, "first": [its first 3]}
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
    // The errors of the graph's shape alone, found without any registry:
    // endpoints and declared targets that name no node (E3), no entry (E4),
    // barriers that never fire (E6) and edges into __start__ or out of
    // __end__ (E9); the same findings, in the same order, that validate()
    // reports for them. `poll`, when given, is called every few hundred
    // items checked and may throw to end the check (a caller's budget).
    static ValidationReport validate_shape(const Topology& topology, const std::function<void()>& poll = {});
};

}  // namespace zelmarik::graph
