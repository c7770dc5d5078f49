#pragma once
// Checkpoints: the saved snapshots of a conversation thread, the pending
// writes of an unfinished super-step, and the stores that keep both.
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include <zelmarik/core/export.hpp>
#include <zelmarik/core/json.hpp>

namespace zelmarik::graph {

// When a checkpoint was taken. The engine writes it; stores keep it as is.
enum class CheckpointPhase : std::int32_t {
    Before = 0,         // before a super-step runs
    After = 1,          // after a super-step's writes were applied
    Completed = 2,      // the run finished (also the default of a new record)
    NodeInterrupt = 3,  // a node paused the run
    Updated = 4,        // written by update_state / fork
};

// One snapshot of a thread.
struct ZK_API Checkpoint {
    std::string id;
    std::string thread_id;
    json channel_values;    // usually an object: channel name -> value
    json channel_versions;  // usually an object: channel name -> version mark
    std::string parent_id;
    std::string current_node;
    std::vector<std::string> next_nodes;
    CheckpointPhase interrupt_phase = CheckpointPhase::Completed;
    std::map<std::string, std::set<std::string>> barrier_state;
    json metadata;
    std::int64_t step = 0;
    std::int64_t timestamp = 0;  // milliseconds since the Unix epoch
    std::uint32_t schema_version = 4;

    // A new checkpoint id: 16 hex digits of a process-wide strictly
    // increasing stamp (unix_ms << 16 | sequence), "-", 8 random hex digits.
    // Within one process every id sorts after every id made before it, also
    // within one millisecond.
    static std::string generate_id();
};

// The output of one finished task of a super-step, recorded against the
// checkpoint the step started from, so that a resumed step does not run the
// task again. One record per task: a later record with the same task_id
// replaces the earlier one.
struct ZK_API PendingWrite {
    std::string task_id;
    std::string task_path;
    std::string node_name;
    json writes;
    json command;
    json sends;
    std::int64_t step = 0;
    std::int64_t timestamp = 0;
};

// A checkpoint's channel values as the engine holds them: each channel's
// value is immutable and shared, so a store can keep the pointer instead of a
// copy, and a channel that did not change since the parent checkpoint is the
// very same pointer (a store can tell it unchanged without looking at it).
using SharedValue = std::shared_ptr<const json>;
using SharedChannels = std::vector<std::pair<std::string, SharedValue>>;

// Milliseconds since the Unix epoch (the unit of the timestamp fields).
ZK_API std::int64_t checkpoint_clock_ms() noexcept;

// Where the engine persists checkpoints and pending writes.
//
// Contract shared by every store:
// - save() stores a copy; saving again under the same (thread_id, id)
//   replaces the earlier record, which then counts as the newest.
// - load_latest() is the newest saved checkpoint of the thread; list() gives
//   the thread's checkpoints newest first (order of saving), at most `limit`
//   of them (0 gives none; a negative limit is std::invalid_argument).
// - load_by_id() finds a checkpoint by id alone (the newest save when two
//   threads use the same id).
// - delete_thread() removes the thread's checkpoints, its pending writes and
//   every stored value no longer referenced.
// - put_writes() records one task's output against (thread_id,
//   parent_checkpoint_id), replacing an earlier record of the same task;
//   get_writes() returns them in the order first recorded; clear_writes()
//   drops them.
//
// The base class is a usable type of its own: the checkpoint operations of a
// plain CheckpointStore throw std::logic_error (it keeps nothing, and losing
// checkpoints silently would be worse), the pending-write operations keep
// nothing. Every real store overrides all of them. The awaitable operations
// run the synchronous ones on the awaiting thread unless a store does better.
class ZK_API CheckpointStore {
public:
    CheckpointStore() = default;
    CheckpointStore(const CheckpointStore&) = delete;
    CheckpointStore& operator=(const CheckpointStore&) = delete;
    virtual ~CheckpointStore();

    virtual void save(const Checkpoint& checkpoint);
    virtual std::optional<Checkpoint> load_latest(const std::string& thread_id);
    virtual std::optional<Checkpoint> load_by_id(const std::string& checkpoint_id);
    virtual std::vector<Checkpoint> list(const std::string& thread_id, std::int32_t limit);
    virtual void delete_thread(const std::string& thread_id);

    virtual asio::awaitable<void> save_async(const Checkpoint& checkpoint);
    virtual asio::awaitable<std::optional<Checkpoint>> load_latest_async(const std::string& thread_id);
    virtual asio::awaitable<std::optional<Checkpoint>> load_by_id_async(const std::string& checkpoint_id);
    virtual asio::awaitable<std::vector<Checkpoint>> list_async(const std::string& thread_id,
                                                                std::int32_t limit);
    virtual asio::awaitable<void> delete_thread_async(const std::string& thread_id);

    virtual void put_writes(const std::string& thread_id, const std::string& parent_checkpoint_id,
                            const PendingWrite& write);
    virtual std::vector<PendingWrite> get_writes(const std::string& thread_id,
                                                 const std::string& parent_checkpoint_id);
    virtual void clear_writes(const std::string& thread_id, const std::string& parent_checkpoint_id);

    virtual asio::awaitable<void> put_writes_async(const std::string& thread_id,
                                                   const std::string& parent_checkpoint_id,
                                                   const PendingWrite& write);
    virtual asio::awaitable<std::vector<PendingWrite>> get_writes_async(
        const std::string& thread_id, const std::string& parent_checkpoint_id);
    virtual asio::awaitable<void> clear_writes_async(const std::string& thread_id,
                                                     const std::string& parent_checkpoint_id);

    // Saves `checkpoint` and records `writes` against it (parent checkpoint
    // id = checkpoint.id), and when `clear_parent_writes` is set drops the
    // pending writes recorded against checkpoint.parent_id: all of it or
    // nothing in the durable stores. The default runs the single operations
    // in that order.
    virtual void save_with_writes(const Checkpoint& checkpoint, const std::vector<PendingWrite>& writes,
                                  bool clear_parent_writes);

    // True when this store keeps pending writes (every built-in store does;
    // the base class does not).
    virtual bool keeps_pending_writes() const noexcept;

    // save_with_writes for a checkpoint whose channel_values are the object
    // `channels` (checkpoint.channel_values itself is not read). What a store
    // keeps is the same as for save_with_writes; the built-in stores use the
    // sharing to skip channels that are unchanged since the parent checkpoint
    // (no copy, no hash, no encoding). The default builds the object and
    // calls save_with_writes.
    virtual void save_shared(const Checkpoint& checkpoint, const SharedChannels& channels,
                             const std::vector<PendingWrite>& writes, bool clear_parent_writes);
    // save_shared for a record the caller gives up (left in a valid but
    // unspecified state): a store that keeps records in memory takes it over
    // instead of copying it. The default calls save_shared.
    virtual void save_shared_taking(Checkpoint&& checkpoint, const SharedChannels& channels,
                                    const std::vector<PendingWrite>& writes, bool clear_parent_writes);
};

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

    // Distinct channel values currently held (all threads).
    std::size_t blob_count() const;

private:
    struct Blob {
        SharedValue value;  // never null
        std::size_t refs = 0;
    };
    using BlobKey = std::pair<std::string, std::size_t>;  // thread, value hash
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
    struct Stored {
        Checkpoint meta;  // every field but channel_values
        int values_kind = 0;  // 0 null, 1 object (per-channel), 2 other value
        std::vector<Channel> channels;
        Blob* whole = nullptr;  // values_kind 2
        std::uint64_t seq = 0;
    };
    using ThreadKey = std::pair<std::string, std::string>;  // thread, checkpoint id
    // Hashing and equality that also take the keys as views, so lookups copy
    // no string.
    using KeyView = std::pair<std::string_view, std::string_view>;
    using BlobKeyView = std::pair<std::string_view, std::size_t>;
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
        std::size_t operator()(const KeyView& k) const noexcept {
            return (*this)(k.first) * 31 + (*this)(k.second);
        }
        std::size_t operator()(const ThreadKey& k) const noexcept { return (*this)(KeyView{k.first, k.second}); }
        std::size_t operator()(const BlobKeyView& k) const noexcept { return (*this)(k.first) * 31 + k.second; }
        std::size_t operator()(const BlobKey& k) const noexcept { return (*this)(BlobKeyView{k.first, k.second}); }
    };
    struct KeyEq {
        using is_transparent = void;
        template <class A, class B>
        bool operator()(const A& a, const B& b) const noexcept {
            if constexpr (std::is_convertible_v<const A&, std::string_view>) {
                return std::string_view(a) == std::string_view(b);
            } else {
                return std::string_view(a.first) == std::string_view(b.first) && a.second == b.second;
            }
        }
    };
    template <class K, class V>
    using HashMap = std::unordered_map<K, V, KeyHash, KeyEq>;

    std::list<Blob>& bucket_locked(const std::string& thread_id, std::size_t hash);
    void erase_writes_locked(const std::string& thread_id, const std::string& parent);
    Blob* intern_locked(const std::string& thread_id, const json& value);
    Blob* intern_shared_locked(const std::string& thread_id, const SharedValue& value);
    void release_locked(std::string_view thread_id, Blob* blob);
    void erase_locked(const KeyView& key);
    void save_locked(const Checkpoint& checkpoint);
    void store_locked(Stored stored);
    // Keeps `meta` (a record without channel_values) with `channels`.
    void save_shared_locked(Checkpoint meta, const SharedChannels& channels);
    void writes_of_save_locked(const Checkpoint& checkpoint, const std::vector<PendingWrite>& writes,
                               bool clear_parent_writes);
    void put_writes_locked(const std::string& thread_id, const std::string& parent,
                           const PendingWrite& write);
    Checkpoint materialise(const Stored& stored) const;

    mutable std::mutex mu_;
    HashMap<ThreadKey, Stored> checkpoints_;
    // thread -> (seq -> checkpoint id), newest last
    HashMap<std::string, std::map<std::uint64_t, std::string>> order_;
    HashMap<BlobKey, std::list<Blob>> blobs_;
    HashMap<ThreadKey, std::vector<PendingWrite>> writes_;  // key: thread, parent id
    HashMap<std::string, std::map<std::uint64_t, std::string>> by_id_;  // id -> (seq -> thread)
    std::uint64_t next_seq_ = 1;
};

// Helpers the stores share.
namespace checkpoint_detail {
// Exact equality of stored values: like ==, but an integer never equals a
// float and the kinds of numbers must match, so a value reads back as it was
// saved.
ZK_API bool same_value(const json& a, const json& b) noexcept;
// Hash that agrees with same_value.
ZK_API std::size_t value_hash(const json& value) noexcept;
// Compact binary form of a value (CBOR) and back. decode_value reads stored
// bytes as outside input: only what encode_value writes, nested at most
// kMaxStoredDepth deep, else std::invalid_argument with the reason.
// Values come from Python at most canonical::kMaxDepth deep; a record wraps
// them a few levels deeper.
inline constexpr std::size_t kMaxStoredDepth = 1040;
ZK_API std::string encode_value(const json& value);
// `byte_strings`: also CBOR byte strings (as binary values), for the
// store's own framing (never in values).
ZK_API json decode_value(const void* data, std::size_t size, bool byte_strings = false);
// barrier_state and next_nodes as json and back.
ZK_API json barrier_to_json(const std::map<std::string, std::set<std::string>>& barrier);
ZK_API std::map<std::string, std::set<std::string>> barrier_from_json(const json& value);
// channel_values as the SQL stores keep them: a kind (0 null, 1 object kept
// per channel, 2 any other value kept whole under the name "") and the
// encoded parts in order; and back.
struct ValueParts {
    int kind = 0;
    std::vector<std::pair<std::string, std::string>> parts;  // channel, encoded value
};
ZK_API ValueParts split_values(const json& channel_values);
ZK_API json join_values(int kind, std::vector<std::pair<std::string, json>> parts);
// A copy of every field but channel_values (left null).
ZK_API Checkpoint without_values(const Checkpoint& checkpoint);
// True when `value` is the very pointer remembered as (source, source_raw):
// then it holds the value it held when remembered (shared values are never
// changed in place).
ZK_API bool same_pointer(const SharedValue& value, const std::weak_ptr<const json>& source,
                         const json* source_raw) noexcept;
// 64-bit FNV-1a of bytes (index key for stored values; equality is checked
// on the bytes themselves).
ZK_API std::uint64_t fnv1a64(const void* data, std::size_t size) noexcept;
}  // namespace checkpoint_detail

}  // namespace zelmarik::graph
