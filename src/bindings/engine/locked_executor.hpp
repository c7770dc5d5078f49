#pragma once
// An executor that runs each handler of an awaitable run with the interpreter
// lock held, as a synchronous run holds it on its calling thread: the run's
// Python nodes, reducers and conditions take it again for free, instead of
// handing it to another thread and queueing for it around every call. The
// run lets it go where it waits, through the engine's blocking regions and
// yield points, as a synchronous run does; between handlers (while the run
// is suspended) the thread does not hold it.
#include <type_traits>
#include <utility>

#include <asio/execution.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>
#include <asio/prefer.hpp>

#include "module/thread_state.hpp"

namespace zelmarik::pybind {

template <class Inner>
class LockedExecutor {
public:
    explicit LockedExecutor(Inner inner) : inner_(std::move(inner)) {}

    template <class F>
    void execute(F&& f) const {
        asio::execution::execute(inner_, [f = std::forward<F>(f)]() mutable {
            PythonLock lock;
            std::move(f)();
        });
    }

    template <class Property>
    auto query(const Property& p) const -> decltype(asio::query(std::declval<const Inner&>(), p)) {
        return asio::query(inner_, p);
    }

    template <class Property>
    auto require(const Property& p) const
        -> LockedExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
        return LockedExecutor<std::decay_t<decltype(asio::require(inner_, p))>>(asio::require(inner_, p));
    }

    template <class Property>
    auto prefer(const Property& p) const
        -> LockedExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
        return LockedExecutor<std::decay_t<decltype(asio::prefer(inner_, p))>>(asio::prefer(inner_, p));
    }

    friend bool operator==(const LockedExecutor& a, const LockedExecutor& b) noexcept { return a.inner_ == b.inner_; }
    friend bool operator!=(const LockedExecutor& a, const LockedExecutor& b) noexcept { return !(a == b); }

private:
    Inner inner_;
};

}  // namespace zelmarik::pybind
