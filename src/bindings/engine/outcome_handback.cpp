// The hand-back of awaitable runs' outcomes (outcome_handback.hpp).
//
// Each loop that awaits runs has a doorbell, made at the first run it
// awaits: an eventfd the loop watches (loop.add_reader) and a list of the
// slots of runs that have ended. A run's slot is made when the run starts: its
// future, an empty RunResult object to move the result into, room for its
// error. Where the run ends, the outcome goes into the slot, the slot onto the
// list, and the first slot on an empty list writes the eventfd: a mutex, a
// move and a write, nothing allocated. The loop, woken, takes the whole list
// and sets the futures in the order the runs ended, on its own thread: so a
// crowd of runs ending together wakes it once. A failure it cannot make (no
// memory for it) is a MemoryError; a future it cannot set for want of memory
// stays on the list and is tried again on the loop's next turn.
//
// A loop that cannot watch a file (no add_reader) is woken by
// call_soon_threadsafe from the run's thread instead, which allocates, and
// can fail when memory is short.
//
// A run's outcome is never dropped without a word: when the loop is closed
// (its watch goes with it) the outcomes still on the list, and those of runs
// ending later, are each named by a RuntimeWarning. A cancelled run has
// nothing to lose and is dropped quietly.
#include "engine/outcome_handback.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <zelmarik/core/engine/fork_safe_mutex.hpp>
#include <zelmarik/core/errors.hpp>
#include <zelmarik/core/graph/cancel.hpp>

#include "engine/node_errors.hpp"
#include "engine/sync_runs.hpp"
#include "module/keepalive.hpp"
#include "module/outside_calls.hpp"
#include "module/thread_state.hpp"

namespace zelmarik::pybind {

struct OutcomeSlot {
    PyHandle future;
    PyHandle result;  // a RunResult made empty at the start
    graph::RunResult* payload = nullptr;  // its value
    std::exception_ptr error;
    const char* method = "";
    bool handed = false;
    OutcomeSlot* next = nullptr;
};

class OutcomeDoorbell {
public:
    ~OutcomeDoorbell() {
        if (fd >= 0) ::close(fd);
        while (OutcomeSlot* slot = head) {
            head = slot->next;
            delete slot;
        }
    }

    ForkSafeMutex mutex;  // never copied held into a child made by fork()
    OutcomeSlot* head = nullptr;  // ended runs, in the order they ended
    OutcomeSlot* tail = nullptr;
    bool closed = false;  // its loop was closed: nothing more is taken
    int fd = -1;          // the eventfd the loop watches; -1: woken by call_soon_threadsafe
    PyHandle loop_ref;    // a weak reference to the loop (its identity)
    PyHandle loop;        // without an eventfd only: the loop to wake

    // Mutex held.
    void append(OutcomeSlot* slot) noexcept {
        slot->next = nullptr;
        if (tail != nullptr) {
            tail->next = slot;
        } else {
            head = slot;
        }
        tail = slot;
    }
    void ring() const noexcept {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);  // a full counter rings already
    }
};

namespace {

bool is_cancellation(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const graph::CancelledException&) {
        return true;
    } catch (...) {
        return false;
    }
}

// What an exception says; a node error with its cause. Interpreter lock held.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const graph::NodeExecutionError& e) {
        return e.cause() ? std::string(e.what()) + ": " + describe(e.cause()) : std::string(e.what());
    } catch (py::error_already_set& e) {
        return e.what();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an unknown error";
    }
}

// Says, as a RuntimeWarning, that the outcome of `method` could not reach its
// future. Interpreter lock held. Never raises: with no memory for the word,
// there is none.
void warn_dropped(const OutcomeSlot& slot, const char* why) noexcept {
    try {
        if (is_cancellation(slot.error)) return;
        std::string text = std::string("zelmarik: the outcome of GraphEngine.") + slot.method + "() was dropped: " + why;
        if (slot.error) text += "; it failed with " + describe(slot.error);
        // A warning runs Python code (filters, showwarning): the parking way.
        if (c_call_parking([&] {
                return PyErr_WarnExplicit(PyExc_RuntimeWarning, text.c_str(), "zelmarik_engine", 0, nullptr,
                                          nullptr);
            }) != 0) {
            // Warnings are errors here, and there is no caller to raise to.
            c_call_parking([] {
                PyErr_WriteUnraisable(nullptr);
                return 0;
            });
        }
    } catch (...) {
        PyErr_Clear();
    }
}

// True when the future is done (cancelled meanwhile); an error (no memory to
// ask) leaves it as not done.
bool future_done(const OutcomeSlot& slot) noexcept {
    try {
        return call_method_parking(*slot.future, "done").cast<bool>();
    } catch (...) {
        PyErr_Clear();
        return false;
    }
}

// Drops the slot of a run whose loop is gone, with its word unless its future
// is done. Interpreter lock held.
void drop_with_word(OutcomeSlot* slot, const char* why) noexcept {
    if (interpreter_alive() && !future_done(*slot)) warn_dropped(*slot, why);
    delete slot;
}

bool out_of_memory(py::error_already_set& e) { return e.matches(PyExc_MemoryError); }

// Sets the slot's future on its loop's thread. False when there was no
// memory to do so, with the future still pending: try again later.
// Interpreter lock held.
bool deliver(OutcomeSlot& slot) noexcept {
    try {
        if (call_method_parking(*slot.future, "done").cast<bool>()) return true;  // cancelled meanwhile
    } catch (py::error_already_set& e) {
        return !out_of_memory(e);  // not even that: again later
    } catch (...) {
        return false;
    }
    py::object outcome;
    const bool failed = static_cast<bool>(slot.error);
    if (failed) {
        try {
            outcome = exception_ptr_to_python_exception(slot.error);
        } catch (py::error_already_set& e) {
            if (!out_of_memory(e)) outcome = e.value();  // the failure its translation met
        } catch (...) {
        }
        if (!outcome) {
            // No memory to make the failure: the run fails with a MemoryError
            // (the interpreter keeps a few made, for this).
            PyObject* e = PyObject_CallNoArgs(PyExc_MemoryError);
            if (e == nullptr) {
                PyErr_Clear();
                return false;
            }
            outcome = py::reinterpret_steal<py::object>(e);
        }
    } else {
        try {
            warn_if_unresumable(*slot.payload, false);
        } catch (...) {
            PyErr_Clear();  // the warning is what the lack of memory costs
        }
        outcome = *slot.result;
    }
    try {
        call_method_parking(*slot.future, failed ? "set_exception" : "set_result", outcome);
    } catch (py::error_already_set& e) {
        if (out_of_memory(e) && !future_done(slot)) return false;
        try {
            py::dict context;
            context["message"] = "Exception while handing an awaitable run's outcome to its future";
            context["exception"] = e.value();
            call_method_parking(py::module_::import("asyncio").attr("get_running_loop")(), "call_exception_handler",
                                context);
        } catch (py::error_already_set& again) {
            again.discard_as_unraisable("zelmarik_engine awaitable run");
        } catch (...) {
        }
    } catch (...) {
        return false;
    }
    return true;
}

// The loop's side: takes the ended runs and sets their futures, in the order
// they ended. Those it had no memory for go back to the front of the list,
// and the doorbell rings again for them. Interpreter lock held, on the loop.
void drain(OutcomeDoorbell& bell) {
    OutcomeSlot* list = nullptr;
    {
        std::lock_guard lock(bell.mutex);
        if (bell.fd >= 0) {
            std::uint64_t rung = 0;
            [[maybe_unused]] const auto n = ::read(bell.fd, &rung, sizeof rung);
        }
        list = bell.head;
        bell.head = bell.tail = nullptr;
    }
    while (list != nullptr) {
        OutcomeSlot* slot = list;
        if (!deliver(*slot)) break;
        list = slot->next;
        delete slot;
    }
    if (list == nullptr) return;
    OutcomeSlot* last = list;
    while (last->next != nullptr) last = last->next;
    {
        std::lock_guard lock(bell.mutex);
        last->next = bell.head;
        bell.head = list;
        if (bell.tail == nullptr) bell.tail = last;
        if (bell.fd >= 0) {
            bell.ring();
            return;
        }
    }
    // Without an eventfd: the next run's hand-back wakes the loop for them.
}

// Drops what the doorbell holds and takes nothing more: its loop is gone.
// Interpreter lock held.
void loop_gone(OutcomeDoorbell& bell, const char* why) noexcept {
    OutcomeSlot* list = nullptr;
    {
        std::lock_guard lock(bell.mutex);
        bell.closed = true;
        list = bell.head;
        bell.head = bell.tail = nullptr;
    }
    while (list != nullptr) {
        OutcomeSlot* slot = list;
        list = slot->next;
        drop_with_word(slot, why);
    }
}

// The loop's watch over the eventfd. Freed with it when the loop closes
// (the loop lets go of what it watches): then the doorbell takes nothing
// more, and each outcome still waiting is named. Interpreter lock held.
struct Watch {
    std::shared_ptr<OutcomeDoorbell> bell;
    bool armed = false;  // the loop watches the eventfd

    explicit Watch(std::shared_ptr<OutcomeDoorbell> b) : bell(std::move(b)) {}
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() {
        if (armed) loop_gone(*bell, "its event loop was closed before it took the outcome");
    }
};

// A wake-up handed to a loop that cannot watch a file. One dropped without
// being run was dropped by its loop's closing: the doorbell takes nothing
// more. Interpreter lock held.
struct Wake {
    std::shared_ptr<OutcomeDoorbell> bell;
    bool ran = false;

    explicit Wake(std::shared_ptr<OutcomeDoorbell> b) : bell(std::move(b)) {}
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;
    ~Wake() {
        if (ran || !interpreter_alive()) return;
        bool closed = false;
        try {
            closed = call_method_parking(*bell->loop, "is_closed").cast<bool>();
        } catch (...) {
            PyErr_Clear();
        }
        if (closed) loop_gone(*bell, "its event loop was closed before it took the outcome");
    }
};

bool same_loop(const OutcomeDoorbell& bell, const py::object& loop) {
    PyObject* const referent = PyWeakref_GetObject(bell.loop_ref->ptr());
    return referent == loop.ptr();
}

// The doorbell of `loop`, made at its first awaited run. Interpreter lock
// held, on the loop's thread.
std::shared_ptr<OutcomeDoorbell> doorbell_for(const py::object& loop) {
    static auto* by_loop = new std::unordered_map<PyObject*, std::weak_ptr<OutcomeDoorbell>>();
    if (auto it = by_loop->find(loop.ptr()); it != by_loop->end()) {
        if (auto live = it->second.lock()) {
            std::unique_lock lock(live->mutex);
            if (!live->closed && same_loop(*live, loop)) return live;
        }
    }
    if (by_loop->size() >= 64) std::erase_if(*by_loop, [](const auto& entry) { return entry.second.expired(); });
    auto bell = std::make_shared<OutcomeDoorbell>();
    PyObject* ref = PyWeakref_NewRef(loop.ptr(), nullptr);
    if (ref == nullptr) throw_python_failure();
    bell->loop_ref = hold_py(py::reinterpret_steal<py::object>(ref));
    bell->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (bell->fd < 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw_python_failure();
    }
    // The loop holds the watch (and, through it, the doorbell) while it
    // watches the eventfd.
    auto watch = std::make_shared<Watch>(bell);
    OutcomeDoorbell* const raw = bell.get();
    const py::cpp_function on_ring([watch, raw] { drain(*raw); });
    try {
        loop.attr("add_reader")(bell->fd, on_ring);
        watch->armed = true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_NotImplementedError) && !e.matches(PyExc_AttributeError)) throw;
        // Woken by call_soon_threadsafe instead.
        ::close(bell->fd);
        bell->fd = -1;
        bell->loop = hold_py(loop);
    }
    (*by_loop)[loop.ptr()] = bell;
    return bell;
}

// The failure of a run whose completion was lost, made once, at the first
// run (a destructor hands it back).
const std::exception_ptr& lost_run() {
    static const std::exception_ptr lost = std::make_exception_ptr(std::bad_alloc());
    return lost;
}

}  // namespace

OutcomeHandback::OutcomeHandback(const py::object& loop, const py::object& future, const char* method)
    : doorbell_(doorbell_for(loop)), slot_(std::make_unique<OutcomeSlot>()) {
    py::object result = py::cast(graph::RunResult{});
    slot_->payload = result.cast<graph::RunResult*>();
    slot_->result = hold_py(std::move(result));
    slot_->future = hold_py(future);
    slot_->method = method;
    lost_run();
}

OutcomeHandback::OutcomeHandback(OutcomeHandback&&) noexcept = default;

OutcomeHandback::~OutcomeHandback() {
    if (!slot_ || slot_->handed) return;
    // The run's completion was dropped without being called: its machinery
    // lost it (a handler that failed for want of memory).
    hand_back(lost_run(), graph::RunResult{});
}

void OutcomeHandback::hand_back(std::exception_ptr error, graph::RunResult&& result) noexcept {
    if (!slot_ || slot_->handed) return;
    slot_->handed = true;
    slot_->error = std::move(error);
    if (!slot_->error) *slot_->payload = std::move(result);
    OutcomeDoorbell& bell = *doorbell_;
    OutcomeSlot* const slot = slot_.release();
    bool taken = false;
    {
        std::lock_guard lock(bell.mutex);
        if (!bell.closed) {
            const bool first = bell.head == nullptr;
            bell.append(slot);
            taken = true;
            if (bell.fd >= 0) {
                if (first) bell.ring();
                return;
            }
        }
    }
    if (!interpreter_alive()) {
        if (!taken) delete slot;  // its references are let go of as the interpreter allows
        return;
    }
    PythonLock lock;
    if (!taken) {
        drop_with_word(slot, "its event loop was closed before the run ended");
        return;
    }
    // A loop that cannot watch a file: woken the way that allocates.
    const BriefCalls brief;  // asyncio's own methods: they return at once
    try {
        if (call_method_parking(*bell.loop, "is_closed").cast<bool>()) {
            loop_gone(bell, "its event loop was closed before the run ended");
            return;
        }
        auto wake = std::make_shared<Wake>(doorbell_);
        call_method_parking(*bell.loop, "call_soon_threadsafe", py::cpp_function([wake] {
                                wake->ran = true;
                                drain(*wake->bell);
                            }));
    } catch (py::error_already_set& e) {
        // Closed meanwhile, or no memory to wake it: the next hand-back
        // wakes it for this one, unless it is closed.
        bool closed = true;
        try {
            closed = call_method_parking(*bell.loop, "is_closed").cast<bool>();
        } catch (...) {
            PyErr_Clear();
        }
        if (closed) loop_gone(bell, "its event loop was closed before the run ended");
    } catch (...) {
    }
}

}  // namespace zelmarik::pybind
