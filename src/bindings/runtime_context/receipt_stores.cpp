// The dispatch receipt stores, and the adapter through which a store written
// in Python serves the engine.
//
// The adapter holds no Python reference: the engine's shared pointer keeps
// only the adapter alive, and each call finds the Python instance that owns it
// again (none when it has gone: the operation then fails like a missing
// method). Each forwarded call takes the interpreter lock itself, so the
// engine may call it from any thread, one that never ran Python included.
#include <zelmarik/sqlite/sqlite_runtime_context.hpp>

#include <pybind11/stl.h>

#include "module/fs_path.hpp"
#include "module/overrides.hpp"
#include "module/thread_state.hpp"
#include "runtime_context/register.hpp"

namespace zelmarik::pybind {

namespace {

// Calls the Python method `name` of the instance that owns `self`, under the
// lock; without one (no such method, only the binding's own, or no owner any
// more) fails like a pure virtual call. The failure is raised after the lock
// is released, so it needs no Python state.
//
// `persist` and `settle` must answer with a put result: None is refused with
// a TypeError naming the method, so the store's fault is not taken for the
// caller's (a bare reference cast error reads as an argument mismatch of
// whatever binding call it comes back through).
template <class R, class... Args>
R call_python_store(const DurableProviderDispatchReceiptStore* self, const char* name, const char* missing,
                    const char* expected, Args&&... args) {
    {
        PythonLock lock;  // parks the thread once the interpreter is finalising
        py::function method = python_override<DurableProviderDispatchReceiptStore>(self, name);
        if (method) {
            py::object result = call_parking(method, std::forward<Args>(args)...);
            if (expected != nullptr && result.is_none()) {
                std::string qualname = name;
                try {
                    qualname = py::str(method.attr("__qualname__"));
                } catch (py::error_already_set&) {
                }
                throw py::type_error("receipt store method " + qualname + "() returned None; it must return a " +
                                     expected);
            }
            return py::detail::cast_safe<R>(std::move(result));
        }
    }
    throw std::runtime_error(missing);
}

class PyDurableProviderDispatchReceiptStore : public DurableProviderDispatchReceiptStore {
public:
    using DurableProviderDispatchReceiptStore::persist;
    ProviderDispatchReceiptPutResult persist(const ProviderDispatchReceipt& receipt) override {
        return call_python_store<ProviderDispatchReceiptPutResult>(
            this, "persist", "Tried to call pure virtual function \"DurableProviderDispatchReceiptStore::persist\"",
            "ProviderDispatchReceiptPutResult", receipt);
    }
    ProviderDispatchOutcomePutResult settle(std::string_view dispatch_id,
                                            const ProviderDispatchOutcomeReceipt& outcome) override {
        return call_python_store<ProviderDispatchOutcomePutResult>(
            this, "settle", "Tried to call pure virtual function \"DurableProviderDispatchReceiptStore::settle\"",
            "ProviderDispatchOutcomePutResult", dispatch_id, outcome);
    }
    std::optional<ProviderDispatchOutcomeReceipt> outcome(std::string_view dispatch_id,
                                                          std::string_view dispatch_receipt_id) override {
        return call_python_store<std::optional<ProviderDispatchOutcomeReceipt>>(
            this, "outcome", "Tried to call pure virtual function \"DurableProviderDispatchReceiptStore::outcome\"",
            nullptr, dispatch_id, dispatch_receipt_id);
    }
};

template <class S, class Cls>
void bind_outcome_operations(Cls& cls) {
    cls.def("settle",
            [](S& s, std::string_view dispatch_id, const ProviderDispatchOutcomeReceipt& outcome) {
                return s.settle(dispatch_id, outcome);
            }, py::arg("dispatch_id"), py::arg("outcome"))
        .def("outcome", [](S& s, std::string_view dispatch_id, std::string_view dispatch_receipt_id) {
            return s.outcome(dispatch_id, dispatch_receipt_id);
        }, py::arg("dispatch_id"), py::arg("dispatch_receipt_id"));
}

}  // namespace

void register_receipt_stores(py::module_& m) {
    using Base = ProviderDispatchReceiptStore;
    py::class_<Base, std::shared_ptr<Base>>(m, "ProviderDispatchReceiptStore")
        .def(
            "persist",
            [](Base& s, const ProviderDispatchReceipt& receipt) {
                BaseMethodCall base(s, "persist");
                return s.persist(receipt);
            },
            py::arg("receipt"))
        .def("state", [](Base& s, std::string_view dispatch_id) { return s.state(dispatch_id); }, py::arg("dispatch_id"));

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
    sqlite.def(py::init([](const FsPath& path) { return std::make_shared<SQLiteProviderDispatchReceiptStore>(path.value); }),
               py::arg("database_path"));
    bind_outcome_operations<SQLiteProviderDispatchReceiptStore>(sqlite);
}

}  // namespace zelmarik::pybind
