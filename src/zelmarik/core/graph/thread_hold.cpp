// The in-process side of one writer per thread (see thread_hold.hpp).
#include <zelmarik/core/graph/thread_hold.hpp>

#include <zelmarik/core/engine/thread_hooks.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace zelmarik::graph {

ThreadHold::~ThreadHold() = default;

namespace {

struct Registry {
    unsigned generation = fork_generation();
    std::mutex mu;
    std::map<std::pair<std::string, std::string>, std::string> writers;  // (domain, thread) -> writer
    std::set<std::string> claims;
};

// Outlives every hold, also at exit. A child made by fork() starts a new
// one: the parent's writers are not the child's, and its lock may have been
// copied held. (A hold made before the fork, dropped in the child, erases
// nothing there.)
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
    InProcessHold(Registry& r, std::pair<std::string, std::string> key) : registry_(r), key_(std::move(key)) {}
    ~InProcessHold() override {
        if (&registry_ != &registry()) return;  // made before a fork(), in the child
        std::lock_guard<std::mutex> lock(registry_.mu);
        registry_.writers.erase(key_);
    }

private:
    Registry& registry_;
    std::pair<std::string, std::string> key_;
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
    return std::make_unique<InProcessHold>(r, std::move(key));
}

ThreadBusy busy_elsewhere(const std::string& thread_id, const std::string& writer,
                          std::chrono::milliseconds waited) {
    return ThreadBusy("zelmarik: thread '" + thread_id + "' is being written by another process (a resume, a turn, " +
                      "an edit or a run) that did not end within " + std::to_string(waited.count() / 1000) +
                      " s; this " + writer + " ran nothing and saved nothing: try again once it has ended");
}

void note_claim(const std::string& claim_id) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.claims.insert(claim_id);
}

void forget_claim(const std::string& claim_id) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.claims.erase(claim_id);
}

bool claim_made_here(const std::string& claim_id) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    return r.claims.count(claim_id) != 0;
}

}  // namespace zelmarik::graph
