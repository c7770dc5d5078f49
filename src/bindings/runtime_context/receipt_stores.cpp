// The dispatch receipt stores, and the adapter through which a store written
// in Python serves the engine.
//
// The adapter holds no Python reference: the engine's shared pointer keeps
// only the adapter alive, and each call finds the Python instance that owns it
// again (none when it has gone: the operation then fails like a missing
// method). Each forwarded call takes the interpreter lock itself, so the
// engine may call it from any thread, one that never ran Python included.
#include <zelmarik/sqlite/sqlite_runtime_context.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <pybind11/stl.h>

#include "module/fs_path.hpp"
#include "module/overrides.hpp"
#include "module/thread_state.hpp"
#include "runtime_context/register.hpp"

namespace zelmarik::pybind {

namespace {

// "<Class>.<method>" of a store method, for its errors.
std::string store_method_name(const py::function& method, const char* name) {
    try {
        return py::str(method.attr("__qualname__"));
    } catch (py::error_already_set&) {
        return name;
    }
}

// A put result that names a member of its enumeration.
bool names_a_result(ProviderDispatchReceiptPutResult r) {
    return r == ProviderDispatchReceiptPutResult::Stored || r == ProviderDispatchReceiptPutResult::AlreadyPresent ||
           r == ProviderDispatchReceiptPutResult::Conflict;
}
bool names_a_result(ProviderDispatchOutcomePutResult r) {
    return r == ProviderDispatchOutcomePutResult::Stored || r == ProviderDispatchOutcomePutResult::AlreadyPresent ||
           r == ProviderDispatchOutcomePutResult::Conflict || r == ProviderDispatchOutcomePutResult::MissingDispatch;
}
bool names_a_result(ProviderDispatchState r) {
    switch (r) {
        case ProviderDispatchState::Unavailable:
        case ProviderDispatchState::Missing:
        case ProviderDispatchState::AdmittedPending:
        case ProviderDispatchState::Succeeded:
        case ProviderDispatchState::Failed:
        case ProviderDispatchState::ReconciliationRequired: return true;
    }
    return false;
}
// A receipt id is "" (none, or not known) or a dispatch receipt's id.
bool names_a_receipt(std::string_view id) {
    static constexpr std::string_view prefix = "dispatch_";
    if (id.empty()) return true;
    if (id.size() != prefix.size() + 64 || id.substr(0, prefix.size()) != prefix) return false;
    for (char c : id.substr(prefix.size())) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}
bool names_a_result(const ProviderDispatchHeld& r) {
    return names_a_result(r.state) && names_a_receipt(r.receipt_id);
}
template <class R>
bool names_a_result(const R&) {
    return true;
}

// Calls the Python method `name` of the instance that owns `self` (found by
// python_override), under the lock. Without one, `absent` answers once the
// lock is released (so it needs no Python state): the base class's own
// answer for a method a store may leave out, or the failure of a pure
// virtual call.
//
// What the method returns must be what the engine expects (`expected`, a
// put result naming a member, or for `outcome` an outcome or None): anything
// else is a TypeError naming the method, what it returned and what was
// expected, so the store's fault is not taken for the caller's (a bare cast
// error reads as an argument mismatch of whatever binding call it comes back
// through, and an unnamed put result as a refusal).
template <class R, class Absent, class... Args>
R call_python_store(const DurableProviderDispatchReceiptStore* self, const char* name, const char* expected,
                    Absent absent, Args&&... args) {
    {
        PythonLock lock;  // parks the thread once the interpreter is finalising
        py::function method = python_override<DurableProviderDispatchReceiptStore>(self, name);
        if (method) {
            parked_object result = call_parking(method, std::forward<Args>(args)...);
            auto refuse = [&](const std::string& returned) {
                return py::type_error("receipt store method " + store_method_name(method, name) + "() returned " +
                                      returned + "; it must return " + expected);
            };
            if (result.is_none() && !std::is_same_v<R, std::optional<ProviderDispatchOutcomeReceipt>>) {
                throw refuse("None");
            }
            std::optional<R> value;
            try {
                value.emplace(py::cast<R>(result));
            } catch (py::cast_error&) {
                throw refuse("a value of type " + std::string(py::str(py::type::handle_of(result).attr("__name__"))));
            }
            if (!names_a_result(*value)) throw refuse(std::string(py::repr(result)) + ", which names no result");
            return std::move(*value);
        }
    }
    return absent();
}

// The answer of a method every store must define, when a store has none.
template <class R>
auto pure(const char* name) {
    return [name]() -> R {
        throw std::runtime_error(std::string("Tried to call pure virtual function \"DurableProviderDispatchReceiptStore::") +
                                 name + "\"");
    };
}

class PyDurableProviderDispatchReceiptStore : public DurableProviderDispatchReceiptStore {
public:
    using DurableProviderDispatchReceiptStore::persist;
    ProviderDispatchReceiptPutResult persist(const ProviderDispatchReceipt& receipt) override {
        return call_python_store<ProviderDispatchReceiptPutResult>(
            this, "persist", "a ProviderDispatchReceiptPutResult", pure<ProviderDispatchReceiptPutResult>("persist"),
            receipt);
    }
    using DurableProviderDispatchReceiptStore::state;
    // A store that defines no state() answers Unavailable, as the base does:
    // a routed call then finds its id without looking past a Failed one.
    ProviderDispatchState state(std::string_view dispatch_id) override {
        return call_python_store<ProviderDispatchState>(
            this, "state", "a ProviderDispatchState",
            [&] { return DurableProviderDispatchReceiptStore::state(dispatch_id); }, dispatch_id);
    }
    // A store that defines no held() answers its state() and no receipt id,
    // as the base does: a dispatch id it holds for another request, admitted
    // and never settled, is then refused without being marked
    // ReconciliationRequired (the engine cannot name the receipt the
    // outcome must be sealed for).
    ProviderDispatchHeld held(std::string_view dispatch_id) override {
        return call_python_store<ProviderDispatchHeld>(
            this, "held", "a ProviderDispatchHeld",
            [&] { return DurableProviderDispatchReceiptStore::held(dispatch_id); }, dispatch_id);
    }
    ProviderDispatchOutcomePutResult settle(std::string_view dispatch_id,
                                            const ProviderDispatchOutcomeReceipt& outcome) override {
        return call_python_store<ProviderDispatchOutcomePutResult>(
            this, "settle", "a ProviderDispatchOutcomePutResult", pure<ProviderDispatchOutcomePutResult>("settle"),
            dispatch_id, outcome);
    }
    std::optional<ProviderDispatchOutcomeReceipt> outcome(std::string_view dispatch_id,
                                                          std::string_view dispatch_receipt_id) override {
        return call_python_store<std::optional<ProviderDispatchOutcomeReceipt>>(
            this, "outcome", "a ProviderDispatchOutcomeReceipt or None",
            pure<std::optional<ProviderDispatchOutcomeReceipt>>("outcome"), dispatch_id, dispatch_receipt_id);
    }
};

template <class S, class Cls>
void bind_outcome_operations(Cls& cls) {
    cls.def("settle",
            [](S& s, std::string_view dispatch_id, const ProviderDispatchOutcomeReceipt& outcome) {
                return s.settle(dispatch_id, outcome);
            }, py::arg("dispatch_id"), py::arg("outcome"), py::pos_only())
        .def("outcome", [](S& s, std::string_view dispatch_id, std::string_view dispatch_receipt_id) {
            return s.outcome(dispatch_id, dispatch_receipt_id);
        }, py::arg("dispatch_id"), py::arg("dispatch_receipt_id"), py::pos_only());
}

}  // namespace

void register_receipt_stores(py::module_& m) {
    py::class_<ProviderDispatchHeld>(m, "ProviderDispatchHeld",
        "What a receipt store holds under a dispatch id: its state and the id of the receipt admitted under it "
        "(\"\" when there is none).")
        .def(py::init([](ProviderDispatchState state, std::string receipt_id) {
                 return ProviderDispatchHeld{state, std::move(receipt_id)};
             }),
             py::arg("state"), py::arg("receipt_id") = "")
        .def_readonly("state", &ProviderDispatchHeld::state)
        .def_readonly("receipt_id", &ProviderDispatchHeld::receipt_id)
        .def("__repr__", [](py::handle self) {
            return "ProviderDispatchHeld(state=" + std::string(py::repr(self.attr("state"))) +
                   ", receipt_id=" + std::string(py::repr(self.attr("receipt_id"))) + ")";
        });

    using Base = ProviderDispatchReceiptStore;
    py::class_<Base, std::shared_ptr<Base>>(m, "ProviderDispatchReceiptStore",
        "Where dispatch receipts and their outcomes are journaled.")
        .def("persist",
             [](Base& s, const ProviderDispatchReceipt& receipt) {
                 BaseMethodCall base(s, "persist");
                 return s.persist(receipt);
             },
             py::arg("receipt"), py::pos_only())
        .def("state",
             [](Base& s, std::string_view dispatch_id) {
                 BaseMethodCall base(s, "state");
                 return s.state(dispatch_id);
             },
             py::arg("dispatch_id"), py::pos_only())
        .def("held",
             [](Base& s, std::string_view dispatch_id) {
                 BaseMethodCall base(s, "held");
                 return s.held(dispatch_id);
             },
             py::arg("dispatch_id"), py::pos_only());

    py::class_<DurableProviderDispatchReceiptStore, Base, std::shared_ptr<DurableProviderDispatchReceiptStore>,
               PyDurableProviderDispatchReceiptStore>(m, "DurableProviderDispatchReceiptStore",
        "A dispatch receipt store that outlives the process; subclass it in Python to keep receipts your own way.")
        .def(py::init_alias<>());

    py::class_<InMemoryProviderDispatchReceiptStore, Base, std::shared_ptr<InMemoryProviderDispatchReceiptStore>> memory(
        m, "InMemoryProviderDispatchReceiptStore",
        "A dispatch receipt store in process memory.");
    memory.def(py::init<>());
    bind_outcome_operations<InMemoryProviderDispatchReceiptStore>(memory);

    py::class_<SQLiteProviderDispatchReceiptStore, DurableProviderDispatchReceiptStore,
               std::shared_ptr<SQLiteProviderDispatchReceiptStore>>
        sqlite(m, "SQLiteProviderDispatchReceiptStore",
        "A dispatch receipt store in an SQLite file.");
    sqlite.def(py::init([](const FsPath& path) { return std::make_shared<SQLiteProviderDispatchReceiptStore>(path.value); }),
               py::arg("database_path"));
    bind_outcome_operations<SQLiteProviderDispatchReceiptStore>(sqlite);
}

}  // namespace zelmarik::pybind
