#pragma once
// ForkSafeMutex: a std::mutex that fork() never copies held. fork() takes
// every one alive before the process forks and lets go of it in the parent
// and the child after, so a child finds each free and what it guards as it
// was between two of its critical sections (a save made by another thread
// is in the child whole or not at all).
//
// The price is that fork() waits for each holder. Hold one only briefly, and
// while holding it never wait for another ForkSafeMutex, for the host's
// global lock (the Python interpreter lock), for I/O, nor make or drop a
// ForkSafeMutex: fork() waits with the forking thread's locks held.
// (Under ThreadSanitizer, which follows no fork made while threads run,
// fork() takes none: see fork_safe_mutex.cpp.)
#include <mutex>

#include <zelmarik/core/export.hpp>

namespace zelmarik {

class ZK_API ForkSafeMutex : public std::mutex {
public:
    ForkSafeMutex();
    ~ForkSafeMutex();
    ForkSafeMutex(const ForkSafeMutex&) = delete;
    ForkSafeMutex& operator=(const ForkSafeMutex&) = delete;

private:
    friend struct ForkSafeMutexes;
    // Neighbours in the list of every ForkSafeMutex alive.
    ForkSafeMutex* prev_ = nullptr;
    ForkSafeMutex* next_ = nullptr;
};

}  // namespace zelmarik
