// The JavaScript authoring vocabulary as data: the builder, the constants
// and the cmd.* functions (from their one table), and what the sandbox
// leaves out.
#include <zelmarik/program/compiler.hpp>

#include <string>

#include <zelmarik/core/graph/implicit_nodes.hpp>

#include "command_table.hpp"

namespace zelmarik::program {

// Returns the authoring surface as one JSON object: builder functions, the START and END
// constants, the cmd.* commands, the allowed globals and the excluded names.
json javascript_authoring_capability_manifest() {
    // Each builder function and each command is described by the same four fields: name,
    // signature, returns and description.
    auto fn = [](const char* name, const char* signature, const char* returns, const char* description) {
        return json{{"name", name}, {"signature", signature}, {"returns", returns}, {"description", description}};
    };
    json builder = json::array({
        fn("graph", "graph(name)", "GraphBuilder", "declare a core graph; names are unique per program"),
        fn("GraphBuilder.channel", "channel(name, {reducer, default})", "GraphBuilder",
           "a state channel; reducer names a registry-snapshot reducer"),
        fn("GraphBuilder.node", "node(name, type, config = {}, {targets, retry_policy} = {})", "GraphBuilder",
           "a node of a registry-snapshot node type"),
        fn("GraphBuilder.edge", "edge(from, to)", "GraphBuilder", "a plain edge"),
        fn("GraphBuilder.conditional", "conditional(from, condition, routes = undefined, config = {})",
           "GraphBuilder", "a conditional edge on a registry-snapshot condition"),
        fn("GraphBuilder.barrier", "barrier([from...], to, name = undefined)", "GraphBuilder",
           "run `to` once every source has finished"),
        fn("GraphBuilder.retryPolicy", "retryPolicy(policy)", "GraphBuilder", "the graph's default retry policy"),
        fn("entry", "entry(fn)", "undefined", "the program's run-time entry, fn(input, cmd); at most one"),
    });
    // START and END carry the core graph's own start and end node names, so a program names those
    // nodes with the values the graph uses.
    json constants = json{{"START", graph::START_NODE}, {"END", graph::END_NODE}};
    // What the runtime's cmd.* functions take, from the table the sandbox
    // installs them from; a call of another shape is a TypeError at the
    // program's line.
    json commands = json::array();
    // Emits one entry per row of the command table, its name prefixed with "cmd.". A row added to
    // the table is listed here with no change to this function.
    for (const auto& c : detail::command_table()) {
        commands.push_back(fn((std::string("cmd.") + c.name).c_str(), c.signature, c.returns, c.description));
    }
    // The excluded list covers what the sandbox leaves out. It includes the time and randomness
    // sources Date, performance and Math.random, plus require, import and console.
    return json{
        {"language", "javascript"},
        {"engine", "quickjs-ng 0.17.0"},
        {"evaluation", "strict-mode script; no modules"},
        {"graph_format", {{"schema_version", 1}}},
        {"builder", std::move(builder)},
        {"constants", std::move(constants)},
        {"commands", std::move(commands)},
        {"globals", json::array({"Object", "Function", "Array", "String", "Number", "Boolean", "Symbol", "Math",
                                 "JSON", "RegExp", "Map", "Set", "WeakMap", "WeakSet", "Promise", "BigInt",
                                 "Reflect", "Error", "eval"})},
        {"excluded", json::array({"Date", "performance", "Math.random", "typed arrays", "Atomics", "WeakRef",
                                  "FinalizationRegistry", "std", "os", "require", "import", "console"})},
    };
}

}  // namespace zelmarik::program
