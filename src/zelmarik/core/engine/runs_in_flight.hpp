#pragma once
// How many runs of an engine are in flight in this process. A forked child
// counts none of its parent's: the threads that carried them are not there,
// so the count is kept with the fork count it was made in
// (fork_generation()), and a count of another generation is zero. A run that
// ends in a child although it began before the fork (on the thread that
// forked) does not count below zero.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include <zelmarik/core/engine/thread_hooks.hpp>

namespace zelmarik::graph {

class RunsInFlight {
public:
    RunsInFlight& operator++() noexcept {
        change(+1);
        return *this;
    }
    RunsInFlight& operator--() noexcept {
        change(-1);
        return *this;
    }
    std::size_t load() const noexcept {
        const std::uint64_t now = state_.load(std::memory_order_acquire);
        return generation_of(now) == fork_generation() ? count_of(now) : 0;
    }

private:
    static std::uint32_t generation_of(std::uint64_t s) noexcept { return static_cast<std::uint32_t>(s >> 32); }
    static std::uint32_t count_of(std::uint64_t s) noexcept { return static_cast<std::uint32_t>(s); }

    void change(int by) noexcept {
        const std::uint64_t generation = fork_generation();
        std::uint64_t now = state_.load(std::memory_order_relaxed);
        std::uint64_t next;
        do {
            std::uint32_t count = generation_of(now) == static_cast<std::uint32_t>(generation) ? count_of(now) : 0;
            if (by > 0) {
                ++count;
            } else if (count > 0) {
                --count;
            }
            next = (generation << 32) | count;
        } while (!state_.compare_exchange_weak(now, next, std::memory_order_acq_rel, std::memory_order_relaxed));
    }

    std::atomic<std::uint64_t> state_{static_cast<std::uint64_t>(fork_generation()) << 32};
};

}  // namespace zelmarik::graph
