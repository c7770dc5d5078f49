#pragma once
// An MCP stdio server's process: started from argv (looked up in PATH, never
// through a shell) with pipes for its standard input and output, the file
// descriptors that own those pipes, and the texts for its exit and errors.
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace zelmarik::mcp {

// Owns one file descriptor; closes it when reset or destroyed.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const noexcept { return fd_; }
    void reset() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// A started server: its pid (enrolled with the Reaper, which alone waits on
// it), the write end of its input (non-blocking), the read end of its
// output, and a pidfd that becomes readable when the process ends (unset
// where the system has none; the pid is then looked at now and then).
struct ServerProcess {
    pid_t pid = -1;
    Fd input;
    Fd output;
    Fd exit_watch;
};

// Starts argv[0] (looked up in PATH) with default signal handling, nothing
// blocked and no descriptor beyond the three standard streams. `program`
// names it in texts. Throws MCPError.
ServerProcess spawn_server(const std::vector<std::string>& argv, const std::string& program);

// "exit status N", "killed by signal N" or "status N" for a waitpid status.
std::string exit_text(int status);

// strerror's text for an errno value.
std::string errno_text(int err);

}  // namespace zelmarik::mcp
