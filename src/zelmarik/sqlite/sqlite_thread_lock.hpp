#pragma once
// The SQLite store's writer of a thread across processes: open file
// description locks (F_OFD_SETLK) on two bytes of a side file beside the
// database, "<database>-zkwriters": the thread's byte (by the thread id's
// hash) while the writer holds the thread, and the writer's own byte (by its
// writer id) that tells another process whether the writer of a claim is
// gone. Such a lock is the descriptor's: no close of another descriptor of
// the file drops it. The system lets both go when the holding process ends,
// however it ends; a frozen (stopped) process keeps them, as it keeps
// SQLite's own write lock. Within the process, writers are told apart by the
// registry of thread_hold.hpp, keyed by the database file's identity.
#include <memory>
#include <string>

#include <zelmarik/core/graph/thread_hold.hpp>

namespace zelmarik::sqlite {

// Holds `thread_id` of the database file `db_file` (as SQLite names it):
// refused at once while a writer of this process holds it, waited for (at
// most graph::kThreadHoldWait, asking the host's interrupt) while another
// process does. Throws graph::ThreadBusy, CancelledException, or
// std::runtime_error when the side file cannot be opened or locked.
std::unique_ptr<graph::ThreadHold> hold_file_thread(const std::string& db_file, const std::string& thread_id,
                                                    const std::string& writer, const std::string& owner);

// What is known of the writer `writer_id` of the database file `db_file`:
// this process's from the registry; another process's is gone when its
// byte of the side file is free (no side file: no writer ever held one).
graph::WriterState file_writer_state(const std::string& db_file, const std::string& writer_id,
                                     const std::string& owner);

}  // namespace zelmarik::sqlite
