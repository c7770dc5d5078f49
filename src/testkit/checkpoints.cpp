// Checkpoint stores: engine-side calls the public surface cannot make.
#include <thread>

#include <pybind11/stl.h>

#include <zelmarik/core/graph/checkpoint.hpp>
#include <zelmarik/core/graph/in_memory_checkpoint_store.hpp>
#include <zelmarik/core/graph/sql_checkpoints.hpp>

#include "testkit/engine_thread.hpp"
#include "testkit/testkit.hpp"

namespace zelmarik::testkit {
namespace {

using graph::Checkpoint;
using graph::CheckpointStore;
using graph::PendingWrite;
using StorePtr = std::shared_ptr<CheckpointStore>;

// Exposes calls on a CheckpointStore that the public API does not offer.
void register_checkpoints(py::module_& m) {
    // Distinct stored channel values of any built-in store.
    m.def("store_blob_count", [](const StorePtr& store) -> std::size_t {
        // Only the two built-in stores report blob_count; any other store is refused with
        // invalid_argument.
        if (auto* s = dynamic_cast<graph::InMemoryCheckpointStore*>(store.get())) return s->blob_count();
        if (auto* s = dynamic_cast<graph::SqlCheckpointStore*>(store.get())) return s->blob_count();
        throw std::invalid_argument("not a built-in store");
    });
    m.def("keeps_pending_writes", [](const StorePtr& store) { return store->keeps_pending_writes(); });
    m.def(
        "save_with_writes",
        [](const StorePtr& store, const Checkpoint& cp, const std::vector<PendingWrite>& writes, bool clear_parent) {
            store->save_with_writes(cp, writes, clear_parent);
        },
        py::arg("store"), py::arg("checkpoint"), py::arg("writes"), py::arg("clear_parent_writes"));
    // Every operation once from an engine thread; returns what the loads gave.
    m.def("exercise_on_engine_thread", [](const StorePtr& store, const Checkpoint& cp, const PendingWrite& w) {
        // The results are filled in on the engine thread and converted to Python only after
        // on_engine_thread returns.
        std::optional<Checkpoint> latest, by_id;
        std::vector<Checkpoint> listed;
        std::vector<PendingWrite> writes, after_clear;
        on_engine_thread([&] {
            // The order matters: the save comes first so the loads can find cp, and the second
            // get_writes follows clear_writes to show what clearing left.
            store->save(cp);
            latest = store->load_latest(cp.thread_id);
            by_id = store->load_by_id(cp.id);
            listed = store->list(cp.thread_id, 10);
            store->put_writes(cp.thread_id, cp.id, w);
            writes = store->get_writes(cp.thread_id, cp.id);
            store->clear_writes(cp.thread_id, cp.id);
            after_clear = store->get_writes(cp.thread_id, cp.id);
        });
        return py::make_tuple(latest, by_id, listed, writes, after_clear);
    });
    // Saves the checkpoints from `threads` engine threads at once (checkpoint
    // i on thread i % threads), each followed by a put_writes and a load.
    m.def("save_concurrently", [](const StorePtr& store, const std::vector<Checkpoint>& cps, int threads) {
        // With threads=0 the stride i += threads would never advance, so counts below 1 are
        // refused.
        if (threads < 1) throw std::invalid_argument("threads");
        // One slot per thread, so no two threads write to the same entry.
        std::vector<std::exception_ptr> errors(static_cast<std::size_t>(threads));
        {
            py::gil_scoped_release release;
            std::vector<std::thread> pool;
            for (int t = 0; t < threads; ++t) {
                // With 5 checkpoints and 2 threads, thread 0 saves 0, 2 and 4, and thread 1 saves
                // 1 and 3.
                pool.emplace_back([&, t] {
                    try {
                        for (std::size_t i = static_cast<std::size_t>(t); i < cps.size(); i += threads) {
                            store->save(cps[i]);
                            PendingWrite w;
                            w.task_id = "task-" + std::to_string(i);
                            store->put_writes(cps[i].thread_id, cps[i].id, w);
                            // Each save must be visible to a load on the same thread right away; a
                            // miss ends that thread's loop with an error.
                            if (!store->load_by_id(cps[i].id)) throw std::runtime_error("lost " + cps[i].id);
                        }
                    } catch (...) {
                        errors[static_cast<std::size_t>(t)] = std::current_exception();
                    }
                });
            }
            for (auto& th : pool) th.join();
        }
        // Every thread has been joined before this loop; only the error of the lowest-numbered
        // failing thread is rethrown.
        for (auto& e : errors) {
            if (e) std::rethrow_exception(e);
        }
    });
    // One operation from an engine thread, by name, for error paths.
    m.def("call_on_engine_thread", [](const StorePtr& store, const std::string& op, const Checkpoint& cp) {
        // Unknown names are refused with invalid_argument from inside the engine-thread call.
        on_engine_thread([&] {
            if (op == "save") store->save(cp);
            else if (op == "load_latest") (void)store->load_latest(cp.thread_id);
            else if (op == "list") (void)store->list(cp.thread_id, 5);
            else if (op == "put_writes") store->put_writes(cp.thread_id, cp.id, PendingWrite{});
            else if (op == "get_writes") (void)store->get_writes(cp.thread_id, cp.id);
            else throw std::invalid_argument(op);
        });
    });
}

Registrar registrar_checkpoints(&register_checkpoints);

}  // namespace
}  // namespace zelmarik::testkit
