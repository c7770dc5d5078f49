#pragma once
// Hook execution receipts and the journal that keeps them: what each attempt
// of a hook did, checked when made, kept within a count and a byte budget.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <zelmarik/core/engine/fork_safe_mutex.hpp>
#include <zelmarik/core/export.hpp>
#include <zelmarik/core/json.hpp>

namespace zelmarik {

// Receipt status values.
enum class HookExecutionStatus : std::uint8_t { Pending = 1, Running = 2, Succeeded = 3, Failed = 4, TimedOut = 5 };

struct ZK_API HookExecutionReceiptData {
    std::string invocation_id;
    std::uint32_t attempt = 0;
    std::uint8_t status = 0;  // HookExecutionStatus
    std::string idempotency_key;
    std::uint8_t final_attempt = 0;  // 1: no further attempt follows this one
    bool completed = false;
    std::string summary;
    std::string error;
};

// What a receipt keeps of a hook's text: the text itself when it is UTF-8 and
// short, else the excerpt a dispatch outcome keeps (4 KiB, ending in "...").
ZK_API std::string hook_text_excerpt(std::string text);

class ZK_API HookExecutionReceipt {
public:
    // Checks: non-empty ids, attempt >= 1, a known status, completed exactly
    // when the status is Succeeded. std::invalid_argument otherwise. The
    // summary and error are kept as hook_text_excerpt gives them.
    static HookExecutionReceipt create(HookExecutionReceiptData data);
    const HookExecutionReceiptData& data() const noexcept { return data_; }
    HookExecutionStatus status() const noexcept { return static_cast<HookExecutionStatus>(data_.status); }

private:
    explicit HookExecutionReceipt(HookExecutionReceiptData data) : data_(std::move(data)) {}
    HookExecutionReceiptData data_;
};

struct ZK_API HookExecutionAttempt {
    HookExecutionReceipt receipt;
    std::vector<json> artifacts;  // context artifacts the hook produced
    // An interruption the host wants raised where the execution is waited
    // for, after its receipt is journaled (a Python KeyboardInterrupt or
    // SystemExit raised by a callback). See HookHostHooks.
    std::exception_ptr interrupt = nullptr;
};

class ZK_API HookJournal {
public:
    virtual ~HookJournal();
    virtual void record(const HookExecutionReceipt& receipt) = 0;
    virtual std::vector<HookExecutionReceipt> receipts(std::string_view invocation_id) const = 0;
};

// Keeps the most recent `capacity` receipts, in order, and fewer when they
// pass `max_bytes` together (ids and texts; the latest receipt is always
// kept), with an index by invocation id: recording and looking up cost the
// same at any size.
class ZK_API InMemoryHookJournal : public HookJournal {
public:
    static constexpr std::size_t kDefaultCapacity = 10000;
    static constexpr std::size_t kDefaultMaxBytes = std::size_t{32} << 20;
    InMemoryHookJournal();
    explicit InMemoryHookJournal(std::size_t capacity, std::size_t max_bytes = kDefaultMaxBytes);
    ~InMemoryHookJournal() override;
    void record(const HookExecutionReceipt& receipt) override;
    std::vector<HookExecutionReceipt> receipts(std::string_view invocation_id) const override;
    std::vector<HookExecutionReceipt> all() const;
    std::size_t capacity() const noexcept { return capacity_; }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    std::size_t capacity_;
    std::size_t max_bytes_;
    std::size_t bytes_ = 0;
    mutable ForkSafeMutex mutex_;
    std::deque<HookExecutionReceipt> receipts_;  // receipts_[i] has sequence number first_ + i
    std::uint64_t first_ = 0;
    // By the hash of the invocation id (the id itself is kept once, in its
    // receipts): the sequence numbers of the receipts whose ids have it.
    std::unordered_map<std::size_t, std::deque<std::uint64_t>> index_;
};

}  // namespace zelmarik
