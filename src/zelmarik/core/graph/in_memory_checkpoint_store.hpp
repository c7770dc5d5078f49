#pragma once
// InMemoryCheckpointStore: the process-lifetime CheckpointStore, which keeps
// each thread's distinct channel values once and shares them between the
// thread's checkpoints.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <zelmarik/core/export.hpp>
#include <zelmarik/core/engine/fork_safe_mutex.hpp>
#include <zelmarik/core/graph/checkpoint.hpp>

namespace zelmarik::graph {

// The process-lifetime store. Channel values are kept once per thread and
// shared by every checkpoint that holds an equal value, so a step that
// changes one channel adds one value.
class ZK_API InMemoryCheckpointStore : public CheckpointStore {
public:
    InMemoryCheckpointStore() = default;
    ~InMemoryCheckpointStore() override;

    void save(const Checkpoint& checkpoint) override;
    std::optional<Checkpoint> load_latest(const std::string& thread_id) override;
    std::optional<Checkpoint> load_by_id(const std::string& checkpoint_id) override;
    std::vector<Checkpoint> list(const std::string& thread_id, std::int32_t limit) override;
    void delete_thread(const std::string& thread_id) override;
    void put_writes(const std::string& thread_id, const std::string& parent_checkpoint_id,
                    const PendingWrite& write) override;
    std::vector<PendingWrite> get_writes(const std::string& thread_id,
                                         const std::string& parent_checkpoint_id) override;
    void clear_writes(const std::string& thread_id, const std::string& parent_checkpoint_id) override;
    void save_with_writes(const Checkpoint& checkpoint, const std::vector<PendingWrite>& writes,
                          bool clear_parent_writes) override;
    bool keeps_pending_writes() const noexcept override;
    void save_shared(const Checkpoint& checkpoint, const SharedChannels& channels,
                     const std::vector<PendingWrite>& writes, bool clear_parent_writes) override;
    void save_shared_taking(Checkpoint&& checkpoint, const SharedChannels& channels,
                            const std::vector<PendingWrite>& writes, bool clear_parent_writes) override;
    void save_claiming(Checkpoint&& checkpoint, const SharedChannels& channels,
                       const std::vector<PendingWrite>& writes, bool clear_parent_writes) override;
    // Its data lives in this process: the base class's hold is complete.
    bool holds_across_processes() const noexcept override { return true; }
    // A writer of another process (the parent of a fork) writes its own
    // copy, never this one: gone for this data.
    WriterState claim_writer(const std::string& writer_id) override {
        const WriterState here = writer_state_here(writer_id);
        return here == WriterState::Unknown ? WriterState::Gone : here;
    }

    // Distinct channel values currently held (all threads).
    std::size_t blob_count() const;

private:
    struct Thread;
    // A distinct channel value of a thread, with the number of stored
    // channels that hold it.
    struct Blob {
        SharedValue value;  // never null
        std::size_t hash = 0;
        std::size_t refs = 0;
    };
    // One channel of a stored checkpoint: its value, and the pointer the
    // value came in as (a later checkpoint holding the same pointer holds
    // the same value). The weak pointer keeps the pointer's control block, so
    // the address is not reused for another value while it is remembered.
    struct Channel {
        std::string name;
        Blob* blob = nullptr;
        std::weak_ptr<const json> source;
        const json* source_raw = nullptr;
    };
    // One stored checkpoint. It is its own index entry (keyed by its id) and
    // a link of its thread's list in order of saving, so a save allocates
    // one node and copies no key.
    struct Stored {
        Checkpoint meta;  // every field but channel_values
        int values_kind = 0;  // 0 null, 1 object (per-channel), 2 other value
        std::vector<Channel> channels;
        Blob* whole = nullptr;  // values_kind 2
        std::uint64_t seq = 0;
        Thread* thread = nullptr;
        bool primary = true;  // in by_id_ (else in same_id_)
        mutable const Stored* older = nullptr;
        mutable const Stored* newer = nullptr;
    };
    // A thread: its records newest to oldest, and its distinct values by
    // hash (a value is kept once per thread).
    struct Thread {
        const Stored* newest = nullptr;
        const Stored* oldest = nullptr;
        std::unordered_multimap<std::size_t, Blob> blobs;
    };
    using ThreadKey = std::pair<std::string, std::string>;  // thread, checkpoint id
    // Hashing and equality that also take the keys as views, so lookups copy
    // no string.
    using KeyView = std::pair<std::string_view, std::string_view>;
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
        std::size_t operator()(const KeyView& k) const noexcept {
            return (*this)(k.first) * 31 + (*this)(k.second);
        }
        std::size_t operator()(const ThreadKey& k) const noexcept { return (*this)(KeyView{k.first, k.second}); }
        std::size_t operator()(const Stored& s) const noexcept { return (*this)(std::string_view(s.meta.id)); }
    };
    struct KeyEq {
        using is_transparent = void;
        static std::string_view id_of(std::string_view s) noexcept { return s; }
        static std::string_view id_of(const std::string& s) noexcept { return s; }
        static std::string_view id_of(const Stored& s) noexcept { return s.meta.id; }
        template <class A, class B>
        bool operator()(const A& a, const B& b) const noexcept {
            if constexpr (std::is_same_v<A, KeyView> || std::is_same_v<A, ThreadKey>) {
                return std::string_view(a.first) == std::string_view(b.first) &&
                       std::string_view(a.second) == std::string_view(b.second);
            } else {
                return id_of(a) == id_of(b);
            }
        }
    };
    struct IdLess {
        using is_transparent = void;
        template <class A, class B>
        bool operator()(const A& a, const B& b) const noexcept {
            return KeyEq::id_of(a) < KeyEq::id_of(b);
        }
    };
    template <class K, class V>
    using HashMap = std::unordered_map<K, V, KeyHash, KeyEq>;

    Thread& thread_locked(const std::string& thread_id);
    void erase_writes_locked(const std::string& thread_id, const std::string& parent);
    Blob* intern_locked(Thread& thread, const json& value);
    Blob* intern_shared_locked(Thread& thread, const SharedValue& value);
    static void release_locked(Thread& thread, Blob* blob);
    const Stored* find_locked(std::string_view thread_id, std::string_view id) const;
    // Drops a record (its thread stays, if empty).
    void erase_locked(const Stored* stored);
    void save_locked(const Checkpoint& checkpoint);
    void store_locked(Stored stored);
    // Keeps `meta` (a record without channel_values) with `channels`.
    void save_shared_locked(Checkpoint meta, const SharedChannels& channels);
    void writes_of_save_locked(const Checkpoint& checkpoint, const std::vector<PendingWrite>& writes,
                               bool clear_parent_writes);
    void put_writes_locked(const std::string& thread_id, const std::string& parent,
                           const PendingWrite& write);
    static Checkpoint materialise(const Stored& stored);

    mutable ForkSafeMutex mu_;
    // Every record, by id; a record whose id another thread's record already
    // holds goes to same_id_ (rare: ids are unique unless a caller reuses one).
    std::unordered_set<Stored, KeyHash, KeyEq> by_id_;
    std::multiset<Stored, IdLess> same_id_;
    HashMap<std::string, Thread> threads_;
    HashMap<ThreadKey, std::vector<PendingWrite>> writes_;  // key: thread, parent id
    std::uint64_t next_seq_ = 1;
};

}  // namespace zelmarik::graph
