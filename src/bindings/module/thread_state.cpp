#include "module/thread_state.hpp"

#include <mutex>
#include <vector>

#include <Python.h>

#include "module/keepalive.hpp"

namespace zelmarik::pybind {

namespace {

// Thread states of ended threads, deleted later by the interpreter's main
// thread. An ending thread cannot take the interpreter lock itself: the
// thread that holds it may be the one waiting for it to end.
std::mutex graveyard_mutex;
std::vector<PyThreadState*> graveyard;
bool drain_scheduled = false;

int drain_graveyard(void*) {
    std::vector<PyThreadState*> states;
    {
        std::lock_guard<std::mutex> lock(graveyard_mutex);
        states.swap(graveyard);
        drain_scheduled = false;
    }
    for (PyThreadState* state : states) {
        PyThreadState_Clear(state);
        PyThreadState_Delete(state);
    }
    return 0;
}

void bury(PyThreadState* state) noexcept {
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
        if (state_ != nullptr) return;
        if (!interpreter_alive() || PyGILState_GetThisThreadState() != nullptr) return;
        (void)PyGILState_Ensure();
        state_ = PyEval_SaveThread();
    }

    ~ThreadState() {
        if (state_ != nullptr && interpreter_alive()) bury(state_);
    }

private:
    PyThreadState* state_ = nullptr;
};

thread_local ThreadState this_thread;

}  // namespace

void keep_thread_state() noexcept { this_thread.keep(); }

}  // namespace zelmarik::pybind
