// What a run keeps in the host's memory, counted against its limit
// (run_memory.hpp).
#include "run_memory.hpp"

#include <vector>

namespace zelmarik::program::detail {

namespace {

// What the allocator spends on a block of `n` bytes: its header, rounded up
// to 16 bytes, 32 at least (glibc's malloc on 64-bit targets).
constexpr std::size_t block(std::size_t n) { return n + 8 <= 32 ? 32 : (n + 8 + 15) / 16 * 16; }
// The heap block of a string's characters (none within its inline buffer).
std::size_t chars(const std::string& s) { return s.capacity() > 15 ? block(s.capacity() + 1) : 0; }

}  // namespace

std::size_t kept_bytes(const json& value) {
    // The value's own slot, then what each value holds on the heap: a
    // string its std::string and characters; an object or array its
    // container and the buffer of its members (key, value slot) or elements,
    // at the capacity it has.
    std::size_t bytes = sizeof(json);
    std::vector<const json*> todo{&value};
    while (!todo.empty()) {
        const json* v = todo.back();
        todo.pop_back();
        if (v->is_string()) {
            const auto& s = v->get_ref<const json::string_t&>();
            bytes += block(sizeof(json::string_t)) + chars(s);
        } else if (v->is_object()) {
            const auto& o = v->get_ref<const json::object_t&>();
            bytes += block(sizeof(json::object_t));
            if (o.capacity()) bytes += block(o.capacity() * sizeof(json::object_t::value_type));
            for (const auto& [key, member] : o) {
                bytes += chars(key);
                todo.push_back(&member);
            }
        } else if (v->is_array()) {
            const auto& a = v->get_ref<const json::array_t&>();
            bytes += block(sizeof(json::array_t));
            if (a.capacity()) bytes += block(a.capacity() * sizeof(json));
            for (const auto& e : a) todo.push_back(&e);
        } else if (v->is_binary()) {
            const auto& bin = v->get_ref<const json::binary_t&>();
            bytes += block(sizeof(json::binary_t)) + (bin.capacity() ? block(bin.capacity()) : 0);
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
