#pragma once
// The run journal (internal): one record per run, across its attempts, with
// the operations it issued and their results (docs/programs.md §8).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <zelmarik/program/runtime.hpp>

namespace zelmarik::program {
namespace detail {

struct JournalEntry {
    std::string kind;
    std::string key;
    json result;
};

// One run, across its attempts.
struct RunRecord {
    std::mutex m;
    std::string run_id;
    std::string owner;
    std::string trace_id;
    std::optional<ProgramVersion> version;
    std::optional<ProgramBundle> bundle;
    json input;
    RunBudget budget;
    std::vector<JournalEntry> journal;
    // The operation the run is paused at (Interrupted), if any.
    bool paused = false;
    std::string pending_id;
    std::string pending_kind;
    std::string pending_key;
    std::string pending_thread;  // the core graph's thread, for an interrupted graph
    bool running = false;
    std::uint64_t attempts = 0;
    ProgramUsage usage;  // of the finished attempts
};


void journal_append(RunRecord& rec, const std::string& kind, const std::string& key, const json& result);

}  // namespace detail

struct InMemoryProgramTransitionStore::Impl {
    std::mutex m;
    std::map<std::string, std::shared_ptr<detail::RunRecord>> runs;
};

}  // namespace zelmarik::program
