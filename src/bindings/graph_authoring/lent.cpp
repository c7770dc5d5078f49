#include "graph_authoring/lent.hpp"

#include <string>

namespace zelmarik::pybind {

void throw_expired_view(const char* what) {
    PyErr_SetString(PyExc_ReferenceError,
                    (std::string(what) + " is only valid during the call that received it").c_str());
    throw py::error_already_set();
}

LentScope::LentScope() : lease_(std::make_shared<Lease>()) {}

LentScope::~LentScope() { revoke(); }

void LentScope::revoke() noexcept {
    if (!lease_->valid) return;
    lease_->valid = false;
    // Dropping the cached views may free them; they hold the lease, not the
    // other way round any more.
    py::object state = std::move(lease_->state_view);
    py::object ctx = std::move(lease_->ctx_view);
    lease_->state_record = nullptr;
    lease_->ctx_record = nullptr;
}

namespace {

// The lease's view of record, made on first use.
template <class T>
py::object lend(const std::shared_ptr<Lease>& lease, const T& record, const void*& cached_record,
                py::object& cached_view) {
    if (!lease->valid) throw_expired_view(LentView<T>::kName);
    if (cached_record != &record || !cached_view) {
        cached_view = py::cast(LentView<T>{lease, &record});
        cached_record = &record;
    }
    return cached_view;
}

}  // namespace

py::object lend_state(const std::shared_ptr<Lease>& lease, const graph::GraphState& state) {
    return lend(lease, state, lease->state_record, lease->state_view);
}

py::object lend_run_context(const std::shared_ptr<Lease>& lease, const graph::RunContext& ctx) {
    return lend(lease, ctx, lease->ctx_record, lease->ctx_view);
}

py::object LentScope::state(const graph::GraphState& state) { return lend_state(lease_, state); }

py::object LentScope::run_context(const graph::RunContext& ctx) { return lend_run_context(lease_, ctx); }

py::object LentScope::node_input(const graph::NodeInput& input) {
    if (!lease_->valid) throw_expired_view("NodeInput");
    return py::cast(NodeInputView{lease_, input});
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
