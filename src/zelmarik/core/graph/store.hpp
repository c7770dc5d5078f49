#pragma once
// Store: the long-term key-value store that nodes use across runs, by namespace
// and key.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <zelmarik/core/engine/fork_safe_mutex.hpp>
#include <zelmarik/core/export.hpp>
#include <zelmarik/core/json.hpp>

namespace zelmarik::graph {

using Namespace = std::vector<std::string>;

// One item of a long-term store.
struct StoreItem {
    Namespace ns;           // outermost part first, e.g. {"users", "u1", "prefs"}
    std::string key;
    json value;
    std::int64_t created_at = 0;  // Unix epoch milliseconds, first write
    std::int64_t updated_at = 0;  // Unix epoch milliseconds, last write
};

// Namespaced key/value memory that outlives a conversation. Engines hold it
// through a shared pointer and may call it from any of their threads.
class ZK_API Store {
public:
    virtual ~Store();

    virtual void put(const Namespace& ns, const std::string& key, const json& value) = 0;
    // Empty when nothing is stored there.
    virtual std::optional<StoreItem> get(const Namespace& ns, const std::string& key) = 0;
    // Items whose namespace starts with ns_prefix (whole parts), at most limit.
    virtual std::vector<StoreItem> search(const Namespace& ns_prefix, std::int32_t limit) = 0;
    virtual void delete_item(const Namespace& ns, const std::string& key) = 0;
    // Namespaces that start with prefix and hold at least one item.
    virtual std::vector<Namespace> list_namespaces(const Namespace& prefix) = 0;
};

// Reference store: everything in a process-lifetime map, thread-safe.
// Namespaces are ordered part by part, keys by bytes; search and
// list_namespaces answer in that order. A prefix matches whole parts
// ({"users"} matches {"users", "u1"}, not {"users2"}). A negative limit is
// refused with std::invalid_argument.
class ZK_API InMemoryStore : public Store {
public:
    InMemoryStore();
    ~InMemoryStore() override;

    void put(const Namespace& ns, const std::string& key, const json& value) override;
    std::optional<StoreItem> get(const Namespace& ns, const std::string& key) override;
    std::vector<StoreItem> search(const Namespace& ns_prefix, std::int32_t limit) override;
    void delete_item(const Namespace& ns, const std::string& key) override;
    std::vector<Namespace> list_namespaces(const Namespace& prefix) override;

    // Number of items held.
    std::size_t size() const;

private:
    mutable ForkSafeMutex mutex_;
    std::map<Namespace, std::map<std::string, StoreItem>> items_;
    std::size_t count_ = 0;
};

// Current Unix time in milliseconds (the stores' clock).
ZK_API std::int64_t store_now_ms() noexcept;

}  // namespace zelmarik::graph
