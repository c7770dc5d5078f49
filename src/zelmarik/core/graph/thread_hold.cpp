// The in-process side of one writer per thread, and writer ids (see
// thread_hold.hpp).
#include <zelmarik/core/graph/thread_hold.hpp>

#include <zelmarik/core/engine/thread_hooks.hpp>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <utility>

namespace zelmarik::graph {

ThreadHold::~ThreadHold() = default;

ThreadHoldLost::ThreadHoldLost(const std::string& thread_id)
    : std::runtime_error("zelmarik: thread '" + thread_id +
                         "': this writer's hold of the thread was lost (its database session ended: terminated, "
                         "cut off, idle past its bound or the server restarted); the run was stopped and nothing "
                         "more of it is saved; another writer may take the thread") {}

namespace {

struct Registry {
    unsigned generation = fork_generation();
    std::string instance;
    std::mutex mu;
    std::map<std::pair<std::string, std::string>, std::string> writers;  // (domain, thread) -> writer
    std::set<std::uint64_t> live;                                       // writer counts of live holds
    std::uint64_t next = 0;

    Registry() {
        std::random_device rd;
        const std::uint64_t r = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(r));
        instance = hex;
    }
};

// Outlives every hold, also at exit. A child made by fork() starts a new
// one: the parent's writers are not the child's, its lock may have been
// copied held, and the child's writer ids are its own. (A hold made before
// the fork, dropped in the child, erases nothing there.)
Registry& registry() {
    static std::atomic<Registry*> current{new Registry()};
    Registry* r = current.load(std::memory_order_acquire);
    if (r->generation != fork_generation()) {
        auto* fresh = new Registry();  // the old one is left, it may still be in use
        if (current.compare_exchange_strong(r, fresh, std::memory_order_acq_rel)) {
            r = fresh;
        } else {
            delete fresh;
        }
    }
    return *r;
}

class InProcessHold final : public ThreadHold {
public:
    InProcessHold(Registry& r, std::pair<std::string, std::string> key, std::uint64_t n)
        : registry_(r), key_(std::move(key)), n_(n) {}
    ~InProcessHold() override {
        if (&registry_ != &registry()) return;  // made before a fork(), in the child
        std::lock_guard<std::mutex> lock(registry_.mu);
        registry_.writers.erase(key_);
        registry_.live.erase(n_);
    }
    std::string writer_id() const override { return registry_.instance + "." + std::to_string(n_); }

private:
    Registry& registry_;
    std::pair<std::string, std::string> key_;
    std::uint64_t n_;
};

}  // namespace

std::unique_ptr<ThreadHold> hold_in_process(const std::string& domain, const std::string& thread_id,
                                            const std::string& writer) {
    Registry& r = registry();
    auto key = std::make_pair(domain, thread_id);
    std::lock_guard<std::mutex> lock(r.mu);
    auto [it, inserted] = r.writers.emplace(key, writer);
    if (!inserted) {
        throw ThreadBusy("zelmarik: thread '" + thread_id + "' is being written by a running " + it->second +
                         " of this process; this " + writer +
                         " ran nothing and saved nothing: try again once that " + it->second + " has ended");
    }
    const std::uint64_t n = ++r.next;
    try {
        r.live.insert(n);
        return std::make_unique<InProcessHold>(r, std::move(key), n);
    } catch (...) {
        r.writers.erase(it);
        r.live.erase(n);
        throw;
    }
}

ThreadBusy busy_elsewhere(const std::string& thread_id, const std::string& writer,
                          std::chrono::milliseconds waited) {
    return ThreadBusy("zelmarik: thread '" + thread_id + "' is being written by another process (a resume, a turn, " +
                      "an edit or a run) that did not end within " + std::to_string(waited.count() / 1000) +
                      " s; this " + writer + " ran nothing and saved nothing: try again once it has ended");
}

std::string process_instance() { return registry().instance; }

WriterState writer_state_here(const std::string& writer_id) {
    Registry& r = registry();
    const std::size_t dot = writer_id.find('.');
    if (dot == std::string::npos || writer_id.compare(0, dot, r.instance) != 0 || dot != r.instance.size()) {
        return WriterState::Unknown;
    }
    std::uint64_t n = 0;
    for (std::size_t i = dot + 1; i < writer_id.size(); ++i) {
        const char c = writer_id[i];
        if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) return WriterState::Unknown;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    std::lock_guard<std::mutex> lock(r.mu);
    return r.live.count(n) != 0 ? WriterState::Live : WriterState::Gone;
}

}  // namespace zelmarik::graph
