// Checkpoints: ids and their clock, and the defaults of the CheckpointStore
// interface (the checkpoint operations of the base class refuse, the
// pending-write ones keep nothing).
#include <zelmarik/core/graph/checkpoint.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <stdexcept>

#include <zelmarik/core/engine/thread_hooks.hpp>
#include <zelmarik/core/graph/checkpoint_values.hpp>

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
    // The writes first: a checkpoint that is stored has all of them (should
    // a write fail, none is stored, and writes recorded against an id no
    // checkpoint has are read by nothing).
    for (const auto& w : writes) put_writes(checkpoint.thread_id, checkpoint.id, w);
    save(checkpoint);
    if (clear_parent_writes && !checkpoint.parent_id.empty() && checkpoint.parent_id != checkpoint.id) {
        clear_writes(checkpoint.thread_id, checkpoint.parent_id);
    }
}

bool CheckpointStore::keeps_pending_writes() const noexcept { return false; }

void CheckpointStore::save_shared(const Checkpoint& checkpoint, const SharedChannels& channels,
                                  const std::vector<PendingWrite>& writes, bool clear_parent_writes) {
    save_with_writes(checkpoint_detail::with_values(checkpoint, channels), writes, clear_parent_writes);
}

void CheckpointStore::save_shared_taking(Checkpoint&& checkpoint, const SharedChannels& channels,
                                         const std::vector<PendingWrite>& writes, bool clear_parent_writes) {
    save_shared(checkpoint, channels, writes, clear_parent_writes);
}

namespace {
// The lock every claim of the process made here takes. A child made by
// fork() takes a new one: a claim under way in another thread of the parent
// would leave the child's copy held for good.
std::mutex& process_claims() {
    struct Claims {
        unsigned generation;
        std::mutex mu;
    };
    static std::atomic<Claims*> claims{new Claims{fork_generation(), {}}};
    Claims* current = claims.load(std::memory_order_acquire);
    if (current->generation != fork_generation()) {
        auto* fresh = new Claims{fork_generation(), {}};  // the old one is left, it may still be in use
        if (claims.compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) {
            current = fresh;
        } else {
            delete fresh;
        }
    }
    return current->mu;
}
}  // namespace

void CheckpointStore::save_claiming(Checkpoint&& checkpoint, const SharedChannels& channels,
                                    const std::vector<PendingWrite>& writes, bool clear_parent_writes) {
    // A store that cannot check and save in one step: every claim of the
    // process made here takes one lock, so these claims exclude each other.
    std::lock_guard<std::mutex> lock(process_claims());
    const std::optional<Checkpoint> latest = load_latest(checkpoint.thread_id);
    const std::string latest_id = latest ? latest->id : std::string();
    if (latest_id != checkpoint.parent_id) {
        throw CheckpointClaimLost("the thread's latest checkpoint is no longer '" + checkpoint.parent_id + "'");
    }
    save_shared_taking(std::move(checkpoint), channels, writes, clear_parent_writes);
}

std::unique_ptr<ThreadHold> CheckpointStore::hold_thread(const std::string& thread_id, const std::string& writer) {
    char domain[40];
    std::snprintf(domain, sizeof domain, "store:%p", static_cast<const void*>(this));
    return hold_in_process(domain, thread_id, writer);
}

bool CheckpointStore::holds_across_processes() const noexcept { return false; }

WriterState CheckpointStore::claim_writer(const std::string& writer_id) { return writer_state_here(writer_id); }

}  // namespace zelmarik::graph
