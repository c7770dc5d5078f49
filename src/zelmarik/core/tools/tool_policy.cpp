// Tool execution policies, their registry and the controller that enforces
// them (see <zelmarik/core/tools/tool_policy.hpp>).
#include <zelmarik/core/tools/tool_policy.hpp>

#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "park.hpp"

namespace zelmarik {

namespace {

constexpr std::string_view kToolPlaceholder = "{tool}";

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

// Calls in flight and waiting, per resource key.
class ToolSlots : public std::enable_shared_from_this<ToolSlots> {
public:
    // One execution that identical SingleFlight calls share.
    struct Flight {
        bool done = false;
        std::string result;
        std::exception_ptr error;
        std::vector<detail::Waker> joiners;
    };

    struct Waiter {
        std::uint32_t limit;
        detail::Waker wake;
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

    // Waits for a slot of key. limit 0: no limit, nothing is counted.
    asio::awaitable<Permit> acquire(std::string key, std::uint32_t limit, std::uint32_t max_pending,
                                    const std::string& tool_name) {
        if (limit == 0) co_return Permit();
        bool overflow = false;
        bool granted = false;
        {
            std::lock_guard lock(mutex_);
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
            co_await detail::park([&](detail::Waker wake) {
                std::unique_lock lock(mutex_);
                Key& k = keys_[key];
                // A slot may have been freed between the two locks.
                if (k.waiters.empty() && k.running < limit) {
                    ++k.running;
                    lock.unlock();
                    wake();
                    return;
                }
                k.waiters.push_back(Waiter{limit, std::move(wake)});
            });
        }
        co_return Permit(shared_from_this(), std::move(key));
    }

    // The flight of identical calls to join, or null after registering a new
    // one (the caller then leads it).
    std::shared_ptr<Flight> join_or_lead(const std::string& key, const std::string& fingerprint,
                                         std::shared_ptr<Flight>& led) {
        std::lock_guard lock(mutex_);
        Key& k = keys_[key];
        auto [it, inserted] = k.flights.try_emplace(fingerprint);
        if (!inserted) return it->second;
        it->second = led = std::make_shared<Flight>();
        return nullptr;
    }

    asio::awaitable<void> wait_for(const std::shared_ptr<Flight>& flight) {
        co_await detail::park([&](detail::Waker wake) {
            std::unique_lock lock(mutex_);
            if (!flight->done) {
                flight->joiners.push_back(std::move(wake));
                return;
            }
            lock.unlock();
            wake();
        });
    }

    // Publishes the leader's outcome and wakes the joiners.
    void land(const std::string& key, const std::string& fingerprint, const std::shared_ptr<Flight>& flight) {
        std::vector<detail::Waker> joiners;
        {
            std::lock_guard lock(mutex_);
            flight->done = true;
            joiners.swap(flight->joiners);
            auto it = keys_.find(key);
            if (it != keys_.end()) {
                it->second.flights.erase(fingerprint);
                if (it->second.idle()) keys_.erase(it);
            }
        }
        for (auto& w : joiners) w();
    }

private:
    void release(const std::string& key) noexcept {
        std::vector<detail::Waker> wake;
        {
            std::lock_guard lock(mutex_);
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

    std::mutex mutex_;
    std::unordered_map<std::string, Key> keys_;
};

// ---- registry ----------------------------------------------------------------

struct ToolExecutionPolicyRegistry::Policies {
    mutable std::mutex mutex;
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
                                                              std::function<asio::awaitable<std::string>()> call) {
    const ToolExecutionPolicyRegistry& reg = registry();
    const ToolExecutionPolicy policy = reg.resolve(tool_name);
    std::string key = policy.concurrency == ToolConcurrency::Exclusive ? "exclusive:" + tool_name
                                                                        : policy.resource_key(tool_name);
    ToolSlots& slots = reg.slots();
    // The slots outlive a registry replaced meanwhile.
    const std::shared_ptr<ToolSlots> hold = slots.shared_from_this();

    if (policy.concurrency != ToolConcurrency::SingleFlight) {
        ToolSlots::Permit permit = co_await slots.acquire(std::move(key), policy.limit(), policy.max_pending, tool_name);
        co_return co_await call();
    }

    const std::string fingerprint = args.dump();
    std::shared_ptr<ToolSlots::Flight> led;
    if (std::shared_ptr<ToolSlots::Flight> joined = slots.join_or_lead(key, fingerprint, led)) {
        co_await slots.wait_for(joined);
        if (joined->error) std::rethrow_exception(joined->error);
        co_return joined->result;
    }
    try {
        ToolSlots::Permit permit = co_await slots.acquire(key, policy.limit(), policy.max_pending, tool_name);
        led->result = co_await call();
    } catch (...) {
        led->error = std::current_exception();
    }
    slots.land(key, fingerprint, led);
    if (led->error) std::rethrow_exception(led->error);
    co_return led->result;
}

}  // namespace zelmarik
