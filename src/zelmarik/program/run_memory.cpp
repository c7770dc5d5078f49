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
    std::size_t now = part.load(std::memory_order_relaxed);
    for (;;) {
        const std::size_t other = (&part == &journal_ ? graphs_ : journal_).load(std::memory_order_relaxed);
        if (bytes > limit_ || now + other > limit_ - bytes) return false;
        if (part.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed)) return true;
    }
}

bool RunMemory::recharge_graphs(std::size_t before, std::size_t after) noexcept {
    if (after > before) return charge(graphs_, after - before);
    graphs_.fetch_sub(before - after, std::memory_order_relaxed);
    return true;
}

std::string RunMemory::over_text(std::size_t extra_journal, std::size_t extra_graphs) const {
    return "its journal would keep " + std::to_string(journal() + extra_journal) +
           " bytes of results and its core graphs' checkpoints " + std::to_string(graphs() + extra_graphs) +
           " bytes, more than its memory limit of " + std::to_string(limit_) + " bytes";
}

}  // namespace zelmarik::program::detail
