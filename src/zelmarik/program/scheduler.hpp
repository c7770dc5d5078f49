#pragma once
// The runtime's scheduler (internal): its threads, the queue of attempts and
// the watchdog that ends runs at their deadline.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <zelmarik/program/runtime.hpp>

#include "code_cache.hpp"
#include "graph_checkpoints.hpp"
#include "handle_state.hpp"
#include "journal_records.hpp"

namespace zelmarik::program {

struct ProgramRuntime::Impl : std::enable_shared_from_this<ProgramRuntime::Impl> {
    RuntimeConfig config;
    // The fork generation of the process whose threads these are. In a child
    // made by fork() they are not there (and a lock below may be held for
    // ever by one of them): a run is refused at once, and shutting down
    // joins, waits for and locks nothing.
    const unsigned generation;
    bool inherited() const noexcept;
    void refuse_if_inherited() const;
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    bool stopping = false;
    std::vector<std::thread> workers;
    std::size_t running_threads = 0;  // workers and the watchdog not yet returned
    std::vector<std::weak_ptr<ProgramHandle::State>> live;
    std::thread watchdog;
    // Each admitted bundle's code, compiled once.
    detail::CodeCache code;
    // Where the core graphs keep their checkpoints (config.checkpoints).
    std::shared_ptr<detail::GraphCheckpointStore> graphs;

    explicit Impl(RuntimeConfig c);

    void launch();
    // Ends runs at their deadline, whatever their thread is doing.
    void watch();
    static void time_out(ProgramHandle::State& s);
    void submit(std::shared_ptr<ProgramHandle::State> state, std::function<void()> job);
    void shutdown(std::optional<std::chrono::milliseconds> grace = std::nullopt);
    std::shared_ptr<detail::RunRecord> record(std::string_view owner, const std::string& run_id);
    ProgramHandle begin(std::shared_ptr<detail::RunRecord> rec, std::optional<json> resume_value);
};

}  // namespace zelmarik::program
