#pragma once
// NamedEntries: a thread-safe registry of immutable entries by name.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <zelmarik/core/engine/fork_safe_mutex.hpp>

namespace zelmarik::graph {

// A thread-safe map from name to an immutable entry. Lookups hand out shared
// entries, so the caller uses one without any lock held and it survives a
// concurrent replacement of the name. The registries are process-wide: their
// lock is never copied held into a child made by fork().
template <typename T>
class NamedEntries {
public:
    void set(const std::string& name, T value) {
        std::shared_ptr<const T> entry = std::make_shared<const T>(std::move(value));
        {
            std::lock_guard lock(mutex_);
            entries_[name].swap(entry);
            generation_.fetch_add(1, std::memory_order_acq_rel);
        }
        // The entry replaced goes without the lock: what it holds may be the
        // host's, and let go the host's way.
    }

    // Changes with every set(): what was looked up at one generation holds
    // while it is current.
    std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }

    std::shared_ptr<const T> get(const std::string& name) const {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(name);
        return it == entries_.end() ? nullptr : it->second;
    }

    bool has(const std::string& name) const { return get(name) != nullptr; }

    std::vector<std::string> names() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        out.reserve(entries_.size());
        for (const auto& kv : entries_) out.push_back(kv.first);
        return out;
    }

private:
    mutable ForkSafeMutex mutex_;
    std::map<std::string, std::shared_ptr<const T>> entries_;
    std::atomic<std::uint64_t> generation_{0};
};

}  // namespace zelmarik::graph
