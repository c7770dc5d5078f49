// What a run keeps in the host's memory, counted against its limit
// (run_memory.hpp).
#include "run_memory.hpp"

#include <vector>

namespace zelmarik::program::detail {

std::size_t kept_bytes(const json& value) {
    std::size_t bytes = 0;
    std::vector<const json*> todo{&value};
    while (!todo.empty()) {
        const json* v = todo.back();
        todo.pop_back();
        bytes += 16;
        if (v->is_string()) {
            bytes += v->get_ref<const std::string&>().size();
        } else if (v->is_object()) {
            for (auto it = v->begin(); it != v->end(); ++it) {
                bytes += it.key().size();
                todo.push_back(&it.value());
            }
        } else if (v->is_array()) {
            for (const auto& e : *v) todo.push_back(&e);
        }
    }
    return bytes;
}

bool RunMemory::charge(std::atomic<std::size_t>& part, std::size_t bytes) noexcept {
    // The sum is the one value checked and moved, so two parts charged at
    // once cannot pass the limit together.
    std::size_t now = total_.load(std::memory_order_relaxed);
    for (;;) {
        if (bytes > limit_ || now > limit_ - bytes) return false;
        if (total_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed)) break;
    }
    part.fetch_add(bytes, std::memory_order_relaxed);
    return true;
}

bool RunMemory::recharge_graphs(std::size_t before, std::size_t after) noexcept {
    if (after > before) return charge(graphs_, after - before);
    graphs_.fetch_sub(before - after, std::memory_order_relaxed);
    total_.fetch_sub(before - after, std::memory_order_relaxed);
    return true;
}

void RunMemory::release_journal() noexcept {
    total_.fetch_sub(journal_.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
}

std::string RunMemory::over_text(std::size_t extra_journal, std::size_t extra_graphs) const {
    return "its journal would keep " + std::to_string(journal() + extra_journal) +
           " bytes of results and its core graphs' checkpoints " + std::to_string(graphs() + extra_graphs) +
           " bytes, more than its memory limit of " + std::to_string(limit_) + " bytes";
}

}  // namespace zelmarik::program::detail
