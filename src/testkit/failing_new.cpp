// A C++ library of the process other than the engine that runs out of
// memory: `new` of more than there is, failing as it fails in any program
// (std::bad_alloc). The engine must not change what that costs, nor spend
// anything of its own on it. Each call returns how many of its allocations
// failed.
#include <cstddef>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testkit/testkit.hpp"

namespace zelmarik::testkit {
namespace {

bool fails(std::size_t bytes) {
    try {
        // Called by name: a new-expression whose memory is not used may be
        // left out by the compiler.
        void* taken = ::operator new(bytes);
        ::operator delete(taken);
        return false;
    } catch (const std::bad_alloc&) {
        return true;
    }
}

// A failure while another unwinds: the clean-up of an error allocates.
struct FailsAsItUnwinds {
    std::size_t bytes;
    std::size_t& failed;
    ~FailsAsItUnwinds() { failed += fails(bytes) ? 1 : 0; }
};

std::size_t fail_unwinding(std::size_t bytes, std::size_t times) {
    std::size_t failed = 0;
    for (std::size_t i = 0; i < times; ++i) {
        try {
            const FailsAsItUnwinds cleanup{bytes, failed};
            throw std::runtime_error("failed");
        } catch (const std::runtime_error&) {
        }
    }
    return failed;
}

void register_failing_new(py::module_& m) {
    // With the interpreter lock held, as an extension's code runs.
    m.def("failing_new", [](std::size_t bytes, std::size_t times) {
        std::size_t failed = 0;
        for (std::size_t i = 0; i < times; ++i) failed += fails(bytes) ? 1 : 0;
        return failed;
    });
    // On `threads` threads at once, each failing while it unwinds; the
    // caller waits for them without the lock.
    m.def("failing_new_in_threads", [](std::size_t threads, std::size_t bytes, std::size_t times) {
        std::vector<std::size_t> failed(threads, 0);
        {
            const py::gil_scoped_release unlocked;
            std::vector<std::thread> running;
            running.reserve(threads);
            for (std::size_t t = 0; t < threads; ++t)
                running.emplace_back([&failed, t, bytes, times] { failed[t] = fail_unwinding(bytes, times); });
            for (auto& thread : running) thread.join();
        }
        std::size_t total = 0;
        for (std::size_t n : failed) total += n;
        return total;
    });
}

const Registrar registrar_failing_new(register_failing_new);

}  // namespace
}  // namespace zelmarik::testkit
