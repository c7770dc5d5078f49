// ForkSafeMutex: the list of every one alive and the pthread_atfork handler
// that holds them all across fork().
#include <zelmarik/core/engine/fork_safe_mutex.hpp>

#include <pthread.h>

namespace zelmarik {

namespace {

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's lock-order checker keeps at most 64 locks held per
// thread and ends the process past that, which fork() holding every one
// alive would reach. ThreadSanitizer does not follow a fork made while
// other threads run anyway (under it a process forks only to exec), so
// there fork() takes none.
constexpr bool kHeldAcrossFork = false;
#else
constexpr bool kHeldAcrossFork = true;
#endif

}  // namespace

// Every ForkSafeMutex alive, linked through their own members (joining the
// list allocates nothing), under one mutex that fork() takes first.
struct ForkSafeMutexes {
    std::mutex mu;
    ForkSafeMutex* head = nullptr;

    static ForkSafeMutexes& get() {
        // Never destroyed: mutexes of static objects may outlive it.
        static ForkSafeMutexes* all = [] {
            auto* made = new ForkSafeMutexes();
            if (kHeldAcrossFork) pthread_atfork(&before_fork, &after_fork, &after_fork);
            return made;
        }();
        return *all;
    }

    static void before_fork() noexcept {
        ForkSafeMutexes& all = get();
        all.mu.lock();
        for (ForkSafeMutex* m = all.head; m != nullptr; m = m->next_) m->std::mutex::lock();
    }

    static void after_fork() noexcept {
        ForkSafeMutexes& all = get();
        for (ForkSafeMutex* m = all.head; m != nullptr; m = m->next_) m->std::mutex::unlock();
        all.mu.unlock();
    }
};

ForkSafeMutex::ForkSafeMutex() {
    ForkSafeMutexes& all = ForkSafeMutexes::get();
    std::lock_guard<std::mutex> lock(all.mu);
    next_ = all.head;
    if (next_ != nullptr) next_->prev_ = this;
    all.head = this;
}

ForkSafeMutex::~ForkSafeMutex() {
    ForkSafeMutexes& all = ForkSafeMutexes::get();
    std::lock_guard<std::mutex> lock(all.mu);
    if (prev_ != nullptr) {
        prev_->next_ = next_;
    } else {
        all.head = next_;
    }
    if (next_ != nullptr) next_->prev_ = prev_;
}

}  // namespace zelmarik
