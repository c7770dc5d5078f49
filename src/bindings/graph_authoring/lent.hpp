#pragma once
// Records the engine lends to a Python callback for one call (a node's input,
// its state and run context, a condition's state) reach Python as views that
// refer to the engine's records without owning them. A LentScope hands them
// out and revokes them when it ends: from then on every use of such a view
// raises ReferenceError instead of touching records that may be gone.
//
//     py::gil_scoped_acquire gil;
//     LentScope scope;                                   // after the lock
//     py::object r = node.attr("run")(scope.node_input(input));
//     ... convert r ...
//     // ~LentScope revokes the views, with the lock still held
#include <memory>

#include "module/pybind11_checked.hpp"

#include <zelmarik/core/graph/context.hpp>
#include <zelmarik/core/graph/state.hpp>

namespace zelmarik::pybind {

namespace py = ::pybind11;

// Shared by a scope and the views it lent; read and written under the
// interpreter lock only.
struct Lease {
    bool valid = true;
    // One Python view per record, so that two reads give the same object.
    const void* state_record = nullptr;
    py::object state_view;
    const void* ctx_record = nullptr;
    py::object ctx_view;
    // The C++ objects of the two views (LentView<GraphState> and
    // LentView<RunContext>), to point them at another record.
    void* state_cpp = nullptr;
    void* ctx_cpp = nullptr;
};

// Raises ReferenceError naming what was used after its call returned.
[[noreturn]] void throw_expired_view(const char* what);

// The classes that Python sees as GraphState and RunContext: a lent record.
template <class T>
struct LentView {
    static const char* const kName;
    std::shared_ptr<Lease> lease;
    const T* record;
    const T& get() const {
        if (!lease || !lease->valid || record == nullptr) throw_expired_view(kName);
        return *record;
    }
};

template <>
inline const char* const LentView<graph::GraphState>::kName = "GraphState";
template <>
inline const char* const LentView<graph::RunContext>::kName = "RunContext";

using GraphStateView = LentView<graph::GraphState>;
using RunContextView = LentView<graph::RunContext>;

// The class that Python sees as NodeInput.
struct NodeInputView {
    std::shared_ptr<Lease> lease;
    graph::NodeInput input;  // the pointers, copied; what they point to is lent
    const graph::NodeInput& get() const {
        if (!lease || !lease->valid) throw_expired_view("NodeInput");
        return input;
    }
};

// The views of a call that Python let go of entirely, kept for the next call
// of the same callback (a node's run): building them anew is most of what a
// call costs beyond the Python code itself. A view is reused only when
// nothing but the spare refers to it or to its lease, so no view that Python
// kept can come back to life. Read and written under the interpreter lock;
// drop it with the lock held.
class LentSpare {
public:
    LentSpare() = default;
    ~LentSpare() { clear(); }
    LentSpare(const LentSpare&) = delete;
    LentSpare& operator=(const LentSpare&) = delete;

    // Drops the kept views (with the lock held).
    void clear() noexcept;
    // Leaves the kept views to a finalised interpreter, touching none.
    void abandon() noexcept;

private:
    friend class LentScope;
    std::shared_ptr<Lease> lease;
    py::object input_view;
    NodeInputView* input = nullptr;  // the C++ side of input_view
};

// Lends records to Python for the duration of one call. Make and destroy it
// with the interpreter lock held, on one thread; the lent records must outlive
// the scope.
class LentScope {
public:
    LentScope();
    // Takes its views from spare when it holds some, and gives them back at
    // the end when the call kept no reference to them.
    explicit LentScope(LentSpare& spare);
    ~LentScope();
    LentScope(const LentScope&) = delete;
    LentScope& operator=(const LentScope&) = delete;

    // A Python NodeInput view of input (whose state, ctx and stream callback
    // are lent as well).
    py::object node_input(const graph::NodeInput& input);
    // A Python GraphState view of state (the same object for the same record
    // within this scope).
    py::object state(const graph::GraphState& state);
    // A Python RunContext view of ctx (likewise).
    py::object run_context(const graph::RunContext& ctx);

    // Ends the loan early; the destructor does it otherwise. Idempotent.
    void revoke() noexcept;

    const std::shared_ptr<Lease>& lease() const noexcept { return lease_; }

private:
    // Whether the views lent through this scope can be lent again: nothing
    // but this scope (and the views it caches) refers to the lease.
    bool reusable() const noexcept;

    std::shared_ptr<Lease> lease_;
    LentSpare* spare_ = nullptr;
    py::object input_view_;
    NodeInputView* input_ = nullptr;
};

// The views of one record under lease (cached per lease, so two reads give
// the same object while the lease lasts); ReferenceError once it has ended.
py::object lend_state(const std::shared_ptr<Lease>& lease, const graph::GraphState& state);
py::object lend_run_context(const std::shared_ptr<Lease>& lease, const graph::RunContext& ctx);

// The Python callable that NodeInput.stream_cb hands out: calls *cb with a
// GraphEvent while the lease is valid, raises ReferenceError afterwards.
py::object lent_stream_callback(const std::shared_ptr<Lease>& lease, const graph::StreamCallback* cb);

}  // namespace zelmarik::pybind
