#pragma once
// Python thread states of threads the interpreter did not start, and the
// interpreter lock as engine-side code takes it.
//
// Interpreter exit: once finalisation has begun, a thread other than the
// finalising one that takes the lock is ended by the interpreter with a
// forced unwind (pthread_exit). Unwinding through engine frames aborts the
// process (a catch-all or a noexcept frame on the way), so engine-side code
// never lets that happen: it never takes the lock once finalisation has begun,
// and a forced exit that starts while it waits for the lock or runs Python
// code parks the thread instead. A parked thread blocks for good and touches
// nothing; the process ends around it with the program's exit code.
#include <Python.h>

#include <pybind11/pybind11.h>

namespace zelmarik::pybind {

namespace py = ::pybind11;

// Remembers the interpreter for the thread states made below. Called once,
// at module initialisation, with the interpreter lock held.
void init_thread_states() noexcept;

// Gives the calling thread a Python thread state that lasts as long as the
// thread, when it has none yet; made without the interpreter lock. Lock-taking
// calls (PyGILState, pybind11's scoped acquire) then reuse it instead of
// creating and destroying one on every call. A no-op on Python threads, and
// once the interpreter is finalising. When the thread ends (or calls
// drop_thread_state), its state goes to the interpreter's main thread, which
// deletes it as a pending call once it next holds the lock; the ending thread
// never waits for the lock.
void keep_thread_state() noexcept;
void drop_thread_state() noexcept;

// Blocks the calling thread for good, with every signal blocked.
[[noreturn]] void park_thread() noexcept;

// The interpreter lock for code on any thread that may be an engine thread
// (nested use on a thread that holds it is fine). Parks the thread instead of
// taking the lock once the interpreter is finalising.
class PythonLock {
public:
    PythonLock();
    ~PythonLock();
    PythonLock(const PythonLock&) = delete;
    PythonLock& operator=(const PythonLock&) = delete;

private:
    PyGILState_STATE state_;
};

// Lets go of the lock for a wait: the thread state to give to retake_lock, or
// null when the calling thread does not hold the lock (then retake_lock does
// nothing). Takes the lock back, or parks the thread once the interpreter is
// finalising.
PyThreadState* let_go_of_lock() noexcept;
void retake_lock(PyThreadState* state) noexcept;

// Calls callable(args...) with the lock held, with nothing but the
// interpreter's own frames between this call and the Python code: a forced
// exit of the thread inside that code parks it here. A Python error raises
// error_already_set.
py::object call_parking(py::handle callable, py::handle arg);
py::object call_parking(py::handle callable, py::handle arg1, py::handle arg2);

}  // namespace zelmarik::pybind
