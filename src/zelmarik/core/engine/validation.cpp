// GraphValidator: the checks of a compiled graph (unknown targets, unreachable
// nodes, missing entry, ...) as a report of diagnostics; the checks of shape
// alone are what the program compiler runs on the graphs a program declares.
#include <zelmarik/core/engine/validation.hpp>

#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <zelmarik/core/engine/compiler.hpp>
#include <zelmarik/core/engine/registries.hpp>
#include <zelmarik/core/graph/implicit_nodes.hpp>

namespace zelmarik::graph {

namespace {

// Names a finding lists of a long list; the rest are counted.
constexpr std::size_t kNamesShown = 3;

// A witness of bounded size: the part of the definition as it is, except
// that a list or map longer than kWitnessItems (a node's targets, a
// barrier's sources, a conditional edge's routes, the graph's edges) is
// its length and its first kNamesShown items. A finding is so never
// proportional to a list it concerns, and a definition's findings together
// are linear in it.
constexpr std::size_t kWitnessItems = 8;

// Reduces a definition fragment to a bounded witness: a list or map of more than kWitnessItems
// entries becomes {"count", "first"}, and an object of at most that many members is copied with
// each over-long member reduced the same way. For example, a barrier whose "from" lists 20 names
// becomes {"count": 20, "first": [its first three names]}.
json bounded(const json& v) {
    if ((v.is_array() || v.is_object()) && v.size() > kWitnessItems) {
        json first = v.is_array() ? json::array() : json::object();
        std::size_t n = 0;
        for (auto it = v.begin(); it != v.end() && n < kNamesShown; ++it, ++n) {
            if (v.is_array()) {
                // Items that are not strings become null, so "first" holds at most three names and
                // never a nested structure that could itself be large.
                first.push_back(it->is_string() ? *it : json());
            } else {
                first[it.key()] = it->is_string() ? *it : json();
            }
        }
        // The object keeps "first" keyed by the original member names, so a long routes map still
        // shows which keys come first.
        return json{{"count", v.size()}, {"first", std::move(first)}};
    }
    // Arrays of at most kWitnessItems items and scalar values are returned whole.
    if (!v.is_object()) return v;
    json out = json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
        const json& m = it.value();
        // Only members longer than kWitnessItems are reduced; shorter lists and maps inside the
        // object are copied unchanged.
        out[it.key()] = (m.is_array() || m.is_object()) && m.size() > kWitnessItems ? bounded(m) : m;
    }
    return out;
}

// "" for a single item; otherwise " (N in all, among them 'a', 'b', 'c')".
std::string more_text(std::size_t count, const std::vector<const std::string*>& shown) {
    // A single bad item needs no suffix. For count 5 with 'a', 'b', 'c' shown, the result is " (5
    // in all, among them 'a', 'b', 'c')".
    if (count < 2) return "";
    std::string out = " (" + std::to_string(count) + " in all, among them ";
    for (std::size_t i = 0; i < shown.size(); ++i) out += (i ? ", '" : "'") + *shown[i] + "'";
    return out + ")";
}

// The first bad item of a list, the count of bad items and a few of them.
struct BadItems {
    // Index of the first bad item in the list. It is set only by the first add(), because count++
    // compares the value before the increment.
    std::size_t first = 0;
    std::size_t count = 0;
    // Pointers to names in the list being checked, so that list must outlive this object. The
    // Checker's lists live in the Topology it references.
    std::vector<const std::string*> shown;

    void add(std::size_t index, const std::string& name) {
        if (count++ == 0) first = index;
        // The names are kept in the order they are added, so shown[0] is always the first bad name
        // once count is non-zero.
        if (shown.size() < kNamesShown) shown.push_back(&name);
    }
    std::string more() const { return more_text(count, shown); }
};

// Runs the individual checks over one Topology and appends their diagnostics to report in the
// order the checks are called. The node-name set is built once in the constructor and shared by
// every check.
struct Checker {
    const Topology& t;
    // validate_shape turns this off, so E8 is never reported and the condition registry is never
    // consulted.
    bool with_registries = true;  // look up conditions (E8) while checking edges
    ValidationReport report;
    // Declared node names, excluding the implicit start and end nodes. A duplicated name collapses
    // into one entry.
    std::set<std::string> nodes;
    // Called every kPollEvery items checked; may throw to end the check.
    const std::function<void()>* poll = nullptr;
    std::size_t ticks = 0;
    static constexpr std::size_t kPollEvery = 256;

    // Ticks once per node, so a caller's poll can end the check even while a very large node list
    // is being collected.
    explicit Checker(const Topology& topo, const std::function<void()>* p = nullptr) : t(topo), poll(p) {
        for (const auto& n : t.nodes) {
            tick();
            nodes.insert(n.name);
        }
    }

    void tick() {
        // Calls poll on every 256th tick (the 256th, the 512th, and so on). Without a poll, ticks
        // is not counted.
        if (poll && ++ticks % kPollEvery == 0) (*poll)();
    }

    // Maps the error flag to the severity strings that has_errors(), errors() and warnings()
    // compare against.
    void add(const char* code, bool error, std::string path, std::string message, json witness, std::string hint) {
        report.diagnostics.push_back(Diagnostic{code, error ? "error" : "warning", std::move(path),
                                                std::move(message), std::move(witness), std::move(hint)});
    }

    // The witness is the edge's own entry in the strict definition, found through the index kept
    // in EdgeSpec. An index past the end of the list gives a null witness.
    json edge_json(const EdgeSpec& e) const {
        const json& edges = t.definition["edges"];
        return e.index < edges.size() ? bounded(edges[e.index]) : json();
    }

    json node_json(std::size_t i) const {
        const json& list = t.definition["nodes"];
        return i < list.size() ? bounded(list[i]) : json();
    }

    // The implicit name is START_NODE for sources and END_NODE for targets, so each implicit node
    // is accepted only on its legal side of an edge.
    bool names_node(const std::string& name, const char* implicit) const {
        return name == implicit || nodes.count(name) != 0;
    }

    // For example, the edge with index 2 gives "$.edges[2]".
    static std::string edge_path(const EdgeSpec& e) { return "$.edges[" + std::to_string(e.index) + "]"; }

    // An endpoint that must name a node (or the given implicit node).
    void endpoint(const EdgeSpec& e, const std::string& name, const std::string& path, const char* implicit) {
        if (names_node(name, implicit)) return;
        // An implicit node on the wrong side is not reported as E3, because check_edges reports it
        // as E9.
        if ((name == START_NODE || name == END_NODE)) return;  // reported as E9
        add("E3", true, path, "edge endpoint '" + name + "' names no node of the graph", edge_json(e),
            "declare a node named '" + name + "' or point the edge at an existing node");
    }

    // Reports one E3 for all routes whose target names no node. The path ends in the key of the
    // first such route, for example "$.edges[4].routes.no".
    void check_routes(const EdgeSpec& e, const std::string& path) {
        // One finding for the routes that name no node: the first, counted.
        BadItems bad;
        std::size_t i = 0;
        const std::string* first_key = nullptr;
        for (const auto& [key, target] : e.routes) {
            tick();
            // A route to START_NODE is skipped here because check_edges reports it as E9.
            if (!names_node(target, END_NODE) && target != START_NODE) {
                if (bad.count == 0) first_key = &key;
                bad.add(i, target);
            }
            ++i;
        }
        if (bad.count == 0) return;
        // This is the first bad target, since shown fills in route order.
        const std::string& target = *bad.shown[0];
        add("E3", true, path + ".routes." + *first_key,
            "edge endpoint '" + target + "' names no node of the graph" + bad.more(), edge_json(e),
            "declare a node named '" + target + "' or point the edge at an existing node");
    }

    // Checks a barrier's sources and reports at most three findings: E6 when there are no sources,
    // one E6 for all implicit sources and one E3 for all unknown sources. The barrier's target is
    // checked by the caller.
    void check_barrier(const EdgeSpec& e, const std::string& path) {
        if (e.from.empty()) {
            add("E6", true, path + ".from", "barrier into '" + e.to + "' has no sources, so it never fires",
                edge_json(e), "list the nodes the barrier waits for");
        }
        BadItems implicit, unknown;
        for (std::size_t i = 0; i < e.from.size(); ++i) {
            tick();
            const std::string& s = e.from[i];
            if (s == START_NODE || s == END_NODE) {
                implicit.add(i, s);
            } else if (!nodes.count(s)) {
                unknown.add(i, s);
            }
        }
        if (implicit.count) {
            add("E6", true, path + ".from[" + std::to_string(implicit.first) + "]",
                "barrier into '" + e.to + "' waits for '" + *implicit.shown[0] +
                    "', which never finishes as a task" + implicit.more(),
                edge_json(e), "wait for real nodes only");
        }
        if (unknown.count) {
            const std::string& s = *unknown.shown[0];
            add("E3", true, path + ".from[" + std::to_string(unknown.first) + "]",
                "edge endpoint '" + s + "' names no node of the graph" + unknown.more(), edge_json(e),
                "declare a node named '" + s + "' or point the edge at an existing node");
        }
    }

    // Walks the edges in order, checking each endpoint by edge kind and then the E9 rules. The E4
    // entry check is made once after the loop. Plain and conditional edges are read through
    // from[0], so they rely on having a source.
    void check_edges() {
        bool has_entry = false;
        for (const auto& e : t.edges) {
            tick();
            const std::string path = edge_path(e);
            switch (e.kind) {
                case EdgeKind::Plain:
                    endpoint(e, e.from[0], path + ".from", START_NODE);
                    endpoint(e, e.to, path + ".to", END_NODE);
                    if (e.from[0] == START_NODE) has_entry = true;
                    break;
                case EdgeKind::Conditional:
                    endpoint(e, e.from[0], path + ".from", START_NODE);
                    if (e.from[0] == START_NODE) has_entry = true;
                    check_routes(e, path);
                    // E8 is reported only when registries are consulted.
                    if (with_registries && !ConditionRegistry::instance().has(e.condition)) {
                        add("E8", true, path + ".condition",
                            "conditional edge from '" + e.from[0] + "' uses condition '" + e.condition +
                                "', which is not registered",
                            edge_json(e), "register it with ConditionRegistry.register_condition before compiling");
                    }
                    break;
                case EdgeKind::Barrier:
                    check_barrier(e, path);
                    endpoint(e, e.to, path + ".to", END_NODE);
                    break;
            }
            // A plain or barrier target, or any route, that leads to START_NODE gives a single E9
            // for the edge, however many routes lead there.
            bool into_start = e.to == START_NODE;
            for (const auto& [key, target] : e.routes) into_start = into_start || target == START_NODE;
            if (into_start) {
                add("E9", true, path, "edge leads into '__start__', which cannot be entered", edge_json(e),
                    "start nodes are the targets of edges from '__start__'");
            }
            // Barriers are excluded because check_barrier already reports END_NODE among their
            // sources as E6.
            if (e.kind != EdgeKind::Barrier && e.from[0] == END_NODE) {
                add("E9", true, path + ".from", "edge leaves '__end__', which never runs", edge_json(e),
                    "remove the edge or start it from a node");
            }
        }
        // Only plain and conditional edges set has_entry, so a barrier listing START_NODE never
        // gives the graph an entry.
        if (!has_entry) {
            add("E4", true, "$.edges", "no edge leaves '__start__', so the graph has no entry",
                bounded(t.definition["edges"]), "add an edge {\"from\": \"__start__\", \"to\": <first node>}");
        }
    }

    // Reports one E3 per node for the declared targets that name no node. END_NODE is accepted as
    // a target, and START_NODE is accepted only if a declared node has that name. The path points
    // at the first bad target.
    void check_targets() {
        for (std::size_t i = 0; i < t.nodes.size(); ++i) {
            const auto& n = t.nodes[i];
            // One finding per node for its targets that name no node.
            BadItems bad;
            for (std::size_t j = 0; j < n.targets.size(); ++j) {
                tick();
                const std::string& target = n.targets[j];
                if (target == END_NODE || nodes.count(target)) continue;
                bad.add(j, target);
            }
            if (bad.count == 0) continue;
            const std::string& target = *bad.shown[0];
            add("E3", true, "$.nodes[" + std::to_string(i) + "].targets[" + std::to_string(bad.first) + "]",
                "node '" + n.name + "' declares target '" + target + "', which names no node of the graph" +
                    bad.more(),
                node_json(i), "declare a node named '" + target + "' or fix the target");
        }
    }

    // Checks each parsed channel against the reducer registry (E7, an error) and for an appending
    // channel with a default that is not a list (E11, a warning). The witness is {name: the
    // channel's declared JSON}.
    void check_channels() {
        // The definition's channels by name, looked up once each: finding a
        // member of an object scans the members before it.
        std::unordered_map<std::string_view, const json*> declared;
        // When "channels" is missing or is not an object, the map stays empty and every witness
        // value is null.
        if (auto it = t.definition.find("channels"); it != t.definition.end() && it->is_object()) {
            declared.reserve(it->size());
            for (auto m = it->begin(); m != it->end(); ++m) declared.emplace(m.key(), &m.value());
        }
        for (const auto& c : t.channels) {
            const std::string path = "$.channels." + c.name;
            json witness = json::object();
            // The string_view keys point into t.definition, which outlives this map.
            const auto found = declared.find(c.name);
            witness[c.name] = found != declared.end() ? *found->second : json();
            if (!ReducerRegistry::instance().has(c.reducer)) {
                add("E7", true, path + ".reducer",
                    "channel '" + c.name + "' uses reducer '" + c.reducer + "', which is not registered", witness,
                    "register it with ReducerRegistry.register_reducer before compiling");
            }
            if (c.reducer == "append" && !c.default_value.is_null() && !c.default_value.is_array()) {
                add("E11", false, path + ".default",
                    "channel '" + c.name + "' appends, but its default is not a list", witness,
                    "use a list (or null) as the default of an appending channel");
            }
        }
    }

    // The graph as numbered names (nodes, the implicit nodes and whatever
    // else an edge names), built once so that both path checks below are
    // linear in nodes + edges.
    struct Paths {
        // Gives each name a dense id. Every per-id vector below is grown in id(), so all of them
        // stay the same length as ids.
        std::unordered_map<std::string, std::size_t> ids;
        std::vector<std::vector<std::size_t>> next;  // edges and declared targets
        std::vector<char> anywhere;                  // a conditional edge without routes
        // Indexes into barrier_to and barrier_sources, which share one numbering of barriers.
        std::vector<std::vector<std::size_t>> barriers_of;  // by source, each barrier once
        std::vector<std::size_t> barrier_to;
        // The number of distinct sources of each barrier, used as a countdown in check_paths.
        std::vector<std::size_t> barrier_sources;  // distinct sources

        std::size_t id(const std::string& name) {
            // The new id is the size before insertion, so ids run 0..n-1. In paths(), START_NODE
            // gets 0 and END_NODE gets 1.
            auto [it, added] = ids.emplace(name, ids.size());
            if (added) {
                next.emplace_back();
                anywhere.push_back(0);
                barriers_of.emplace_back();
            }
            return it->second;
        }
    };

    // Builds the adjacency once. Names that appear only in an edge or target still get an id, so
    // unknown endpoints stay part of the graph rather than being looked up again.
    Paths paths() const {
        Paths p;
        p.id(START_NODE);
        p.id(END_NODE);
        for (const auto& n : t.nodes) {
            const std::size_t from = p.id(n.name);
            for (const auto& target : n.targets) {
                const std::size_t to = p.id(target);
                p.next[from].push_back(to);
            }
        }
        for (const auto& e : t.edges) {
            if (e.kind == EdgeKind::Barrier) {
                // A barrier with no sources gets no entry, so every countdown starts at one or
                // more.
                if (e.from.empty()) continue;  // never fires (E6)
                const std::size_t b = p.barrier_to.size();
                p.barrier_to.push_back(p.id(e.to));
                // Duplicate sources are merged. For from [a, a, b], the count is 2, and a and b
                // each list the barrier once, so each decrements it once.
                std::unordered_set<std::string> distinct(e.from.begin(), e.from.end());
                p.barrier_sources.push_back(distinct.size());
                for (const auto& s : distinct) {
                    const std::size_t source = p.id(s);
                    p.barriers_of[source].push_back(b);
                }
                continue;
            }
            const std::size_t from = p.id(e.from[0]);
            if (e.kind == EdgeKind::Plain) {
                const std::size_t to = p.id(e.to);
                p.next[from].push_back(to);
            } else if (!e.has_routes) {
                // A conditional edge without routes may go to any node, so its source is marked
                // instead of given successors.
                p.anywhere[from] = 1;
            } else {
                for (const auto& [k, target] : e.routes) {
                    const std::size_t to = p.id(target);
                    p.next[from].push_back(to);
                }
            }
        }
        return p;
    }

    // Runs a forward search from START_NODE for E5 and a backward search from the ending nodes for
    // E10. Both are warnings, reported per declared node in node order.
    void check_paths() {
        Paths p = paths();
        const std::size_t count = p.ids.size();
        // Reachability from __start__: a barrier's target once all of its
        // sources are reached; a conditional edge without routes reaches
        // everything.
        std::vector<char> reached(count, 0);
        std::vector<std::size_t> waiting = p.barrier_sources;
        std::vector<std::size_t> queue{p.ids.at(START_NODE)};
        reached[queue[0]] = 1;
        bool everything = false;
        // The search stops at the first node marked anywhere, because from then on every node
        // counts as reached.
        for (std::size_t head = 0; head < queue.size() && !everything; ++head) {
            const std::size_t x = queue[head];
            if (p.anywhere[x]) everything = true;
            for (std::size_t y : p.next[x]) {
                if (!reached[y]) {
                    reached[y] = 1;
                    queue.push_back(y);
                }
            }
            for (std::size_t b : p.barriers_of[x]) {
                // Each node is enqueued once, so each distinct source decrements its barrier once.
                // For a barrier from a and b into c, the count starts at 2, reaching a leaves 1,
                // and reaching b releases c.
                if (--waiting[b] != 0) continue;
                const std::size_t y = p.barrier_to[b];
                if (!reached[y]) {
                    reached[y] = 1;
                    queue.push_back(y);
                }
            }
        }
        // Nodes from which the run can end: __end__, a node with nowhere to
        // go or a route to anywhere, and every node with a successor (through
        // edges, targets or the barriers it feeds) that can end.
        std::vector<char> ending(count, 0);
        // Reverse edges, built only from the edges of declared nodes, including feeding a barrier
        // as an edge to the barrier's target.
        std::vector<std::vector<std::size_t>> before(count);
        std::vector<std::size_t> ends{p.ids.at(END_NODE)};
        ending[ends[0]] = 1;
        for (const auto& n : t.nodes) {
            const std::size_t x = p.ids.at(n.name);
            bool leaves = false;
            for (std::size_t y : p.next[x]) {
                before[y].push_back(x);
                leaves = true;
            }
            for (std::size_t b : p.barriers_of[x]) {
                before[p.barrier_to[b]].push_back(x);
                leaves = true;
            }
            // A node with no outgoing edges, targets or barriers, or one with a route to anywhere,
            // is counted as a node where a run can end.
            if ((p.anywhere[x] || !leaves) && !ending[x]) {
                ending[x] = 1;
                ends.push_back(x);
            }
        }
        // Spreads "can end" backwards. A node is marked once it has any successor that can end.
        for (std::size_t head = 0; head < ends.size(); ++head) {
            for (std::size_t x : before[ends[head]]) {
                if (!ending[x]) {
                    ending[x] = 1;
                    ends.push_back(x);
                }
            }
        }
        for (std::size_t i = 0; i < t.nodes.size(); ++i) {
            const auto& n = t.nodes[i];
            const std::string path = "$.nodes[" + std::to_string(i) + "]";
            const std::size_t x = p.ids.at(n.name);
            // Reachability warnings are dropped entirely when a route to anywhere was reached.
            if (!everything && !reached[x]) {
                add("E5", false, path,
                    "node '" + n.name + "' is not reachable from '__start__' through edges or declared targets",
                    node_json(i),
                    "add an edge into it, list it in the \"targets\" of the node that sends or jumps to it, or "
                    "remove it");
            }
            if (!ending[x]) {
                add("E10", false, path,
                    "no path leads from node '" + n.name + "' to '__end__'; a run through it stops only at "
                    "max_steps or an interrupt",
                    node_json(i), "give the loop an exit edge (for example a conditional route to '__end__')");
            }
        }
    }
};

}  // namespace

// The check is a linear scan, and severity is compared as text.
bool ValidationReport::has_errors() const noexcept {
    for (const auto& d : diagnostics) {
        if (d.severity == "error") return true;
    }
    return false;
}

// Returns references into diagnostics, which stay valid only while the report is alive and
// unchanged.
std::vector<std::reference_wrapper<const Diagnostic>> ValidationReport::errors() const {
    std::vector<std::reference_wrapper<const Diagnostic>> out;
    for (const auto& d : diagnostics) {
        if (d.severity == "error") out.emplace_back(d);
    }
    return out;
}

// Any severity other than "error" counts as a warning.
std::vector<std::reference_wrapper<const Diagnostic>> ValidationReport::warnings() const {
    std::vector<std::reference_wrapper<const Diagnostic>> out;
    for (const auto& d : diagnostics) {
        if (d.severity != "error") out.emplace_back(d);
    }
    return out;
}

// For example: "error E3 $.edges[2].to: edge endpoint 'x' names no node of the graph".
std::string ValidationReport::summary() const {
    if (diagnostics.empty()) return "no findings: the graph is valid";
    std::string out;
    for (const auto& d : diagnostics) {
        if (!out.empty()) out += "\n";
        out += d.severity + " " + d.code + " " + d.path + ": " + d.message;
    }
    return out;
}

// Runs the full check with registries and no poll. Channels come first, then edges, targets and
// paths, and this order fixes the order of the diagnostics.
ValidationReport GraphValidator::validate(const CompiledGraph& graph) {
    Checker c(graph.topology);
    c.check_channels();
    c.check_edges();
    c.check_targets();
    c.check_paths();
    return std::move(c.report);
}

// An empty poll becomes nullptr so that tick() skips counting. Channels, paths and E8 are not
// checked. Edges and targets run in the same order as in validate(), so the shape findings keep
// their relative order.
ValidationReport GraphValidator::validate_shape(const Topology& topology, const std::function<void()>& poll) {
    Checker c(topology, poll ? &poll : nullptr);
    c.with_registries = false;
    c.check_edges();
    c.check_targets();
    return std::move(c.report);
}

}  // namespace zelmarik::graph
