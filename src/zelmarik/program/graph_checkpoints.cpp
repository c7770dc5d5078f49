// GraphCheckpointStore: each core graph thread's newest checkpoint and its
// pending writes, charged to the run (graph_checkpoints.hpp).
#include "graph_checkpoints.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace zelmarik::program::detail {

using graph::Checkpoint;
using graph::PendingWrite;
using graph::SharedChannels;
using graph::SharedValue;

// One thread's state, shared by pointer so a caller can keep using it after the map lock is
// released or the thread is deleted. After each successful call, `charged` is meta_bytes plus
// channels_total() plus writes_total(); `channel_bytes` runs parallel to `channels`, and
// `write_bytes` to `writes`, index for index.
struct GraphCheckpointStore::Thread {
    std::mutex m;
    std::shared_ptr<RunMemory> account;
    std::optional<Checkpoint> meta;  // every field but channel_values
    SharedValue whole;               // channel values saved as one value (save())
    SharedChannels channels;         // or channel by channel (save_shared())
    std::vector<std::size_t> channel_bytes;
    std::string writes_for;  // the checkpoint id the pending writes belong to
    std::vector<PendingWrite> writes;
    std::vector<std::size_t> write_bytes;
    std::size_t meta_bytes = 0;
    // Recorded even when there is no account, so a later open() can charge the whole size to the
    // run.
    std::size_t charged = 0;  // what the account holds for this thread

    // Summed on each call rather than cached, so it cannot drift from `channel_bytes`.
    std::size_t channels_total() const {
        std::size_t n = 0;
        for (std::size_t b : channel_bytes) n += b;
        return n;
    }
    std::size_t writes_total() const {
        std::size_t n = 0;
        for (std::size_t b : write_bytes) n += b;
        return n;
    }
    // Moves the account to `total`, or throws and changes nothing.
    void recharge(std::size_t total) {
        // The account is asked to move from the old charge to the new one, and only the growth is
        // reported. For example, charged 1000 and total 1500 gives over_text(0, 500). On refusal
        // `charged` stays as it was. A shrink reports 0.
        if (account && !account->recharge_graphs(charged, total)) {
            throw GraphMemoryExceeded(account->over_text(0, total > charged ? total - charged : 0));
        }
        charged = total;
    }
};

namespace {

// An estimate rather than an exact size: a fixed 128 plus the strings, with 16 more for each next
// node, barrier key and barrier source. keep() clears channel_values first, so channel values are
// counted only through the channels.
std::size_t meta_bytes_of(const Checkpoint& c) {
    std::size_t n = 128 + c.id.size() + c.thread_id.size() + c.parent_id.size() + c.current_node.size();
    n += kept_bytes(c.channel_versions) + kept_bytes(c.metadata);
    for (const auto& s : c.next_nodes) n += 16 + s.size();
    for (const auto& [k, v] : c.barrier_state) {
        n += 16 + k.size();
        for (const auto& s : v) n += 16 + s.size();
    }
    return n;
}

// Every write costs a fixed 64 on top of its strings and kept values.
std::size_t write_bytes_of(const PendingWrite& w) {
    return 64 + w.task_id.size() + w.task_path.size() + w.node_name.size() + kept_bytes(w.writes) +
           kept_bytes(w.command) + kept_bytes(w.sends);
}

// Each task id has at most one write: a second write for the same task replaces the first in
// place, and its size with it.
void put_write(std::vector<PendingWrite>& writes, std::vector<std::size_t>& sizes, const PendingWrite& w,
               std::size_t bytes) {
    for (std::size_t i = 0; i < writes.size(); ++i) {
        if (writes[i].task_id == w.task_id) {
            writes[i] = w;
            sizes[i] = bytes;
            return;
        }
    }
    writes.push_back(w);
    sizes.push_back(bytes);
}

}  // namespace

GraphCheckpointStore::GraphCheckpointStore() = default;
GraphCheckpointStore::~GraphCheckpointStore() = default;

// Only the map lock is taken, and it is released before the caller locks the thread, so the two
// locks are never held in the opposite order.
std::shared_ptr<GraphCheckpointStore::Thread> GraphCheckpointStore::find(const std::string& thread_id) const {
    std::lock_guard lock(mu_);
    auto it = threads_.find(thread_id);
    return it == threads_.end() ? nullptr : it->second;
}

std::shared_ptr<GraphCheckpointStore::Thread> GraphCheckpointStore::find_or_add(const std::string& thread_id) {
    std::lock_guard lock(mu_);
    auto& t = threads_[thread_id];
    if (!t) t = std::make_shared<Thread>();
    return t;
}

// Opening with the account already held does nothing, which avoids charging twice. Otherwise the
// old account is cleared and the thread's current size is charged to the new one.
void GraphCheckpointStore::open(const std::string& thread_id, std::shared_ptr<RunMemory> account) {
    auto t = find_or_add(thread_id);
    std::lock_guard lock(t->m);
    if (t->account == account) return;
    if (t->account) t->account->recharge_graphs(t->charged, 0);
    t->charged = 0;
    t->account = std::move(account);
    t->recharge(t->meta_bytes + t->channels_total() + t->writes_total());
}

void GraphCheckpointStore::keep(Checkpoint&& meta, SharedChannels channels, const std::vector<PendingWrite>& writes,
                                bool whole) {
    const std::string thread_id = meta.thread_id;
    auto t = find_or_add(thread_id);
    // Cleared before meta_bytes_of() so the values are not counted in both the meta and the
    // channels.
    meta.channel_values = json();
    // The sizes are worked out before the thread's lock is taken where they
    // can be: a channel that did not change since the thread's newest
    // checkpoint is the same shared value, and costs nothing new.
    std::vector<std::size_t> writes_bytes;
    writes_bytes.reserve(writes.size());
    std::size_t writes_total = 0;
    for (const auto& w : writes) writes_total += writes_bytes.emplace_back(write_bytes_of(w));
    // The write and meta sizes are worked out before the lock, which keeps the locked section
    // short.
    const std::size_t meta_bytes = meta_bytes_of(meta);
    std::lock_guard lock(t->m);
    std::vector<std::size_t> sizes(channels.size());
    std::size_t channels_total = 0;
    for (std::size_t i = 0; i < channels.size(); ++i) {
        const auto& [name, value] = channels[i];
        std::optional<std::size_t> known;
        // A size is reused only when the same index holds the same name and the same shared
        // pointer. Pointer equality is enough because an unchanged channel is the same shared
        // value. For example, channel 2 "x" with the same pointer costs channel_bytes[2] again and
        // kept_bytes() is not called.
        if (i < t->channels.size() && t->channels[i].first == name && t->channels[i].second == value) {
            known = t->channel_bytes[i];
        }
        sizes[i] = known ? *known : 64 + name.size() + (value ? kept_bytes(*value) : 0);
        channels_total += sizes[i];
    }
    // The account is charged before any field changes, so a GraphMemoryExceeded leaves the
    // thread's newest checkpoint and its writes untouched.
    t->recharge(meta_bytes + channels_total + writes_total);
    // A new checkpoint drops the writes kept for the previous one.
    t->writes_for = meta.id;
    t->meta = std::move(meta);
    t->meta_bytes = meta_bytes;
    t->channels = std::move(channels);
    // A whole save always passes exactly one unnamed entry, so front() is that value.
    t->whole = whole ? t->channels.front().second : nullptr;
    t->channel_bytes = std::move(sizes);
    t->writes.clear();
    t->write_bytes.clear();
    // Duplicate task ids in `writes` collapse to the last one. Its size is still counted in the
    // charge made above.
    for (std::size_t i = 0; i < writes.size(); ++i) put_write(t->writes, t->write_bytes, writes[i], writes_bytes[i]);
}

void GraphCheckpointStore::save(const Checkpoint& checkpoint) { save_with_writes(checkpoint, {}, false); }

void GraphCheckpointStore::save_with_writes(const Checkpoint& checkpoint, const std::vector<PendingWrite>& writes,
                                            bool) {
    // One value for the whole state: kept as a single "channel" without a
    // name, and handed back as it came.
    SharedChannels whole{{std::string(), std::make_shared<const json>(checkpoint.channel_values)}};
    // Copied because keep() takes the checkpoint by rvalue.
    Checkpoint meta = checkpoint;
    keep(std::move(meta), std::move(whole), writes, true);
}

void GraphCheckpointStore::save_shared(const Checkpoint& checkpoint, const SharedChannels& channels,
                                       const std::vector<PendingWrite>& writes, bool) {
    Checkpoint meta = checkpoint;
    keep(std::move(meta), channels, writes, false);
}

void GraphCheckpointStore::save_shared_taking(Checkpoint&& checkpoint, const SharedChannels& channels,
                                              const std::vector<PendingWrite>& writes, bool) {
    keep(std::move(checkpoint), channels, writes, false);
}

namespace {

// The thread's newest checkpoint, whole. The thread's lock held.
std::optional<Checkpoint> newest_of(const GraphCheckpointStore::Thread& t) {
    if (!t.meta) return std::nullopt;
    Checkpoint c = *t.meta;
    // A whole save comes back as it was given. A channel-by-channel save is rebuilt into an
    // object, where a null pointer reads as null and a repeated name keeps its last value.
    if (t.whole) {
        c.channel_values = *t.whole;
    } else {
        c.channel_values = json::object();
        for (const auto& [name, value] : t.channels) c.channel_values[name] = value ? *value : json();
    }
    return c;
}

}  // namespace

std::optional<Checkpoint> GraphCheckpointStore::load_latest(const std::string& thread_id) {
    auto t = find(thread_id);
    if (!t) return std::nullopt;
    std::lock_guard lock(t->m);
    return newest_of(*t);
}

std::optional<Checkpoint> GraphCheckpointStore::load_by_id(const std::string& checkpoint_id) {
    // The threads are gathered under the map lock, then each is checked under its own lock, so the
    // map lock is never held while waiting on a thread. Only each thread's newest checkpoint can
    // match; any older id gives nullopt.
    std::vector<std::shared_ptr<Thread>> all;
    {
        std::lock_guard lock(mu_);
        for (const auto& [id, t] : threads_) all.push_back(t);
    }
    for (const auto& t : all) {
        // Checked and copied under one lock: a save between the two would
        // hand back a checkpoint of another id.
        std::lock_guard lock(t->m);
        if (t->meta && t->meta->id == checkpoint_id) return newest_of(*t);
    }
    return std::nullopt;
}

// Returns at most one checkpoint, because only the newest one is kept.
std::vector<Checkpoint> GraphCheckpointStore::list(const std::string& thread_id, std::int32_t limit) {
    if (limit < 0) throw std::invalid_argument("zelmarik: list() needs a limit of 0 or more");
    std::vector<Checkpoint> out;
    if (limit == 0) return out;
    if (auto c = load_latest(thread_id)) out.push_back(std::move(*c));
    return out;
}

// The thread is taken out of the map before its charge is released, so no later find() reaches it.
// A caller still holding its pointer keeps the data, but the data is no longer charged.
void GraphCheckpointStore::delete_thread(const std::string& thread_id) {
    std::shared_ptr<Thread> t;
    {
        std::lock_guard lock(mu_);
        auto it = threads_.find(thread_id);
        if (it == threads_.end()) return;
        t = std::move(it->second);
        threads_.erase(it);
    }
    std::lock_guard lock(t->m);
    if (t->account) t->account->recharge_graphs(t->charged, 0);
    t->charged = 0;
}

void GraphCheckpointStore::put_writes(const std::string& thread_id, const std::string& parent_checkpoint_id,
                                      const PendingWrite& write) {
    auto t = find_or_add(thread_id);
    const std::size_t bytes = write_bytes_of(write);
    std::lock_guard lock(t->m);
    // Only the writes against the newest checkpoint are ever read again:
    // writes against another one replace them.
    const bool same = t->writes_for == parent_checkpoint_id;
    // For example: the meta and channels are 500, the existing writes total 300 with task A at
    // 100, and a new write for A is 120. The new total is 500 + 120 + 300 - 100 = 820. Against
    // another parent, only 500 + 120 is charged.
    std::size_t total = t->meta_bytes + t->channels_total() + bytes;
    if (same) {
        total += t->writes_total();
        for (std::size_t i = 0; i < t->writes.size(); ++i) {
            if (t->writes[i].task_id == write.task_id) total -= t->write_bytes[i];
        }
    }
    // Charged first, so a refusal keeps the old writes and `writes_for`.
    t->recharge(total);
    if (!same) {
        t->writes.clear();
        t->write_bytes.clear();
        t->writes_for = parent_checkpoint_id;
    }
    put_write(t->writes, t->write_bytes, write, bytes);
}

// Returns a copy. It is empty when the thread is unknown or the writes belong to another
// checkpoint.
std::vector<PendingWrite> GraphCheckpointStore::get_writes(const std::string& thread_id,
                                                           const std::string& parent_checkpoint_id) {
    auto t = find(thread_id);
    if (!t) return {};
    std::lock_guard lock(t->m);
    if (t->writes_for != parent_checkpoint_id) return {};
    return t->writes;
}

// A parent id that is not the current one leaves the writes and their charge alone.
void GraphCheckpointStore::clear_writes(const std::string& thread_id, const std::string& parent_checkpoint_id) {
    auto t = find(thread_id);
    if (!t) return;
    std::lock_guard lock(t->m);
    if (t->writes_for != parent_checkpoint_id) return;
    t->recharge(t->meta_bytes + t->channels_total());
    t->writes.clear();
    t->write_bytes.clear();
}

// Always true, since every path that saves keeps the pending writes.
bool GraphCheckpointStore::keeps_pending_writes() const noexcept { return true; }

}  // namespace zelmarik::program::detail
