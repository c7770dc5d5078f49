// ProgramCompiler: checks a program's source and records and seals it into a
// version, or reports diagnostics.
#include <zelmarik/program/compiler.hpp>

#include <algorithm>
#include <chrono>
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

std::string compile_error_what(const std::vector<ProgramDiagnostic>& diagnostics) {
    std::string out = "Program compilation failed";
    for (const auto& d : diagnostics) out += "\n" + d.code + " " + d.location + ": " + d.message;
    return out;
}


struct Findings {
    std::vector<ProgramDiagnostic> list;
    bool has_errors = false;

    void error(std::string code, std::string location, std::string message, json witness = nullptr) {
        list.push_back({std::move(code), "error", std::move(location), std::move(message), std::move(witness), {}});
        has_errors = true;
    }
    void warning(std::string code, std::string location, std::string message, json witness = nullptr) {
        list.push_back({std::move(code), "warning", std::move(location), std::move(message), std::move(witness), {}});
    }
};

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

// The limits of one compile: the CPU time of the compiling thread (the
// compile's own work, which a busy machine does not change) and a
// wall-clock backstop. The evaluation gets two thirds of each; reading
// back, checking and sealing what it declared take the rest.
struct CompileLimit {
    std::int64_t cpu_ms = 0;
    std::int64_t wall_ms = 0;
    std::int64_t cpu_start_ns = thread_cpu_ns();
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

    std::int64_t cpu_deadline_ns(std::int64_t share_num = 1, std::int64_t share_den = 1) const {
        return cpu_start_ns + cpu_ms * 1000000 * share_num / share_den;
    }
    std::chrono::steady_clock::time_point wall_deadline(std::int64_t share_num = 1, std::int64_t share_den = 1) const {
        return start + std::chrono::milliseconds(wall_ms * share_num / share_den);
    }
    // The limit named in a P103: "250 ms of CPU time" or "3000 ms of
    // wall-clock time".
    std::string text(bool cpu) const {
        return cpu ? std::to_string(cpu_ms) + " ms of CPU time" : std::to_string(wall_ms) + " ms of wall-clock time";
    }
    // Which limit the compile has passed: "" while within both.
    std::string passed() const {
        if (thread_cpu_ns() >= cpu_deadline_ns()) return text(true);
        if (std::chrono::steady_clock::now() >= wall_deadline()) return text(false);
        return "";
    }
};

std::string failure_message(const JsFailure& f, const CompileLimit& limit, bool cpu,
                            const ProgramCompilerConfig& config) {
    switch (f.kind) {
        case JsFailure::Kind::Timeout:
            return "the program ran longer than its compile limit of " + limit.text(cpu) + " allows";
        case JsFailure::Kind::Stopped: return "the compile was stopped with the run that asked for it";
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
    json graphs = json::array();
    json entries = json::array();
};

// Evaluates the program and collects what it declared. Errors go to
// `findings`.
bool evaluate(const ProgramSource& source, const ProgramCompilerConfig& config, const CompileLimit& limit,
              const std::atomic<bool>* stop, Findings& findings, Collected& out) {
    SandboxLimits limits;
    limits.stop = stop;
    limits.memory_limit_bytes = config.memory_limit_bytes;
    limits.stack_limit_bytes = config.stack_limit_bytes;
    // The evaluation gets two thirds of the compile's limits: reading back,
    // checking and sealing what it declared takes the rest.
    limits.deadline = limit.wall_deadline(2, 3);
    limits.cpu_deadline_ns = limit.cpu_deadline_ns(2, 3);
    Sandbox box(limits);
    JSContext* ctx = box.ctx();

    JsFailure failure;
    JSValue collector = JS_UNDEFINED;
    if (!box.eval_script(prelude_text(), "<builder>", collector, failure)) {
        throw std::runtime_error("zelmarik: the program builder could not start: " + failure.message);
    }
    struct Release {
        JSContext* ctx;
        JSValue& v;
        ~Release() { JS_FreeValue(ctx, v); }
    } release{ctx, collector};

    JSValue result = JS_UNDEFINED;
    bool ok = box.eval_script(source.text(), Sandbox::program_filename(), result, failure);
    JS_FreeValue(ctx, result);
    if (ok) ok = box.run_jobs(failure);
    if (!ok) {
        findings.error(failure_code(failure.kind), failure.location, failure_message(failure, limit, box.cpu_timed_out(), config));
        return false;
    }
    auto rejections = box.unhandled_rejections();
    // Running out of memory in a job leaves a trail of rejections behind it;
    // the cause is the one worth reporting.
    auto oom = std::find_if(rejections.begin(), rejections.end(),
                            [](const JsFailure& r) { return r.kind == JsFailure::Kind::OutOfMemory; });
    if (oom != rejections.end()) rejections = {*oom};
    for (const auto& r : rejections) {
        findings.error(failure_code(r.kind), r.location, failure_message(r, limit, box.cpu_timed_out(), config));
    }
    if (!rejections.empty()) return false;

    // Reading the declarations back (one JSON text, made in the sandbox and
    // parsed here) cannot be interrupted: it is skipped once the deadline
    // has passed, and the parse waits for the text only if time is left.
    auto late = [&] {
        const std::string passed = limit.passed();
        if (passed.empty()) return false;
        findings.error("P103", "0:0",
                       "the program's declarations took longer than its compile limit of " + passed + " to read back");
        return true;
    };
    if (late()) return false;
    JSValue collect = JS_GetPropertyStr(ctx, collector, "collect");
    JSValue text = JS_Call(ctx, collect, JS_UNDEFINED, 0, nullptr);
    JS_FreeValue(ctx, collect);
    if (JS_IsException(text)) {
        JsFailure f = box.take_exception();
        findings.error(failure_code(f.kind), "0:0", failure_message(f, limit, box.cpu_timed_out(), config));
        return false;
    }
    size_t len = 0;
    const char* chars = JS_ToCStringLen(ctx, &len, text);
    JS_FreeValue(ctx, text);
    if (!chars) {
        JS_FreeValue(ctx, JS_GetException(ctx));
        findings.error("P104", "0:0", "the program's declarations do not fit its memory limit");
        return false;
    }
    std::string collected(chars, len);
    JS_FreeCString(ctx, chars);

    if (late()) return false;
    json doc;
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

std::string at_of(const json& decl) { return program_location(decl.value("at", std::string())); }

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
GraphBuild build_graph(const json& g, const RegistrySnapshot& registry, Findings& findings) {
    GraphBuild out;
    out.name = g.value("name", std::string());
    out.location = at_of(g);
    json channels = json::object();
    MemberInserter channel_members(channels);  // linear in the number of channels
    json nodes = json::array();
    json edges = json::array();
    json retry = nullptr;
    std::set<std::string> node_names;
    std::vector<std::string> node_at, edge_at;  // the declaration of each node and edge, by index
    const std::string where_graph = "graph '" + out.name + "'";

    for (const auto& d : g.value("decls", json::array())) {
        const std::string op = d.value("op", std::string());
        const std::string at = at_of(d);
        if (op == "channel") {
            json ch = json::object();
            if (d.contains("reducer")) {
                const std::string reducer = d.at("reducer").get<std::string>();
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
            json node{{"name", name}, {"type", type}, {"config", parse_json_text(d, "config")}};
            if (d.contains("targets")) node["targets"] = d.at("targets");
            if (d.contains("retry_policy")) node["retry_policy"] = parse_json_text(d, "retry_policy");
            bool named = false;
            if (name.empty() || name == graph::START_NODE || name == graph::END_NODE) {
                findings.error("P115", at, where_graph + ": '" + name + "' is not a node name", node);
            } else if (!node_names.insert(name).second) {
                findings.error("P115", at, where_graph + ": node '" + name + "' is declared twice", node);
            } else {
                named = true;
            }
            auto manifest = registry.find(ExecutableKind::Node, type);
            if (!manifest) {
                findings.error("P112", at, where_graph + ": node '" + name + "' has type '" + type +
                                               "', which the registry snapshot does not have",
                               node);
            } else {
                out.guarantee = std::max(out.guarantee, manifest->execution_guarantee);
            }
            if (named) {
                nodes.push_back(std::move(node));
                node_at.push_back(at);
            }
        } else if (op == "edge") {
            edges.push_back(json{{"from", d.value("from", "")}, {"to", d.value("to", "")}});
            edge_at.push_back(at);
        } else if (op == "conditional") {
            const std::string from = d.value("from", ""), condition = d.value("condition", "");
            json edge{{"from", from}, {"condition", condition}};
            if (d.contains("routes")) edge["routes"] = parse_json_text(d, "routes");
            edge["config"] = parse_json_text(d, "config");
            if (!registry.find(ExecutableKind::Condition, condition)) {
                findings.error("P114", at, where_graph + ": condition '" + condition +
                                               "' is not in the registry snapshot",
                               edge);
            }
            edges.push_back(std::move(edge));
            edge_at.push_back(at);
        } else if (op == "barrier") {
            json edge{{"type", "barrier"}, {"from", d.at("from")}, {"to", d.value("to", "")}};
            if (d.contains("name")) edge["name"] = d.at("name");
            edges.push_back(std::move(edge));
            edge_at.push_back(at);
        } else if (op == "retry_policy") {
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
        for (const auto& d : graph::GraphValidator::validate_shape(topology).diagnostics) {
            findings.error("P115", place_of(d.path), where_graph + ": " + d.message, d.witness);
        }
    } catch (const graph::TopologyError& e) {
        if (!findings_before) findings.error("P115", place_of(e.path()), where_graph + ": " + e.what());
    } catch (const std::exception& e) {
        if (!findings_before) findings.error("P115", out.location, where_graph + ": " + e.what());
    }
    // The sealed form is the canonical one, so a parsed bundle reads the same.
    out.definition = canonical::parse(canonical::dump(def));
    return out;
}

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

ProgramCompileError::ProgramCompileError(std::vector<ProgramDiagnostic> diagnostics)
    : std::runtime_error(compile_error_what(diagnostics)), diagnostics_(std::move(diagnostics)) {}
ProgramCompileError::~ProgramCompileError() = default;

ProgramCompiler::ProgramCompiler(RegistrySnapshot registry, ProgramCompilerConfig config)
    : registry_(std::move(registry)), config_(std::move(config)) {
    if (config_.memory_limit_bytes <= 0 || config_.stack_limit_bytes <= 0 || config_.max_source_bytes <= 0 ||
        config_.max_evaluation_ms <= 0 || config_.max_bundle_bytes <= 0) {
        throw std::invalid_argument("zelmarik: program compiler limits must be positive");
    }
    if (config_.bundle_schema_version != 1) {
        throw std::invalid_argument("zelmarik: this compiler writes bundle schema version 1 only");
    }
}

ProgramBundle ProgramCompiler::compile(const ProgramSource& source) const {
    return compile_impl(source, nullptr, nullptr);
}

ProgramBundle ProgramCompiler::compile(const ProgramSource& source, const RunBudget& budget) const {
    return compile_impl(source, &budget, nullptr);
}

ProgramBundle ProgramCompiler::compile(const ProgramSource& source, const std::atomic<bool>& stop) const {
    return compile_impl(source, nullptr, &stop);
}

ProgramBundle ProgramCompiler::compile_impl(const ProgramSource& source, const RunBudget* budget,
                                            const std::atomic<bool>* stop) const {
    Findings findings;
    if (source.kind() != SourceKind::JavaScript) {
        findings.error("P100", "0:0", std::string("this compiler compiles JavaScript sources, not ") +
                                          to_string(source.kind()));
        throw ProgramCompileError(std::move(findings.list));
    }
    if (source.text().size() > static_cast<std::uint64_t>(config_.max_source_bytes)) {
        findings.error("P100", "0:0", "the source is " + std::to_string(source.text().size()) +
                                          " bytes, more than the " + std::to_string(config_.max_source_bytes) +
                                          " this compiler accepts");
        throw ProgramCompileError(std::move(findings.list));
    }
    // A budget's non-zero wall time takes the place of the default CPU-time
    // limit (up to the config's max_evaluation_ms, which also caps the
    // backstop).
    // (Both are held below 2**40 ms, 35 years, so that no sum overflows.)
    const std::int64_t most = std::min<std::int64_t>(config_.max_evaluation_ms, std::int64_t{1} << 40);
    CompileLimit limit;
    limit.cpu_ms = std::min(most, kCompileCpuLimitMs);
    if (budget && budget->wall_time_ms != 0) {
        limit.cpu_ms = static_cast<std::int64_t>(
            std::min<std::uint64_t>(static_cast<std::uint64_t>(most), budget->wall_time_ms));
    }
    limit.wall_ms = std::max(limit.cpu_ms, std::min(most, limit.cpu_ms * kCompileBackstopFactor + kCompileBackstopMs));
    // The limits cover the whole compile: the evaluation and the work on
    // what it declared (checks, sealing, the bundle's text).
    auto check_deadline = [&] {
        std::string passed = limit.passed();
        if (passed.empty() && !(stop && stop->load(std::memory_order_acquire))) return;
        Findings late;
        late.error("P103", "0:0",
                   passed.empty() ? std::string("the compile was stopped with the run that asked for it")
                                  : "the program's declarations took longer than its compile limit of " + passed +
                                        " to check and seal");
        throw ProgramCompileError(std::move(late.list));
    };
    Collected collected;
    if (!evaluate(source, config_, limit, stop, findings, collected)) {
        throw ProgramCompileError(std::move(findings.list));
    }
    check_deadline();

    json sealed = json::array();
    std::set<std::string> names;
    ExecutionGuarantee guarantee = ExecutionGuarantee::Strict;
    // The declarations come back from the sandbox; whatever they hold, a
    // value of the wrong type is the program's fault, reported as such.
    try {
        if (collected.entries.size() > 1) {
            for (std::size_t i = 1; i < collected.entries.size(); ++i) {
                findings.error("P116", program_location(collected.entries[i].get<std::string>()),
                               "a program has one entry; entry() was called again");
            }
        }
        if (collected.graphs.empty()) findings.error("P110", "0:0", "the program declares no graph");

        for (const auto& g : collected.graphs) {
            check_deadline();
            GraphBuild built = build_graph(g, registry_, findings);
            if (!names.insert(built.name).second) {
                findings.error("P111", built.location, "graph '" + built.name + "' is declared twice");
            }
            guarantee = std::max(guarantee, built.guarantee);
            const std::string hash = text_hash(canonical::dump(built.definition));
            sealed.push_back(json{{"name", built.name}, {"definition_hash", hash}, {"definition", std::move(built.definition)}});
        }
    } catch (const json::exception& e) {
        findings.error("P102", "0:0", std::string("the program's declarations are malformed: ") + e.what());
        throw ProgramCompileError(std::move(findings.list));
    }
    check_deadline();
    if (findings.has_errors) throw ProgramCompileError(std::move(findings.list));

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
    check_deadline();
    const std::string text = canonical::dump(record);
    check_deadline();
    if (text.size() > static_cast<std::uint64_t>(config_.max_bundle_bytes)) {
        findings.error("P117", "0:0", "the bundle would be " + std::to_string(text.size()) + " bytes, more than the " +
                                          std::to_string(config_.max_bundle_bytes) + " allowed");
        throw ProgramCompileError(std::move(findings.list));
    }
    return ProgramBundle::from_record(std::move(record));
}

}  // namespace zelmarik::program
