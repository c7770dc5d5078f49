#include "engine/thread_state.hpp"

#include <Python.h>

#include <zelmarik/thread_hooks.hpp>

#include "module/keepalive.hpp"

namespace zelmarik::pybind {

namespace {

thread_local PyThreadState* t_engine_thread_state = nullptr;
PyInterpreterState* g_interpreter = nullptr;

void on_thread_start() noexcept {
    if (g_interpreter == nullptr || !interpreter_alive()) return;
    // A new thread state needs no interpreter lock; it becomes this thread's
    // state for the lock-taking calls (PyGILState, pybind11's scoped acquire),
    // and its count of one keeps them from deleting it after each call.
    PyThreadState* state = PyThreadState_New(g_interpreter);
    if (state == nullptr) return;
    state->gilstate_counter = 1;
    t_engine_thread_state = state;
}

void on_thread_exit() noexcept {
    PyThreadState* state = t_engine_thread_state;
    t_engine_thread_state = nullptr;
    if (state == nullptr || !interpreter_alive()) return;  // abandoned with the interpreter
    PyEval_RestoreThread(state);
    PyGILState_Release(PyGILState_UNLOCKED);  // count drops to zero: state cleared and deleted
}

void* blocking_enter() noexcept {
    // Only a thread that holds the lock can let it go; the current thread
    // state of the interpreter may belong to another thread.
    if (!interpreter_alive() || PyGILState_Check() == 0) return nullptr;
    return PyEval_SaveThread();
}

void blocking_leave(void* token) noexcept {
    if (token != nullptr) PyEval_RestoreThread(static_cast<PyThreadState*>(token));
}

}  // namespace

void install_engine_thread_hooks() {
    g_interpreter = PyThreadState_Get()->interp;
    ThreadHooks hooks;
    hooks.on_thread_start = &on_thread_start;
    hooks.on_thread_exit = &on_thread_exit;
    hooks.blocking_enter = &blocking_enter;
    hooks.blocking_leave = &blocking_leave;
    set_thread_hooks(hooks);
}

}  // namespace zelmarik::pybind
