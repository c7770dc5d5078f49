// Runtime context: engine-side calls of the stores, from engine threads.
#include <atomic>
#include <cstdint>
#include <thread>

#include <pybind11/stl.h>

#include <zelmarik/core/errors.hpp>
#include <zelmarik/core/graph/cancel.hpp>
#include <zelmarik/core/provider.hpp>
#include <zelmarik/core/runtime_context/stores.hpp>

#include "testkit/testkit.hpp"

namespace zelmarik::testkit {
namespace {

// Runs fn(i) for i in [0, threads) on fresh threads without a Python thread
// state, the interpreter lock released meanwhile; rethrows the first error.
template <typename Fn>
void on_engine_threads(int threads, Fn&& fn) {
    if (threads < 1) throw std::invalid_argument("threads");
    std::vector<std::exception_ptr> errors(static_cast<std::size_t>(threads));
    {
        py::gil_scoped_release release;
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                try {
                    fn(t);
                } catch (...) {
                    errors[static_cast<std::size_t>(t)] = std::current_exception();
                }
            });
        }
        for (auto& th : pool) th.join();
    }
    for (auto& e : errors) {
        if (e) std::rethrow_exception(e);
    }
}

ProviderDispatchOutcomeStore& outcomes_of(const std::shared_ptr<ProviderDispatchReceiptStore>& store) {
    auto* o = dynamic_cast<ProviderDispatchOutcomeStore*>(store.get());
    if (o == nullptr) throw std::invalid_argument("the store keeps no outcomes");
    return *o;
}

std::shared_ptr<ProviderDispatchReceiptStore>& held() {
    static std::shared_ptr<ProviderDispatchReceiptStore> store;
    return store;
}

py::tuple exercise(const std::shared_ptr<ProviderDispatchReceiptStore>& store, const ProviderDispatchReceipt& receipt,
                   const ProviderDispatchOutcomeReceipt& outcome) {
    if (!store) throw std::invalid_argument("no store");
    ProviderDispatchReceiptPutResult persisted{};
    ProviderDispatchOutcomePutResult settled{};
    std::optional<ProviderDispatchOutcomeReceipt> read;
    ProviderDispatchState state{};
    on_engine_threads(1, [&](int) {
        persisted = store->persist("run-1", receipt);
        settled = outcomes_of(store).settle(outcome.dispatch_id(), outcome);
        read = outcomes_of(store).outcome(outcome.dispatch_id(), receipt.id());
        state = store->state("run-1", receipt.dispatch_id());
    });
    return py::make_tuple(persisted, settled, read, state);
}

void register_runtime_context(py::module_& m) {
    // What the engine gets from a receipt store: persist, settle, outcome and
    // state, called once each from one engine thread.
    m.def("receipt_store_from_engine_thread", &exercise);
    // An engine share of a store that outlives its Python object.
    m.def("hold_receipt_store", [](std::shared_ptr<ProviderDispatchReceiptStore> store) { held() = std::move(store); });
    m.def("held_receipt_store_from_engine_thread",
          [](const ProviderDispatchReceipt& receipt, const ProviderDispatchOutcomeReceipt& outcome) {
              return exercise(held(), receipt, outcome);
          });
    m.def("release_held_receipt_store", [] { held().reset(); });
    // Persists every receipt, spread over `threads` engine threads.
    m.def("persist_concurrently",
          [](const std::shared_ptr<ProviderDispatchReceiptStore>& store,
             const std::vector<ProviderDispatchReceipt>& receipts, int threads) {
              std::vector<ProviderDispatchReceiptPutResult> results(receipts.size());
              on_engine_threads(threads, [&](int t) {
                  for (std::size_t i = static_cast<std::size_t>(t); i < receipts.size(); i += threads) {
                      results[i] = store->persist(receipts[i]);
                  }
              });
              return results;
          });
    // Appends each feed's records in order, one engine thread per feed.
    m.def("append_concurrently",
          [](const std::shared_ptr<ContextStore>& store, const std::vector<ContextStoreFeed>& feeds,
             const std::vector<std::vector<RuntimeHistoryRecord>>& records) {
              if (feeds.size() != records.size()) throw std::invalid_argument("one list of records per feed");
              std::vector<std::vector<ContextStoreAppendResult>> results(feeds.size());
              on_engine_threads(static_cast<int>(feeds.size()), [&](int t) {
                  const auto i = static_cast<std::size_t>(t);
                  for (const auto& r : records[i]) results[i].push_back(store->append_history(feeds[i], r, std::nullopt));
              });
              return results;
          });
}

Registrar registrar_runtime_context(&register_runtime_context);

}  // namespace
}  // namespace zelmarik::testkit

namespace zelmarik::testkit {
namespace {

// Answers "done" after `seconds`, unless the call's cancel token is cancelled
// first: then it stops at once with the run's cancellation. Counts the calls
// it has begun, so that a test can cancel once the provider has the call.
class WaitingProvider : public Provider {
public:
    explicit WaitingProvider(double seconds) : seconds_(seconds) {}
    ChatCompletion complete(const CompletionParams& params) override {
        calls.fetch_add(1);
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds_);
        while (std::chrono::steady_clock::now() < until) {
            if (params.cancel_token && params.cancel_token->is_cancelled()) {
                throw graph::CancelledException("zelmarik: run cancelled during the model call");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ChatCompletion c;
        c.message.role = "assistant";
        c.message.content = "done";
        return c;
    }
    std::string get_name() const override { return "waiting"; }

    std::atomic<std::uint64_t> calls{0};

private:
    double seconds_;
};

void register_waiting_provider(py::module_& m) {
    m.def("make_waiting_provider",
          [](double seconds) -> std::shared_ptr<Provider> { return std::make_shared<WaitingProvider>(seconds); });
    m.def("waiting_provider_calls", [](const std::shared_ptr<Provider>& provider) -> std::uint64_t {
        auto* waiting = dynamic_cast<WaitingProvider*>(provider.get());
        if (waiting == nullptr) throw std::invalid_argument("not a waiting provider");
        return waiting->calls.load();
    });
}

Registrar waiting_registrar(&register_waiting_provider);

}  // namespace
}  // namespace zelmarik::testkit
