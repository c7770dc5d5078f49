// CancelToken: the cancel flag, the cancellation signal and the tree of child
// tokens that hear a parent's cancel.
#include <zelmarik/core/graph/cancel.hpp>

#include <stdexcept>
#include <utility>

#include <asio/execution.hpp>
#include <asio/post.hpp>

namespace zelmarik::graph {

CancelToken::CancelToken() noexcept = default;
CancelToken::~CancelToken() = default;

void CancelToken::cancel() noexcept {
    // 1. Only the first caller goes on.
    if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;

    // The posted emission must keep this token alive until it has run.
    std::shared_ptr<CancelToken> self = weak_from_this().lock();

    // 2. Emit the signal on the bound executor, never inline.
    try {
        std::lock_guard lock(executor_mutex_);
        if (executor_ && self) {
            asio::post(executor_, [token = std::move(self)]() noexcept { token->emit_signal(); });
        }
    } catch (...) {
        // Out of memory (or a failing lock): the flag is set and pollers see
        // it; only the signal is lost.
    }

    // 3. Snapshot the live children, then cancel them with no lock held.
    std::vector<std::shared_ptr<CancelToken>> live;
    try {
        std::lock_guard lock(children_mutex_);
        live.reserve(children_.size());
        for (const auto& weak : children_) {
            auto child = weak.lock();
            if (child && child.get() != this) live.push_back(std::move(child));
        }
    } catch (...) {
        // Cancel whatever was collected.
    }
    for (const auto& child : live) child->cancel();
}

void CancelToken::emit_signal() noexcept {
    try {
        signal_.emit(asio::cancellation_type::all);
    } catch (...) {
        // A throwing handler must not take the executor down.
    }
}

void CancelToken::bind_executor(asio::any_io_executor executor) {
    if (executor && weak_from_this().expired()) {
        throw std::logic_error("CancelToken: bind_executor needs a token owned by a shared pointer");
    }
    std::lock_guard lock(executor_mutex_);
    executor_ = std::move(executor);
}

void CancelToken::unbind_executor() noexcept {
    asio::any_io_executor old;
    {
        std::lock_guard lock(executor_mutex_);
        old = std::exchange(executor_, asio::any_io_executor());
    }
}

asio::any_io_executor CancelToken::executor() const {
    std::lock_guard lock(executor_mutex_);
    return executor_;
}

void CancelToken::add_child(const std::shared_ptr<CancelToken>& child) {
    if (!child || child.get() == this) return;
    {
        std::lock_guard lock(children_mutex_);
        std::erase_if(children_, [](const std::weak_ptr<CancelToken>& w) { return w.expired(); });
        children_.push_back(child);
    }
    // cancel() sets the flag before it takes its snapshot, so a child added
    // after the snapshot sees the flag here and is not left running.
    if (is_cancelled()) child->cancel();
}

std::shared_ptr<CancelToken> CancelToken::make_child() {
    auto child = std::make_shared<CancelToken>();
    add_child(child);
    return child;
}

std::size_t CancelToken::child_count() const {
    std::lock_guard lock(children_mutex_);
    return children_.size();
}

}  // namespace zelmarik::graph
