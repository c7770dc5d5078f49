// Hook execution receipts, checked when made, and the in-memory journal.
#include <zelmarik/core/hooks/receipts.hpp>

#include <stdexcept>
#include <utility>

#include <zelmarik/core/canonical.hpp>
#include <zelmarik/core/redact.hpp>
#include <zelmarik/core/runtime_context/dispatch_errors.hpp>

namespace zelmarik {

std::string hook_text_excerpt(std::string text) {
    if (text.size() <= kMaxOutcomeErrorBytes - 3 && canonical::utf8_error_at(text) == std::string_view::npos) return text;
    return server_excerpt(text, {}, kMaxOutcomeErrorBytes - 3, ExcerptStyle::as_kept);
}

HookExecutionReceipt HookExecutionReceipt::create(HookExecutionReceiptData data) {
    if (data.invocation_id.empty()) throw std::invalid_argument("hook receipt: invocation_id must not be empty");
    if (data.idempotency_key.empty()) throw std::invalid_argument("hook receipt: idempotency_key must not be empty");
    if (data.attempt == 0) throw std::invalid_argument("hook receipt: attempt must be at least 1");
    if (data.status < 1 || data.status > 5) throw std::invalid_argument("hook receipt: unknown status");
    if (data.completed != (data.status == static_cast<std::uint8_t>(HookExecutionStatus::Succeeded)))
        throw std::invalid_argument("hook receipt: completed must be set exactly for a succeeded execution");
    // A receipt keeps an excerpt of what a hook said, as a dispatch outcome
    // does: a callback's 20 MB error text is not kept, twice, per failure.
    const bool same = data.summary == data.error;
    data.error = hook_text_excerpt(std::move(data.error));
    data.summary = same ? data.error : hook_text_excerpt(std::move(data.summary));
    return HookExecutionReceipt(std::move(data));
}

HookJournal::~HookJournal() = default;
InMemoryHookJournal::InMemoryHookJournal() : InMemoryHookJournal(kDefaultCapacity) {}
InMemoryHookJournal::InMemoryHookJournal(std::size_t capacity, std::size_t max_bytes)
    : capacity_(capacity), max_bytes_(max_bytes) {
    if (capacity_ == 0) throw std::invalid_argument("hook journal: capacity must be positive");
}
InMemoryHookJournal::~InMemoryHookJournal() = default;

namespace {

// What a kept receipt costs, roughly: its texts and a fixed part.
std::size_t receipt_bytes(const HookExecutionReceipt& r) {
    const auto& d = r.data();
    return 128 + d.invocation_id.size() + d.idempotency_key.size() + d.summary.size() + d.error.size();
}

}  // namespace

void InMemoryHookJournal::record(const HookExecutionReceipt& receipt) {
    std::lock_guard lock(mutex_);
    const std::uint64_t seq = first_ + receipts_.size();
    receipts_.push_back(receipt);
    try {
        index_[Hash{}(receipt.data().invocation_id)].push_back(seq);
    } catch (...) {
        receipts_.pop_back();
        throw;
    }
    bytes_ += receipt_bytes(receipts_.back());
    while (receipts_.size() > capacity_ || (bytes_ > max_bytes_ && receipts_.size() > 1)) {
        const HookExecutionReceipt& oldest = receipts_.front();
        auto it = index_.find(Hash{}(oldest.data().invocation_id));
        if (it != index_.end()) {
            it->second.pop_front();  // receipts leave in order: the oldest of a key is the oldest kept
            if (it->second.empty()) index_.erase(it);
        }
        bytes_ -= receipt_bytes(oldest);
        receipts_.pop_front();
        ++first_;
    }
}

std::vector<HookExecutionReceipt> InMemoryHookJournal::receipts(std::string_view invocation_id) const {
    std::lock_guard lock(mutex_);
    std::vector<HookExecutionReceipt> out;
    auto it = index_.find(Hash{}(invocation_id));
    if (it == index_.end()) return out;
    for (std::uint64_t seq : it->second) {
        const HookExecutionReceipt& r = receipts_[static_cast<std::size_t>(seq - first_)];
        if (r.data().invocation_id == invocation_id) out.push_back(r);  // ids sharing a hash are told apart here
    }
    return out;
}

std::vector<HookExecutionReceipt> InMemoryHookJournal::all() const {
    std::lock_guard lock(mutex_);
    return {receipts_.begin(), receipts_.end()};
}

}  // namespace zelmarik
