// Python thread states of engine threads: made once per thread, deleted by the
// interpreter's main thread after the thread has ended. A forked child
// forgets the states its parent had queued: the interpreter freed them in the
// child already (every thread state but the forking thread's).
#include "module/thread_state.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include <zelmarik/core/engine/thread_hooks.hpp>

#include "module/keepalive.hpp"
#include "module/outside_calls.hpp"
#include "module/python_failure.hpp"

namespace zelmarik::pybind {

namespace {

PyInterpreterState* g_interpreter = nullptr;

// Thread states of ended threads, deleted later by the interpreter's main
// thread. An ending thread cannot take the interpreter lock itself: the
// thread that holds it may be the one waiting for it to end.
//
// The queue belongs to the process whose fork count it records: in a child
// of fork() its states were the parent's threads', which the interpreter's
// after-fork code has freed, so the child forgets them instead of deleting
// them a second time; a drain that the parent had scheduled (it carries the
// parent's count) does nothing in the child. The mutexes are held across
// fork() so that the child never inherits one held by a thread it lacks.
std::mutex graveyard_mutex;
std::vector<PyThreadState*> graveyard;
bool drain_scheduled = false;
unsigned graveyard_generation = 0;

// The gate for the states made and deleted here. Interpreter exit closes it
// (from an atexit callback, before finalisation frees every thread state):
// from then on no thread makes, buries or deletes a state of its own, so none
// touches one that finalisation frees under it. A thread that still needs the
// lock after that gets a temporary state from PyGILState_Ensure.
std::mutex gate_mutex;
bool gate_closed = false;

// The graveyard as this process sees it. graveyard_mutex held.
void forget_parents_graveyard() noexcept {
    const unsigned now = fork_generation();
    if (graveyard_generation == now) return;
    graveyard.clear();  // freed by the interpreter in this child: never touched again
    drain_scheduled = false;
    graveyard_generation = now;
}

int drain_graveyard(void* scheduled_in) {
    std::vector<PyThreadState*> states;
    {
        std::lock_guard<std::mutex> gate(gate_mutex);
        std::lock_guard<std::mutex> lock(graveyard_mutex);
        forget_parents_graveyard();
        // Scheduled by the parent before a fork: whatever the child queues
        // has a drain of its own.
        if (reinterpret_cast<std::uintptr_t>(scheduled_in) != graveyard_generation) return 0;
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
    forget_parents_graveyard();
    try {
        graveyard.push_back(state);
    } catch (...) {
        return;  // out of memory: the state is abandoned
    }
    if (!drain_scheduled && interpreter_alive() &&
        Py_AddPendingCall(&drain_graveyard, reinterpret_cast<void*>(std::uintptr_t{graveyard_generation})) == 0) {
        drain_scheduled = true;
    }
}

// Kept from the first lock-taking call on an engine thread until the
// thread-local is destroyed, after the thread's body and the objects it held
// (a std::thread's callable and its captures go after the body returns, and
// releasing a Python object takes this state): given up any earlier, the state
// would still be the thread's own for the interpreter, which a later call
// would take while the main thread deletes it.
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

    ~ThreadState() {
        if (state_ != nullptr && interpreter_alive()) bury(state_);  // else abandoned with the interpreter
    }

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

void init_thread_states() noexcept {
    g_interpreter = PyThreadState_Get()->interp;
    graveyard_generation = fork_generation();  // counts forks from now on
    static const bool fork_handler = [] {
        pthread_atfork(
            [] {
                gate_mutex.lock();
                graveyard_mutex.lock();
            },
            [] {
                graveyard_mutex.unlock();
                gate_mutex.unlock();
            },
            [] {
                graveyard_mutex.unlock();
                gate_mutex.unlock();
            });
        return true;
    }();
    (void)fork_handler;
}

void close_thread_states() noexcept {
    std::lock_guard<std::mutex> gate(gate_mutex);
    gate_closed = true;
}

void keep_thread_state() noexcept { this_thread.keep(); }

void park_thread() noexcept {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) ::pause();
}

PythonLock::PythonLock() {
    keep_thread_state();
    if (lock_out_of_reach()) park_thread();
    const HandledExceptionsAside aside;  // a forced exit caught inside a catch block too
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
    const HandledExceptionsAside aside;
    try {
        PyEval_RestoreThread(state);
    } catch (...) {  // the interpreter ending the thread, as above
        park_thread();
    }
}

PyObject* vectorcall_parking(PyObject* callable, PyObject* const* args, std::size_t n) {
    const OutsideCall outside;
    drop_deferred_failures();  // before the handled exceptions are set aside: it looks at them
    const HandledExceptionsAside aside;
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
    const OutsideCall outside;
    drop_deferred_failures();  // as in vectorcall_parking
    const HandledExceptionsAside aside;
    try {
        return PyObject_VectorcallMethod(name, args, n, nullptr);
    } catch (...) {
        park_thread();  // as in vectorcall_parking
    }
}

}  // namespace zelmarik::pybind
