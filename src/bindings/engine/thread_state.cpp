#include "engine/thread_state.hpp"

#include <Python.h>

#include <zelmarik/thread_hooks.hpp>

#include "module/keepalive.hpp"

namespace zelmarik::pybind {

namespace {

thread_local PyThreadState* t_engine_thread_state = nullptr;

void on_thread_start() noexcept {
    if (!interpreter_alive()) return;
    // Creates the thread's state and takes the lock; the state is kept (its
    // count stays at one) and the lock given back.
    (void)PyGILState_Ensure();
    t_engine_thread_state = PyEval_SaveThread();
}

void on_thread_exit() noexcept {
    PyThreadState* state = t_engine_thread_state;
    t_engine_thread_state = nullptr;
    if (state == nullptr || !interpreter_alive()) return;  // abandoned with the interpreter
    PyEval_RestoreThread(state);
    PyGILState_Release(PyGILState_UNLOCKED);  // count drops to zero: state cleared and deleted
}

void* blocking_enter() noexcept {
    if (!interpreter_alive() || _PyThreadState_UncheckedGet() == nullptr) return nullptr;
    return PyEval_SaveThread();
}

void blocking_leave(void* token) noexcept {
    if (token != nullptr) PyEval_RestoreThread(static_cast<PyThreadState*>(token));
}

}  // namespace

void install_engine_thread_hooks() {
    ThreadHooks hooks;
    hooks.on_thread_start = &on_thread_start;
    hooks.on_thread_exit = &on_thread_exit;
    hooks.blocking_enter = &blocking_enter;
    hooks.blocking_leave = &blocking_leave;
    set_thread_hooks(hooks);
}

}  // namespace zelmarik::pybind
