// Python thread states of engine threads: made once per thread, deleted by the
// interpreter's main thread after the thread has ended.
#include "module/thread_state.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "module/keepalive.hpp"

namespace zelmarik::pybind {

namespace {

PyInterpreterState* g_interpreter = nullptr;

// Thread states of ended threads, deleted later by the interpreter's main
// thread. An ending thread cannot take the interpreter lock itself: the
// thread that holds it may be the one waiting for it to end.
std::mutex graveyard_mutex;
std::vector<PyThreadState*> graveyard;
bool drain_scheduled = false;

// The gate for the states made and deleted here. Interpreter exit closes it
// (from an atexit callback, before finalisation frees every thread state):
// from then on no thread makes, buries or deletes a state of its own, so none
// touches one that finalisation frees under it. A thread that still needs the
// lock after that gets a temporary state from PyGILState_Ensure.
std::mutex gate_mutex;
bool gate_closed = false;

int drain_graveyard(void*) {
    std::vector<PyThreadState*> states;
    {
        std::lock_guard<std::mutex> gate(gate_mutex);
        std::lock_guard<std::mutex> lock(graveyard_mutex);
        states.swap(graveyard);
        drain_scheduled = false;
        if (gate_closed) return 0;  // abandoned: finalisation frees them with the rest
    }
    for (PyThreadState* state : states) {
        PyThreadState_Clear(state);
        PyThreadState_Delete(state);
    }
    return 0;
}

void bury(PyThreadState* state) noexcept {
    std::lock_guard<std::mutex> gate(gate_mutex);
    if (gate_closed) return;  // abandoned with the interpreter
    std::lock_guard<std::mutex> lock(graveyard_mutex);
    try {
        graveyard.push_back(state);
    } catch (...) {
        return;  // out of memory: the state is abandoned
    }
    if (!drain_scheduled && interpreter_alive() && Py_AddPendingCall(&drain_graveyard, nullptr) == 0) {
        drain_scheduled = true;
    }
}

class ThreadState {
public:
    void keep() noexcept {
        if (state_ != nullptr || g_interpreter == nullptr) return;
        std::lock_guard<std::mutex> gate(gate_mutex);
        if (gate_closed || !interpreter_alive() || PyGILState_GetThisThreadState() != nullptr) return;
        // A new thread state needs no interpreter lock; it becomes this
        // thread's state for the lock-taking calls, and its count of one
        // keeps them from deleting it after each call.
        PyThreadState* state = PyThreadState_New(g_interpreter);
        if (state == nullptr) return;
        state->gilstate_counter = 1;
        state_ = state;
    }

    void drop() noexcept {
        PyThreadState* state = state_;
        state_ = nullptr;
        if (state != nullptr && interpreter_alive()) bury(state);  // else abandoned with the interpreter
    }

    ~ThreadState() { drop(); }

private:
    PyThreadState* state_ = nullptr;
};

thread_local ThreadState this_thread;

// True when the calling thread must not wait for the lock: the interpreter
// is gone, or finalising on another thread.
bool lock_out_of_reach() noexcept {
    if (Py_IsInitialized() == 0) return true;
    return _Py_IsFinalizing() != 0 && PyGILState_Check() == 0;
}

}  // namespace

void init_thread_states() noexcept { g_interpreter = PyThreadState_Get()->interp; }

void close_thread_states() noexcept {
    std::lock_guard<std::mutex> gate(gate_mutex);
    gate_closed = true;
}

void keep_thread_state() noexcept { this_thread.keep(); }

void drop_thread_state() noexcept { this_thread.drop(); }

void park_thread() noexcept {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) ::pause();
}

PythonLock::PythonLock() {
    keep_thread_state();
    if (lock_out_of_reach()) park_thread();
    try {
        state_ = PyGILState_Ensure();
    } catch (...) {
        // Finalisation began while this thread waited for the lock: the
        // interpreter ends the thread with a forced unwind (no C++ exception
        // can come out of its C functions otherwise).
        park_thread();
    }
}

PythonLock::~PythonLock() { PyGILState_Release(state_); }

PyThreadState* let_go_of_lock() noexcept {
    if (Py_IsInitialized() == 0 || PyGILState_Check() == 0) return nullptr;
    if (_Py_IsFinalizing() != 0) return nullptr;  // the finalising thread keeps it
    return PyEval_SaveThread();
}

void retake_lock(PyThreadState* state) noexcept {
    if (state == nullptr) return;
    if (lock_out_of_reach()) park_thread();
    try {
        PyEval_RestoreThread(state);
    } catch (...) {  // the interpreter ending the thread, as above
        park_thread();
    }
}

PyObject* vectorcall_parking(PyObject* callable, PyObject* const* args, std::size_t n) {
    try {
        return PyObject_Vectorcall(callable, args, n, nullptr);
    } catch (...) {
        // The interpreter ended this thread inside the Python code (a C++
        // exception cannot come through it otherwise: bindings called from
        // there turn theirs into Python errors): nothing above this frame may
        // unwind, nor may any reference be dropped.
        park_thread();
    }
}

PyObject* vectorcall_method_parking(PyObject* name, PyObject* const* args, std::size_t n) {
    try {
        return PyObject_VectorcallMethod(name, args, n, nullptr);
    } catch (...) {
        park_thread();  // as in vectorcall_parking
    }
}

}  // namespace zelmarik::pybind
