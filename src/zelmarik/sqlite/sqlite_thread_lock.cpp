// The SQLite store's writer of a thread across processes (see
// sqlite_thread_lock.hpp).
#include <zelmarik/sqlite/sqlite_thread_lock.hpp>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zelmarik/core/engine/fork_safe_mutex.hpp>
#include <zelmarik/core/engine/thread_hooks.hpp>
#include <zelmarik/core/errors.hpp>
#include <zelmarik/core/graph/checkpoint_values.hpp>

namespace zelmarik::sqlite {

namespace {

// One descriptor per side file and process, never closed: closing any
// descriptor of a file drops every record lock the process holds on it.
// Bytes held by this process, counted (two thread ids may share a byte).
// The registry's lock is never copied held into a child made by fork():
// its holders only open, look at and lock files without waiting.
struct SideFile {
    int fd = -1;
    std::map<off_t, int> held;
};

struct SideFiles {
    unsigned generation = fork_generation();
    ForkSafeMutex mu;
    std::map<std::pair<dev_t, ino_t>, SideFile> files;
};

SideFiles& side_files() {
    static auto* files = new SideFiles();
    if (files->generation != fork_generation()) {
        // A child made by fork(): the parent's record locks are not its own;
        // its descriptors still name the files.
        std::lock_guard<std::mutex> lock(files->mu);
        for (auto& [key, f] : files->files) f.held.clear();
        files->generation = fork_generation();
    }
    return *files;
}

bool lock_byte(int fd, off_t at, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    for (;;) {
        if (::fcntl(fd, F_SETLK, &fl) == 0) return true;
        if (errno == EINTR) continue;
        if (errno == EACCES || errno == EAGAIN) return false;
        throw std::runtime_error(std::string("cannot lock: ") + std::strerror(errno));
    }
}

class FileHold final : public graph::ThreadHold {
public:
    FileHold(std::unique_ptr<graph::ThreadHold> in_process, std::pair<dev_t, ino_t> file, off_t at)
        : in_process_(std::move(in_process)), file_(file), at_(at), generation_(fork_generation()) {}
    ~FileHold() override {
        if (generation_ != fork_generation()) return;  // the parent's lock
        SideFiles& files = side_files();
        std::lock_guard<std::mutex> lock(files.mu);
        auto it = files.files.find(file_);
        if (it == files.files.end()) return;
        auto held = it->second.held.find(at_);
        if (held == it->second.held.end()) return;
        if (--held->second > 0) return;
        it->second.held.erase(held);
        try {
            lock_byte(it->second.fd, at_, F_UNLCK);
        } catch (...) {
        }
    }

private:
    std::unique_ptr<graph::ThreadHold> in_process_;
    std::pair<dev_t, ino_t> file_;
    off_t at_;
    unsigned generation_;
};

}  // namespace

std::unique_ptr<graph::ThreadHold> hold_file_thread(const std::string& db_file, const std::string& thread_id,
                                                    const std::string& writer, const std::string& owner) {
    const std::string side = db_file + "-zkwriters";
    SideFiles& files = side_files();
    std::pair<dev_t, ino_t> key;
    int fd = -1;
    {
        struct stat st {};
        std::lock_guard<std::mutex> lock(files.mu);
        const int opened = ::open(side.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (opened < 0 || ::fstat(opened, &st) != 0) {
            const std::string why = std::strerror(errno);
            if (opened >= 0) ::close(opened);
            throw std::runtime_error(owner + ": cannot open the writers' lock file '" + side + "': " + why);
        }
        key = {st.st_dev, st.st_ino};
        auto [it, inserted] = files.files.try_emplace(key);
        if (inserted) {
            it->second.fd = opened;
        } else {
            ::close(opened);  // no lock of this process was taken through it
        }
        fd = it->second.fd;
    }
    auto in_process = graph::hold_in_process(
        "sqlite:" + std::to_string(key.first) + ":" + std::to_string(key.second), thread_id, writer);
    const off_t at =
        static_cast<off_t>(graph::checkpoint_detail::fnv1a64(thread_id.data(), thread_id.size()) >> 18);
    const auto deadline = std::chrono::steady_clock::now() + graph::kThreadHoldWait;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(files.mu);
            SideFile& f = files.files[key];
            auto held = f.held.find(at);
            bool got = held != f.held.end();
            try {
                got = got || lock_byte(fd, at, F_WRLCK);
            } catch (const std::exception& e) {
                throw std::runtime_error(owner + ": the writers' lock file '" + side + "': " + e.what());
            }
            if (got) {
                ++f.held[at];
                return std::make_unique<FileHold>(std::move(in_process), key, at);
            }
        }
        if (host_interrupted()) throw graph::CancelledException();
        if (std::chrono::steady_clock::now() >= deadline) {
            throw graph::busy_elsewhere(thread_id, writer, graph::kThreadHoldWait);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace zelmarik::sqlite
