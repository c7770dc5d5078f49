#pragma once
// The Reaper: knows every MCP stdio server this process started and ends the
// processes of dropped clients. A server gets a grace to exit after its input
// is closed, then SIGTERM and another grace, then SIGKILL; all of it happens
// on a thread of its own, so dropping a client (often with the interpreter
// lock held) never waits for a slow or stubborn server. The process's exit
// hurries whatever is still waiting and ends the servers of clients still
// open: a server that does not read its input would otherwise outlive the
// process. Every waitpid on a server goes through here, under one lock with
// the signals, so no signal ever reaches a pid that was reaped and reused.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include <zelmarik/core/engine/fork_safe_mutex.hpp>

namespace zelmarik::mcp {

class Reaper {
public:
    // The reaper of this process. A forked child has its parent's reaper
    // but not its thread, and the servers on its list are not the child's:
    // it gets one of its own, and leaves the parent's alone.
    static Reaper& instance();

    // A server just started by an open client.
    void enroll(pid_t pid);

    // The exit status of an open client's server if it has ended (reaped now).
    std::optional<int> reap_if_ended(pid_t pid);

    // The server of a dropped client: ended by the reaper's thread.
    void adopt(pid_t pid);

private:
    using Clock = std::chrono::steady_clock;

    struct Child {
        pid_t pid;
        int signals_sent;  // 0, 1 (SIGTERM) or 2 (SIGKILL)
        Clock::time_point next_step;
    };

    Reaper();
    // Guards the choice of the reaper; held briefly, so a fork takes it
    // (a child forked while another thread chose finds it free).
    static ForkSafeMutex& made_mu();
    static Reaper*& current();
    static void hurry_current();
    void run();
    // At exit: SIGTERM for servers still in their first grace, SIGKILL for
    // the rest, and a last moment to go before SIGKILL for all; the exit
    // waits a fraction of a second at most, and leaves no server behind.
    void hurry();

    const unsigned generation_;  // of the process it serves
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Child> children_;
    std::vector<pid_t> live_;  // servers of open clients
};

}  // namespace zelmarik::mcp
