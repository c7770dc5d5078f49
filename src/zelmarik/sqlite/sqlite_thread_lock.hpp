#pragma once
// The SQLite store's writer of a thread across processes: a POSIX record
// lock on one byte (by the thread id's hash) of a side file beside the
// database, "<database>-zkwriters". The system lets it go when the holding
// process ends, however it ends; a frozen (stopped) process keeps it, as it
// keeps SQLite's own write lock. Within the process, writers are told apart
// by the registry of thread_hold.hpp (record locks are the process's, not
// a thread's).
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

}  // namespace zelmarik::sqlite
