#pragma once
// The run journal (internal): one record per run, across its attempts, with
// the operations it issued and their results (docs/programs.md §8).
#include <deque>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zelmarik/core/graph/checkpoint.hpp>
#include <zelmarik/core/json.hpp>
#include <zelmarik/program/journal.hpp>
#include <zelmarik/program/types.hpp>
#include <zelmarik/program/values.hpp>

#include "command_table.hpp"
#include "run_memory.hpp"

namespace zelmarik::program {
namespace detail {

struct JournalEntry {
    Command kind;
    // The SHA-256 (hex) of the operation's canonical arguments: replay only
    // compares them, so a run passing the same large text again and again
    // keeps 64 bytes per operation, not the text.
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
    std::deque<JournalEntry> journal;
    // What the journal and the core graphs' checkpoints keep: while the run
    // can go on (running or paused), at most its memory limit's worth.
    std::shared_ptr<RunMemory> memory;
    // The operation the run is paused at (Interrupted), if any.
    bool paused = false;
    std::string pending_id;
    Command pending_kind = Command::ask;
    std::string pending_key;
    std::string pending_thread;  // the core graph's thread, for an interrupted graph
    // The operation of the newest pause and how many times the run paused
    // there (a core graph may pause again when resumed): each pause gets
    // its own pending id.
    std::size_t pause_op = SIZE_MAX;
    std::uint64_t pauses_at_op = 0;
    bool running = false;
    std::uint64_t attempts = 0;
    ProgramUsage usage;  // of the finished attempts
    // cmd.compile calls that compiled, over the finished attempts (a replayed
    // one returns its journaled result and is not counted again).
    std::uint64_t dynamic_compiles = 0;
    // The core graphs' checkpoint threads, dropped with the run.
    std::vector<std::string> graph_threads;
};


// The key of an operation with these canonical arguments.
std::string journal_key(const json& args);
// What an entry with `result` costs the journal: its fixed part and what
// the result is counted as (kept_bytes).
std::size_t journal_bytes(const json& result);
// Appends an entry; false (nothing appended) when it would take the run past
// its memory limit.
bool journal_append(RunRecord& rec, Command kind, const std::string& key, const json& result);

}  // namespace detail

// Runs that can still go on (running or paused). A run that has finished is
// dropped with its journal and its core graphs' checkpoints; its id stays
// recognisable without any memory: it carries a tag keyed by this store's
// secret and the owner scope.
struct InMemoryProgramTransitionStore::Impl {
    Impl();
    std::mutex m;
    std::map<std::string, std::shared_ptr<detail::RunRecord>> runs;

    // "run_" + 16 hex digits of a counter + 16 of the tag.
    std::string issue_run_id(std::string_view owner);
    // True when this store issued `run_id` for `owner`.
    bool issued(const std::string& run_id, std::string_view owner) const;
    // Forgets a finished run: its record, journal and checkpoints.
    void release(detail::RunRecord& rec, graph::CheckpointStore* checkpoints);

private:
    std::string tag(std::uint64_t n, std::string_view owner) const;
    std::string secret_;
    std::atomic<std::uint64_t> counter_{0};
};

}  // namespace zelmarik::program
