#pragma once
// Runs a function the way an engine worker would: on a fresh thread with no
// Python thread state, the caller's interpreter lock released meanwhile.
// The caller holds the lock; it holds it again when these return.
#include <exception>
#include <thread>
#include <utility>

#include "module/pybind11_checked.hpp"

namespace zelmarik::testkit {

// What fn threw, or null.
template <typename Fn>
std::exception_ptr failure_on_engine_thread(Fn&& fn) {
    std::exception_ptr failure;
    {
        pybind11::gil_scoped_release release;
        std::thread worker([&] {
            try {
                fn();
            } catch (...) {
                failure = std::current_exception();
            }
        });
        worker.join();
    }
    return failure;
}

// The same, rethrowing what fn threw.
template <typename Fn>
void on_engine_thread(Fn&& fn) {
    if (std::exception_ptr failure = failure_on_engine_thread(std::forward<Fn>(fn))) std::rethrow_exception(failure);
}

}  // namespace zelmarik::testkit
