#pragma once
// The values a run moves around: channel writes, Commands, Sends, node results,
// events and stream modes.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <zelmarik/core/graph/implicit_nodes.hpp>
#include <zelmarik/core/json.hpp>

namespace zelmarik::graph {

// A write of one value to one named state channel.
struct ChannelWrite {
    enum class Mode : std::int32_t {
        REDUCE = 0,     // feed the value through the channel's reducer
        OVERWRITE = 1,  // replace the channel's value, ignoring the reducer
    };

    std::string channel;
    json value;
    Mode mode = Mode::REDUCE;
};

// A request to run target_node once with an input of its own (dynamic
// fan-out). source_node names the node that asked for it; empty when made
// outside the engine.
struct Send {
    std::string target_node;
    json input = json::object();
    std::string source_node;
};

// Routing override: the next node, plus writes applied with the jump.
struct Command {
    std::string goto_node;
    std::vector<ChannelWrite> updates;
};

// Everything a node answers with.
struct NodeResult {
    std::vector<ChannelWrite> writes;
    std::optional<Command> command;
    std::vector<Send> sends;
};

// Bit set selecting the kinds of events a streaming run emits. ALL is a
// member of its own (255), not the union of the others.
enum class StreamMode : std::uint8_t {
    EVENTS = 1,
    TOKENS = 2,
    VALUES = 4,
    UPDATES = 8,
    DEBUG = 16,
    ALL = 255,
};

constexpr StreamMode operator|(StreamMode a, StreamMode b) noexcept {
    return static_cast<StreamMode>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr StreamMode operator&(StreamMode a, StreamMode b) noexcept {
    return static_cast<StreamMode>(static_cast<std::uint8_t>(a) & static_cast<std::uint8_t>(b));
}
constexpr StreamMode& operator|=(StreamMode& a, StreamMode b) noexcept { return a = a | b; }
constexpr StreamMode& operator&=(StreamMode& a, StreamMode b) noexcept { return a = a & b; }
// True when mode selects any bit of kind.
constexpr bool stream_mode_has(StreamMode mode, StreamMode kind) noexcept {
    return (static_cast<std::uint8_t>(mode) & static_cast<std::uint8_t>(kind)) != 0;
}

// One event of a streaming run.
struct GraphEvent {
    enum class Type : std::int32_t {
        NODE_START = 0,
        NODE_END = 1,
        LLM_TOKEN = 2,
        CHANNEL_WRITE = 3,
        INTERRUPT = 4,
        ERROR = 5,
    };

    Type type = Type::NODE_START;
    std::string node_name;
    json data;
};

// The event sink of a streaming run.
using StreamCallback = std::function<void(const GraphEvent&)>;

}  // namespace zelmarik::graph
