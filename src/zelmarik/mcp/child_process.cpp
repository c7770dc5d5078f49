// Starting an MCP stdio server: pipes, posix_spawnp, and the texts of its
// exit and of system errors.
#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <zelmarik/mcp/errors.hpp>

#include "reaper.hpp"

extern char** environ;

namespace zelmarik::mcp {

ServerProcess spawn_server(const std::vector<std::string>& argv, const std::string& program) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw MCPError("MCP server '" + program + "': " + errno_text(errno));
    Fd in_r(in[0]), in_w(in[1]);
    if (::pipe2(out, O_CLOEXEC) != 0) throw MCPError("MCP server '" + program + "': " + errno_text(errno));
    Fd out_r(out[0]), out_w(out[1]);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&actions, in_r.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_w.get(), STDOUT_FILENO);
    // Nothing of this process beyond the three standard streams.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The server starts with default signal handling and nothing blocked,
    // whatever this thread or the interpreter changed (Python ignores SIGPIPE).
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw MCPError("cannot start MCP server '" + program + "': " + errno_text(rc));
    Reaper::instance().enroll(pid);
    ::fcntl(in_w.get(), F_SETFL, ::fcntl(in_w.get(), F_GETFL) | O_NONBLOCK);
    // A pidfd (close-on-exec) follows this very process: a pid reaped and
    // reused later cannot be mistaken for it.
    Fd exit_watch(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    return ServerProcess{pid, std::move(in_w), std::move(out_r), std::move(exit_watch)};
}

std::string exit_text(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

std::string errno_text(int err) {
    char buf[256];
    return std::string(strerror_r(err, buf, sizeof buf));
}

}  // namespace zelmarik::mcp
