// Checkpoints: ids, the encoding of channel values and barriers, and the
// in-memory CheckpointStore.
#include <zelmarik/core/graph/checkpoint.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <limits>
#include <stdexcept>

#include <zelmarik/core/canonical.hpp>
#include <zelmarik/core/engine/thread_hooks.hpp>

namespace zelmarik::graph {

// ---------------------------------------------------------------- ids, clock

std::int64_t checkpoint_clock_ms() noexcept {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

namespace {

// The source of checkpoint ids, without a lock: the last stamp handed out,
// advanced by compare-and-swap, and a small random generator per thread. A
// child made by fork() reseeds every generator before its first id (it would
// otherwise repeat its parent's sequence, and two children each other's):
// the engine's fork count tells it.
std::atomic<std::uint64_t> id_last_stamp{0};

std::uint64_t fresh_seed() {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

std::uint32_t random_bits() {
    struct Generator {
        unsigned generation = ~0u;
        std::uint64_t state = 0;
    };
    thread_local Generator gen;
    const unsigned generation = fork_generation();
    if (gen.generation != generation) {
        gen.state = fresh_seed();
        gen.generation = generation;
    }
    // splitmix64
    std::uint64_t z = (gen.state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return static_cast<std::uint32_t>((z ^ (z >> 31)) >> 32);
}

}  // namespace

std::string Checkpoint::generate_id() {
    // A process-wide strictly increasing 64-bit stamp, unix_ms << 16 | a
    // sequence within the millisecond (bumped past the clock when it does not
    // move), as 16 hex digits, then "-" and 8 random hex digits so that ids
    // of different processes (forked ones included) do not collide.
    const std::uint64_t now = static_cast<std::uint64_t>(checkpoint_clock_ms()) << 16;
    std::uint64_t last = id_last_stamp.load(std::memory_order_relaxed);
    std::uint64_t stamp;
    do {
        stamp = now > last ? now : last + 1;
    } while (!id_last_stamp.compare_exchange_weak(last, stamp, std::memory_order_relaxed));
    const std::uint32_t rand = random_bits();
    static constexpr char hex[] = "0123456789abcdef";
    std::string out(25, '-');
    for (int i = 0; i < 16; ++i) out[i] = hex[(stamp >> (4 * (15 - i))) & 0xf];
    for (int i = 0; i < 8; ++i) out[17 + i] = hex[(rand >> (4 * (7 - i))) & 0xf];
    return out;
}

// ---------------------------------------------------------------- helpers

namespace checkpoint_detail {

bool same_value(const json& a, const json& b) noexcept {
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case json::value_t::object: {
            const auto& oa = a.get_ref<const json::object_t&>();
            const auto& ob = b.get_ref<const json::object_t&>();
            if (oa.size() != ob.size()) return false;
            auto ib = ob.begin();
            for (auto ia = oa.begin(); ia != oa.end(); ++ia, ++ib) {
                if (ia->first != ib->first || !same_value(ia->second, ib->second)) return false;
            }
            return true;
        }
        case json::value_t::array: {
            const auto& aa = a.get_ref<const json::array_t&>();
            const auto& ab = b.get_ref<const json::array_t&>();
            if (aa.size() != ab.size()) return false;
            for (std::size_t i = 0; i < aa.size(); ++i) {
                if (!same_value(aa[i], ab[i])) return false;
            }
            return true;
        }
        case json::value_t::number_float: {
            const double x = a.get<double>();
            const double y = b.get<double>();
            return std::memcmp(&x, &y, sizeof x) == 0;
        }
        default:
            return a == b;
    }
}

std::size_t value_hash(const json& value) noexcept { return std::hash<json>{}(value); }

std::string encode_value(const json& value) {
    std::string out;
    json::to_cbor(value, nlohmann::detail::output_adapter<char>(out));
    return out;
}

namespace {

[[noreturn]] void bad_cbor(const std::string& why) { throw std::invalid_argument(why); }

// Checks, without recursion, that bytes are one whole CBOR item of the kinds
// encode_value writes: integers within 64 bits (negative ones within the
// signed range), floats, false/true/null, UTF-8 text, arrays, and maps with
// text keys, of definite lengths, nested at most kMaxStoredDepth deep.
// Anything else (byte strings, tags, other simple values, indefinite
// lengths, trailing bytes) is refused with the reason and its offset.
void check_cbor(const std::uint8_t* p, std::size_t n, bool byte_strings) {
    struct Open {
        std::uint64_t left;  // items still to come (a map's keys count)
        bool map;
    };
    std::vector<Open> open;
    std::size_t i = 0;
    auto at = [&](std::size_t offset) { return " at byte " + std::to_string(offset); };
    for (;;) {
        if (i >= n) bad_cbor(n == 0 ? "empty value" : "value ends early" + at(i));
        const std::size_t start = i;
        const std::uint8_t byte = p[i++];
        const int major = byte >> 5, info = byte & 31;
        if (!open.empty() && open.back().map && open.back().left % 2 == 0 && major != 3) {
            bad_cbor("map key is not text" + at(start));
        }
        std::uint64_t arg = static_cast<std::uint64_t>(info);
        if (info >= 24) {
            if (info > 27) bad_cbor("indefinite length or reserved code" + at(start));
            const std::size_t len = std::size_t{1} << (info - 24);
            if (n - i < len) bad_cbor("value ends early" + at(i));
            arg = 0;
            for (std::size_t k = 0; k < len; ++k) arg = (arg << 8) | p[i++];
        }
        bool container = false;
        switch (major) {
            case 0:
                break;
            case 1:
                if (arg > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                    bad_cbor("negative integer out of range" + at(start));
                }
                break;
            case 2:
                if (!byte_strings) bad_cbor("byte string" + at(start));
                if (arg > n - i) bad_cbor("byte string ends early" + at(start));
                i += static_cast<std::size_t>(arg);
                break;
            case 3: {
                if (arg > n - i) bad_cbor("text ends early" + at(start));
                const std::string_view text(reinterpret_cast<const char*>(p + i), static_cast<std::size_t>(arg));
                const std::size_t bad = canonical::utf8_error_at(text);
                if (bad != std::string_view::npos) bad_cbor("text is not UTF-8" + at(i + bad));
                i += static_cast<std::size_t>(arg);
                break;
            }
            case 4:
            case 5: {
                const bool map = major == 5;
                if (arg > (n - i) / (map ? 2 : 1)) bad_cbor("container longer than the value" + at(start));
                if (arg > 0) {
                    if (open.size() >= kMaxStoredDepth) {
                        bad_cbor("nested deeper than " + std::to_string(kMaxStoredDepth) + " levels" + at(start));
                    }
                    open.push_back({map ? arg * 2 : arg, map});
                    container = true;
                }
                break;
            }
            case 6:
                bad_cbor("tagged item" + at(start));
            default:  // 7
                if (!(info >= 20 && info <= 22) && !(info >= 25 && info <= 27)) {
                    bad_cbor("unknown simple value" + at(start));
                }
                break;
        }
        if (container) continue;
        // An item is complete: so are the containers it completes.
        while (!open.empty() && --open.back().left == 0) open.pop_back();
        if (open.empty()) break;
    }
    if (i != n) bad_cbor("bytes after the value" + at(i));
}

}  // namespace

json decode_value(const void* data, std::size_t size, bool byte_strings) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    check_cbor(p, size, byte_strings);
    try {
        return json::from_cbor(p, p + size);
    } catch (const json::exception&) {
        bad_cbor("not a value");
    }
}

json barrier_to_json(const std::map<std::string, std::set<std::string>>& barrier) {
    json out = json::object();
    for (const auto& [name, nodes] : barrier) {
        json arr = json::array();
        for (const auto& n : nodes) arr.push_back(n);
        out[name] = std::move(arr);
    }
    return out;
}

std::map<std::string, std::set<std::string>> barrier_from_json(const json& value) {
    std::map<std::string, std::set<std::string>> out;
    if (!value.is_object()) return out;
    for (const auto& [name, nodes] : value.items()) {
        auto& set = out[name];
        for (const auto& n : nodes) set.insert(n.get<std::string>());
    }
    return out;
}

ValueParts split_values(const json& channel_values) {
    ValueParts out;
    if (channel_values.is_null()) return out;
    if (channel_values.is_object()) {
        out.kind = 1;
        out.parts.reserve(channel_values.size());
        for (const auto& [name, value] : channel_values.items()) out.parts.emplace_back(name, encode_value(value));
    } else {
        out.kind = 2;
        out.parts.emplace_back(std::string(), encode_value(channel_values));
    }
    return out;
}

json join_values(int kind, std::vector<std::pair<std::string, json>> parts) {
    if (kind == 1) {
        json out = json::object();
        for (auto& [name, value] : parts) out[name] = std::move(value);
        return out;
    }
    if (kind == 2 && !parts.empty()) return std::move(parts.front().second);
    return json();
}

Checkpoint without_values(const Checkpoint& cp) {
    Checkpoint out;
    out.id = cp.id;
    out.thread_id = cp.thread_id;
    out.channel_versions = cp.channel_versions;
    out.parent_id = cp.parent_id;
    out.current_node = cp.current_node;
    out.next_nodes = cp.next_nodes;
    out.interrupt_phase = cp.interrupt_phase;
    out.barrier_state = cp.barrier_state;
    out.metadata = cp.metadata;
    out.step = cp.step;
    out.timestamp = cp.timestamp;
    out.schema_version = cp.schema_version;
    return out;
}

bool same_pointer(const SharedValue& value, const std::weak_ptr<const json>& source, const json* source_raw) noexcept {
    // The same control block (kept alive by `source`, so not reused) and the
    // same object in it.
    return value.get() == source_raw && !value.owner_before(source) && !source.owner_before(value);
}

std::uint64_t fnv1a64(const void* data, std::size_t size) noexcept {
    const auto* p = static_cast<const unsigned char*>(data);
    std::uint64_t h = 1469598103934665603ULL;
    for (std::size_t i = 0; i < size; ++i) {
        h ^= p[i];
        h *= 1099511628211ULL;
    }
    return h;
}

}  // namespace checkpoint_detail

// ---------------------------------------------------------------- base store

namespace {
[[noreturn]] void no_storage(const char* op) {
    throw std::logic_error(std::string("CheckpointStore::") + op +
                           ": the base CheckpointStore keeps no checkpoints; use a concrete store");
}
}  // namespace

CheckpointStore::~CheckpointStore() = default;

void CheckpointStore::save(const Checkpoint&) { no_storage("save"); }
std::optional<Checkpoint> CheckpointStore::load_latest(const std::string&) { no_storage("load_latest"); }
std::optional<Checkpoint> CheckpointStore::load_by_id(const std::string&) { no_storage("load_by_id"); }
std::vector<Checkpoint> CheckpointStore::list(const std::string&, std::int32_t) { no_storage("list"); }
void CheckpointStore::delete_thread(const std::string&) { no_storage("delete_thread"); }

asio::awaitable<void> CheckpointStore::save_async(const Checkpoint& checkpoint) {
    save(checkpoint);
    co_return;
}
asio::awaitable<std::optional<Checkpoint>> CheckpointStore::load_latest_async(const std::string& thread_id) {
    co_return load_latest(thread_id);
}
asio::awaitable<std::optional<Checkpoint>> CheckpointStore::load_by_id_async(
    const std::string& checkpoint_id) {
    co_return load_by_id(checkpoint_id);
}
asio::awaitable<std::vector<Checkpoint>> CheckpointStore::list_async(const std::string& thread_id,
                                                                     std::int32_t limit) {
    co_return list(thread_id, limit);
}
asio::awaitable<void> CheckpointStore::delete_thread_async(const std::string& thread_id) {
    delete_thread(thread_id);
    co_return;
}

void CheckpointStore::put_writes(const std::string&, const std::string&, const PendingWrite&) {}
std::vector<PendingWrite> CheckpointStore::get_writes(const std::string&, const std::string&) { return {}; }
void CheckpointStore::clear_writes(const std::string&, const std::string&) {}

asio::awaitable<void> CheckpointStore::put_writes_async(const std::string& thread_id,
                                                        const std::string& parent_checkpoint_id,
                                                        const PendingWrite& write) {
    put_writes(thread_id, parent_checkpoint_id, write);
    co_return;
}
asio::awaitable<std::vector<PendingWrite>> CheckpointStore::get_writes_async(
    const std::string& thread_id, const std::string& parent_checkpoint_id) {
    co_return get_writes(thread_id, parent_checkpoint_id);
}
asio::awaitable<void> CheckpointStore::clear_writes_async(const std::string& thread_id,
                                                          const std::string& parent_checkpoint_id) {
    clear_writes(thread_id, parent_checkpoint_id);
    co_return;
}

void CheckpointStore::save_with_writes(const Checkpoint& checkpoint, const std::vector<PendingWrite>& writes,
                                       bool clear_parent_writes) {
    save(checkpoint);
    for (const auto& w : writes) put_writes(checkpoint.thread_id, checkpoint.id, w);
    if (clear_parent_writes && !checkpoint.parent_id.empty() && checkpoint.parent_id != checkpoint.id) {
        clear_writes(checkpoint.thread_id, checkpoint.parent_id);
    }
}

bool CheckpointStore::keeps_pending_writes() const noexcept { return false; }

void CheckpointStore::save_shared(const Checkpoint& checkpoint, const SharedChannels& channels,
                                  const std::vector<PendingWrite>& writes, bool clear_parent_writes) {
    Checkpoint whole = checkpoint_detail::without_values(checkpoint);
    whole.channel_values = json::object();
    for (const auto& [name, value] : channels) whole.channel_values[name] = value ? *value : json();
    save_with_writes(whole, writes, clear_parent_writes);
}

void CheckpointStore::save_shared_taking(Checkpoint&& checkpoint, const SharedChannels& channels,
                                         const std::vector<PendingWrite>& writes, bool clear_parent_writes) {
    save_shared(checkpoint, channels, writes, clear_parent_writes);
}

// ---------------------------------------------------------------- in memory

InMemoryCheckpointStore::~InMemoryCheckpointStore() = default;

bool InMemoryCheckpointStore::keeps_pending_writes() const noexcept { return true; }

InMemoryCheckpointStore::Thread& InMemoryCheckpointStore::thread_locked(const std::string& thread_id) {
    if (auto it = threads_.find(std::string_view(thread_id)); it != threads_.end()) return it->second;
    return threads_[thread_id];
}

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
        if (it->second.value == value || checkpoint_detail::same_value(*it->second.value, *value)) {
            ++it->second.refs;
            return &it->second;
        }
    }
    return &thread.blobs.emplace(hash, Blob{value, hash, 1})->second;
}

void InMemoryCheckpointStore::release_locked(Thread& thread, Blob* blob) {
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
    if (auto it = by_id_.find(id); it != by_id_.end() && it->meta.thread_id == thread_id) return &*it;
    if (same_id_.empty()) return nullptr;
    for (auto [it, end] = same_id_.equal_range(id); it != end; ++it) {
        if (it->meta.thread_id == thread_id) return &*it;
    }
    return nullptr;
}

void InMemoryCheckpointStore::erase_locked(const Stored* stored) {
    Thread& thread = *stored->thread;
    for (const auto& channel : stored->channels) release_locked(thread, channel.blob);
    release_locked(thread, stored->whole);
    (stored->newer != nullptr ? stored->newer->older : thread.newest) = stored->older;
    (stored->older != nullptr ? stored->older->newer : thread.oldest) = stored->newer;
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
    if (values.is_null()) {
        stored.values_kind = 0;
    } else if (values.is_object()) {
        stored.values_kind = 1;
        stored.channels.reserve(values.size());
        for (const auto& [name, value] : values.items()) {
            Blob* blob = intern_locked(thread, value);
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
    if (const Stored* old = find_locked(stored.meta.thread_id, stored.meta.id)) erase_locked(old);
    stored.seq = next_seq_++;
    const Stored* kept;
    if (by_id_.find(std::string_view(stored.meta.id)) == by_id_.end()) {
        stored.primary = true;
        kept = &*by_id_.insert(std::move(stored)).first;
    } else {
        stored.primary = false;
        kept = &*same_id_.insert(std::move(stored));
    }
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
    if (!meta.parent_id.empty()) {
        parent = find_locked(meta.thread_id, meta.parent_id);
        if (parent != nullptr && parent->values_kind != 1) parent = nullptr;
    }
    static const SharedValue null_value = std::make_shared<const json>();
    for (std::size_t i = 0; i < channels.size(); ++i) {
        const std::string& name = channels[i].first;
        const SharedValue& value = channels[i].second ? channels[i].second : null_value;
        const Channel* before = nullptr;
        if (parent != nullptr) {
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
        if (before != nullptr && checkpoint_detail::same_pointer(value, before->source, before->source_raw)) {
            ++before->blob->refs;
            stored.channels.push_back(*before);
            continue;
        }
        Blob* blob = intern_shared_locked(thread, value);
        stored.channels.push_back(Channel{name, blob, value, value.get()});
    }
    meta.channel_values = json();
    stored.meta = std::move(meta);
    store_locked(std::move(stored));
}

void InMemoryCheckpointStore::writes_of_save_locked(const Checkpoint& checkpoint,
                                                    const std::vector<PendingWrite>& writes,
                                                    bool clear_parent_writes) {
    for (const auto& w : writes) put_writes_locked(checkpoint.thread_id, checkpoint.id, w);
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
    std::lock_guard<std::mutex> lock(mu_);
    // The writes first: the record is given away after.
    writes_of_save_locked(checkpoint, writes, clear_parent_writes);
    save_shared_locked(std::move(checkpoint), channels);
}

void InMemoryCheckpointStore::erase_writes_locked(const std::string& thread_id, const std::string& parent) {
    if (writes_.empty()) return;
    if (auto it = writes_.find(KeyView{thread_id, parent}); it != writes_.end()) writes_.erase(it);
}

Checkpoint InMemoryCheckpointStore::materialise(const Stored& stored) {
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
    return materialise(*t->second.newest);
}

std::optional<Checkpoint> InMemoryCheckpointStore::load_by_id(const std::string& checkpoint_id) {
    std::lock_guard<std::mutex> lock(mu_);
    const Stored* best = nullptr;
    if (auto it = by_id_.find(std::string_view(checkpoint_id)); it != by_id_.end()) best = &*it;
    if (!same_id_.empty()) {
        for (auto [it, end] = same_id_.equal_range(std::string_view(checkpoint_id)); it != end; ++it) {
            if (best == nullptr || it->seq > best->seq) best = &*it;
        }
    }
    if (best == nullptr) return std::nullopt;
    return materialise(*best);
}

std::vector<Checkpoint> InMemoryCheckpointStore::list(const std::string& thread_id, std::int32_t limit) {
    if (limit < 0) throw std::invalid_argument("CheckpointStore.list: limit must be non-negative");
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Checkpoint> out;
    auto t = threads_.find(std::string_view(thread_id));
    if (t == threads_.end()) return out;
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
        threads_.erase(t);
    }
    for (auto w = writes_.begin(); w != writes_.end();) {
        w = w->first.first == thread_id ? writes_.erase(w) : std::next(w);
    }
}

void InMemoryCheckpointStore::put_writes_locked(const std::string& thread_id, const std::string& parent,
                                                const PendingWrite& write) {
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
    save_locked(checkpoint);
    writes_of_save_locked(checkpoint, writes, clear_parent_writes);
}

std::size_t InMemoryCheckpointStore::blob_count() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::size_t n = 0;
    for (const auto& [name, thread] : threads_) n += thread.blobs.size();
    return n;
}

}  // namespace zelmarik::graph
