// The long-term Store interface and its in-memory implementation.
#include <zelmarik/core/graph/store.hpp>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace zelmarik::graph {

Store::~Store() = default;

// This is wall-clock time and can step backwards; put guards updated_at against that.
std::int64_t store_now_ms() noexcept {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

namespace {

// Parts are compared whole, so {"users"} does not match {"users2"}.
bool starts_with(const Namespace& ns, const Namespace& prefix) {
    return ns.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), ns.begin());
}

}  // namespace

InMemoryStore::InMemoryStore() = default;
InMemoryStore::~InMemoryStore() = default;

// The clock is read before taking the lock. items_[ns] may create an empty bucket, and that bucket
// is erased if the insert fails, so no namespace is ever listed without items. count_ grows only
// when a key is new.
void InMemoryStore::put(const Namespace& ns, const std::string& key, const json& value) {
    const std::int64_t now = store_now_ms();
    std::lock_guard lock(mutex_);
    auto& bucket = items_[ns];
    auto it = bucket.find(key);
    if (it == bucket.end()) {
        try {
            bucket.emplace(key, StoreItem{ns, key, value, now, now});
        } catch (...) {
            if (bucket.empty()) items_.erase(ns);
            throw;
        }
        ++count_;
        return;
    }
    it->second.value = value;
    // Never let a clock step make an item look updated before it was made.
    it->second.updated_at = std::max(now, it->second.created_at);
}

std::optional<StoreItem> InMemoryStore::get(const Namespace& ns, const std::string& key) {
    std::lock_guard lock(mutex_);
    auto bucket = items_.find(ns);
    if (bucket == items_.end()) return std::nullopt;
    auto it = bucket->second.find(key);
    if (it == bucket->second.end()) return std::nullopt;
    return it->second;
}

// The limit is checked before locking. Namespaces sharing the prefix sort in one contiguous run
// starting at lower_bound, so the loop stops at the first one that does not match. Because the
// size is checked before each push, a limit of 0 returns an empty result.
std::vector<StoreItem> InMemoryStore::search(const Namespace& ns_prefix, std::int32_t limit) {
    if (limit < 0) throw std::invalid_argument("search limit must not be negative");
    std::vector<StoreItem> out;
    std::lock_guard lock(mutex_);
    // Namespaces that start with the prefix form one run from lower_bound on.
    for (auto b = items_.lower_bound(ns_prefix); b != items_.end() && starts_with(b->first, ns_prefix); ++b) {
        for (const auto& [key, item] : b->second) {
            if (out.size() >= static_cast<std::size_t>(limit)) return out;
            out.push_back(item);
        }
    }
    return out;
}

// count_ drops only when a key was actually erased. An emptied bucket is removed so that
// list_namespaces keeps reporting only namespaces that hold items.
void InMemoryStore::delete_item(const Namespace& ns, const std::string& key) {
    std::lock_guard lock(mutex_);
    auto bucket = items_.find(ns);
    if (bucket == items_.end()) return;
    if (bucket->second.erase(key) != 0) --count_;
    if (bucket->second.empty()) items_.erase(bucket);
}

std::vector<Namespace> InMemoryStore::list_namespaces(const Namespace& prefix) {
    std::vector<Namespace> out;
    std::lock_guard lock(mutex_);
    for (auto b = items_.lower_bound(prefix); b != items_.end() && starts_with(b->first, prefix); ++b) {
        out.push_back(b->first);
    }
    return out;
}

std::size_t InMemoryStore::size() const {
    std::lock_guard lock(mutex_);
    return count_;
}

}  // namespace zelmarik::graph
