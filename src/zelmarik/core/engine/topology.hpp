#pragma once
// The graph definition format (docs/dsl.md): parsing of the strict form, the
// upgrade of the legacy form, and the JSON Schema of the strict form.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <zelmarik/core/export.hpp>
#include <zelmarik/core/json.hpp>

namespace zelmarik::graph {

inline constexpr int TOPOLOGY_SCHEMA_VERSION = 1;

// How often and how patiently a failing node is retried.
struct RetryPolicy {
    std::int32_t max_retries = 0;
    std::int32_t initial_delay_ms = 100;
    float backoff_multiplier = 2.0f;
    std::int32_t max_delay_ms = 5000;
    float jitter_pct = 0.0f;
};

// A definition that cannot be read (wrong shape). what() names the path.
class ZK_API TopologyError : public std::runtime_error {
public:
    explicit TopologyError(const std::string& message);
    // "zelmarik: graph definition: <path> <problem>".
    TopologyError(std::string path, const std::string& problem);
    ~TopologyError() override;

    // The JSON path of what is wrong ("$.edges[2].to"); empty when the
    // definition as a whole is.
    const std::string& path() const noexcept { return path_; }

private:
    std::string path_;
};

struct ChannelSpec {
    std::string name;
    std::string reducer = "overwrite";
    json default_value;  // null unless given
};

struct NodeSpec {
    std::string name;
    std::string type;
    json config = json::object();
    std::optional<RetryPolicy> retry_policy;
    // Nodes this node may reach through a Send or a Command at run time
    // (declared for validation; the runtime does not restrict them).
    std::vector<std::string> targets;
};

enum class EdgeKind { Plain, Conditional, Barrier };

struct EdgeSpec {
    EdgeKind kind = EdgeKind::Plain;
    std::vector<std::string> from;  // one source, several for a barrier
    std::string to;                 // plain and barrier edges
    std::string condition;          // conditional edges
    std::vector<std::pair<std::string, std::string>> routes;  // key -> node, in order
    bool has_routes = false;
    json config = json::object();  // given to the condition
    std::string name;               // barrier name
    std::size_t index = 0;          // position in "edges"
};

struct Topology {
    std::string name = "graph";
    std::vector<ChannelSpec> channels;
    std::vector<NodeSpec> nodes;
    std::vector<EdgeSpec> edges;
    std::optional<RetryPolicy> retry_policy;
    json definition;  // the strict definition it was read from
};

// Reads a definition of either form (the legacy form is upgraded first);
// throws TopologyError for a wrong shape.
ZK_API Topology parse_topology(const json& definition);

// The strict form of a definition: legacy definitions upgraded, fields the
// upgrade does not know kept as "x-upgraded-<field>"; a strict definition is
// returned as it is. Throws TopologyError for what is not a definition.
ZK_API json upgrade_topology(const json& definition);

// Reads a retry policy object; throws TopologyError naming path.
ZK_API RetryPolicy parse_retry_policy(const json& value, const std::string& path);

// Draft 2020-12 JSON Schema of the strict form, listing the given node types,
// reducers and conditions.
ZK_API json topology_json_schema(const std::vector<std::string>& node_types,
                                 const std::vector<std::string>& reducers,
                                 const std::vector<std::string>& conditions);

}  // namespace zelmarik::graph
