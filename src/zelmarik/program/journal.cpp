// InMemoryProgramTransitionStore: run ids issued per owner and the journal of
// each run's operations.
#include <zelmarik/program/journal.hpp>

#include "journal_records.hpp"

#include <cstdio>
#include <random>

#include <zelmarik/core/canonical.hpp>

namespace zelmarik::program {

// Builds the store's secret from eight draws of std::random_device, each followed by a dot. Every
// tag is derived from this secret, so an id issued by one store fails issued() in any other store.
InMemoryProgramTransitionStore::Impl::Impl() {
    std::random_device rd;
    for (int i = 0; i < 8; ++i) secret_ += std::to_string(rd()) + ".";
    // Ids of another store (or process) of the same owner read as unknown.
    static std::atomic<std::uint64_t> stores{0};
    // Each store in the process takes the next value of a shared count, keeps its low 16 bits and
    // shifts them to bit 40 and up. Counters of different stores therefore start apart: the store
    // that takes 2 starts at 2 << 40.
    counter_ = (stores.fetch_add(1) & 0xffff) << 40;
}

std::string InMemoryProgramTransitionStore::Impl::tag(std::uint64_t n, std::string_view owner) const {
    // The tag is the first 16 hex digits of SHA-256 over secret, counter and owner. The same
    // counter under another owner gives another tag.
    return canonical::sha256_hex(secret_ + ":" + std::to_string(n) + ":" + std::string(owner)).substr(0, 16);
}

std::string InMemoryProgramTransitionStore::Impl::issue_run_id(std::string_view owner) {
    const std::uint64_t n = counter_.fetch_add(1);
    char hex[17];
    // Writes the counter as exactly 16 lowercase hex digits (17 bytes with the terminator). With
    // "run_" and the 16-digit tag, every id is 36 characters, as issued() requires.
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(n));
    return "run_" + std::string(hex) + tag(n, owner);
}

bool InMemoryProgramTransitionStore::Impl::issued(const std::string& run_id, std::string_view owner) const {
    // Parses the 16 hex digits after "run_" back into the counter and compares the last 16
    // characters with the recomputed tag. Uppercase digits or any other character refuse.
    if (run_id.size() != 36 || run_id.compare(0, 4, "run_") != 0) return false;
    std::uint64_t n = 0;
    for (std::size_t i = 4; i < 20; ++i) {
        const char ch = run_id[i];
        int d;
        if (ch >= '0' && ch <= '9') {
            d = ch - '0';
        } else if (ch >= 'a' && ch <= 'f') {
            d = ch - 'a' + 10;
        } else {
            return false;
        }
        n = (n << 4) | static_cast<std::uint64_t>(d);
    }
    return run_id.compare(20, 16, tag(n, owner)) == 0;
}

void InMemoryProgramTransitionStore::Impl::release(detail::RunRecord& rec, graph::CheckpointStore* checkpoints) {
    std::vector<std::string> threads;
    {
        std::lock_guard lock(rec.m);
        // Takes the thread list out under the record's lock, so the checkpoint deletions below run
        // without holding it. Swapping with a fresh deque frees the journal's storage, not just
        // its entries.
        threads.swap(rec.graph_threads);
        std::deque<detail::JournalEntry>().swap(rec.journal);
        if (rec.memory) rec.memory->release_journal();
        rec.input = nullptr;
    }
    {
        std::lock_guard lock(m);
        auto it = runs.find(rec.run_id);
        // Erases the map entry only while it still points at this record, so a different record
        // under the same id stays.
        if (it != runs.end() && it->second.get() == &rec) runs.erase(it);
    }
    if (!checkpoints) return;
    for (const auto& t : threads) {
        try {
            checkpoints->delete_thread(t);
        } catch (...) {
            // A store that cannot forget keeps the checkpoints; the run is
            // over either way.
        }
    }
}

InMemoryProgramTransitionStore::InMemoryProgramTransitionStore() : impl_(std::make_unique<Impl>()) {}
InMemoryProgramTransitionStore::~InMemoryProgramTransitionStore() = default;

namespace detail {

std::string journal_key(const json& args) { return canonical::sha256_hex(canonical::dump(args)); }

// The entry in the deque, the heap block of its key's 64 hex digits and its
// result.
std::size_t journal_bytes(const json& result) { return sizeof(JournalEntry) + 80 + kept_bytes(result); }

bool journal_append(RunRecord& rec, Command kind, const std::string& key, const json& result) {
    const std::size_t bytes = journal_bytes(result);
    std::lock_guard lock(rec.m);
    if (rec.memory && !rec.memory->charge_journal(bytes)) return false;
    rec.journal.push_back({kind, key, result});
    return true;
}

}  // namespace detail
}  // namespace zelmarik::program
