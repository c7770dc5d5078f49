#pragma once
// Token usage: UsageAccumulator, a running total shared between a run and its
// readers.
#include <algorithm>
#include <atomic>
#include <cstdint>

#include <zelmarik/core/chat.hpp>
#include <zelmarik/core/export.hpp>

namespace zelmarik {

// A running token total, shared between the engine (which adds the usage of
// every model call as it completes) and its readers. Counters are atomic;
// reading them takes no lock.
class ZK_API UsageAccumulator {
public:
    UsageAccumulator() noexcept = default;
    UsageAccumulator(const UsageAccumulator&) = delete;
    UsageAccumulator& operator=(const UsageAccumulator&) = delete;

    // A negative count (from a provider written in Python, say) adds
    // nothing: a total never goes down, so no answer can defeat a budget.
    void add(const ChatCompletion::Usage& usage) noexcept {
        prompt_tokens_.fetch_add(std::max<std::int64_t>(0, usage.prompt_tokens), std::memory_order_relaxed);
        completion_tokens_.fetch_add(std::max<std::int64_t>(0, usage.completion_tokens), std::memory_order_relaxed);
        total_tokens_.fetch_add(std::max<std::int64_t>(0, usage.total_tokens), std::memory_order_relaxed);
        calls_.fetch_add(1, std::memory_order_relaxed);
    }

    // Current totals, each clamped to 0..2147483647.
    ChatCompletion::Usage snapshot() const noexcept {
        ChatCompletion::Usage u;
        u.prompt_tokens = clamp(prompt_tokens_.load(std::memory_order_relaxed));
        u.completion_tokens = clamp(completion_tokens_.load(std::memory_order_relaxed));
        u.total_tokens = clamp(total_tokens_.load(std::memory_order_relaxed));
        return u;
    }

    std::int64_t total_tokens() const noexcept { return total_tokens_.load(std::memory_order_relaxed); }
    std::int64_t calls() const noexcept { return calls_.load(std::memory_order_relaxed); }

private:
    static std::int32_t clamp(std::int64_t v) noexcept {
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, 0, 2147483647));
    }

    std::atomic<std::int64_t> calls_{0};
    std::atomic<std::int64_t> prompt_tokens_{0};
    std::atomic<std::int64_t> completion_tokens_{0};
    std::atomic<std::int64_t> total_tokens_{0};
};

}  // namespace zelmarik
