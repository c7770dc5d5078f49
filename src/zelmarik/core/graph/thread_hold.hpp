#pragma once
// One writer per thread at a time (docs/checkpoints.md "One writer per
// thread"): the hold a thread's writer keeps for its life, the registry that
// makes it exclusive within this process, and the writer ids by which a
// claim names the writer that made it (a claim is answered only once that
// writer is known to be gone). A store adds what makes the hold exclusive
// across processes (an OS file lock, a database session lock) and what tells
// whether a writer of another process is gone.
#include <chrono>
#include <functional>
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
    // The writer: unique to this hold ("<process>.<n>"), named by the claims
    // it makes.
    virtual std::string writer_id() const = 0;
    // True once the hold is known to have ended under the writer (its
    // database session ended): the writer must stop writing, and never
    // takes the hold again. Asking may find it out (a store checks its
    // session then).
    virtual bool lost() noexcept { return false; }
    // Called once, from any thread, when the hold is found lost (at once
    // when it is already); it must not throw nor call into the host.
    virtual void on_lost(std::function<void()> stop) { (void)stop; }
};

// A writer whose hold of its thread was lost: it was stopped and saves
// nothing more; another writer may take the thread. RuntimeError in Python.
class ZK_API ThreadHoldLost : public std::runtime_error {
public:
    explicit ThreadHoldLost(const std::string& thread_id);
};

// A writer refused because another one holds the thread; it ran and saved
// nothing. RuntimeError in Python.
class ZK_API ThreadBusy : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How long a writer waits for a thread held by another process before it is
// refused (a writer of this process is refused at once), and for the writer
// of a claim it finds to be gone.
inline constexpr std::chrono::milliseconds kThreadHoldWait{30000};

// The writers of this process: one per (domain, thread). `domain` names the
// data the threads live in (a database file, a store object). Throws
// ThreadBusy naming the writer that holds it (`writer`: "resume",
// "resume_from", "resume_if_exists turn", "run", "update_state", "fork").
// The hold returned has a new writer id, live until it is dropped.
ZK_API std::unique_ptr<ThreadHold> hold_in_process(const std::string& domain, const std::string& thread_id,
                                                   const std::string& writer);

// The refusal of a writer of `thread_id` by a writer of another process
// that did not let go within `waited`.
ZK_API ThreadBusy busy_elsewhere(const std::string& thread_id, const std::string& writer,
                                 std::chrono::milliseconds waited);

// What is known of the writer a claim names.
enum class WriterState {
    Gone,     // its hold has ended: its claim is answered
    Live,     // it may still write: waited for
    Unknown,  // of another process, and the store cannot tell
};

// This process's part of a writer id ("<16 hex digits>", drawn anew after
// fork()), and what this process knows of `writer_id`: Gone or Live when
// the id is this process's, Unknown otherwise.
ZK_API std::string process_instance();
ZK_API WriterState writer_state_here(const std::string& writer_id);

}  // namespace zelmarik::graph
