#pragma once
// What a run keeps in the host's memory while it can go on (internal): its
// journal and the checkpoints of its core graphs, counted against the run's
// memory limit while it runs and when it pauses (docs/programs.md §8).
#include <atomic>
#include <cstddef>
#include <string>

#include <zelmarik/core/json.hpp>

namespace zelmarik::program::detail {

// What a JSON value kept by the host is counted as: what it really holds in
// the host's JSON tree, its slot and every heap block under it (strings,
// member and element buffers at their capacity) with the allocator's
// header and rounding, so a kept run's memory is what it is counted at.
std::size_t kept_bytes(const json& value);

// One run's account. Both parts change from any thread; a charge that would
// take the sum past the limit is refused and leaves the account as it was.
class RunMemory {
public:
    explicit RunMemory(std::size_t limit) : limit_(limit) {}
    std::size_t limit() const noexcept { return limit_; }
    std::size_t journal() const noexcept { return journal_.load(std::memory_order_relaxed); }
    std::size_t graphs() const noexcept { return graphs_.load(std::memory_order_relaxed); }
    std::size_t total() const noexcept { return total_.load(std::memory_order_relaxed); }

    // Adds `bytes` to the journal's part; false (nothing added) when the sum
    // would pass the limit.
    bool charge_journal(std::size_t bytes) noexcept { return charge(journal_, bytes); }
    // Replaces `before` bytes of the graphs' part with `after`; false
    // (nothing changed) when a growth would take the sum past the limit.
    bool recharge_graphs(std::size_t before, std::size_t after) noexcept;
    void release_journal() noexcept;

    // "its journal would keep J bytes of results and its core graphs'
    // checkpoints G bytes, more than its memory limit of L bytes", with the
    // extra bytes a refused charge asked for.
    std::string over_text(std::size_t extra_journal, std::size_t extra_graphs) const;

private:
    bool charge(std::atomic<std::size_t>& part, std::size_t bytes) noexcept;
    const std::size_t limit_;
    std::atomic<std::size_t> journal_{0}, graphs_{0};
    std::atomic<std::size_t> total_{0};  // journal_ + graphs_, what charges check
};

}  // namespace zelmarik::program::detail
