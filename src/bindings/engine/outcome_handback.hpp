#pragma once
// The hand-back of an awaitable run's outcome to its asyncio future, made so
// that ending a run cannot lose it: what the hand-back needs is made when the
// run starts, on the loop's thread, before any of the run's work; where the
// run ends, its result is moved into that slot and the loop is woken, with
// no allocation, no Python call and no interpreter lock. The loop sets the
// futures itself (docs/engine.md, "Out of memory").
#include <exception>
#include <memory>

#include "module/pybind11_checked.hpp"

#include <zelmarik/core/engine/engine.hpp>

namespace zelmarik::pybind {

namespace py = ::pybind11;

struct OutcomeSlot;
class OutcomeDoorbell;

class OutcomeHandback {
public:
    // The slot of the run whose future is `future`, awaited on `loop` (the
    // running loop of the calling thread); `method` names the run's method
    // in warnings. Interpreter lock held. Raises what making it raises.
    OutcomeHandback(const py::object& loop, const py::object& future, const char* method);
    OutcomeHandback(OutcomeHandback&&) noexcept;
    OutcomeHandback& operator=(OutcomeHandback&&) = delete;
    // One never handed back (the run was lost: its completion was dropped
    // without being called) hands back a MemoryError.
    ~OutcomeHandback();

    // Where the run ends, on any thread, with or without the interpreter
    // lock: takes the outcome and wakes the loop. Allocates nothing while
    // the loop is open.
    void hand_back(std::exception_ptr error, graph::RunResult&& result) noexcept;

private:
    std::shared_ptr<OutcomeDoorbell> doorbell_;
    std::unique_ptr<OutcomeSlot> slot_;
};

}  // namespace zelmarik::pybind
