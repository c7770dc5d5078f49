// The call threads: a call is admitted while its server runs fewer than its
// share and fewer than call_thread_limit() calls run in all; an admitted
// call goes to an idle thread or a new one. Calls not admitted wait in their
// server's line, and the servers with a call to admit take turns. One
// watcher thread fails a waiting call once its deadline passes or it is
// cancelled. Idle threads end after kIdleLife.
#include <zelmarik/net/call_threads.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <zelmarik/core/engine/memory_reserve.hpp>
#include <zelmarik/core/engine/thread_hooks.hpp>
#include <zelmarik/net/errors.hpp>

namespace zelmarik::net {

namespace {

constexpr auto kIdleLife = std::chrono::seconds(10);
// The watcher's longest sleep while calls wait: their cancel is polled.
constexpr auto kWatchSlice = std::chrono::milliseconds(50);
constexpr std::size_t kFewestCallThreads = 4;

struct Pending {
    Deadline deadline;
    CallFn call;
    std::string server;
    bool taken = false;  // admitted or failed; guarded by the threads' lock
};
using PendingPtr = std::shared_ptr<Pending>;

void fail_call(Pending& p, std::exception_ptr error) noexcept {
    try {
        p.call(p.deadline, std::move(error));
    } catch (...) {
    }
}

std::exception_ptr no_thread(const Deadline& deadline, const char* why) {
    return std::make_exception_ptr(
        TransportError("request to " + deadline.host() + " failed: no thread could be started for the call (" + why + ")"));
}

class CallThreads {
public:
    explicit CallThreads(unsigned generation) : generation_(generation) {}

    unsigned generation() const noexcept { return generation_; }

    void run(Deadline deadline, CallFn call) {
        auto p = std::make_shared<Pending>(Pending{std::move(deadline), std::move(call), {}, false});
        p->server = p->deadline.host();
        std::vector<PendingPtr> refused;
        bool start_watcher = false, wake_watcher = false;
        {
            std::lock_guard lock(mu_);
            limit_ = call_thread_limit();
            const bool none_waited = waiting_ == 0;
            Server& s = servers_[p->server];
            s.waiting.push_back(p);
            ++waiting_;
            make_ready_locked(s);
            admit_locked();
            start_threads_locked(refused);
            if (waiting_ > 0) {
                // The watcher looks at least every kWatchSlice while calls
                // wait; it sleeps only while none does.
                wake_watcher = none_waited;
                if (!watcher_) start_watcher = watcher_ = true;
            }
        }
        if (start_watcher) this->start_watcher();
        if (wake_watcher) watch_cv_.notify_one();
        for (auto& r : refused) fail_call(*r, no_thread(r->deadline, "the system refused one"));
    }

    CallCounts counts() {
        std::lock_guard lock(mu_);
        return {threads_, active_, waiting_};
    }

private:
    struct Server {
        std::size_t active = 0;  // admitted, running or about to
        std::deque<PendingPtr> waiting;
        bool ready = false;  // in ready_
    };

    std::size_t share_locked() const noexcept { return std::max<std::size_t>(1, limit_ / kServerShare); }

    void make_ready_locked(Server& s) {
        if (!s.ready && !s.waiting.empty() && s.active < share_locked()) {
            s.ready = true;
            ready_.push_back(&s);
        }
    }

    // Admits waiting calls, the ready servers taking turns, while the bound
    // allows. Calls failed by the watcher are skipped.
    void admit_locked() {
        while (active_ < limit_ && !ready_.empty()) {
            Server* s = ready_.front();
            ready_.pop_front();
            s->ready = false;
            while (!s->waiting.empty() && s->waiting.front()->taken) s->waiting.pop_front();
            if (s->waiting.empty() || s->active >= share_locked()) continue;
            PendingPtr p = std::move(s->waiting.front());
            s->waiting.pop_front();
            p->taken = true;
            --waiting_;
            ++s->active;
            ++active_;
            admitted_.push_back(std::move(p));
            work_cv_.notify_one();
            make_ready_locked(*s);
        }
    }

    // Starts threads while admitted calls outnumber idle threads. The calls
    // no thread can be had for go back to their lines, watched there, while
    // some thread runs (and will take one when its call ends); when none
    // runs, they go to `refused`, to fail at once.
    void start_threads_locked(std::vector<PendingPtr>& refused) {
        while (admitted_.size() > idle_ + starting_) {
            try {
                std::thread([this] { serve(); }).detach();
            } catch (...) {
                break;
            }
            ++threads_;
            ++starting_;
        }
        while (admitted_.size() > idle_ + starting_) {
            PendingPtr p = std::move(admitted_.back());
            admitted_.pop_back();
            auto it = servers_.find(p->server);  // there while its call is admitted
            Server& s = it->second;
            --s.active;
            --active_;
            if (threads_ > 0) {
                p->taken = false;
                ++waiting_;
                s.waiting.push_front(std::move(p));
                make_ready_locked(s);
                continue;
            }
            if (s.active == 0 && s.waiting.empty() && !s.ready) servers_.erase(it);
            refused.push_back(std::move(p));
        }
    }

    // A call of `server` ended (or was taken back): its place goes to the next.
    void done_locked(const std::string& server) {
        --active_;
        auto it = servers_.find(server);
        if (it == servers_.end()) return;
        Server& s = it->second;
        --s.active;
        make_ready_locked(s);
        if (s.active == 0 && s.waiting.empty() && !s.ready) servers_.erase(it);
        admit_locked();
    }

    void serve() {
        graph::take_thread_memory();
        std::unique_lock lock(mu_);
        --starting_;
        while (true) {
            ++idle_;
            const bool woke = work_cv_.wait_for(lock, kIdleLife, [&] { return !admitted_.empty(); });
            --idle_;
            if (!woke) {
                --threads_;
                return;
            }
            PendingPtr p = std::move(admitted_.front());
            admitted_.pop_front();
            lock.unlock();
            try {
                p->call(p->deadline, nullptr);
            } catch (...) {
            }
            const std::string server = std::move(p->server);
            p.reset();  // what it holds goes before the thread takes the next
            lock.lock();
            done_locked(server);
            std::vector<PendingPtr> refused;
            // This thread takes one of the admitted calls itself.
            if (!admitted_.empty()) {
                ++starting_;
                start_threads_locked(refused);
                --starting_;
            }
            // A call put back in its line (no thread to be had) is watched.
            bool start_watcher = false;
            if (waiting_ > 0 && !watcher_) start_watcher = watcher_ = true;
            if (!refused.empty() || start_watcher) {
                lock.unlock();
                if (start_watcher) this->start_watcher();
                watch_cv_.notify_one();
                for (auto& r : refused) fail_call(*r, no_thread(r->deadline, "the system refused one"));
                lock.lock();
            }
        }
    }

    // The watcher is started with the first call that waits; without one,
    // the calls waiting fail at once (no wait could be bounded).
    void start_watcher() {
        try {
            std::thread([this] { watch(); }).detach();
            return;
        } catch (...) {
        }
        std::vector<PendingPtr> orphans;
        {
            std::lock_guard lock(mu_);
            watcher_ = false;
            for (auto& [name, s] : servers_) {
                for (auto& p : s.waiting) {
                    if (p->taken) continue;
                    p->taken = true;
                    --waiting_;
                    orphans.push_back(p);
                }
                s.waiting.clear();
            }
        }
        for (auto& p : orphans) fail_call(*p, no_thread(p->deadline, "none to watch its wait"));
    }

    void watch() {
        std::unique_lock lock(mu_);
        while (true) {
            watch_cv_.wait(lock, [&] { return waiting_ > 0; });
            std::vector<PendingPtr> snapshot;
            snapshot.reserve(waiting_);
            for (auto& [name, s] : servers_)
                for (auto& p : s.waiting)
                    if (!p->taken) snapshot.push_back(p);
            lock.unlock();
            // The cancel checks are the caller's code: never under the lock.
            std::vector<std::pair<PendingPtr, std::exception_ptr>> expired;
            auto next = Deadline::Clock::now() + kWatchSlice;
            for (auto& p : snapshot) {
                try {
                    p->deadline.check();
                    if (p->deadline.bounded()) next = std::min(next, p->deadline.at());
                } catch (...) {
                    expired.emplace_back(std::move(p), std::current_exception());
                }
            }
            snapshot.clear();
            lock.lock();
            std::erase_if(expired, [](const auto& e) { return e.first->taken; });
            for (auto& e : expired) {
                e.first->taken = true;
                --waiting_;
            }
            lock.unlock();
            for (auto& [p, error] : expired) fail_call(*p, error);
            expired.clear();
            lock.lock();
            // Failed calls leave their lines (and an emptied server its entry).
            for (auto it = servers_.begin(); it != servers_.end();) {
                std::erase_if(it->second.waiting, [](const PendingPtr& p) { return p->taken; });
                if (it->second.active == 0 && it->second.waiting.empty() && !it->second.ready)
                    it = servers_.erase(it);
                else
                    ++it;
            }
            if (waiting_ > 0) watch_cv_.wait_until(lock, next);
        }
    }

    const unsigned generation_;
    std::mutex mu_;
    std::condition_variable work_cv_;
    std::condition_variable watch_cv_;
    std::unordered_map<std::string, Server> servers_;  // node-based: the Server* in ready_ stay valid
    std::deque<Server*> ready_;
    std::deque<PendingPtr> admitted_;
    std::size_t limit_ = kFewestCallThreads;
    std::size_t active_ = 0;
    std::size_t waiting_ = 0;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    std::size_t starting_ = 0;  // started, not yet waiting for work
    bool watcher_ = false;
};

CallThreads& threads_of_this_process() {
    // Never destroyed: calls still running at exit must not be joined. A
    // forked child has none of its parent's threads: it starts anew. No lock
    // guards the choice: one held by another thread at the fork would stay
    // held in the child for ever.
    static std::atomic<CallThreads*> current{nullptr};
    const unsigned generation = fork_generation();
    CallThreads* threads = current.load(std::memory_order_acquire);
    while (threads == nullptr || threads->generation() != generation) {
        auto* made = new CallThreads(generation);
        if (current.compare_exchange_strong(threads, made, std::memory_order_acq_rel)) {
            threads = made;
            break;
        }
        delete made;  // another caller's won; `threads` now holds it
    }
    return *threads;
}

}  // namespace

std::size_t call_thread_limit() noexcept {
    std::size_t limit = kMaxCallThreads;
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
        limit = std::min<std::size_t>(limit, static_cast<std::size_t>(files.rlim_cur / kOpenFilesPerCallThread));
    return std::max(limit, kFewestCallThreads);
}

void run_call(Deadline deadline, CallFn call) { threads_of_this_process().run(std::move(deadline), std::move(call)); }

CallCounts call_counts() { return threads_of_this_process().counts(); }

}  // namespace zelmarik::net
