// Topology: a graph definition read and checked for shape; errors name the
// JSON path of what is wrong.
#include <zelmarik/core/engine/topology.hpp>

#include <zelmarik/core/graph/implicit_nodes.hpp>
#include <zelmarik/core/json_members.hpp>

#include <cmath>
#include <set>

namespace zelmarik::graph {

// Builds an error from a finished message, with no JSON path attached. upgrade_topology uses this
// form because a definition that is not an object has no member to point at.
TopologyError::TopologyError(const std::string& message) : std::runtime_error(message) {}
// The message reads "zelmarik: graph definition: <path> <problem>". For example, the path
// "$.edges[2]" with the problem "has no \"to\"" gives "zelmarik: graph definition: $.edges[2] has
// no "to"". The path is also kept on its own.
TopologyError::TopologyError(std::string path, const std::string& problem)
    : std::runtime_error("zelmarik: graph definition: " + path + " " + problem), path_(std::move(path)) {}
TopologyError::~TopologyError() = default;

namespace {

// Marked [[noreturn]] so callers can use it like a throw. need_string relies on this: a non-string
// never reaches get_ref.
[[noreturn]] void fail(const std::string& path, const std::string& problem) {
    throw TopologyError(path, problem);
}

// Gives the kind of a value for error messages. Signed and unsigned integers both read "an int",
// since the definition format does not tell them apart. The default covers the library's other
// value kinds, such as binary.
std::string kind_name(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::object: return "an object";
        case json::value_t::array: return "a list";
        case json::value_t::string: return "a string";
        case json::value_t::boolean: return "a bool";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "an int";
        case json::value_t::number_float: return "a float";
        default: return "a value of another kind";
    }
}

// rfind with start position 0 only matches at the front, so this is a prefix test. Keys starting
// with "x-" pass check_keys unchecked, and the legacy upgrade carries them through unchanged.
bool is_annotation(const std::string& key) { return key.rfind("x-", 0) == 0; }

// The returned reference points into v, so it is valid only while the JSON it was read from lives.
const std::string& need_string(const json& v, const std::string& path) {
    if (!v.is_string()) fail(path, "must be a string, got " + kind_name(v));
    return v.get_ref<const std::string&>();
}

const std::string& need_name(const json& v, const std::string& path) {
    const std::string& s = need_string(v, path);
    if (s.empty()) fail(path, "must not be empty");
    return s;
}

// Every key of obj must be in allowed or be an "x-" annotation. The first other key fails with its
// own path appended. For example, a node key "colour" under "$.nodes[0]" reports
// "$.nodes[0].colour is not a known field here".
void check_keys(const json& obj, const std::string& path, std::initializer_list<const char*> allowed) {
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (is_annotation(it.key())) continue;
        bool known = false;
        for (const char* a : allowed) {
            if (it.key() == a) {
                known = true;
                break;
            }
        }
        if (!known) fail(path + "." + it.key(), "is not a known field here");
    }
}

// is_number_integer holds for both signed and unsigned JSON integers, and floats such as 3.0 are
// refused. Unsigned values are read as uint64 first, so a large one is range-checked instead of
// wrapping through int64. For example, 3000000000 fails "is out of range", while -5 becomes -5.
std::int32_t need_int32(const json& v, const std::string& path) {
    if (!v.is_number_integer()) fail(path, "must be an int, got " + kind_name(v));
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > 2147483647ull) fail(path, "is out of range");
        return static_cast<std::int32_t>(u);
    }
    const auto i = v.get<std::int64_t>();
    if (i < -2147483648ll || i > 2147483647ll) fail(path, "is out of range");
    return static_cast<std::int32_t>(i);
}

// A number that stays finite as a 32-bit float (NaN, infinities and values
// beyond the float range are refused).
float need_finite_float(const json& v, const std::string& path) {
    // Any JSON number is accepted, including integers, which are read as double.
    if (!v.is_number()) fail(path, "must be a number, got " + kind_name(v));
    const double d = v.get<double>();
    // Finiteness is checked on both the double and its float narrowing. For example, 1e39 is
    // finite as a double but becomes infinity as a float, so it is refused with its dumped text.
    const float f = static_cast<float>(d);
    if (!std::isfinite(d) || !std::isfinite(f)) {
        // NaN and infinities are spelled out by hand rather than taken from dump().
        const std::string text = std::isnan(d) ? "nan" : std::isinf(d) ? (d > 0 ? "inf" : "-inf") : v.dump();
        fail(path, "must be a finite number, got " + text);
    }
    return f;
}

// A definition with no schema_version, or with the integer 0, counts as legacy and gets upgraded.
// Any other value, including the string "0", is left as is for the exact version check in
// parse_topology.
bool is_legacy(const json& def) {
    auto it = def.find("schema_version");
    if (it == def.end()) return true;
    return it->is_number_integer() && it->get<std::int64_t>() == 0;
}

// ---- legacy upgrade -------------------------------------------------------

json upgrade_channel(const json& value) {
    // Maps each legacy channel form onto the current shape. null becomes {}, and a string becomes
    // its reducer, so "add" gives {"reducer":"add"}. In an object, reducer, default and
    // annotations are kept, and any other key is renamed "x-upgraded-<key>" so the strict
    // check_keys accepts it. Any other value is kept under "x-upgraded-value".
    if (value.is_null()) return json::object();
    if (value.is_string()) return json{{"reducer", value}};
    if (value.is_object()) {
        json out = json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it.key() == "reducer" || it.key() == "default" || is_annotation(it.key())) {
                out[it.key()] = it.value();
            } else {
                out["x-upgraded-" + it.key()] = it.value();
            }
        }
        return out;
    }
    return json{{"x-upgraded-value", value}};
}

// name is the key of an object-form node list, or empty for a list form. A non-empty key becomes
// the node's name, and an inner "name" is then skipped. A bare string value is taken as the node's
// type alone.
json upgrade_node(const std::string& name, const json& value) {
    json out = json::object();
    if (!name.empty()) out["name"] = name;
    if (value.is_string()) {
        out["type"] = value;
        return out;
    }
    if (!value.is_object()) fail("$.nodes." + name, "must be an object, got " + kind_name(value));
    for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string& k = it.key();
        if (k == "name" || k == "type" || k == "config" || k == "retry_policy" || k == "targets" ||
            is_annotation(k)) {
            if (k == "name" && !name.empty()) continue;
            out[k] = it.value();
        } else if (k == "id" && !out.contains("name") && name.empty()) {
            out["name"] = it.value();
        } else {
            // Unknown node keys are renamed into annotations instead of being dropped.
            out["x-upgraded-" + k] = it.value();
        }
    }
    return out;
}

// A two-element array [a, b] becomes {"from": a, "to": b}. In objects, source and target map to
// from and to, and mapping or path_map map to routes.
json upgrade_edge(const json& value) {
    if (value.is_array() && value.size() == 2) return json{{"from", value[0]}, {"to", value[1]}};
    if (!value.is_object()) return value;  // left for the strict parser to refuse
    json out = json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string& k = it.key();
        if (k == "source") {
            out["from"] = it.value();
        } else if (k == "target") {
            out["to"] = it.value();
        } else if (k == "mapping" || k == "path_map") {
            out["routes"] = it.value();
        } else if (k == "from" || k == "to" || k == "type" || k == "condition" || k == "routes" ||
                   k == "config" || k == "name" || is_annotation(k)) {
            out[k] = it.value();
        } else {
            out["x-upgraded-" + k] = it.value();
        }
    }
    return out;
}

// Builds a fresh definition stamped with the current schema version. Edges are placed in a fixed
// order: the entry_point edge first, then the legacy "edges" in order, then conditional edges and
// finish edges. This order sets each edge's index and its error path in parse_edge. Unknown
// top-level keys become "x-upgraded-" annotations.
json upgrade_legacy(const json& def) {
    json out = json::object();
    out["schema_version"] = TOPOLOGY_SCHEMA_VERSION;
    json edges = json::array();
    json tail_edges = json::array();
    json annotations = json::object();
    for (auto it = def.begin(); it != def.end(); ++it) {
        const std::string& k = it.key();
        const json& v = it.value();
        if (k == "schema_version") continue;
        if (k == "name" || k == "graph_name") {
            // Only the first of name or graph_name met in iteration is kept.
            if (!out.contains("name")) out["name"] = v;
        } else if (k == "description") {
            out["x-description"] = v;
        } else if (k == "channels" || k == "state" || k == "state_schema") {
            // Starts from channels already gathered, so "channels", "state" and "state_schema"
            // merge into one object.
            json channels = out.contains("channels") ? out["channels"] : json::object();
            MemberInserter members(channels);  // linear in the number of channels
            if (v.is_object()) {
                for (auto c = v.begin(); c != v.end(); ++c) members.put(c.key(), upgrade_channel(c.value()));
            } else if (v.is_array()) {
                for (const auto& c : v) {
                    // A list item may be a bare channel name, which gets an empty spec, or an
                    // object with a string "name". For the object, that name is removed and the
                    // rest of the spec is upgraded.
                    if (c.is_string()) {
                        members.put(c.get<std::string>(), json::object());
                    } else if (c.is_object() && c.contains("name") && c["name"].is_string()) {
                        json copy = c;
                        copy.erase("name");
                        members.put(c["name"].get<std::string>(), upgrade_channel(copy));
                    } else {
                        fail("$." + k, "must list channel names or channel objects");
                    }
                }
            } else {
                fail("$." + k, "must be an object, got " + kind_name(v));
            }
            out["channels"] = std::move(channels);
        } else if (k == "nodes") {
            json nodes = json::array();
            if (v.is_object()) {
                // Object-form nodes take their names from the keys. List-form nodes pass an empty
                // name and must name themselves.
                for (auto n = v.begin(); n != v.end(); ++n) nodes.push_back(upgrade_node(n.key(), n.value()));
            } else if (v.is_array()) {
                for (const auto& n : v) nodes.push_back(upgrade_node("", n));
            } else {
                fail("$.nodes", "must be a list or an object, got " + kind_name(v));
            }
            out["nodes"] = std::move(nodes);
        } else if (k == "edges") {
            if (!v.is_array()) fail("$.edges", "must be a list, got " + kind_name(v));
            for (const auto& e : v) edges.push_back(upgrade_edge(e));
        } else if (k == "conditional_edges") {
            if (!v.is_array()) fail("$.conditional_edges", "must be a list, got " + kind_name(v));
            for (const auto& e : v) {
                json edge = upgrade_edge(e);
                // Only object edges are marked conditional. Anything else passes through for the
                // strict parser to refuse.
                if (edge.is_object()) edge["type"] = "conditional";
                tail_edges.push_back(std::move(edge));
            }
        } else if (k == "entry_point") {
            json entry = json::object();
            entry["from"] = START_NODE;
            entry["to"] = v;
            // Inserted at the front, so the START_NODE edge comes first even when "edges" is
            // iterated after "entry_point".
            edges.insert(edges.begin(), std::move(entry));
        } else if (k == "finish_point" || k == "finish_points") {
            // A single finish point is wrapped in a list. Each finish point gets its own edge to
            // END_NODE, appended after all other edges.
            const json list = v.is_array() ? v : json::array({v});
            for (const auto& f : list) {
                json edge = json::object();
                edge["from"] = f;
                edge["to"] = END_NODE;
                tail_edges.push_back(std::move(edge));
            }
        } else if (k == "retry_policy" || is_annotation(k)) {
            // retry_policy and annotations are copied unchanged and are checked later by the
            // strict parser.
            out[k] = v;
        } else {
            annotations["x-upgraded-" + k] = v;
        }
    }
    // Tail edges are appended only after every key has been seen, so they always follow the plain
    // edges.
    for (auto& e : tail_edges) edges.push_back(std::move(e));
    // nodes is always present, and edges is always written, so a legacy definition without them
    // still gets past the strict parser's required-key checks.
    if (!out.contains("nodes")) out["nodes"] = json::array();
    out["edges"] = std::move(edges);
    // Collected annotations are written last, so they replace any same-named annotation copied
    // earlier.
    for (auto it = annotations.begin(); it != annotations.end(); ++it) out[it.key()] = it.value();
    return out;
}

// ---- strict parsing ---------------------------------------------------------

EdgeSpec parse_edge(const json& e, std::size_t index) {
    // The index is the edge's position in $.edges and becomes part of every error path for the
    // edge.
    const std::string path = "$.edges[" + std::to_string(index) + "]";
    if (!e.is_object()) fail(path, "must be an object, got " + kind_name(e));
    EdgeSpec edge;
    edge.index = index;
    std::string type;
    // An explicit type wins. Otherwise the kind is inferred: a "condition" key means conditional,
    // a list "from" means barrier, and anything else is a plain edge. For example,
    // {"from":["a","b"],"to":"c"} is taken as a barrier.
    if (auto t = e.find("type"); t != e.end()) {
        type = need_string(*t, path + ".type");
    } else if (e.contains("condition")) {
        type = "conditional";
    } else if (e.contains("from") && e["from"].is_array()) {
        type = "barrier";
    } else {
        type = "edge";
    }
    auto from = e.find("from");
    if (from == e.end()) fail(path, "has no \"from\"");
    // "plain" is accepted as another spelling of "edge".
    if (type == "edge" || type == "plain") {
        check_keys(e, path, {"type", "from", "to"});
        edge.kind = EdgeKind::Plain;
        edge.from.push_back(need_name(*from, path + ".from"));
        auto to = e.find("to");
        if (to == e.end()) fail(path, "has no \"to\"");
        edge.to = need_name(*to, path + ".to");
    } else if (type == "conditional") {
        check_keys(e, path, {"type", "from", "condition", "routes", "config"});
        edge.kind = EdgeKind::Conditional;
        edge.from.push_back(need_name(*from, path + ".from"));
        auto cond = e.find("condition");
        if (cond == e.end()) fail(path, "is conditional but has no \"condition\"");
        edge.condition = need_name(*cond, path + ".condition");
        // A null routes member counts as absent. has_routes separates an empty {} from no routes
        // at all.
        if (auto routes = e.find("routes"); routes != e.end() && !routes->is_null()) {
            if (!routes->is_object()) fail(path + ".routes", "must be an object, got " + kind_name(*routes));
            edge.has_routes = true;
            // Routes keep the object's iteration order, and each route target must be a non-empty
            // string.
            for (auto r = routes->begin(); r != routes->end(); ++r) {
                edge.routes.emplace_back(r.key(), need_name(r.value(), path + ".routes." + r.key()));
            }
        }
        if (auto cfg = e.find("config"); cfg != e.end() && !cfg->is_null()) {
            if (!cfg->is_object()) fail(path + ".config", "must be an object, got " + kind_name(*cfg));
            edge.config = *cfg;
        }
    } else if (type == "barrier") {
        check_keys(e, path, {"type", "from", "to", "name"});
        edge.kind = EdgeKind::Barrier;
        // Reached when the type is given as "barrier" explicitly, so a string "from" is refused
        // here rather than inferred away.
        if (!from->is_array()) fail(path + ".from", "must be a list of node names, got " + kind_name(*from));
        for (std::size_t i = 0; i < from->size(); ++i) {
            edge.from.push_back(need_name((*from)[i], path + ".from[" + std::to_string(i) + "]"));
        }
        auto to = e.find("to");
        if (to == e.end()) fail(path, "has no \"to\"");
        edge.to = need_name(*to, path + ".to");
        if (auto name = e.find("name"); name != e.end()) {
            edge.name = need_name(*name, path + ".name");
        } else {
            // The default barrier name joins the sources, each followed by "+", then ">" and the
            // target. For example, from ["a","b"] to "c" gives "a+b+>c".
            for (const auto& s : edge.from) edge.name += s + "+";
            edge.name += ">" + edge.to;
        }
    } else {
        fail(path + ".type", "must be \"edge\", \"conditional\" or \"barrier\", got \"" + type + "\"");
    }
    return edge;
}

}  // namespace

// Fields that are absent keep the RetryPolicy's own defaults. Integer fields must fit in 32 bits,
// and the multiplier and jitter must be finite as floats.
RetryPolicy parse_retry_policy(const json& v, const std::string& path) {
    if (!v.is_object()) fail(path, "must be an object, got " + kind_name(v));
    check_keys(v, path, {"max_retries", "initial_delay_ms", "backoff_multiplier", "max_delay_ms", "jitter_pct"});
    RetryPolicy p;
    if (auto it = v.find("max_retries"); it != v.end()) p.max_retries = need_int32(*it, path + ".max_retries");
    if (auto it = v.find("initial_delay_ms"); it != v.end())
        p.initial_delay_ms = need_int32(*it, path + ".initial_delay_ms");
    if (auto it = v.find("backoff_multiplier"); it != v.end())
        p.backoff_multiplier = need_finite_float(*it, path + ".backoff_multiplier");
    if (auto it = v.find("max_delay_ms"); it != v.end()) p.max_delay_ms = need_int32(*it, path + ".max_delay_ms");
    if (auto it = v.find("jitter_pct"); it != v.end()) p.jitter_pct = need_finite_float(*it, path + ".jitter_pct");
    return p;
}

// A non-object definition throws the path-less form of TopologyError. A definition that is not
// legacy is returned untouched; its version is checked only in parse_topology.
json upgrade_topology(const json& definition) {
    if (!definition.is_object()) {
        throw TopologyError("zelmarik: graph definition must be an object (a dict), got " + kind_name(definition));
    }
    if (is_legacy(definition)) return upgrade_legacy(definition);
    return definition;
}

Topology parse_topology(const json& definition) {
    // The upgrade always writes schema_version for legacy input, and non-legacy input already has
    // it, so the lookup below always finds the key.
    const json def = upgrade_topology(definition);
    const json& version = def["schema_version"];
    // The version must equal TOPOLOGY_SCHEMA_VERSION exactly and be an integer, so the string form
    // of the right number still fails.
    if (!version.is_number_integer() || version.get<std::int64_t>() != TOPOLOGY_SCHEMA_VERSION) {
        fail("$.schema_version", "must be " + std::to_string(TOPOLOGY_SCHEMA_VERSION) + ", got " + version.dump());
    }
    check_keys(def, "$", {"schema_version", "name", "channels", "nodes", "edges", "retry_policy"});
    Topology t;
    // Holds the upgraded definition, not the caller's original.
    t.definition = def;
    if (auto it = def.find("name"); it != def.end()) t.name = need_string(*it, "$.name");
    // A missing or null channels member leaves the topology with no channels.
    if (auto it = def.find("channels"); it != def.end() && !it->is_null()) {
        if (!it->is_object()) fail("$.channels", "must be an object, got " + kind_name(*it));
        for (auto c = it->begin(); c != it->end(); ++c) {
            const std::string path = "$.channels." + c.key();
            if (c.key().empty()) fail("$.channels", "has a channel with an empty name");
            // "_zelmarik" is refused as a channel name. The JSON Schema below refuses the same
            // name.
            if (c.key() == "_zelmarik") fail(path, "is a reserved name");
            ChannelSpec ch;
            ch.name = c.key();
            const json& spec = c.value();
            // A null spec leaves the channel without a reducer or a default value.
            if (!spec.is_null()) {
                if (!spec.is_object()) fail(path, "must be an object, got " + kind_name(spec));
                check_keys(spec, path, {"reducer", "default"});
                if (auto r = spec.find("reducer"); r != spec.end()) ch.reducer = need_name(*r, path + ".reducer");
                if (auto d = spec.find("default"); d != spec.end()) ch.default_value = *d;
            }
            t.channels.push_back(std::move(ch));
        }
    }
    auto nodes = def.find("nodes");
    if (nodes == def.end()) fail("$", "has no \"nodes\"");
    if (!nodes->is_array()) fail("$.nodes", "must be a list, got " + kind_name(*nodes));
    // Collects node names so the second use of a name fails. The first use is accepted.
    std::set<std::string> names;
    for (std::size_t i = 0; i < nodes->size(); ++i) {
        const std::string path = "$.nodes[" + std::to_string(i) + "]";
        const json& n = (*nodes)[i];
        if (!n.is_object()) fail(path, "must be an object, got " + kind_name(n));
        check_keys(n, path, {"name", "type", "config", "retry_policy", "targets"});
        NodeSpec node;
        auto name = n.find("name");
        if (name == n.end()) fail(path, "has no \"name\"");
        node.name = need_name(*name, path + ".name");
        // START_NODE and END_NODE are reserved, so a node may not take either name.
        if (node.name == START_NODE || node.name == END_NODE) fail(path + ".name", "\"" + node.name + "\" is reserved");
        if (!names.insert(node.name).second) fail(path + ".name", "\"" + node.name + "\" is used by another node");
        auto type = n.find("type");
        if (type == n.end()) fail(path, "has no \"type\"");
        node.type = need_name(*type, path + ".type");
        // A null config is treated as absent.
        if (auto cfg = n.find("config"); cfg != n.end() && !cfg->is_null()) {
            if (!cfg->is_object()) fail(path + ".config", "must be an object, got " + kind_name(*cfg));
            node.config = *cfg;
        }
        if (auto rp = n.find("retry_policy"); rp != n.end() && !rp->is_null()) {
            node.retry_policy = parse_retry_policy(*rp, path + ".retry_policy");
        }
        // Only the shape of targets is checked here: a list of non-empty strings.
        if (auto tg = n.find("targets"); tg != n.end() && !tg->is_null()) {
            if (!tg->is_array()) fail(path + ".targets", "must be a list of node names, got " + kind_name(*tg));
            for (std::size_t j = 0; j < tg->size(); ++j) {
                node.targets.push_back(need_name((*tg)[j], path + ".targets[" + std::to_string(j) + "]"));
            }
        }
        t.nodes.push_back(std::move(node));
    }
    auto edges = def.find("edges");
    // edges is required even though it may be an empty list.
    if (edges == def.end()) fail("$", "has no \"edges\"");
    if (!edges->is_array()) fail("$.edges", "must be a list, got " + kind_name(*edges));
    // Edges are parsed in list order, so the first bad edge is the one reported.
    for (std::size_t i = 0; i < edges->size(); ++i) t.edges.push_back(parse_edge((*edges)[i], i));
    // The graph-wide retry policy uses the same parser as per-node policies, with its path rooted
    // at "$.retry_policy".
    if (auto rp = def.find("retry_policy"); rp != def.end() && !rp->is_null()) {
        t.retry_policy = parse_retry_policy(*rp, "$.retry_policy");
    }
    return t;
}

// ---- JSON Schema --------------------------------------------------------------

json topology_json_schema(const std::vector<std::string>& node_types, const std::vector<std::string>& reducers,
                          const std::vector<std::string>& conditions) {
    // Lets any "x-" key through with any value, matching is_annotation in the strict parser.
    const json annotations = json{{"^x-", json::object()}};
    const json name = json{{"type", "string"}, {"minLength", 1}};
    // An empty list of known names gives an unconstrained string. Otherwise, the string must be
    // one of the given names.
    auto names_enum = [](const std::vector<std::string>& v) {
        json s = json{{"type", "string"}};
        if (!v.empty()) s["enum"] = v;
        return s;
    };

    json retry = json::object();
    retry["type"] = "object";
    retry["properties"] = json{{"max_retries", {{"type", "integer"}}},
                               {"initial_delay_ms", {{"type", "integer"}}},
                               {"backoff_multiplier", {{"type", "number"}}},
                               {"max_delay_ms", {{"type", "integer"}}},
                               {"jitter_pct", {{"type", "number"}}}};
    retry["additionalProperties"] = false;

    json channel = json::object();
    // Allows null as well as an object, as the parser does for a channel spec.
    channel["type"] = json::array({"object", "null"});
    // The empty schema for "default" accepts any JSON value.
    channel["properties"] = json{{"reducer", names_enum(reducers)}, {"default", json::object()}};
    channel["patternProperties"] = annotations;
    channel["additionalProperties"] = false;

    json node = json::object();
    node["type"] = "object";
    node["required"] = json::array({"name", "type"});
    // Node names must be non-empty and may not be START_NODE or END_NODE, as the parser requires.
    node["properties"] = json{{"name", {{"type", "string"}, {"minLength", 1}, {"not", {{"enum", {START_NODE, END_NODE}}}}}},
                              {"type", names_enum(node_types)},
                              {"config", {{"type", json::array({"object", "null"})}}},
                              {"retry_policy", {{"$ref", "#/$defs/retry_policy"}}},
                              {"targets", {{"type", "array"}, {"items", name}}}};
    node["patternProperties"] = annotations;
    node["additionalProperties"] = false;

    json plain = json::object();
    plain["type"] = "object";
    plain["required"] = json::array({"from", "to"});
    // type is optional here. A plain edge may omit it, just as the parser infers "edge".
    plain["properties"] = json{{"type", {{"enum", {"edge", "plain"}}}}, {"from", name}, {"to", name}};
    plain["patternProperties"] = annotations;
    plain["additionalProperties"] = false;

    json conditional = json::object();
    conditional["type"] = "object";
    // Only "from" and "condition" are required, matching the parser's checks for a conditional
    // edge.
    conditional["required"] = json::array({"from", "condition"});
    conditional["properties"] = json{{"type", {{"const", "conditional"}}},
                                     {"from", name},
                                     {"condition", names_enum(conditions)},
                                     {"routes", {{"type", "object"}, {"additionalProperties", name}}},
                                     {"config", {{"type", json::array({"object", "null"})}}}};
    conditional["patternProperties"] = annotations;
    conditional["additionalProperties"] = false;

    json barrier = json::object();
    barrier["type"] = "object";
    barrier["required"] = json::array({"from", "to"});
    barrier["properties"] = json{{"type", {{"const", "barrier"}}},
                                 {"from", {{"type", "array"}, {"items", name}}},
                                 {"to", name},
                                 {"name", name}};
    barrier["patternProperties"] = annotations;
    barrier["additionalProperties"] = false;

    json schema = json::object();
    schema["$schema"] = "https://json-schema.org/draft/2020-12/schema";
    schema["$id"] = "urn:zelmarik:graph-definition:1";
    schema["title"] = "Zelmarik graph definition";
    schema["type"] = "object";
    schema["required"] = json::array({"schema_version", "nodes", "edges"});
    // The channel name rules mirror the parser: the name must be non-empty and not "_zelmarik".
    schema["properties"] =
        json{{"schema_version", {{"const", TOPOLOGY_SCHEMA_VERSION}}},
             {"name", {{"type", "string"}}},
             {"channels",
              {{"type", "object"}, {"propertyNames", {{"not", {{"const", "_zelmarik"}}}, {"minLength", 1}}},
               {"additionalProperties", {{"$ref", "#/$defs/channel"}}}}},
             {"nodes", {{"type", "array"}, {"items", {{"$ref", "#/$defs/node"}}}}},
             {"edges", {{"type", "array"}, {"items", {{"$ref", "#/$defs/edge"}}}}},
             {"retry_policy", {{"$ref", "#/$defs/retry_policy"}}}};
    schema["patternProperties"] = annotations;
    schema["additionalProperties"] = false;
    // An edge must match exactly one of the three kinds. A string "from" rules out a barrier, and
    // a list "from" rules out the other two. additionalProperties false keeps a conditional from
    // also matching a plain edge.
    schema["$defs"] = json{{"retry_policy", retry},
                           {"channel", channel},
                           {"node", node},
                           {"plain_edge", plain},
                           {"conditional_edge", conditional},
                           {"barrier_edge", barrier},
                           {"edge",
                            {{"oneOf",
                              {{{"$ref", "#/$defs/plain_edge"}},
                               {{"$ref", "#/$defs/conditional_edge"}},
                               {{"$ref", "#/$defs/barrier_edge"}}}}}}};
    return schema;
}

}  // namespace zelmarik::graph
