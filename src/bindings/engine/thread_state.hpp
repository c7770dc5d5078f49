#pragma once
// Python thread states for the engine's own threads.
namespace zelmarik::pybind {

// Installs the engine's thread hooks: every engine-owned thread gets one
// Python thread state when it starts (kept, without the interpreter lock, for
// the thread's whole life, so calls into Python from it never create one) and
// gives it up when it ends; a thread that blocks on engine work while holding
// the interpreter lock releases it for the wait, and a run that keeps the lock
// lets other Python threads in at its yield points.
void install_engine_thread_hooks();

}  // namespace zelmarik::pybind
