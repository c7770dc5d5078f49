// ProgramCompiler: checks a program's source and records and seals it into a
// version, or reports diagnostics.
#include <zelmarik/program/compiler.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string_view>
#include <utility>

#include <zelmarik/core/canonical.hpp>
#include <zelmarik/core/engine/topology.hpp>
#include <zelmarik/core/engine/validation.hpp>
#include <zelmarik/core/graph/implicit_nodes.hpp>
#include <zelmarik/core/json_members.hpp>
#include <zelmarik/core/json_read.hpp>

#include "record_io.hpp"
#include "sandbox.hpp"

namespace zelmarik::program {

using namespace detail;

namespace {

// Builds the what() text of a ProgramCompileError: a fixed first line, then one line per
// diagnostic as "code location: message". For example, a P110 at "0:0" adds the line "P110 0:0:
// the program declares no graph".
std::string compile_error_what(const std::vector<ProgramDiagnostic>& diagnostics) {
    std::string out = "Program compilation failed";
    for (const auto& d : diagnostics) out += "\n" + d.code + " " + d.location + ": " + d.message;
    return out;
}


// Findings kept of one compile; the rest are counted in one more.
constexpr std::size_t kMaxFindingsKept = 100;

// Gathers the diagnostics of one compile. has_errors records that any error arrived, even one that
// was not kept, so a compile past the cap still fails. dropped and dropped_code stand in for the
// findings beyond kMaxFindingsKept.
struct Findings {
    std::vector<ProgramDiagnostic> list;
    bool has_errors = false;
    std::size_t dropped = 0;
    std::string dropped_code;

    // has_errors is set before keep() so that an error arriving after the list is full still marks
    // the compile as failed.
    void error(std::string code, std::string location, std::string message, json witness = nullptr) {
        has_errors = true;
        keep({std::move(code), "error", std::move(location), std::move(message), std::move(witness), {}});
    }
    void warning(std::string code, std::string location, std::string message, json witness = nullptr) {
        keep({std::move(code), "warning", std::move(location), std::move(message), std::move(witness), {}});
    }
    // Keeps the first kMaxFindingsKept findings. For example, with 130 findings the list holds the
    // first 100, dropped is 30, and dropped_code is the code of the 130th, because each drop
    // overwrites it.
    void keep(ProgramDiagnostic d) {
        if (list.size() < kMaxFindingsKept) {
            list.push_back(std::move(d));
        } else {
            ++dropped;
            dropped_code = std::move(d.code);
        }
    }
    // The list, with one finding that counts those not kept.
    std::vector<ProgramDiagnostic> take() {
        // The summary finding is an "error" whenever any error was recorded, even if every dropped
        // finding was a warning. dropped is reset so that a second take() does not append the
        // summary again.
        if (dropped) {
            list.push_back({dropped_code, has_errors ? "error" : "warning", "0:0",
                            std::to_string(dropped) + " more findings are not listed", nullptr, {}});
            dropped = 0;
        }
        return std::move(list);
    }
};

// Maps a sandbox failure to its diagnostic code. Stopped shares P103 with Timeout, and
// CompileBudget::fail also uses P103, so every stop or budget end reads as one code. The return
// after the switch is reached only for a value outside the listed kinds.
const char* failure_code(JsFailure::Kind kind) {
    switch (kind) {
        case JsFailure::Kind::Syntax: return "P101";
        case JsFailure::Kind::Exception: return "P102";
        case JsFailure::Kind::Timeout: return "P103";
        case JsFailure::Kind::OutOfMemory: return "P104";
        case JsFailure::Kind::StackOverflow: return "P105";
        case JsFailure::Kind::Rejection: return "P106";
        case JsFailure::Kind::Stopped: return "P103";
    }
    return "P102";
}

// The budget of one compile as it goes (compiler.hpp): the evaluation's
// checks and bytes (counted by the sandbox), the items declared, the run's
// stop for a cmd.compile, and the process's wall-clock backstop. The
// backstop guards the evaluation alone, the one step whose cost the budget
// cannot count in full (a native step that makes few checks); reading back,
// checking and sealing what it declared is linear in the items counted, so
// a busy machine slows it down but never fails it.
struct CompileBudget {
    std::int64_t backstop_ms = 0;
    // The clock starts when the budget is built, which compile_impl does just before evaluation.
    // The checks of source kind and size come earlier and do not count against it.
    std::chrono::steady_clock::time_point deadline;
    // Null when compile was called without a stop flag; poll() then never ends the compile.
    const std::atomic<bool>* stop = nullptr;
    std::uint64_t max_checks = 0;
    std::uint64_t max_requested_bytes = 0;
    // A running total for the whole compile: the same CompileBudget is passed to every build_graph
    // call, so items from all graphs add up toward kCompileMaxDeclaredItems.
    std::uint64_t declared = 0;

    CompileBudget(const ProgramCompilerConfig& config, const std::atomic<bool>* s)
        // (The backstop is held below 2**40 ms, 35 years, so that no sum
        // overflows.)
        : backstop_ms(std::min<std::int64_t>(config.max_evaluation_ms, std::int64_t{1} << 40)),
          deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(backstop_ms)), stop(s),
          max_checks(config.max_evaluation_checks), max_requested_bytes(config.max_requested_bytes) {}

    // Reports the check budget in operations by multiplying the check count by
    // kOperationsPerCheck.
    std::string checks_text() const { return std::to_string(max_checks * kOperationsPerCheck) + " operations"; }
    std::string requests_text() const {
        return std::to_string(max_requested_bytes) + " bytes asked of the allocator";
    }
    std::string backstop_text() const {
        return "the program's evaluation ran past the process's wall-clock backstop of " +
               std::to_string(backstop_ms) + " ms (a guard on time, not the program's compile budget)";
    }
    static std::string stopped_text() { return "the compile was stopped with the run that asked for it"; }

    // Throws with a fresh Findings holding only this P103 finding, so findings collected earlier
    // in the compile are not part of this error.
    [[noreturn]] static void fail(std::string message) {
        Findings f;
        f.error("P103", "0:0", std::move(message));
        throw ProgramCompileError(f.take());
    }
    // Ends the compile (P103) once the run's stop is set.
    void poll() const {
        // The acquire load pairs with a release store of the flag by the thread that sets it.
        if (stop && stop->load(std::memory_order_acquire)) fail(stopped_text());
    }
    // Counts `n` more declared items; past the budget ends the compile.
    void declare(std::uint64_t n) {
        declared += n;
        // The test is strictly greater, so a total equal to kCompileMaxDeclaredItems still passes.
        // For example, a node with 3 targets counts 4, and it ends the compile only if that pushes
        // the total past the limit.
        if (declared > kCompileMaxDeclaredItems) {
            fail("the program declares more than its compile budget of " + std::to_string(kCompileMaxDeclaredItems) +
                 " items (nodes, edges, targets, routes and barrier sources)");
        }
    }
};

// Turns a sandbox failure into the message a user sees, naming the limit that was reached. A
// Timeout is the compile budget when the sandbox ran out of checks, and then its byte-request
// count decides which budget to name. Otherwise the Timeout came from the wall-clock deadline.
std::string failure_message(const JsFailure& f, const CompileBudget& budget, const Sandbox& box,
                            const ProgramCompilerConfig& config) {
    switch (f.kind) {
        case JsFailure::Kind::Timeout:
            if (box.out_of_checks()) {
                return "the program's evaluation ran past its compile budget of " +
                       (box.out_of_requests() ? budget.requests_text() : budget.checks_text());
            }
            return budget.backstop_text();
        case JsFailure::Kind::Stopped: return CompileBudget::stopped_text();
        case JsFailure::Kind::OutOfMemory:
            return "the program used more than its " + std::to_string(config.memory_limit_bytes) +
                   " bytes of memory (" + f.message + ")";
        case JsFailure::Kind::StackOverflow:
            return "the program nested deeper than its " + std::to_string(config.stack_limit_bytes) +
                   " byte stack allows (" + f.message + ")";
        default: return f.message;
    }
}

// The program's declarations, as the prelude recorded them.
struct Collected {
    // Both default to empty arrays, so a missing key yields no graphs (and P110 later) rather than
    // a null.
    json graphs = json::array();
    json entries = json::array();
};

// Evaluates the program and collects what it declared. Errors go to
// `findings`.
bool evaluate(const ProgramSource& source, const ProgramCompilerConfig& config, const CompileBudget& budget,
              Findings& findings, Collected& out) {
    // The sandbox gets the same stop flag and deadline as the CompileBudget, so a stop or the
    // backstop ends the evaluation and the later poll() calls alike.
    SandboxLimits limits;
    limits.stop = budget.stop;
    limits.memory_limit_bytes = config.memory_limit_bytes;
    limits.stack_limit_bytes = config.stack_limit_bytes;
    limits.deadline = budget.deadline;
    limits.max_checks = budget.max_checks;
    limits.max_requested_bytes = budget.max_requested_bytes;
    Sandbox box(limits);
    JSContext* ctx = box.ctx();

    JsFailure failure;
    JSValue collector = JS_UNDEFINED;
    // The prelude runs first, under the same limits; its completion value is the collector object
    // whose collect() later returns the declarations as text.
    if (!box.eval_script(prelude_text(), "<builder>", collector, failure)) {
        // A stop (or the backstop) can come before the program's first line.
        if (failure.kind == JsFailure::Kind::Stopped || failure.kind == JsFailure::Kind::Timeout ||
            failure.kind == JsFailure::Kind::OutOfMemory) {
            findings.error(failure_code(failure.kind), "0:0", failure_message(failure, budget, box, config));
            return false;
        }
        // Any other failure of the prelude is not the program's doing, so it leaves as a
        // runtime_error rather than a diagnostic.
        throw std::runtime_error("zelmarik: the program builder could not start: " + failure.message);
    }
    // Frees the collector on every path out of this function, including a throw from
    // budget.poll(); it must stay alive until collect() has been called.
    struct Release {
        JSContext* ctx;
        JSValue& v;
        ~Release() { JS_FreeValue(ctx, v); }
    } release{ctx, collector};

    JSValue result = JS_UNDEFINED;
    // The program runs in the same context as the prelude, under the program's file name, so
    // failure locations point into the source.
    bool ok = box.eval_script(source.text(), Sandbox::program_filename(), result, failure);
    // The completion value of the program is not used, and it is freed at once.
    JS_FreeValue(ctx, result);
    // Pending jobs run only if the script itself succeeded, so that declarations made in
    // asynchronous code are recorded before collection.
    if (ok) ok = box.run_jobs(failure);
    if (!ok) {
        findings.error(failure_code(failure.kind), failure.location, failure_message(failure, budget, box, config));
        return false;
    }
    // A rejection nobody handled fails the compile even though the script and its jobs finished.
    auto rejections = box.unhandled_rejections();
    // Running out of memory in a job leaves a trail of rejections behind it;
    // the cause is the one worth reporting.
    auto oom = std::find_if(rejections.begin(), rejections.end(),
                            [](const JsFailure& r) { return r.kind == JsFailure::Kind::OutOfMemory; });
    // Only the first out-of-memory rejection is kept; the others are dropped.
    if (oom != rejections.end()) rejections = {*oom};
    for (const auto& r : rejections) {
        findings.error(failure_code(r.kind), r.location, failure_message(r, budget, box, config));
    }
    if (!rejections.empty()) return false;

    // Reading the declarations back: collect() runs in the sandbox, within
    // its checks; the parse here is linear in a text the memory limit
    // bounds, and starts only while the compile may go on.
    budget.poll();
    JSValue collect = JS_GetPropertyStr(ctx, collector, "collect");
    // collect() is called with an undefined this and no arguments. If it throws, take_exception()
    // classifies the failure, which can be a Timeout or OutOfMemory inside the sandbox.
    JSValue text = JS_Call(ctx, collect, JS_UNDEFINED, 0, nullptr);
    JS_FreeValue(ctx, collect);
    if (JS_IsException(text)) {
        JsFailure f = box.take_exception();
        findings.error(failure_code(f.kind), "0:0", failure_message(f, budget, box, config));
        return false;
    }
    size_t len = 0;
    // The conversion can fail with a pending exception. That exception is taken and freed at the
    // next check so it is not left in the context, and the failure is reported as P104. text can
    // be freed before the check because chars is a separate buffer.
    const char* chars = JS_ToCStringLen(ctx, &len, text);
    JS_FreeValue(ctx, text);
    if (!chars) {
        JS_FreeValue(ctx, JS_GetException(ctx));
        findings.error("P104", "0:0", "the program's declarations do not fit its memory limit");
        return false;
    }
    // The characters are copied out so the buffer can be released with JS_FreeCString straight
    // away.
    std::string collected(chars, len);
    JS_FreeCString(ctx, chars);

    budget.poll();
    json doc;
    // A parse error is swallowed: doc stays null, and the is_object check below reports it as
    // P102. Valid JSON that is not an object, such as an array, gets the same report.
    try {
        doc = read_json(collected, canonical::kMaxDepth);
    } catch (const JsonReadError&) {
    }
    if (!doc.is_object()) {
        findings.error("P102", "0:0", "the program's declarations could not be read back");
        return false;
    }
    out.graphs = doc.value("graphs", json::array());
    out.entries = doc.value("entries", json::array());
    return true;
}

// A declaration without "at" passes an empty string to program_location.
std::string at_of(const json& decl) { return program_location(decl.value("at", std::string())); }

// Declarations carry their JSON values as text. A missing or non-string field gives an empty
// object, while malformed text makes read_json throw out of this function.
json parse_json_text(const json& decl, const char* key) {
    auto it = decl.find(key);
    if (it == decl.end() || !it->is_string()) return json::object();
    return read_json(it->get<std::string>(), canonical::kMaxDepth);
}

// The index in "$.<list>[<index>]..." when path starts so; npos otherwise.
std::size_t index_in(const std::string& path, std::string_view list) {
    const std::string prefix = "$." + std::string(list) + "[";
    if (path.compare(0, prefix.size(), prefix) != 0) return std::string::npos;
    std::size_t index = 0, i = prefix.size();
    for (; i < path.size() && path[i] >= '0' && path[i] <= '9'; ++i) index = index * 10 + (path[i] - '0');
    return i > prefix.size() && i < path.size() && path[i] == ']' ? index : std::string::npos;
}

// guarantee starts at Strict and only ever rises through std::max over the node manifests found.
struct GraphBuild {
    std::string name;
    std::string location;
    json definition;
    ExecutionGuarantee guarantee = ExecutionGuarantee::Strict;
};

// Turns one graph's declarations into a definition of our graph format and
// checks it: names and registry entries against the snapshot here, its shape
// by the graph validator, whose findings are reported at the declaration
// they concern. A node declaration refused for its name is left out of the
// definition (which is then never sealed), so that the rest still gets
// checked.
GraphBuild build_graph(const json& g, const RegistrySnapshot& registry, Findings& findings, CompileBudget& budget) {
    GraphBuild out;
    out.name = g.value("name", std::string());
    out.location = at_of(g);
    json channels = json::object();
    MemberInserter channel_members(channels);  // linear in the number of channels
    json nodes = json::array();
    json edges = json::array();
    json retry = nullptr;
    // Catches nodes named twice within this graph only; the same name in another graph is allowed.
    std::set<std::string> node_names;
    std::vector<std::string> node_at, edge_at;  // the declaration of each node and edge, by index
    const std::string where_graph = "graph '" + out.name + "'";

    // Declarations are handled in program order, and a stop is checked before each one.
    for (const auto& d : g.value("decls", json::array())) {
        budget.poll();
        const std::string op = d.value("op", std::string());
        const std::string at = at_of(d);
        if (op == "channel") {
            json ch = json::object();
            if (d.contains("reducer")) {
                const std::string reducer = d.at("reducer").get<std::string>();
                // A reducer missing from the snapshot is reported, but it is still written into
                // the channel so that the rest of the graph gets checked. A "reducer" that is not
                // a string makes get() throw a json type error, which compile_impl reports as
                // P102.
                if (!registry.find(ExecutableKind::Reducer, reducer)) {
                    findings.error("P113", at, where_graph + ": channel '" + d.value("name", "") + "' uses reducer '" +
                                                   reducer + "', which the registry snapshot does not have",
                                   json{{"channel", d.value("name", "")}, {"reducer", reducer}});
                }
                ch["reducer"] = reducer;
            }
            if (d.contains("default")) ch["default"] = parse_json_text(d, "default");
            channel_members.put(d.value("name", ""), std::move(ch));
        } else if (op == "node") {
            const std::string name = d.value("name", "");
            const std::string type = d.value("type", "");
            // The node and its targets are counted before the name checks, so a refused node still
            // uses up budget.
            budget.declare(1 + (d.contains("targets") ? d.at("targets").size() : 0));
            json node{{"name", name}, {"type", type}, {"config", parse_json_text(d, "config")}};
            if (d.contains("targets")) node["targets"] = d.at("targets");
            if (d.contains("retry_policy")) node["retry_policy"] = parse_json_text(d, "retry_policy");
            bool named = false;
            // The empty name and the implicit start and end node names cannot be declared.
            if (name.empty() || name == graph::START_NODE || name == graph::END_NODE) {
                findings.error("P115", at, where_graph + ": '" + name + "' is not a node name", node);
            } else if (!node_names.insert(name).second) {
                findings.error("P115", at, where_graph + ": node '" + name + "' is declared twice", node);
            } else {
                named = true;
            }
            // The type is looked up even for a refused name, so both faults of one declaration are
            // reported. Only a type that is found can raise the graph's guarantee.
            auto manifest = registry.find(ExecutableKind::Node, type);
            if (!manifest) {
                findings.error("P112", at, where_graph + ": node '" + name + "' has type '" + type +
                                               "', which the registry snapshot does not have",
                               node);
            } else {
                out.guarantee = std::max(out.guarantee, manifest->execution_guarantee);
            }
            // node_at grows only with nodes, so node_at[i] stays the declaration of "$.nodes[i]"
            // for place_of below.
            if (named) {
                nodes.push_back(std::move(node));
                node_at.push_back(at);
            }
        } else if (op == "edge") {
            // Every edge, barrier and conditional is pushed together with its edge_at entry,
            // keeping the two aligned by index.
            budget.declare(1);
            edges.push_back(json{{"from", d.value("from", "")}, {"to", d.value("to", "")}});
            edge_at.push_back(at);
        } else if (op == "conditional") {
            const std::string from = d.value("from", ""), condition = d.value("condition", "");
            json edge{{"from", from}, {"condition", condition}};
            if (d.contains("routes")) edge["routes"] = parse_json_text(d, "routes");
            // Routes are counted after parsing, by the size of the parsed value; without a
            // "routes" text the conditional counts 1.
            budget.declare(1 + (edge.contains("routes") ? edge.at("routes").size() : 0));
            edge["config"] = parse_json_text(d, "config");
            if (!registry.find(ExecutableKind::Condition, condition)) {
                findings.error("P114", at, where_graph + ": condition '" + condition +
                                               "' is not in the registry snapshot",
                               edge);
            }
            edges.push_back(std::move(edge));
            edge_at.push_back(at);
        } else if (op == "barrier") {
            // A barrier without "from" makes at() throw a json error, which compile_impl reports
            // as P102. Each source counts toward the budget.
            budget.declare(1 + d.at("from").size());
            json edge{{"type", "barrier"}, {"from", d.at("from")}, {"to", d.value("to", "")}};
            if (d.contains("name")) edge["name"] = d.at("name");
            edges.push_back(std::move(edge));
            edge_at.push_back(at);
        } else if (op == "retry_policy") {
            // A later retry_policy declaration replaces an earlier one.
            retry = parse_json_text(d, "policy");
        }
    }
    json def{{"schema_version", graph::TOPOLOGY_SCHEMA_VERSION},
             {"name", out.name},
             {"channels", std::move(channels)},
             {"nodes", std::move(nodes)},
             {"edges", std::move(edges)}};
    if (!retry.is_null()) def["retry_policy"] = std::move(retry);
    // The declaration a JSON path of the definition points into.
    auto place_of = [&](const std::string& path) -> const std::string& {
        if (std::size_t i = index_in(path, "edges"); i < edge_at.size()) return edge_at[i];
        if (std::size_t i = index_in(path, "nodes"); i < node_at.size()) return node_at[i];
        return out.location;
    };
    // A definition that cannot be read is reported only when nothing above
    // was: a finding above (a node type the snapshot lacks, say) is then
    // usually its cause.
    const bool findings_before = findings.has_errors;
    try {
        const graph::Topology topology = graph::parse_topology(def);
        // The validator calls this lambda to check for a stop. The ProgramCompileError it may
        // throw is rethrown at once, so the std::exception handler does not turn a stop into a
        // P115.
        const std::function<void()> poll = [&budget] { budget.poll(); };
        for (const auto& d : graph::GraphValidator::validate_shape(topology, poll).diagnostics) {
            findings.error("P115", place_of(d.path), where_graph + ": " + d.message, d.witness);
        }
    } catch (const ProgramCompileError&) {
        throw;
    } catch (const graph::TopologyError& e) {
        if (!findings_before) findings.error("P115", place_of(e.path()), where_graph + ": " + e.what());
    } catch (const std::exception& e) {
        if (!findings_before) findings.error("P115", out.location, where_graph + ": " + e.what());
    }
    // The sealed form is the canonical one, so a parsed bundle reads the same.
    out.definition = canonical::parse(canonical::dump(def));
    return out;
}

// The compiler's identity and settings, written into every bundle next to the registry
// fingerprint.
json compiler_record(const ProgramCompilerConfig& c) {
    return json{{"build_id", c.compiler_build_id},
                {"config_version", c.config_version},
                {"engine_identity_digest", c.engine_identity_digest},
                {"runtime_settings", c.runtime_settings},
                {"sealed_module_format", c.sealed_module_format},
                {"bundle_schema_version", c.bundle_schema_version},
                {"program_schema_version", c.program_schema_version}};
}

}  // namespace

// The base class is initialised before the member, so compile_error_what reads the diagnostics
// before they are moved into diagnostics_.
ProgramCompileError::ProgramCompileError(std::vector<ProgramDiagnostic> diagnostics)
    : std::runtime_error(compile_error_what(diagnostics)), diagnostics_(std::move(diagnostics)) {}
ProgramCompileError::~ProgramCompileError() = default;

ProgramCompiler::ProgramCompiler(RegistrySnapshot registry, ProgramCompilerConfig config)
    : registry_(std::move(registry)), config_(std::move(config)) {
    // The signed limits must be greater than zero, and the unsigned ones only non-zero. A zero
    // max_evaluation_ms, for example, would set the deadline to the moment the compile starts.
    if (config_.memory_limit_bytes <= 0 || config_.stack_limit_bytes <= 0 || config_.max_source_bytes <= 0 ||
        config_.max_evaluation_ms <= 0 || config_.max_bundle_bytes <= 0 || config_.max_evaluation_checks == 0 ||
        config_.max_requested_bytes == 0) {
        throw std::invalid_argument("zelmarik: program compiler limits must be positive");
    }
    // compile_impl writes "zelmarik.program.bundle/v1", so no other schema version can be
    // configured.
    if (config_.bundle_schema_version != 1) {
        throw std::invalid_argument("zelmarik: this compiler writes bundle schema version 1 only");
    }
}

// Compiles with neither a recorded run budget nor a stop flag.
ProgramBundle ProgramCompiler::compile(const ProgramSource& source) const {
    return compile_impl(source, nullptr, nullptr);
}

// The run budget is only recorded in the bundle; the compile is held to the compiler's own limits.
ProgramBundle ProgramCompiler::compile(const ProgramSource& source, const RunBudget& budget) const {
    return compile_impl(source, &budget, nullptr);
}

// Lets another thread end the compile by setting stop, which is reported as P103.
ProgramBundle ProgramCompiler::compile(const ProgramSource& source, const std::atomic<bool>& stop) const {
    return compile_impl(source, nullptr, &stop);
}

// Checks the source kind and size, evaluates the program in the sandbox, builds and checks each
// graph, and seals the result into a bundle record. Any error ends the compile with a
// ProgramCompileError that carries all findings kept so far; poll() runs between the steps so a
// stop takes effect promptly.
ProgramBundle ProgramCompiler::compile_impl(const ProgramSource& source, const RunBudget* budget,
                                            const std::atomic<bool>* stop) const {
    Findings findings;
    if (source.kind() != SourceKind::JavaScript) {
        findings.error("P100", "0:0", std::string("this compiler compiles JavaScript sources, not ") +
                                          to_string(source.kind()));
        throw ProgramCompileError(findings.take());
    }
    // Runs before the sandbox exists. The cast is exact because the constructor required
    // max_source_bytes to be positive.
    if (source.text().size() > static_cast<std::uint64_t>(config_.max_source_bytes)) {
        findings.error("P100", "0:0", "the source is " + std::to_string(source.text().size()) +
                                          " bytes, more than the " + std::to_string(config_.max_source_bytes) +
                                          " this compiler accepts");
        throw ProgramCompileError(findings.take());
    }
    // The budget is the compiler's own (compiler.hpp); a budget passed in
    // is the runs' and is only recorded.
    CompileBudget limits(config_, stop);
    Collected collected;
    if (!evaluate(source, config_, limits, findings, collected)) {
        throw ProgramCompileError(findings.take());
    }
    // The evaluation can finish just as the stop is set; this poll keeps the graphs from being
    // built after a stop.
    limits.poll();

    json sealed = json::array();
    std::set<std::string> names;
    ExecutionGuarantee guarantee = ExecutionGuarantee::Strict;
    // The declarations come back from the sandbox; whatever they hold, a
    // value of the wrong type is the program's fault, reported as such.
    try {
        // entries holds the location text of each entry() call. Every call after the first is
        // reported where it was made, and a non-string entry throws a json error, which is
        // reported as P102.
        if (collected.entries.size() > 1) {
            for (std::size_t i = 1; i < collected.entries.size(); ++i) {
                findings.error("P116", program_location(collected.entries[i].get<std::string>()),
                               "a program has one entry; entry() was called again");
            }
        }
        // A missing graph is recorded but does not stop the loop, so the other checks still run.
        if (collected.graphs.empty()) findings.error("P110", "0:0", "the program declares no graph");

        for (const auto& g : collected.graphs) {
            limits.poll();
            GraphBuild built = build_graph(g, registry_, findings, limits);
            // The second graph with a name is reported at its own location. It is still pushed to
            // sealed, but the compile throws before sealing.
            if (!names.insert(built.name).second) {
                findings.error("P111", built.location, "graph '" + built.name + "' is declared twice");
            }
            // The program's guarantee is the greatest over all its graphs.
            guarantee = std::max(guarantee, built.guarantee);
            // The hash is taken over the canonical text, which build_graph's round trip keeps
            // unchanged.
            const std::string hash = text_hash(canonical::dump(built.definition));
            sealed.push_back(json{{"name", built.name}, {"definition_hash", hash}, {"definition", std::move(built.definition)}});
        }
    } catch (const json::exception& e) {
        findings.error("P102", "0:0", std::string("the program's declarations are malformed: ") + e.what());
        throw ProgramCompileError(findings.take());
    }
    limits.poll();
    // Only errors stop the compile; warnings pass through into the bundle.
    if (findings.has_errors) throw ProgramCompileError(findings.take());

    json diagnostics = json::array();
    for (const auto& d : findings.list) diagnostics.push_back(diagnostic_to_json(d));
    json record{{"format", "zelmarik.program.bundle/v1"},
                {"compiler", compiler_record(config_)},
                {"registry_fingerprint", registry_.fingerprint()},
                {"source_kind", to_string(source.kind())},
                {"source_id", source.source_id()},
                {"source_hash", source.source_hash()},
                {"code", source.text()},
                {"has_entry", !collected.entries.empty()},
                {"execution_guarantee", to_string(guarantee)},
                {"sealed_core_definitions", std::move(sealed)},
                {"diagnostics", std::move(diagnostics)},
                {"budget", budget ? budget_to_json(*budget) : json(nullptr)}};
    limits.poll();
    // The limit is checked against the canonical text of the whole record, including the source
    // code in "code".
    const std::string text = canonical::dump(record);
    limits.poll();
    // The test is strictly greater, so a bundle exactly max_bundle_bytes long is accepted.
    if (text.size() > static_cast<std::uint64_t>(config_.max_bundle_bytes)) {
        findings.error("P117", "0:0", "the bundle would be " + std::to_string(text.size()) + " bytes, more than the " +
                                          std::to_string(config_.max_bundle_bytes) + " allowed");
        throw ProgramCompileError(findings.take());
    }
    return ProgramBundle::from_record(std::move(record));
}

}  // namespace zelmarik::program
