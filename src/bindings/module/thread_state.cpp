#include "module/thread_state.hpp"

#include <Python.h>

#include "module/keepalive.hpp"

namespace zelmarik::pybind {

namespace {

class ThreadState {
public:
    void keep() noexcept {
        if (state_ != nullptr) return;
        if (!interpreter_alive() || PyGILState_GetThisThreadState() != nullptr) return;
        gilstate_ = PyGILState_Ensure();
        state_ = PyEval_SaveThread();
    }

    ~ThreadState() {
        if (state_ == nullptr) return;
        // A thread that takes the lock of a finalising interpreter never
        // returns; abandon the state instead.
        if (!interpreter_alive()) return;
        PyEval_RestoreThread(state_);
        PyGILState_Release(gilstate_);
    }

private:
    PyThreadState* state_ = nullptr;
    PyGILState_STATE gilstate_{};
};

thread_local ThreadState this_thread;

}  // namespace

void keep_thread_state() noexcept { this_thread.keep(); }

}  // namespace zelmarik::pybind
