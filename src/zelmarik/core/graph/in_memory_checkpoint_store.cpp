// InMemoryCheckpointStore: records kept under one mutex, each thread's
// values interned once and shared between its checkpoints.
#include <zelmarik/core/graph/in_memory_checkpoint_store.hpp>

#include <mutex>
#include <stdexcept>

#include <zelmarik/core/graph/checkpoint_values.hpp>

namespace zelmarik::graph {

InMemoryCheckpointStore::~InMemoryCheckpointStore() = default;

// Pending writes are kept in writes_ by put_writes and handed back by get_writes.
bool InMemoryCheckpointStore::keeps_pending_writes() const noexcept { return true; }

// Callers hold mu_. The string_view lookup builds no key when the thread exists; otherwise
// operator[] adds an empty Thread.
InMemoryCheckpointStore::Thread& InMemoryCheckpointStore::thread_locked(const std::string& thread_id) {
    if (auto it = threads_.find(std::string_view(thread_id)); it != threads_.end()) return it->second;
    return threads_[thread_id];
}

// Returns the thread's one blob equal to value with its count raised, or else a new blob holding a
// copy with refs 1. Example: two checkpoints saving the same list for a channel share one blob
// with refs 2. Records keep the returned pointer, so the blob stays in place until release_locked
// erases it.
InMemoryCheckpointStore::Blob* InMemoryCheckpointStore::intern_locked(Thread& thread, const json& value) {
    const std::size_t hash = checkpoint_detail::value_hash(value);
    for (auto [it, end] = thread.blobs.equal_range(hash); it != end; ++it) {
        if (checkpoint_detail::same_value(*it->second.value, value)) {
            ++it->second.refs;
            return &it->second;
        }
    }
    return &thread.blobs.emplace(hash, Blob{std::make_shared<const json>(value), hash, 1})->second;
}

// As intern_locked, keeping the caller's shared value instead of a copy.
InMemoryCheckpointStore::Blob* InMemoryCheckpointStore::intern_shared_locked(Thread& thread,
                                                                             const SharedValue& value) {
    const std::size_t hash = checkpoint_detail::value_hash(*value);
    for (auto [it, end] = thread.blobs.equal_range(hash); it != end; ++it) {
        // The pointer test skips the full comparison when this very shared value is already
        // interned.
        if (it->second.value == value || checkpoint_detail::same_value(*it->second.value, *value)) {
            ++it->second.refs;
            return &it->second;
        }
    }
    // The new blob holds the caller's pointer, so the value is not copied.
    return &thread.blobs.emplace(hash, Blob{value, hash, 1})->second;
}

void InMemoryCheckpointStore::release_locked(Thread& thread, Blob* blob) {
    // A null blob, as a record without a whole value has, is ignored. A blob is erased only when
    // its last record lets go, and it is found among its hash's entries by address.
    if (blob == nullptr || --blob->refs > 0) return;
    for (auto [it, end] = thread.blobs.equal_range(blob->hash); it != end; ++it) {
        if (&it->second == blob) {
            thread.blobs.erase(it);
            return;
        }
    }
}

const InMemoryCheckpointStore::Stored* InMemoryCheckpointStore::find_locked(std::string_view thread_id,
                                                                            std::string_view id) const {
    // by_id_ holds one record per id; records with the same id in other threads sit in same_id_,
    // so a miss or another thread's record here falls through to it. Each thread holds at most one
    // record per id, because store_locked erases the old one first.
    if (auto it = by_id_.find(id); it != by_id_.end() && it->meta.thread_id == thread_id) return &*it;
    if (same_id_.empty()) return nullptr;
    for (auto [it, end] = same_id_.equal_range(id); it != end; ++it) {
        if (it->meta.thread_id == thread_id) return &*it;
    }
    return nullptr;
}

void InMemoryCheckpointStore::erase_locked(const Stored* stored) {
    Thread& thread = *stored->thread;
    // Blob counts drop first. The record is then unlinked from its thread's newer/older chain,
    // with newest or oldest patched at either end.
    for (const auto& channel : stored->channels) release_locked(thread, channel.blob);
    release_locked(thread, stored->whole);
    (stored->newer != nullptr ? stored->newer->older : thread.newest) = stored->older;
    (stored->older != nullptr ? stored->older->newer : thread.oldest) = stored->newer;
    // Only a primary sits in by_id_; the others are found by address in same_id_. Records left in
    // same_id_ are not promoted when a primary goes, which is why lookups search both.
    if (stored->primary) {
        by_id_.erase(by_id_.find(std::string_view(stored->meta.id)));
    } else {
        for (auto [it, end] = same_id_.equal_range(std::string_view(stored->meta.id)); it != end; ++it) {
            if (&*it == stored) {
                same_id_.erase(it);
                break;
            }
        }
    }
}

void InMemoryCheckpointStore::save_locked(const Checkpoint& checkpoint) {
    // Intern the new values before releasing the old record's, so values the
    // two share are never dropped in between.
    Thread& thread = thread_locked(checkpoint.thread_id);
    Stored stored;
    stored.thread = &thread;
    stored.meta = checkpoint_detail::without_values(checkpoint);
    const json& values = checkpoint.channel_values;
    // values_kind is 0 for null, 1 for an object interned per channel, and 2 for any other value
    // interned whole.
    if (values.is_null()) {
        stored.values_kind = 0;
    } else if (values.is_object()) {
        stored.values_kind = 1;
        stored.channels.reserve(values.size());
        for (const auto& [name, value] : values.items()) {
            Blob* blob = intern_locked(thread, value);
            // source and source_raw record the blob's pointer, so a later save_shared passing that
            // same pointer is matched by same_pointer without comparing values.
            stored.channels.push_back(Channel{name, blob, blob->value, blob->value.get()});
        }
    } else {
        stored.values_kind = 2;
        stored.whole = intern_locked(thread, values);
    }
    store_locked(std::move(stored));
}

void InMemoryCheckpointStore::store_locked(Stored stored) {
    Thread& thread = *stored.thread;
    // Re-saving an id in the same thread replaces its record. The new values are already interned,
    // so values the two share keep a nonzero count.
    if (const Stored* old = find_locked(stored.meta.thread_id, stored.meta.id)) erase_locked(old);
    // seq grows with every store, so load_by_id can pick the most recent record of an id across
    // threads.
    stored.seq = next_seq_++;
    const Stored* kept;
    // The first record of an id goes into by_id_; later ones from other threads go into same_id_.
    if (by_id_.find(std::string_view(stored.meta.id)) == by_id_.end()) {
        stored.primary = true;
        kept = &*by_id_.insert(std::move(stored)).first;
    } else {
        stored.primary = false;
        kept = &*same_id_.insert(std::move(stored));
    }
    // The record becomes the thread's newest, even when it replaces an older one in the chain.
    kept->older = thread.newest;
    (thread.newest != nullptr ? thread.newest->newer : thread.oldest) = kept;
    thread.newest = kept;
}

void InMemoryCheckpointStore::save_shared_locked(Checkpoint meta, const SharedChannels& channels) {
    Thread& thread = thread_locked(meta.thread_id);
    Stored stored;
    stored.thread = &thread;
    stored.values_kind = 1;
    stored.channels.reserve(channels.size());
    // A channel whose pointer is the one the parent checkpoint holds for it
    // has the parent's value: it is shared without being looked at.
    const Stored* parent = nullptr;
    // Only a parent stored per channel (kind 1) can lend its channels.
    if (!meta.parent_id.empty()) {
        parent = find_locked(meta.thread_id, meta.parent_id);
        if (parent != nullptr && parent->values_kind != 1) parent = nullptr;
    }
    // One shared null serves every empty channel. Its pointer stays the same from save to save, so
    // an empty channel is matched by pointer each time.
    static const SharedValue null_value = std::make_shared<const json>();
    for (std::size_t i = 0; i < channels.size(); ++i) {
        const std::string& name = channels[i].first;
        const SharedValue& value = channels[i].second ? channels[i].second : null_value;
        const Channel* before = nullptr;
        if (parent != nullptr) {
            // Channels usually come in the parent's order, so index i is tried before a scan by
            // name.
            if (i < parent->channels.size() && parent->channels[i].name == name) {
                before = &parent->channels[i];
            } else {
                for (const auto& c : parent->channels) {
                    if (c.name == name) {
                        before = &c;
                        break;
                    }
                }
            }
        }
        // With the same pointer as the parent's, the parent's Channel is copied, blob and source
        // alike, and its blob gains a reference.
        if (before != nullptr && checkpoint_detail::same_pointer(value, before->source, before->source_raw)) {
            ++before->blob->refs;
            stored.channels.push_back(*before);
            continue;
        }
        // A new pointer is interned and may still land on an equal existing blob.
        Blob* blob = intern_shared_locked(thread, value);
        stored.channels.push_back(Channel{name, blob, value, value.get()});
    }
    // The values live in the channels, so any channel_values the record carried are dropped;
    // save_shared_taking hands in the whole checkpoint.
    meta.channel_values = json();
    stored.meta = std::move(meta);
    store_locked(std::move(stored));
}

void InMemoryCheckpointStore::writes_of_save_locked(const Checkpoint& checkpoint,
                                                    const std::vector<PendingWrite>& writes,
                                                    bool clear_parent_writes) {
    for (const auto& w : writes) put_writes_locked(checkpoint.thread_id, checkpoint.id, w);
    // The parent's writes are dropped only for a real parent: a parent_id equal to the
    // checkpoint's own id would erase the writes just put.
    if (clear_parent_writes && !checkpoint.parent_id.empty() && checkpoint.parent_id != checkpoint.id) {
        erase_writes_locked(checkpoint.thread_id, checkpoint.parent_id);
    }
}

void InMemoryCheckpointStore::save_shared(const Checkpoint& checkpoint, const SharedChannels& channels,
                                          const std::vector<PendingWrite>& writes, bool clear_parent_writes) {
    std::lock_guard<std::mutex> lock(mu_);
    save_shared_locked(checkpoint_detail::without_values(checkpoint), channels);
    writes_of_save_locked(checkpoint, writes, clear_parent_writes);
}

void InMemoryCheckpointStore::save_shared_taking(Checkpoint&& checkpoint, const SharedChannels& channels,
                                                 const std::vector<PendingWrite>& writes,
                                                 bool clear_parent_writes) {
    // One lock covers both the writes and the record, so no other call sees one without the other.
    std::lock_guard<std::mutex> lock(mu_);
    // The writes first: the record is given away after.
    writes_of_save_locked(checkpoint, writes, clear_parent_writes);
    save_shared_locked(std::move(checkpoint), channels);
}

void InMemoryCheckpointStore::save_claiming(Checkpoint&& checkpoint, const SharedChannels& channels,
                                            const std::vector<PendingWrite>& writes, bool clear_parent_writes) {
    std::lock_guard<std::mutex> lock(mu_);
    const Stored* newest = nullptr;
    if (auto it = threads_.find(std::string_view(checkpoint.thread_id)); it != threads_.end()) {
        newest = it->second.newest;
    }
    // Acts as a compare-and-set on the thread's newest record; with no thread or no records,
    // parent_id must be empty. Example: with newest 'c3' and parent_id 'c2', CheckpointClaimLost
    // is thrown and nothing is saved.
    if ((newest != nullptr ? std::string_view(newest->meta.id) : std::string_view()) != checkpoint.parent_id) {
        throw CheckpointClaimLost("the thread's latest checkpoint is no longer '" + checkpoint.parent_id + "'");
    }
    writes_of_save_locked(checkpoint, writes, clear_parent_writes);
    save_shared_locked(std::move(checkpoint), channels);
}

void InMemoryCheckpointStore::erase_writes_locked(const std::string& thread_id, const std::string& parent) {
    // writes_ is keyed by (thread, parent checkpoint); KeyView looks the pair up without copying
    // the strings.
    if (writes_.empty()) return;
    if (auto it = writes_.find(KeyView{thread_id, parent}); it != writes_.end()) writes_.erase(it);
}

Checkpoint InMemoryCheckpointStore::materialise(const Stored& stored) {
    // Values are copied out of the blobs, so changing the result never touches values other
    // checkpoints share. Kind 0 keeps the meta's null.
    Checkpoint cp = stored.meta;
    if (stored.values_kind == 1) {
        cp.channel_values = json::object();
        for (const auto& channel : stored.channels) cp.channel_values[channel.name] = *channel.blob->value;
    } else if (stored.values_kind == 2) {
        cp.channel_values = *stored.whole->value;
    }
    return cp;
}

void InMemoryCheckpointStore::save(const Checkpoint& checkpoint) {
    std::lock_guard<std::mutex> lock(mu_);
    save_locked(checkpoint);
}

std::optional<Checkpoint> InMemoryCheckpointStore::load_latest(const std::string& thread_id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto t = threads_.find(std::string_view(thread_id));
    if (t == threads_.end() || t->second.newest == nullptr) return std::nullopt;
    // newest is the record stored last for the thread, which may be a re-save of an older id.
    return materialise(*t->second.newest);
}

std::optional<Checkpoint> InMemoryCheckpointStore::load_by_id(const std::string& checkpoint_id) {
    std::lock_guard<std::mutex> lock(mu_);
    const Stored* best = nullptr;
    if (auto it = by_id_.find(std::string_view(checkpoint_id)); it != by_id_.end()) best = &*it;
    if (!same_id_.empty()) {
        for (auto [it, end] = same_id_.equal_range(std::string_view(checkpoint_id)); it != end; ++it) {
            // Across threads, the record stored last (highest seq) wins.
            if (best == nullptr || it->seq > best->seq) best = &*it;
        }
    }
    if (best == nullptr) return std::nullopt;
    return materialise(*best);
}

std::vector<Checkpoint> InMemoryCheckpointStore::list(const std::string& thread_id, std::int32_t limit) {
    // Checked before locking; a limit of 0 gives an empty list.
    if (limit < 0) throw std::invalid_argument("CheckpointStore.list: limit must be non-negative");
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Checkpoint> out;
    auto t = threads_.find(std::string_view(thread_id));
    if (t == threads_.end()) return out;
    // Walks from newest to oldest and stops after limit records.
    for (const Stored* s = t->second.newest; s != nullptr && out.size() < static_cast<std::size_t>(limit);
         s = s->older) {
        out.push_back(materialise(*s));
    }
    return out;
}

void InMemoryCheckpointStore::delete_thread(const std::string& thread_id) {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto t = threads_.find(std::string_view(thread_id)); t != threads_.end()) {
        while (t->second.newest != nullptr) erase_locked(t->second.newest);
        // The loop above erases records until the chain is empty, releasing every blob before the
        // Thread itself goes.
        threads_.erase(t);
    }
    // The thread's pending writes go too, for every parent id, even when the thread had no
    // records.
    for (auto w = writes_.begin(); w != writes_.end();) {
        w = w->first.first == thread_id ? writes_.erase(w) : std::next(w);
    }
}

void InMemoryCheckpointStore::put_writes_locked(const std::string& thread_id, const std::string& parent,
                                                const PendingWrite& write) {
    // Keeps one write per task for each (thread, parent): a second write from the same task
    // replaces the first in place, keeping its position.
    auto& list = writes_[ThreadKey{thread_id, parent}];
    for (auto& existing : list) {
        if (existing.task_id == write.task_id) {
            existing = write;
            return;
        }
    }
    list.push_back(write);
}

void InMemoryCheckpointStore::put_writes(const std::string& thread_id, const std::string& parent_checkpoint_id,
                                         const PendingWrite& write) {
    std::lock_guard<std::mutex> lock(mu_);
    put_writes_locked(thread_id, parent_checkpoint_id, write);
}

std::vector<PendingWrite> InMemoryCheckpointStore::get_writes(const std::string& thread_id,
                                                              const std::string& parent_checkpoint_id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = writes_.find(KeyView{thread_id, parent_checkpoint_id});
    if (it == writes_.end()) return {};
    // Returns a copy, in the order the writes were first put.
    return it->second;
}

void InMemoryCheckpointStore::clear_writes(const std::string& thread_id, const std::string& parent_checkpoint_id) {
    std::lock_guard<std::mutex> lock(mu_);
    erase_writes_locked(thread_id, parent_checkpoint_id);
}

void InMemoryCheckpointStore::save_with_writes(const Checkpoint& checkpoint,
                                               const std::vector<PendingWrite>& writes,
                                               bool clear_parent_writes) {
    std::lock_guard<std::mutex> lock(mu_);
    // The checkpoint is not moved, so the record is saved first and the writes after it.
    save_locked(checkpoint);
    writes_of_save_locked(checkpoint, writes, clear_parent_writes);
}

std::size_t InMemoryCheckpointStore::blob_count() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::size_t n = 0;
    // Counts the distinct interned values of all threads; a value shared by several records counts
    // once.
    for (const auto& [name, thread] : threads_) n += thread.blobs.size();
    return n;
}

}  // namespace zelmarik::graph
