#pragma once
// The one reader of a peer's JSON (model servers, MCP servers, A2A agents):
// time and memory linear in the text's size, nesting bounded, and a hook
// that lets a caller's deadline or cancellation end a long parse.
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <zelmarik/core/export.hpp>
#include <zelmarik/core/json.hpp>

namespace zelmarik::net {

class ZK_API JsonReadError : public std::runtime_error {
public:
    enum class Kind { invalid, too_deep };
    JsonReadError(Kind kind, std::size_t byte, const std::string& message);
    ~JsonReadError() override;
    Kind kind() const noexcept { return kind_; }
    // Offset at which the text stopped being acceptable.
    std::size_t byte() const noexcept { return byte_; }

private:
    Kind kind_;
    std::size_t byte_;
};

// Parses one JSON document. Arrays and objects nested deeper than max_depth
// are refused (too_deep), anything else that is not JSON is invalid. Objects
// keep their members in order; a repeated name keeps its first place and its
// last value. `check`, when given, is called every few thousand values; an
// exception it throws ends the parse and propagates.
ZK_API json read_json(std::string_view text, std::size_t max_depth, const std::function<void()>& check = {});

}  // namespace zelmarik::net
