#pragma once
// GraphCheckpointStore: where the core graphs of program runs keep their
// checkpoints. A program resumes a graph only from its thread's newest
// checkpoint (and the pending writes recorded against it), so that is all a
// thread keeps: the channel values are the engine's own shared values, held,
// not copied. Each thread is charged to its run's RunMemory; a save that
// would take the run past its memory limit throws GraphMemoryExceeded and
// keeps the thread as it was.
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include <zelmarik/core/graph/checkpoint.hpp>

#include "run_memory.hpp"

namespace zelmarik::program::detail {

struct GraphMemoryExceeded : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class GraphCheckpointStore final : public graph::CheckpointStore {
public:
    GraphCheckpointStore();
    ~GraphCheckpointStore() override;

    // Charges the thread's checkpoints to `account` from now on (a thread
    // opened by no run is charged to nobody).
    void open(const std::string& thread_id, std::shared_ptr<RunMemory> account);

    void save(const graph::Checkpoint& checkpoint) override;
    std::optional<graph::Checkpoint> load_latest(const std::string& thread_id) override;
    std::optional<graph::Checkpoint> load_by_id(const std::string& checkpoint_id) override;
    std::vector<graph::Checkpoint> list(const std::string& thread_id, std::int32_t limit) override;
    void delete_thread(const std::string& thread_id) override;
    void put_writes(const std::string& thread_id, const std::string& parent_checkpoint_id,
                    const graph::PendingWrite& write) override;
    std::vector<graph::PendingWrite> get_writes(const std::string& thread_id,
                                                const std::string& parent_checkpoint_id) override;
    void clear_writes(const std::string& thread_id, const std::string& parent_checkpoint_id) override;
    void save_with_writes(const graph::Checkpoint& checkpoint, const std::vector<graph::PendingWrite>& writes,
                          bool clear_parent_writes) override;
    bool keeps_pending_writes() const noexcept override;
    void save_shared(const graph::Checkpoint& checkpoint, const graph::SharedChannels& channels,
                     const std::vector<graph::PendingWrite>& writes, bool clear_parent_writes) override;
    void save_shared_taking(graph::Checkpoint&& checkpoint, const graph::SharedChannels& channels,
                            const std::vector<graph::PendingWrite>& writes, bool clear_parent_writes) override;

    struct Thread;

private:
    std::shared_ptr<Thread> find(const std::string& thread_id) const;
    std::shared_ptr<Thread> find_or_add(const std::string& thread_id);
    // Makes `meta` with `channels` (one unnamed value when `whole`) and
    // `writes` the thread's newest checkpoint.
    void keep(graph::Checkpoint&& meta, graph::SharedChannels channels, const std::vector<graph::PendingWrite>& writes,
              bool whole);

    mutable std::mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<Thread>> threads_;
};

}  // namespace zelmarik::program::detail
