#pragma once
// ProgramResult: the terminal record of a program run (status, output, usage,
// remaining budget, trace, failure), immutable, with its canonical text and
// the checked reading of one; ProgramFailure: why a run failed.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zelmarik/core/export.hpp>
#include <zelmarik/core/json.hpp>
#include <zelmarik/program/types.hpp>

namespace zelmarik::program {

struct ProgramFailure {
    std::string code;
    std::string message;
    std::string operation_id;
    std::string core_node;
    std::uint32_t attempts = 0;
    json witness;
};

class ZK_API ProgramResult {
public:
    static ProgramResult parse(std::string_view text);
    static ProgramResult make(std::string run_id, std::string program_version_id, ProgramTerminalStatus status,
                              json output, ProgramUsage usage, RunBudget remaining_budget,
                              std::vector<std::string> execution_trace, std::optional<ProgramFailure> failure);

    const std::string& id() const;
    ProgramTerminalStatus status() const;
    const std::string& run_id() const;
    const std::string& program_version_id() const;
    json output() const;
    ProgramUsage usage() const;
    RunBudget remaining_budget() const;
    std::vector<std::string> execution_trace() const;
    std::optional<ProgramFailure> failure() const;
    std::string serialize_canonical() const;

    struct Content;

private:
    explicit ProgramResult(std::shared_ptr<const Content> content);
    std::shared_ptr<const Content> content_;
};

}  // namespace zelmarik::program
