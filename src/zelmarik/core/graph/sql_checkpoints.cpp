// SqlCheckpointStore: each operation in one transaction, and the per-thread
// memory of the channels saved last by which a step's unchanged channels are
// taken from its parent instead of encoded and written again.
#include <zelmarik/core/graph/sql_checkpoints.hpp>

#include <type_traits>

#include <zelmarik/core/graph/checkpoint_values.hpp>

namespace zelmarik::graph {

// The destructor is defined here, out of line, rather than in the header.
SqlCheckpointStore::~SqlCheckpointStore() = default;

// Lets a callback return a value through transaction(), whose callbacks return void. The result is
// captured inside the callback and moved out after the commit. If fn throws, transaction() rolls
// back and passes the exception on, so the empty optional is never dereferenced. Void callbacks
// take the first branch, because std::optional<void> cannot exist.
template <typename Fn>
auto SqlCheckpointStore::in_transaction(bool write, Fn&& fn) const {
    using Result = decltype(fn(std::declval<sql::Session&>()));
    if constexpr (std::is_void_v<Result>) {
        transaction(write, [&](sql::Session& s) { fn(s); });
    } else {
        // An optional is used so that Result need not be default-constructible. emplace runs only
        // when fn returns normally.
        std::optional<Result> result;
        transaction(write, [&](sql::Session& s) { result.emplace(fn(s)); });
        return std::move(*result);
    }
}

// Always true here: put_writes stores pending writes in zelmarik_writes, and get_writes reads them
// back.
bool SqlCheckpointStore::keeps_pending_writes() const noexcept { return true; }

// Drops the thread's remembered last save under known_mu_, so that its next save matches nothing
// from a parent and writes every channel by value. Erasing a thread that was never remembered does
// nothing.
void SqlCheckpointStore::forget(const std::string& thread_id) const {
    std::lock_guard<std::mutex> lock(known_mu_);
    known_.erase(thread_id);
}

// A plain save is save_with_writes with no pending writes and the parent's writes left in place.
void SqlCheckpointStore::save(const Checkpoint& checkpoint) { save_with_writes(checkpoint, {}, false); }

void SqlCheckpointStore::save_with_writes(const Checkpoint& checkpoint, const std::vector<PendingWrite>& writes,
                                          bool clear_parent_writes) {
    int kind = 0;
    // parts_of reports the checkpoint's value kind through `kind`. Only kind 1 takes the
    // remembered path below.
    std::vector<sql::ChannelPart> parts = sql::parts_of(checkpoint, kind, false);
    // For any other kind, the thread's memory is dropped first, so a later kind-1 save cannot
    // refer to this checkpoint's rows as a parent. Every part is hashed and written by value, and
    // no blob ids are collected (nullptr).
    if (kind != 1) {
        forget(checkpoint.thread_id);
        for (auto& part : parts) sql::hash_part(part);
        in_transaction(true, [&](sql::Session& s) {
            sql::save_parts(s, checkpoint, kind, parts, writes, clear_parent_writes, nullptr);
        });
        return;
    }
    // Kind 1: parts whose nonzero quick value equals the remembered parent's are referred to
    // instead of written again.
    save_remembered(checkpoint, parts, nullptr, writes, clear_parent_writes);
}

void SqlCheckpointStore::save_shared(const Checkpoint& checkpoint, const SharedChannels& channels,
                                     const std::vector<PendingWrite>& writes, bool clear_parent_writes) {
    // The parts start with names only. Their data stays empty until save_remembered encodes the
    // ones not matched by pointer, so unchanged shared values are never encoded.
    std::vector<sql::ChannelPart> parts(channels.size());
    for (std::size_t i = 0; i < channels.size(); ++i) parts[i].name = channels[i].first;
    save_remembered(checkpoint, parts, &channels, writes, clear_parent_writes);
}

void SqlCheckpointStore::save_claiming(Checkpoint&& checkpoint, const SharedChannels& channels,
                                       const std::vector<PendingWrite>& writes, bool clear_parent_writes) {
    std::vector<sql::ChannelPart> parts(channels.size());
    for (std::size_t i = 0; i < channels.size(); ++i) parts[i].name = channels[i].first;
    // Same path as save_shared, but with claim set, so save_parts may throw CheckpointClaimLost.
    // The checkpoint is only read, never moved from.
    save_remembered(checkpoint, parts, &channels, writes, clear_parent_writes, true);
}

namespace {
// A channel given as a null pointer is read as JSON null. Because the null object is static, every
// null channel gets the same address, and two saves in a row with a null channel look unchanged to
// match_parent.
const SharedValue& shared_at(const SharedChannels& channels, std::size_t i) {
    static const SharedValue null_value = std::make_shared<const json>();
    return channels[i].second ? channels[i].second : null_value;
}
}  // namespace

// Returns true when at least one part was matched. Matching needs all of the following: a
// remembered save for the thread, a non-empty parent id equal to that save's checkpoint id, a
// checkpoint that is not its own parent, and a positive remembered seq (it stays 0 when save_parts
// returned no rows). Otherwise every part goes by value.
bool SqlCheckpointStore::match_parent(const Checkpoint& checkpoint, std::vector<sql::ChannelPart>& parts,
                                      const SharedChannels* channels) const {
    bool any = false;
    std::lock_guard<std::mutex> lock(known_mu_);
    auto it = known_.find(checkpoint.thread_id);
    if (it == known_.end() || checkpoint.parent_id.empty() || it->second.checkpoint_id != checkpoint.parent_id ||
        checkpoint.id == checkpoint.parent_id || it->second.seq <= 0) {
        return false;
    }
    const std::vector<KnownChannel>& known = it->second.channels;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const KnownChannel* k = nullptr;
        // The same index is tried first, since channel order usually holds; a linear search by
        // name follows. Example: parts [a,b,c] against known [a,c]. a is found at index 0, b is
        // found nowhere, and c (index 2 is beyond known's size) is found by the search at 1.
        if (i < known.size() && known[i].name == parts[i].name) {
            k = &known[i];
        } else {
            for (const auto& c : known) {
                if (c.name == parts[i].name) {
                    k = &c;
                    break;
                }
            }
        }
        // A remembered channel without a blob id cannot be referred to, so it is saved by value.
        if (k == nullptr || k->blob_id <= 0) continue;
        // With shared channels, a value counts as unchanged only if its pointer is unchanged.
        // Otherwise the quick values must be equal and nonzero, since 0 means unknown and never
        // matches.
        const bool same = channels != nullptr
                              ? checkpoint_detail::same_pointer(shared_at(*channels, i), k->source, k->source_raw)
                              : k->quick != 0 && k->quick == parts[i].quick;
        if (!same) continue;
        // A matched part carries the parent's blob id, position and row seq, which save_parts uses
        // to refer to the parent's row. Its quick value is copied because unencoded shared parts
        // have none of their own.
        parts[i].known_blob = k->blob_id;
        parts[i].parent_pos = k->pos;
        parts[i].parent_seq = it->second.seq;
        if (channels != nullptr) parts[i].quick = k->quick;
        any = true;
    }
    return any;
}

void SqlCheckpointStore::save_remembered(const Checkpoint& checkpoint, std::vector<sql::ChannelPart>& parts,
                                         const SharedChannels* channels, const std::vector<PendingWrite>& writes,
                                         bool clear_parent_writes, bool claim) {
    const bool from_parent = match_parent(checkpoint, parts, channels);
    // What is saved by value is encoded (when it came as a shared value) and
    // hashed.
    auto by_value = [&](bool all) {
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (parts[i].known_blob != 0 && !all) continue;
            if (channels != nullptr && parts[i].data.empty()) sql::encode_part(parts[i], *shared_at(*channels, i));
            parts[i].known_blob = 0;
            sql::hash_part(parts[i]);
        }
    };
    by_value(false);
    std::vector<sql::Row> blob_ids;
    auto save = [&] {
        // Rows from a failed first attempt must not mix with those of the retry.
        blob_ids.clear();
        in_transaction(true, [&](sql::Session& s) {
            sql::save_parts(s, checkpoint, 1, parts, writes, clear_parent_writes, &blob_ids, claim);
        });
    };
    // On any failure other than a lost claim, the memory is dropped. A retry is made only if parts
    // referred to the parent, because only then can the failure come from the parent's rows not
    // being what was remembered. Otherwise the exception passes on.
    try {
        save();
    } catch (const CheckpointClaimLost&) {
        throw;  // nothing to try again: the thread has moved on
    } catch (...) {
        forget(checkpoint.thread_id);
        if (!from_parent) throw;
        // The parent's rows are not what this store saved (another writer
        // replaced or removed them): every channel by value, once more.
        by_value(true);
        save();
    }
    // The new memory records each part's position as its index, and its quick value after hashing.
    // source is a weak_ptr, so remembering a value does not keep it alive; the raw pointer is kept
    // alongside it.
    LastSaved last;
    last.checkpoint_id = checkpoint.id;
    last.channels.resize(parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        KnownChannel& k = last.channels[i];
        k.name = parts[i].name;
        k.quick = parts[i].quick;
        if (channels != nullptr) {
            k.source = shared_at(*channels, i);
            k.source_raw = shared_at(*channels, i).get();
        }
        k.pos = static_cast<std::int64_t>(i);
    }
    // Each three-column row is read as (position, blob id, seq). Rows of another size, and
    // positions outside the parts, are ignored. seq comes from the last three-column row. With no
    // such rows it stays 0, and match_parent will then refuse this save as a parent.
    for (const auto& row : blob_ids) {
        if (row.size() == 3) last.seq = row[2].number;
        if (row.size() == 3 && row[0].number >= 0 && static_cast<std::size_t>(row[0].number) < last.channels.size()) {
            last.channels[static_cast<std::size_t>(row[0].number)].blob_id = row[1].number;
        }
    }
    // The lock is taken only to publish the memory. When 1024 threads are remembered and this one
    // is new, the whole map is cleared rather than one entry evicted, so the map never goes past
    // 1024 entries.
    std::lock_guard<std::mutex> lock(known_mu_);
    if (known_.size() >= 1024 && known_.find(checkpoint.thread_id) == known_.end()) known_.clear();
    known_[checkpoint.thread_id] = std::move(last);
}

std::optional<Checkpoint> SqlCheckpointStore::load_latest(const std::string& thread_id) {
    // Reads run in transactions with write=false.
    return in_transaction(false, [&](sql::Session& s) { return sql::load_latest(s, thread_id); });
}

std::optional<Checkpoint> SqlCheckpointStore::load_by_id(const std::string& checkpoint_id) {
    return in_transaction(false, [&](sql::Session& s) { return sql::load_by_id(s, checkpoint_id); });
}

std::vector<Checkpoint> SqlCheckpointStore::list(const std::string& thread_id, std::int32_t limit) {
    // check_limit runs before any transaction is opened.
    sql::check_limit(limit);
    return in_transaction(false, [&](sql::Session& s) { return sql::list(s, thread_id, limit); });
}

void SqlCheckpointStore::delete_thread(const std::string& thread_id) {
    // The memory is dropped before the delete, so it is gone even if the delete then fails, and no
    // later save can refer to removed rows.
    forget(thread_id);
    in_transaction(true, [&](sql::Session& s) { sql::delete_thread(s, thread_id); });
}

void SqlCheckpointStore::put_writes(const std::string& thread_id, const std::string& parent_checkpoint_id,
                                    const PendingWrite& write) {
    in_transaction(true, [&](sql::Session& s) { sql::put_writes(s, thread_id, parent_checkpoint_id, write); });
}

std::vector<PendingWrite> SqlCheckpointStore::get_writes(const std::string& thread_id,
                                                         const std::string& parent_checkpoint_id) {
    return in_transaction(false, [&](sql::Session& s) { return sql::get_writes(s, thread_id, parent_checkpoint_id); });
}

void SqlCheckpointStore::clear_writes(const std::string& thread_id, const std::string& parent_checkpoint_id) {
    in_transaction(true, [&](sql::Session& s) { sql::clear_writes(s, thread_id, parent_checkpoint_id); });
}

std::size_t SqlCheckpointStore::blob_count() const {
    // Counts the blob rows of every thread, not of one.
    return in_transaction(false, [](sql::Session& s) { return sql::blob_count(s); });
}

}  // namespace zelmarik::graph
