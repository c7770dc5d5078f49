#pragma once

namespace zelmarik::pybind {

// Gives the calling thread a Python thread state that lasts as long as the
// thread, when it has none yet. Call it before pybind11's scoped acquire on a
// thread that may not be known to Python (an engine worker): the acquire then
// reuses that state instead of creating and destroying one on every call. A
// no-op on Python threads, and once the interpreter is finalising. When the
// thread ends, its state goes to the interpreter's main thread, which deletes
// it as a pending call once it has next taken the interpreter lock; the ending
// thread never waits for the lock.
void keep_thread_state() noexcept;

}  // namespace zelmarik::pybind
