// The dispatch receipt stores, and the adapter through which a store written
// in Python serves the engine.
//
// The adapter holds no Python reference: the engine's shared pointer keeps
// only the adapter alive, and each call finds the Python instance that owns it
// again (none when it has gone: the operation then fails like a missing
// method). Each forwarded call takes the interpreter lock itself, so the
// engine may call it from any thread, one that never ran Python included.
#include <zelmarik/runtime_context/sqlite_stores.hpp>

#include <pybind11/stl.h>

#include "runtime_context/register.hpp"

namespace zelmarik::pybind {

namespace {

class PyDurableProviderDispatchReceiptStore : public DurableProviderDispatchReceiptStore {
public:
    using DurableProviderDispatchReceiptStore::persist;
    ProviderDispatchReceiptPutResult persist(const ProviderDispatchReceipt& receipt) override {
        PYBIND11_OVERRIDE_PURE(ProviderDispatchReceiptPutResult, DurableProviderDispatchReceiptStore, persist, receipt);
    }
    ProviderDispatchOutcomePutResult settle(std::string_view dispatch_id,
                                            const ProviderDispatchOutcomeReceipt& outcome) override {
        PYBIND11_OVERRIDE_PURE(ProviderDispatchOutcomePutResult, DurableProviderDispatchReceiptStore, settle,
                               dispatch_id, outcome);
    }
    std::optional<ProviderDispatchOutcomeReceipt> outcome(std::string_view dispatch_id,
                                                          std::string_view dispatch_receipt_id) override {
        PYBIND11_OVERRIDE_PURE(std::optional<ProviderDispatchOutcomeReceipt>, DurableProviderDispatchReceiptStore,
                               outcome, dispatch_id, dispatch_receipt_id);
    }
};

template <class S, class Cls>
void bind_outcome_operations(Cls& cls) {
    cls.def("settle",
            [](S& s, std::string_view dispatch_id, const ProviderDispatchOutcomeReceipt& outcome) {
                return s.settle(dispatch_id, outcome);
            })
        .def("outcome", [](S& s, std::string_view dispatch_id, std::string_view dispatch_receipt_id) {
            return s.outcome(dispatch_id, dispatch_receipt_id);
        });
}

}  // namespace

void register_receipt_stores(py::module_& m) {
    using Base = ProviderDispatchReceiptStore;
    py::class_<Base, std::shared_ptr<Base>>(m, "ProviderDispatchReceiptStore")
        .def("persist", [](Base& s, const ProviderDispatchReceipt& receipt) { return s.persist(receipt); })
        .def("state", [](Base& s, std::string_view dispatch_id) { return s.state(dispatch_id); });

    py::class_<DurableProviderDispatchReceiptStore, Base, std::shared_ptr<DurableProviderDispatchReceiptStore>,
               PyDurableProviderDispatchReceiptStore>(m, "DurableProviderDispatchReceiptStore")
        .def(py::init_alias<>());

    py::class_<InMemoryProviderDispatchReceiptStore, Base, std::shared_ptr<InMemoryProviderDispatchReceiptStore>> memory(
        m, "InMemoryProviderDispatchReceiptStore");
    memory.def(py::init<>());
    bind_outcome_operations<InMemoryProviderDispatchReceiptStore>(memory);

    py::class_<SQLiteProviderDispatchReceiptStore, DurableProviderDispatchReceiptStore,
               std::shared_ptr<SQLiteProviderDispatchReceiptStore>>
        sqlite(m, "SQLiteProviderDispatchReceiptStore");
    sqlite.def(py::init<std::string>(), py::arg("database_path"));
    bind_outcome_operations<SQLiteProviderDispatchReceiptStore>(sqlite);
}

}  // namespace zelmarik::pybind
