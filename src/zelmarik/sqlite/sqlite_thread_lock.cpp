// The SQLite store's writer of a thread across processes (see
// sqlite_thread_lock.hpp).
#include <zelmarik/sqlite/sqlite_thread_lock.hpp>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zelmarik/core/engine/fork_safe_mutex.hpp>
#include <zelmarik/core/engine/thread_hooks.hpp>
#include <zelmarik/core/errors.hpp>
#include <zelmarik/core/graph/checkpoint_values.hpp>

namespace zelmarik::sqlite {

namespace {

using FileKey = std::pair<dev_t, ino_t>;  // the database file's identity

// Writers' bytes lie past every thread's byte (those are below 2^46).
constexpr off_t kWriterBase = static_cast<off_t>(1) << 50;
constexpr std::uint64_t kWriterSpan = (static_cast<std::uint64_t>(1) << 40) - 1;

off_t thread_byte(const std::string& thread_id) {
    return static_cast<off_t>(graph::checkpoint_detail::fnv1a64(thread_id.data(), thread_id.size()) >> 18);
}

off_t writer_byte(const std::string& writer_id) {
    return kWriterBase +
           static_cast<off_t>(graph::checkpoint_detail::fnv1a64(writer_id.data(), writer_id.size()) & kWriterSpan);
}

// One descriptor per side file, open while a hold of the file lives (its
// open file description owns the locks, so closing it with none held drops
// nothing). Bytes held by this process, counted: two thread ids (or writer
// ids) may share a byte. The registry's lock is never copied held into a
// child made by fork(); its holders only open, look at and lock files
// without waiting.
struct SideFile {
    int fd = -1;
    std::size_t holds = 0;
    std::map<off_t, int> held;
};

struct SideFiles {
    ForkSafeMutex mu;
    std::map<FileKey, SideFile> files;
};

SideFiles* registry_ptr = nullptr;

// A child made by fork() shares the parent's open file descriptions, and
// with them the parent's locks: it closes its copies at once (closing drops
// nothing while the parent keeps its own), so that the locks still end with
// the parent, and starts with no side file. Runs in the child alone.
void forget_in_child() {
    if (registry_ptr == nullptr) return;
    for (auto& [key, f] : registry_ptr->files) {
        if (f.fd >= 0) ::close(f.fd);
    }
    registry_ptr->files.clear();
}

SideFiles& side_files() {
    static SideFiles* files = [] {
        auto* made = new SideFiles();  // outlives every hold, also at exit
        registry_ptr = made;
        ::pthread_atfork(nullptr, nullptr, &forget_in_child);
        return made;
    }();
    return *files;
}

// F_OFD_SETLK on one byte: true when taken (or let go), false when another
// open file description holds it.
bool lock_byte(int fd, off_t at, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    fl.l_pid = 0;
    for (;;) {
        if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
        if (errno == EINTR) continue;
        if (errno == EACCES || errno == EAGAIN) return false;
        throw std::runtime_error(std::string("cannot lock: ") + std::strerror(errno));
    }
}

// Takes one more count of `at` in `f` (locking it when this process held it
// not yet); false when another process holds it. Registry lock held.
bool take(SideFile& f, off_t at) {
    auto it = f.held.find(at);
    if (it != f.held.end()) {
        ++it->second;
        return true;
    }
    if (!lock_byte(f.fd, at, F_WRLCK)) return false;
    f.held.emplace(at, 1);
    return true;
}

// Lets one count of `at` go (unlocking at the last). Registry lock held.
void put(SideFile& f, off_t at) noexcept {
    auto it = f.held.find(at);
    if (it == f.held.end()) return;
    if (--it->second > 0) return;
    f.held.erase(it);
    try {
        lock_byte(f.fd, at, F_UNLCK);
    } catch (...) {
    }
}

// Ends one hold's use of the side file: closes it with the last.
// Registry lock held.
void end_use(SideFiles& files, const FileKey& key) noexcept {
    auto it = files.files.find(key);
    if (it == files.files.end()) return;
    if (--it->second.holds > 0) return;
    if (it->second.fd >= 0) ::close(it->second.fd);
    files.files.erase(it);
}

class FileHold final : public graph::ThreadHold {
public:
    FileHold(std::unique_ptr<graph::ThreadHold> in_process, FileKey file, off_t thread_at, off_t writer_at)
        : in_process_(std::move(in_process)),
          file_(file),
          thread_at_(thread_at),
          writer_at_(writer_at),
          generation_(fork_generation()) {}
    ~FileHold() override {
        if (generation_ != fork_generation() || !using_) return;  // the parent's locks, or none
        SideFiles& files = side_files();
        std::lock_guard<std::mutex> lock(files.mu);
        auto it = files.files.find(file_);
        if (it == files.files.end()) return;
        if (thread_held_) put(it->second, thread_at_);
        if (writer_held_) put(it->second, writer_at_);  // the writer is gone once its thread is let go
        end_use(files, file_);
    }
    std::string writer_id() const override { return in_process_->writer_id(); }

    // What it has taken, set under the registry's lock.
    bool using_ = false;
    bool writer_held_ = false;
    bool thread_held_ = false;

private:
    std::unique_ptr<graph::ThreadHold> in_process_;  // dropped last
    FileKey file_;
    off_t thread_at_;
    off_t writer_at_;
    unsigned generation_;
};

// Opens the side file, creating it with the database file's permission
// bits (whoever may write the database may take its locks).
int open_side(const std::string& side, mode_t mode) {
    for (;;) {
        int fd = ::open(side.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT) return fd;
        fd = ::open(side.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) {
            ::fchmod(fd, mode);  // past the umask
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
}

}  // namespace

std::unique_ptr<graph::ThreadHold> hold_file_thread(const std::string& db_file, const std::string& thread_id,
                                                    const std::string& writer, const std::string& owner) {
    const std::string side = db_file + "-zkwriters";
    struct stat db {};
    if (::stat(db_file.c_str(), &db) != 0) {
        throw std::runtime_error(owner + ": cannot find the database file '" + db_file + "': " + std::strerror(errno));
    }
    const FileKey key{db.st_dev, db.st_ino};
    auto in_process = graph::hold_in_process(
        "sqlite:" + std::to_string(key.first) + ":" + std::to_string(key.second), thread_id, writer);
    const off_t thread_at = thread_byte(thread_id);
    const off_t writer_at = writer_byte(in_process->writer_id());
    auto hold = std::make_unique<FileHold>(std::move(in_process), key, thread_at, writer_at);
    SideFiles& files = side_files();
    std::string failed;
    {
        std::lock_guard<std::mutex> lock(files.mu);
        SideFile& f = files.files[key];
        if (f.fd < 0) {
            f.fd = open_side(side, db.st_mode & 0666);
            if (f.fd < 0) {
                const std::string why = std::strerror(errno);
                files.files.erase(key);
                throw std::runtime_error(owner + ": cannot open the writers' lock file '" + side + "': " + why);
            }
        }
        ++f.holds;
        hold->using_ = true;
        try {
            // Another process's writer on the same byte (a 40-bit hash) makes
            // this writer's claims look live to others: a wait, never more.
            hold->writer_held_ = take(f, writer_at);
        } catch (const std::exception& e) {
            failed = e.what();
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + graph::kThreadHoldWait;
    while (failed.empty()) {
        {
            std::lock_guard<std::mutex> lock(files.mu);
            try {
                hold->thread_held_ = take(files.files[key], thread_at);
            } catch (const std::exception& e) {
                failed = e.what();
                break;
            }
            if (hold->thread_held_) return hold;
        }
        if (host_interrupted()) throw graph::CancelledException();
        if (std::chrono::steady_clock::now() >= deadline) {
            throw graph::busy_elsewhere(thread_id, writer, graph::kThreadHoldWait);
        }
        const BlockingRegion unlocked;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    throw std::runtime_error(owner + ": the writers' lock file '" + side + "': " + failed);
}

graph::WriterState file_writer_state(const std::string& db_file, const std::string& writer_id,
                                     const std::string& owner) {
    const graph::WriterState here = graph::writer_state_here(writer_id);
    if (here != graph::WriterState::Unknown) return here;
    const std::string side = db_file + "-zkwriters";
    const int fd = ::open(side.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return graph::WriterState::Gone;  // no writer ever held a byte of it
        throw std::runtime_error(owner + ": cannot open the writers' lock file '" + side +
                                 "': " + std::strerror(errno));
    }
    // A descriptor of its own: closing it drops no lock of this process.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = writer_byte(writer_id);
    fl.l_len = 1;
    fl.l_pid = 0;
    int rc;
    do {
        rc = ::fcntl(fd, F_OFD_GETLK, &fl);
    } while (rc != 0 && errno == EINTR);
    const int err = errno;
    ::close(fd);
    if (rc != 0) {
        throw std::runtime_error(owner + ": the writers' lock file '" + side + "': cannot look at a lock: " +
                                 std::strerror(err));
    }
    return fl.l_type == F_UNLCK ? graph::WriterState::Gone : graph::WriterState::Live;
}

}  // namespace zelmarik::sqlite
