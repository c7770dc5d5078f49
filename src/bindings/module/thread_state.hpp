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

#include <cxxabi.h>

#include <array>
#include <cstddef>
#include <exception>
#include <type_traits>
#include <utility>

#include "module/pybind11_checked.hpp"
#include "module/outside_calls.hpp"

namespace zelmarik::pybind {

namespace py = ::pybind11;

// Remembers the interpreter for the thread states made below. Called once,
// at module initialisation, with the interpreter lock held.
void init_thread_states() noexcept;

// Interpreter exit: from now on no thread makes, buries or deletes a kept
// state (finalisation frees them all). Called from an atexit callback.
void close_thread_states() noexcept;

// Gives the calling thread a Python thread state that lasts as long as the
// thread, when it has none yet; made without the interpreter lock. Lock-taking
// calls (PyGILState, pybind11's scoped acquire) then reuse it instead of
// creating and destroying one on every call. A no-op on Python threads, and
// once the interpreter is finalising. When the thread ends (the last thing
// it does: what its body held is gone by then, and may have taken the lock
// with this state on the way), the state goes to the interpreter's main
// thread, which deletes it as a pending call once it next holds the lock; the
// ending thread never waits for the lock.
void keep_thread_state() noexcept;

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

// let_go_of_lock / retake_lock for a scope: the guard for code that waits
// without the lock (engine calls made from Python, joins, waits on other
// threads). Unlike pybind11's gil_scoped_release, taking the lock back once
// the interpreter is finalising parks the thread instead of letting the
// interpreter end it with a forced unwind through engine frames.
class LockReleased {
public:
    LockReleased() noexcept : state_(let_go_of_lock()) {}
    ~LockReleased() { retake_lock(state_); }
    LockReleased(const LockReleased&) = delete;
    LockReleased& operator=(const LockReleased&) = delete;

private:
    PyThreadState* state_;
};

// Calls callable(args...) with the lock held, with nothing but the
// interpreter's own frames between this call and the Python code: a forced
// exit of the thread inside that code parks it here. Returns a new reference,
// or null with the Python error set.
PyObject* vectorcall_parking(PyObject* callable, PyObject* const* args, std::size_t n);
// The same for the method `name` of args[0], called with args[1..n): no bound
// method object is made for the call.
PyObject* vectorcall_method_parking(PyObject* name, PyObject* const* args, std::size_t n);

// Any other call of the C API that may run Python code (an iteration step,
// str(), len(), a sequence made a tuple, a number's __index__, the drop of a
// last reference, which runs the object's finalizer), made the same way:
// `call` is that one call, with no C++ object of its own to destroy, and what
// it returns comes back as it is. Argument conversions, list methods and
// value conversions run the Python code of the objects they are given
// through this, so a forced exit inside that code parks the thread instead
// of unwinding through the binding library's frames.
//
// The forced exit is no C++ exception: it carries no object, so it is caught
// by catch (...) (a clause naming its class would bind a reference to
// nothing), and told apart by having no exception_ptr. A C++ exception of
// `call` goes on as it came.
inline bool forced_exit_in_flight() noexcept {  // inside a catch clause
    return !std::current_exception();
}

// A forced exit is caught only where no other exception is being handled
// on the thread (the C++ runtime ends the process otherwise), and a parking
// call may be made inside a catch block (an error masked or described while
// the engine handles it). So each parking call sets the thread's stack of
// handled exceptions aside for its length (the Itanium C++ ABI's
// __cxa_eh_globals, whose first member is that stack) and puts it back as
// it ends; an exception of the call itself leaves with the stack as it
// was. Inside the call, std::current_exception() is empty.
class HandledExceptionsAside {
public:
    HandledExceptionsAside() noexcept
        : stack_(reinterpret_cast<void**>(abi::__cxa_get_globals())), outer_(std::exchange(*stack_, nullptr)) {}
    ~HandledExceptionsAside() { *stack_ = outer_; }
    HandledExceptionsAside(const HandledExceptionsAside&) = delete;
    HandledExceptionsAside& operator=(const HandledExceptionsAside&) = delete;

private:
    void** stack_;
    void* outer_;
};

template <class Call>
auto c_call_parking(Call&& call) -> decltype(call()) {
    const OutsideCall outside;  // Python code may hold the thread (module/outside_calls.hpp)
    const HandledExceptionsAside aside;
    try {
        return call();
    } catch (...) {
        if (!forced_exit_in_flight()) throw;
        park_thread();  // as in vectorcall_parking
    }
}

// Drops a reference: the last one runs the object's finalizer (__del__, a
// generator's close, weak reference callbacks), Python code, so the drop is
// made through c_call_parking. Lock held; null is fine.
inline void drop_parking(PyObject* object) noexcept {
    if (object == nullptr) return;
    c_call_parking([object] {
        Py_DECREF(object);
        return 0;
    });
}

// A py::object whose reference is dropped through drop_parking: the holder
// for what Python code hands the engine (a call's result, an iterator, an
// item), so that no destructor of an engine frame (noexcept, all of them)
// runs Python code outside the parking call. Moved into a plain py::object,
// it is that object's.
class parked_object : public py::object {
public:
    parked_object() = default;
    parked_object(py::object&& o) noexcept : py::object(std::move(o)) {}  // NOLINT: implicit on purpose
    parked_object(parked_object&& o) noexcept : py::object(std::move(static_cast<py::object&>(o))) {}
    parked_object(const parked_object&) = delete;
    parked_object& operator=(parked_object&& o) noexcept {
        reset(o.release().ptr());
        return *this;
    }
    parked_object& operator=(py::object&& o) noexcept {
        reset(o.release().ptr());
        return *this;
    }
    ~parked_object() { drop_parking(release().ptr()); }

    // Lets go of the reference held (the parking way).
    void clear() noexcept { reset(nullptr); }

private:
    void reset(PyObject* taken) noexcept {
        PyObject* old = release().ptr();
        m_ptr = taken;
        drop_parking(old);
    }
};

// Calls f(item) (a py::object) for each item of a Python iterable, the
// iterator and each item asked for, and dropped, through c_call_parking. An error of the
// iteration raises error_already_set after the items before it. Lock held.
template <class F>
void each_item_parking(py::handle iterable, F&& f) {
    PyObject* it = c_call_parking([&] { return PyObject_GetIter(iterable.ptr()); });
    if (it == nullptr) throw_python_failure();
    const parked_object iter(py::reinterpret_steal<py::object>(it));
    while (PyObject* next = c_call_parking([&] { return PyIter_Next(it); })) {
        const parked_object item(py::reinterpret_steal<py::object>(next));
        f(static_cast<const py::object&>(item));
    }
    if (PyErr_Occurred() != nullptr) throw_python_failure();
}

// The same for C++ arguments (each converted with py::cast first); a Python
// error raises error_already_set.
namespace parking_detail {
inline py::object as_object(py::handle h) { return py::reinterpret_borrow<py::object>(h); }
template <class T, std::enable_if_t<!std::is_base_of_v<py::handle, std::decay_t<T>>, int> = 0>
py::object as_object(T&& value) {
    return py::cast(std::forward<T>(value));
}
}  // namespace parking_detail

template <class... Args>
parked_object call_parking(py::handle callable, Args&&... args) {
    const std::array<parked_object, sizeof...(Args)> held{
        parked_object(parking_detail::as_object(std::forward<Args>(args)))...};
    PyObject* pointers[sizeof...(Args) + 1] = {};
    for (std::size_t i = 0; i < sizeof...(Args); ++i) pointers[i] = held[i].ptr();
    PyObject* result = vectorcall_parking(callable.ptr(), pointers, sizeof...(Args));
    if (result == nullptr) throw_python_failure();
    return parked_object(py::reinterpret_steal<py::object>(result));
}

// self.name(args...): the method looked up and called inside the parking
// call (a __getattr__ is Python code too), no bound method object made.
// `name` is a string literal (interned once per call site's text).
template <class... Args>
parked_object call_method_parking(py::handle self, const char* name, Args&&... args) {
    const std::array<parked_object, sizeof...(Args) + 1> held{
        parked_object(py::reinterpret_borrow<py::object>(self)),
        parked_object(parking_detail::as_object(std::forward<Args>(args)))...};
    PyObject* pointers[sizeof...(Args) + 1];
    for (std::size_t i = 0; i < sizeof...(Args) + 1; ++i) pointers[i] = held[i].ptr();
    const parked_object method_name(py::reinterpret_steal<py::object>(PyUnicode_InternFromString(name)));
    if (!method_name) throw_python_failure();
    PyObject* result = vectorcall_method_parking(method_name.ptr(), pointers, sizeof...(Args) + 1);
    if (result == nullptr) throw_python_failure();
    return parked_object(py::reinterpret_steal<py::object>(result));
}

}  // namespace zelmarik::pybind
