#pragma once
// One writer per thread at a time (docs/checkpoints.md "One writer per
// thread"): the hold a thread's writer keeps for its life, and the registry
// that makes it exclusive within this process. A store adds what makes it
// exclusive across processes (an OS file lock, a database session lock).
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include <zelmarik/core/export.hpp>

namespace zelmarik::graph {

// Held by a thread's writer for as long as it writes; dropping it lets the
// thread go. Never throws from its destructor.
class ZK_API ThreadHold {
public:
    virtual ~ThreadHold();
};

// A writer refused because another one holds the thread; it ran and saved
// nothing. RuntimeError in Python.
class ZK_API ThreadBusy : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How long a writer waits for a thread held by another process before it is
// refused (a writer of this process is refused at once).
inline constexpr std::chrono::milliseconds kThreadHoldWait{30000};

// The writers of this process: one per (domain, thread). `domain` names the
// data the threads live in (a store object, a database file). Throws
// ThreadBusy naming the writer that holds it (`writer`: "resume",
// "resume_from", "resume_if_exists turn", "run", "update_state", "fork").
ZK_API std::unique_ptr<ThreadHold> hold_in_process(const std::string& domain, const std::string& thread_id,
                                                   const std::string& writer);

// The refusal of a writer of `thread_id` by a writer of another process
// that did not let go within `waited`.
ZK_API ThreadBusy busy_elsewhere(const std::string& thread_id, const std::string& writer,
                                 std::chrono::milliseconds waited);

// Claims (their checkpoint ids) a resume of this process saved, or began to
// save, and has not got past: a claim found as a thread's latest by a writer
// that holds the thread is one whose resume has ended, so it is answered as
// the pause it copies. Forgotten once the resume saves past it.
ZK_API void note_claim(const std::string& claim_id);
ZK_API void forget_claim(const std::string& claim_id);
ZK_API bool claim_made_here(const std::string& claim_id);

}  // namespace zelmarik::graph
