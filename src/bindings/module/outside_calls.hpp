#pragma once
// Calls out of the engine as a thread that serves queued work sees them:
// code in Python, or a blocking wait of the engine's (a hook waited for, a
// pool joined, a store's busy wait), may hold the thread for long, and work
// queued meanwhile then needs another thread. A serving thread sets its
// watch (the asynchronous runtime's run threads do); every outermost call
// made through vectorcall_parking, vectorcall_method_parking or c_call_parking, and every
// blocking region, on it is reported entering and leaving. Calls in a
// BriefCalls scope (the engine's own calls to an event loop or a future,
// which return at once) are not; a BriefCalls scope holds no call out open
// across its edges. A blocking region is also counted, while it lasts, in the
// thread's count of the engine's own waits: a call into Python may compute
// as well as wait, a blocking region only waits. Header only: each module
// that makes such calls has its own thread marks, and only the one that
// serves work sets a watch.
#include <atomic>

namespace zelmarik::pybind {

struct OutsideCallWatch {
    void (*entered)(void* arg) noexcept;
    void (*left)(void* arg) noexcept;
    void* arg;
};

namespace outside_calls_detail {
inline thread_local const OutsideCallWatch* t_watch = nullptr;
inline thread_local std::atomic<unsigned>* t_waits = nullptr;
inline thread_local unsigned t_depth = 0;
inline thread_local unsigned t_brief = 0;
}  // namespace outside_calls_detail

// The calling thread's watch, and its count of the engine's waits, for the
// rest of its life (null: none).
inline void watch_outside_calls(const OutsideCallWatch* watch, std::atomic<unsigned>* waits) noexcept {
    outside_calls_detail::t_watch = watch;
    outside_calls_detail::t_waits = waits;
}

// Entering and leaving one call out (a call into Python, or a blocking wait
// of the engine's): reported if it is the thread's outermost one. Calls out
// nest; each enter is matched by a leave on the same thread.
inline void enter_outside() noexcept {
    using namespace outside_calls_detail;
    if (t_watch == nullptr || t_brief > 0) return;
    if (t_depth++ == 0) t_watch->entered(t_watch->arg);
}
inline void leave_outside() noexcept {
    using namespace outside_calls_detail;
    if (t_watch == nullptr || t_brief > 0) return;
    if (--t_depth == 0) t_watch->left(t_watch->arg);
}

// The same for a wait of the engine's own (a blocking region), counted in
// the thread's waits too.
inline void enter_engine_wait() noexcept {
    using namespace outside_calls_detail;
    if (t_watch == nullptr || t_brief > 0) return;
    enter_outside();
    if (t_waits != nullptr) t_waits->fetch_add(1);
}
inline void leave_engine_wait() noexcept {
    using namespace outside_calls_detail;
    if (t_watch == nullptr || t_brief > 0) return;
    if (t_waits != nullptr) t_waits->fetch_sub(1);
    leave_outside();
}

class OutsideCall {
public:
    OutsideCall() noexcept { enter_outside(); }
    ~OutsideCall() { leave_outside(); }
    OutsideCall(const OutsideCall&) = delete;
    OutsideCall& operator=(const OutsideCall&) = delete;
};

// Calls in this scope return at once: none is reported.
class BriefCalls {
public:
    BriefCalls() noexcept { ++outside_calls_detail::t_brief; }
    ~BriefCalls() { --outside_calls_detail::t_brief; }
    BriefCalls(const BriefCalls&) = delete;
    BriefCalls& operator=(const BriefCalls&) = delete;
};

}  // namespace zelmarik::pybind
