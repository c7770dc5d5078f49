// Engine checkpointing: a store the Python surface cannot make.
#include <pybind11/stl.h>

#include <zelmarik/core/graph/checkpoint.hpp>
#include <zelmarik/core/graph/in_memory_checkpoint_store.hpp>

#include "testkit/testkit.hpp"

namespace zelmarik::testkit {
namespace {

// Keeps checkpoints but no pending writes, as a native store written without
// the pending-write operations would.
class CheckpointsOnlyStore final : public graph::InMemoryCheckpointStore {
public:
    // Each pending write offered is thrown away and counted in dropped, so a test can read how
    // many writes the engine tried to keep.
    void put_writes(const std::string&, const std::string&, const graph::PendingWrite&) override { ++dropped; }
    std::vector<graph::PendingWrite> get_writes(const std::string&, const std::string&) override { return {}; }
    void clear_writes(const std::string&, const std::string&) override {}
    // Saves the checkpoint through the in-memory base class but keeps none of the writes that came
    // with it, adding their count to dropped; the bool argument is ignored.
    void save_with_writes(const graph::Checkpoint& checkpoint, const std::vector<graph::PendingWrite>& writes,
                          bool) override {
        save(checkpoint);
        dropped += static_cast<int>(writes.size());
    }
    // Tells the engine that this store keeps no pending writes.
    bool keeps_pending_writes() const noexcept override { return false; }

    int dropped = 0;
};

void register_engine_checkpoints(py::module_& m) {
    m.def("checkpoints_only_store", []() -> std::shared_ptr<graph::CheckpointStore> {
        return std::make_shared<CheckpointsOnlyStore>();
    });
    m.def("dropped_writes", [](const std::shared_ptr<graph::CheckpointStore>& store) {
        // Only stores made by checkpoints_only_store pass this cast; any other CheckpointStore
        // raises invalid_argument, which pybind11 turns into a Python ValueError.
        auto* s = dynamic_cast<CheckpointsOnlyStore*>(store.get());
        if (s == nullptr) throw std::invalid_argument("not a checkpoints_only_store");
        return s->dropped;
    });
}

Registrar registrar_engine_checkpoints(&register_engine_checkpoints);

}  // namespace
}  // namespace zelmarik::testkit
