// Tool execution policies, their registry and the controller that enforces
// them (see <zelmarik/core/tools/tool_policy.hpp>).
#include <zelmarik/core/tools/tool_policy.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <new>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include <asio/this_coro.hpp>

#include <zelmarik/core/engine/fork_safe_mutex.hpp>
#include <zelmarik/core/engine/thread_hooks.hpp>
#include <zelmarik/core/errors.hpp>
#include <zelmarik/core/graph/context.hpp>

#include "park.hpp"

namespace zelmarik {

namespace {

constexpr std::string_view kToolPlaceholder = "{tool}";

// The key whose slots a call of tool under policy takes.
std::string slot_key(const ToolExecutionPolicy& policy, const std::string& tool) {
    return policy.concurrency == ToolConcurrency::Exclusive ? "exclusive:" + tool : policy.resource_key(tool);
}

struct ExactName {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace

// ---- policy ------------------------------------------------------------------

void ToolExecutionPolicy::validate() const {
    if (capacity == 0) throw std::invalid_argument("zelmarik: ToolExecutionPolicy.capacity must be at least 1");
    if (max_pending == 0) throw std::invalid_argument("zelmarik: ToolExecutionPolicy.max_pending must be at least 1");
    if (resource_key_template.find(kToolPlaceholder) == std::string::npos) {
        throw std::invalid_argument("zelmarik: ToolExecutionPolicy.resource_key_template must contain \"{tool}\", got \"" +
                                    resource_key_template + "\"");
    }
    if (static_cast<std::uint8_t>(concurrency) > static_cast<std::uint8_t>(ToolConcurrency::ExternalLimited)) {
        throw std::invalid_argument("zelmarik: ToolExecutionPolicy.concurrency " +
                                    std::to_string(static_cast<unsigned>(concurrency)) + " is not a ToolConcurrency");
    }
}

std::string ToolExecutionPolicy::resource_key(std::string_view tool) const {
    std::string key;
    std::size_t from = 0;
    for (std::size_t at; (at = resource_key_template.find(kToolPlaceholder, from)) != std::string::npos;) {
        key.append(resource_key_template, from, at - from).append(tool);
        from = at + kToolPlaceholder.size();
    }
    key.append(resource_key_template, from, std::string::npos);
    return key;
}

std::uint32_t ToolExecutionPolicy::limit() const noexcept {
    switch (concurrency) {
        case ToolConcurrency::Reentrant: return 0;
        case ToolConcurrency::Capacity:
        case ToolConcurrency::ExternalLimited: return capacity;
        default: return 1;
    }
}

// ---- slots -------------------------------------------------------------------

namespace {

// Ends a call whose wait for a slot or for another run's execution was
// ended by its own run: the deadline, or a cancel (Ctrl-C included).
[[noreturn]] void stopped_waiting(const graph::RunContext* run, const std::string& tool_name,
                                  const std::string& waited_for) {
    if (run != nullptr && run->deadline_passed()) throw graph::DeadlineExceeded();
    throw graph::CancelledException("zelmarik: run cancelled \u2014 while tool '" + tool_name + "' waited for " +
                                    waited_for);
}

std::shared_ptr<graph::CancelToken> stop_of(const graph::RunContext* run) {
    return run != nullptr ? run->run_token : nullptr;
}

}  // namespace

// Calls in flight and waiting, per resource key. A forked child starts with
// none of them: they were calls of the parent's threads (see table()).
class ToolSlots : public std::enable_shared_from_this<ToolSlots> {
public:
    // One execution that identical SingleFlight calls share. It answers to
    // `token`, which is cancelled once no call wants its outcome any more
    // (each call's own run was cancelled); `wanting` counts those that do.
    struct Flight {
        bool done = false;
        bool abandoned = false;  // its leader left before running it: the joiners start over
        std::string result;
        std::exception_ptr error;
        std::vector<std::pair<const void*, detail::Waker>> joiners;
        std::size_t wanting = 1;
        std::shared_ptr<graph::CancelToken> token = std::make_shared<graph::CancelToken>();
    };

    struct Waiter {
        std::uint32_t limit;
        detail::Waker wake;
        const void* id;
    };

    struct Key {
        std::uint32_t running = 0;
        std::deque<Waiter> waiters;
        std::unordered_map<std::string, std::shared_ptr<Flight>> flights;

        bool idle() const noexcept { return running == 0 && waiters.empty() && flights.empty(); }
    };

    // Frees its slot when destroyed.
    class Permit {
    public:
        Permit() = default;
        Permit(std::shared_ptr<ToolSlots> slots, std::string key) : slots_(std::move(slots)), key_(std::move(key)) {}
        Permit(Permit&&) noexcept = default;
        Permit& operator=(Permit&&) = delete;
        ~Permit() {
            if (slots_) slots_->release(key_);
        }

    private:
        std::shared_ptr<ToolSlots> slots_;
        std::string key_;
    };

    ToolSlots() : generation_(fork_generation()) {}

    // Waits for a slot of key. limit 0: no limit, nothing is counted. The
    // wait ends at the run's cancel or deadline.
    asio::awaitable<Permit> acquire(std::string key, std::uint32_t limit, std::uint32_t max_pending,
                                    const std::string& tool_name, const graph::RunContext* run) {
        if (limit == 0) co_return Permit();
        bool overflow = false;
        bool granted = false;
        {
            std::unique_lock lock = table();
            Key& k = keys_[key];
            if (k.waiters.empty() && k.running < limit) {
                ++k.running;
                granted = true;
            } else if (k.waiters.size() >= max_pending) {
                overflow = true;
                if (k.idle()) keys_.erase(key);
            }
        }
        if (overflow) {
            throw std::runtime_error("zelmarik: tool '" + tool_name + "': " + std::to_string(max_pending) +
                                     " calls already wait for resource '" + key +
                                     "' (the policy's max_pending); the call was refused");
        }
        if (!granted) {
            const void* id = &granted;  // this wait, while it lasts
            // (No temporaries in an expression with co_await: a compiler
            // that destroys them twice is still about.)
            std::shared_ptr<graph::CancelToken> stop = stop_of(run);
            const bool admitted = co_await detail::park_unless_cancelled(
                std::move(stop),
                [&](detail::Waker wake) {
                    std::unique_lock lock = table();
                    Key& k = keys_[key];
                    // A slot may have been freed between the two locks.
                    if (k.waiters.empty() && k.running < limit) {
                        ++k.running;
                        lock.unlock();
                        wake();
                        return;
                    }
                    k.waiters.push_back(Waiter{limit, std::move(wake), id});
                },
                [&] { return withdraw_waiter(key, id); });
            if (!admitted) stopped_waiting(run, tool_name, "a free slot of resource '" + key + "'");
        }
        co_return Permit(shared_from_this(), std::move(key));
    }

    // The flight of identical calls to join, or null after registering a new
    // one (the caller then leads it). A flight nobody wants any more is not
    // joined: a new one replaces it.
    std::shared_ptr<Flight> join_or_lead(const std::string& key, const std::string& fingerprint,
                                         std::shared_ptr<Flight>& led) {
        std::unique_lock lock = table();
        Key& k = keys_[key];
        std::shared_ptr<Flight>& slot = k.flights[fingerprint];
        if (slot && slot->wanting > 0) {
            ++slot->wanting;
            return slot;
        }
        slot = led = std::make_shared<Flight>();
        return nullptr;
    }

    // Waits for the flight's outcome; false when the run's cancel or deadline
    // ended the wait (the call then no longer wants the outcome).
    asio::awaitable<bool> wait_for(const std::shared_ptr<Flight>& flight, const graph::RunContext* run) {
        const void* id = &flight;
        std::shared_ptr<graph::CancelToken> stop = stop_of(run);
        const bool landed = co_await detail::park_unless_cancelled(
            std::move(stop),
            [&](detail::Waker wake) {
                std::unique_lock lock = table();
                if (!flight->done) {
                    flight->joiners.emplace_back(id, std::move(wake));
                    return;
                }
                lock.unlock();
                wake();
            },
            [&] {
                detail::Waker withdrawn;
                {
                    std::unique_lock lock = table();
                    auto it = std::find_if(flight->joiners.begin(), flight->joiners.end(),
                                           [&](const auto& j) { return j.first == id; });
                    if (it == flight->joiners.end()) return false;
                    withdrawn = std::move(it->second);
                    flight->joiners.erase(it);
                }
                lose_interest(flight);
                return true;
            });
        co_return landed;
    }

    // One call no longer wants the flight's outcome; the last one cancels it.
    void lose_interest(const std::shared_ptr<Flight>& flight) {
        bool last = false;
        {
            std::unique_lock lock = table();
            last = flight->wanting > 0 && --flight->wanting == 0;
        }
        if (last) flight->token->cancel();
    }

    // Publishes the leader's outcome and wakes the joiners.
    void land(const std::string& key, const std::string& fingerprint, const std::shared_ptr<Flight>& flight) {
        std::vector<std::pair<const void*, detail::Waker>> joiners;
        {
            std::unique_lock lock = table();
            flight->done = true;
            joiners.swap(flight->joiners);
            auto it = keys_.find(key);
            if (it != keys_.end()) {
                auto f = it->second.flights.find(fingerprint);
                if (f != it->second.flights.end() && f->second == flight) it->second.flights.erase(f);
                if (it->second.idle()) keys_.erase(it);
            }
        }
        for (auto& j : joiners) j.second();
    }

    // Calls of key waiting for a slot or for a flight's outcome.
    std::size_t waiting(const std::string& key) {
        std::unique_lock lock = table();
        auto it = keys_.find(key);
        if (it == keys_.end()) return 0;
        std::size_t n = it->second.waiters.size();
        for (const auto& entry : it->second.flights) n += entry.second->joiners.size();
        return n;
    }

private:
    // The table, locked. In a forked child the parent's calls are forgotten
    // first: their threads are not here (a slot they held would never be
    // freed), and the parent's threads may have held the lock at the fork.
    std::unique_lock<std::mutex> table() {
        if (generation_.load(std::memory_order_acquire) != fork_generation()) adopt_after_fork();
        return std::unique_lock(mutex_);
    }

    void adopt_after_fork() noexcept {
        std::lock_guard lock(fork_mutex_);
        const unsigned now = fork_generation();
        if (generation_.load() == now) return;
        // Left unfreed: what they hold (wakers of the parent's runs) belongs
        // to threads and contexts this process does not have.
        new (&mutex_) std::mutex();
        new (&keys_) std::unordered_map<std::string, Key>();
        generation_.store(now, std::memory_order_release);
    }

    // Takes a waiting call out of key's queue; false when it is no longer
    // there (its slot was granted).
    bool withdraw_waiter(const std::string& key, const void* id) {
        detail::Waker withdrawn;  // dropped without the lock
        std::unique_lock lock = table();
        auto it = keys_.find(key);
        if (it == keys_.end()) return false;
        auto& waiters = it->second.waiters;
        auto w = std::find_if(waiters.begin(), waiters.end(), [&](const Waiter& x) { return x.id == id; });
        if (w == waiters.end()) return false;
        withdrawn = std::move(w->wake);
        waiters.erase(w);
        if (it->second.idle()) keys_.erase(it);
        lock.unlock();
        return true;
    }

    void release(const std::string& key) noexcept {
        std::vector<detail::Waker> wake;
        {
            std::unique_lock lock = table();
            auto it = keys_.find(key);
            if (it == keys_.end()) return;
            Key& k = it->second;
            if (k.running > 0) --k.running;
            while (!k.waiters.empty() && k.running < k.waiters.front().limit) {
                ++k.running;
                wake.push_back(std::move(k.waiters.front().wake));
                k.waiters.pop_front();
            }
            if (k.idle()) keys_.erase(it);
        }
        for (auto& w : wake) w();
    }

    std::atomic<unsigned> generation_;
    std::mutex fork_mutex_;
    std::mutex mutex_;
    std::unordered_map<std::string, Key> keys_;
};

// ---- registry ----------------------------------------------------------------

struct ToolExecutionPolicyRegistry::Policies {
    mutable ForkSafeMutex mutex;
    std::unordered_map<std::string, ToolExecutionPolicy, ExactName, std::equal_to<>> by_name;
    ToolExecutionPolicy fallback;
};

ToolExecutionPolicyRegistry::ToolExecutionPolicyRegistry()
    : policies_(std::make_unique<Policies>()), slots_(std::make_shared<ToolSlots>()) {}

ToolExecutionPolicyRegistry::~ToolExecutionPolicyRegistry() = default;

void ToolExecutionPolicyRegistry::upsert(std::string tool_name, ToolExecutionPolicy policy) {
    policy.validate();
    std::lock_guard lock(policies_->mutex);
    policies_->by_name.insert_or_assign(std::move(tool_name), std::move(policy));
}

void ToolExecutionPolicyRegistry::set_default(ToolExecutionPolicy policy) {
    policy.validate();
    std::lock_guard lock(policies_->mutex);
    policies_->fallback = std::move(policy);
}

void ToolExecutionPolicyRegistry::erase(std::string_view tool_name) {
    std::lock_guard lock(policies_->mutex);
    auto it = policies_->by_name.find(tool_name);
    if (it != policies_->by_name.end()) policies_->by_name.erase(it);
}

ToolExecutionPolicy ToolExecutionPolicyRegistry::resolve(std::string_view tool_name) const {
    std::lock_guard lock(policies_->mutex);
    auto it = policies_->by_name.find(tool_name);
    return it != policies_->by_name.end() ? it->second : policies_->fallback;
}

std::shared_ptr<ToolExecutionPolicyRegistry> ToolExecutionPolicyRegistry::process_default() {
    static const auto registry = std::make_shared<ToolExecutionPolicyRegistry>();
    return registry;
}

std::size_t ToolExecutionPolicyRegistry::waiting(std::string_view tool_name) const {
    const std::string tool(tool_name);
    return slots_->waiting(slot_key(resolve(tool), tool));
}

// ---- controller --------------------------------------------------------------

ToolExecutionController::ToolExecutionController(ToolExecutionControllerConfig config) : config_(std::move(config)) {}

ToolExecutionController::~ToolExecutionController() = default;

const ToolExecutionPolicyRegistry& ToolExecutionController::registry() const {
    if (config_.policies) return *config_.policies;
    static const auto fallback = ToolExecutionPolicyRegistry::process_default();
    return *fallback;
}

std::shared_ptr<ToolExecutionController> ToolExecutionController::process_default() {
    static const auto controller = std::make_shared<ToolExecutionController>(ToolExecutionControllerConfig{});
    return controller;
}

asio::awaitable<std::string> ToolExecutionController::execute(const std::string& tool_name, const json& args,
                                                              const graph::RunContext* run, ToolCallBody call) {
    const ToolExecutionPolicyRegistry& reg = registry();
    const ToolExecutionPolicy policy = reg.resolve(tool_name);
    std::string key = slot_key(policy, tool_name);
    ToolSlots& slots = reg.slots();
    // The slots outlive a registry replaced meanwhile.
    const std::shared_ptr<ToolSlots> hold = slots.shared_from_this();

    if (policy.concurrency != ToolConcurrency::SingleFlight) {
        ToolSlots::Permit permit =
            co_await slots.acquire(std::move(key), policy.limit(), policy.max_pending, tool_name, run);
        const std::shared_ptr<graph::CancelToken> alone;
        co_return co_await call(alone);
    }

    const std::string fingerprint = args.dump();
    std::shared_ptr<ToolSlots::Flight> led;
    while (std::shared_ptr<ToolSlots::Flight> joined = slots.join_or_lead(key, fingerprint, led)) {
        const bool landed = co_await slots.wait_for(joined, run);
        if (!landed) stopped_waiting(run, tool_name, "an identical call of another run");
        if (joined->abandoned) continue;  // nobody ran it: lead or join anew
        if (joined->error) std::rethrow_exception(joined->error);
        co_return joined->result;
    }
    bool ran = false;
    {
        // The leader's cancel is the leader's: the execution goes on while a
        // joiner still wants its outcome.
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        detail::CancelWatch leader_left(stop_of(run), executor, [hold, led] { hold->lose_interest(led); });
        try {
            ToolSlots::Permit permit = co_await slots.acquire(key, policy.limit(), policy.max_pending, tool_name, run);
            ran = true;
            led->result = co_await call(led->token);
        } catch (...) {
            led->error = std::current_exception();
            led->abandoned = !ran;
        }
    }
    slots.land(key, fingerprint, led);
    if (led->error) std::rethrow_exception(led->error);
    if (run != nullptr && run->cancelled()) {
        throw graph::CancelledException("zelmarik: run cancelled \u2014 after tool execution");
    }
    co_return led->result;
}

}  // namespace zelmarik
