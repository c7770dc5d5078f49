// Views lent to Python for the length of one call (node inputs, state): using one
// after the call raises ReferenceError instead of touching freed engine memory.
#include "graph_authoring/lent.hpp"

#include <string>

#include "module/view_access.hpp"

namespace zelmarik::pybind {

void throw_expired_view(const char* what) {
    PyErr_SetString(PyExc_ReferenceError,
                    (std::string(what) + " is only valid during the call that received it").c_str());
    throw_python_failure();
}

namespace {

// Only the caller refers to obj: one reference, and no weak reference.
bool only_ours(PyObject* obj) noexcept { return nobody_else_refers(obj); }

}  // namespace

LentScope::LentScope() : lease_(std::make_shared<Lease>()) {}

LentScope::LentScope(LentSpare& spare) : spare_(&spare) {
    if (spare.lease) {
        lease_ = std::move(spare.lease);
        input_view_ = std::move(spare.input_view);
        input_ = spare.input;
        spare.input = nullptr;
        lease_->valid = true;
    } else {
        lease_ = std::make_shared<Lease>();
    }
}

LentScope::~LentScope() {
    if (spare_ != nullptr && !spare_->lease && lease_->valid && reusable()) {
        // Nobody else can see these views: they wait, revoked, for the next call.
        lease_->valid = false;
        spare_->lease = std::move(lease_);
        spare_->input_view = std::move(input_view_);
        spare_->input = input_;
        return;
    }
    revoke();
}

bool LentScope::reusable() const noexcept {
    long holders = 1;  // this scope
    const py::object* views[] = {&input_view_, &lease_->state_view, &lease_->ctx_view};
    for (const py::object* view : views) {
        if (!*view) continue;
        if (!only_ours(view->ptr())) return false;
        ++holders;  // each view holds the lease
    }
    return lease_.use_count() == holders;
}

void LentSpare::clear() noexcept {
    if (lease) {
        // The cached views hold the lease that holds them: break the cycle.
        py::object state = std::move(lease->state_view);
        py::object ctx = std::move(lease->ctx_view);
        lease.reset();
    }
    input_view = py::object();
    input = nullptr;
}

void LentSpare::abandon() noexcept {
    if (lease) {
        (void)lease->state_view.release();
        (void)lease->ctx_view.release();
        lease.reset();
    }
    (void)input_view.release();
    input = nullptr;
}

void LentScope::revoke() noexcept {
    if (!lease_->valid) return;
    lease_->valid = false;
    // Dropping the cached views may free them; they hold the lease, not the
    // other way round any more.
    py::object state = std::move(lease_->state_view);
    py::object ctx = std::move(lease_->ctx_view);
    lease_->state_record = nullptr;
    lease_->ctx_record = nullptr;
    lease_->state_cpp = nullptr;
    lease_->ctx_cpp = nullptr;
}

namespace {

// The lease's view of record, made on first use. A cached view of another
// record that nobody else holds is pointed at this one instead.
template <class T>
py::object lend(const std::shared_ptr<Lease>& lease, const T& record, const void*& cached_record,
                py::object& cached_view, void*& cached_cpp) {
    if (!lease->valid) throw_expired_view(LentView<T>::kName);
    if (cached_view && cached_record == &record) return cached_view;
    if (cached_view && cached_cpp != nullptr && only_ours(cached_view.ptr())) {
        static_cast<LentView<T>*>(cached_cpp)->record = &record;
    } else {
        cached_view = py::cast(LentView<T>{lease, &record});
        cached_cpp = cached_view.cast<LentView<T>*>();
    }
    cached_record = &record;
    return cached_view;
}

}  // namespace

py::object lend_state(const std::shared_ptr<Lease>& lease, const graph::GraphState& state) {
    return lend(lease, state, lease->state_record, lease->state_view, lease->state_cpp);
}

py::object lend_run_context(const std::shared_ptr<Lease>& lease, const graph::RunContext& ctx) {
    return lend(lease, ctx, lease->ctx_record, lease->ctx_view, lease->ctx_cpp);
}

py::object LentScope::state(const graph::GraphState& state) { return lend_state(lease_, state); }

py::object LentScope::run_context(const graph::RunContext& ctx) { return lend_run_context(lease_, ctx); }

py::object LentScope::node_input(const graph::NodeInput& input) {
    if (!lease_->valid) throw_expired_view("NodeInput");
    if (input_view_ && only_ours(input_view_.ptr())) {
        input_->input = input;
        return input_view_;
    }
    py::object view = py::cast(NodeInputView{lease_, input});
    if (spare_ != nullptr && !input_view_) {
        input_view_ = view;
        input_ = view.cast<NodeInputView*>();
    }
    return view;
}

py::object lent_stream_callback(const std::shared_ptr<Lease>& lease, const graph::StreamCallback* cb) {
    return py::cpp_function(
        [lease, cb](const graph::GraphEvent& event) {
            if (!lease->valid || cb == nullptr) throw_expired_view("stream_cb");
            (*cb)(event);
        },
        py::arg("event"));
}

}  // namespace zelmarik::pybind
