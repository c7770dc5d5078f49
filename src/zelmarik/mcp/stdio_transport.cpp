// The stdio transport: the server runs as a child process (child_process.hpp;
// its end left to the Reaper) and exchanges one JSON-RPC message per line
// over its standard input and output. A writer thread sends the lines; a
// reader thread matches answers to requests by id and enforces the time
// limit of every request. In a child made by fork() a client made before the
// fork fails every call at once (its threads and server are the parent's).
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include <zelmarik/core/engine_thread.hpp>
#include <zelmarik/jsonrpc/jsonrpc.hpp>
#include <zelmarik/net/deadline.hpp>
#include <zelmarik/net/errors.hpp>
#include <zelmarik/net/leading_bom.hpp>
#include <zelmarik/core/errors.hpp>
#include <zelmarik/core/engine/thread_hooks.hpp>

#include "child_process.hpp"
#include "reaper.hpp"
#include "session.hpp"

namespace zelmarik::mcp {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRequestTimeout = std::chrono::seconds(30);
// The line buffer kept between lines; a larger one is freed once its line
// was handled.
constexpr std::size_t kKeptLineBytes = 64 * 1024;
// Longest line (one message) read from the server.
constexpr std::size_t kMaxLineBytes = jsonrpc::kDefaultMaxResponseBytes;
// How often requests that can be cancelled look at their run.
constexpr long long kCancelPollMillis = 50;

// After the server's process ends, how long its output is still read (the
// answers it wrote before it went) while something else holds the output
// open (a process it started); then the requests fail, naming its exit.
constexpr auto kExitDrain = std::chrono::milliseconds(300);
// Without a pidfd to watch, how often the reader looks whether the server ended.
constexpr int kExitPollMillis = 250;
// Once the server's output or input is found closed, how long its exit is
// awaited so that the failure can name it (a process closes its pipes just
// before it ends).
constexpr auto kExitWait = std::chrono::milliseconds(1000);

// Lines that only answer the server or notify it wait for the writer up to
// this many bytes together; beyond it they are dropped (a server that floods
// us with pings carrying huge ids while it does not read would otherwise
// grow the queue without end). Requests are always queued, as many as
// callers wait on.
constexpr std::size_t kMaxQueuedBytes = 1024 * 1024;

class StdioTransport final : public Transport {
public:
    explicit StdioTransport(std::vector<std::string> argv) {
        if (argv.empty()) throw std::invalid_argument("argv must name the program to run");
        if (argv[0].empty()) throw std::invalid_argument("argv[0] must not be empty");
        for (const auto& a : argv)
            if (a.find('\0') != std::string::npos) throw std::invalid_argument("argv items must not contain NUL");
        // Messages name the program only: later arguments may hold secrets.
        program_ = argv[0];
        ServerProcess server = spawn_server(argv, program_);
        pid_ = server.pid;
        to_child_ = std::move(server.input);
        from_child_ = std::move(server.output);
        exit_watch_ = std::move(server.exit_watch);
        wake_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (wake_.get() < 0) {
            const int err = errno;
            stop_child();
            throw MCPError("MCP server '" + program_ + "': " + errno_text(err));
        }
        writer_wake_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (writer_wake_.get() < 0) {
            const int err = errno;
            stop_child();
            throw MCPError("MCP server '" + program_ + "': " + errno_text(err));
        }
        reader_ = engine_thread([this] { read_loop(); });
        writer_ = engine_thread([this] { write_loop(); });
    }

    ~StdioTransport() override {
        if (inherited()) {
            forget_parents();
            return;  // the descriptors close with the members: this process's copies only
        }
        {
            std::lock_guard lock(mu_);
            closing_ = true;
        }
        {
            std::lock_guard lock(out_mu_);
            out_stop_ = true;
        }
        out_cv_.notify_all();
        const std::uint64_t one = 1;
        (void)!::write(writer_wake_.get(), &one, sizeof one);
        if (writer_.joinable()) {
            if (writer_.get_id() == std::this_thread::get_id())
                writer_.detach();
            else
                writer_.join();
        }
        stop_child();
        (void)!::write(wake_.get(), &one, sizeof one);
        if (reader_.joinable()) {
            if (reader_.get_id() == std::this_thread::get_id())
                reader_.detach();  // cannot happen by design; never join oneself
            else
                reader_.join();
        }
        fail_all("the MCP client was closed");
    }

    json request(const json& message) override { return request(message, Clock::time_point::max()); }

    std::chrono::milliseconds timeout() const override { return kRequestTimeout; }

    json request(const json& message, Clock::time_point deadline) override {
        auto promise = std::make_shared<std::promise<json>>();
        auto future = promise->get_future();
        request_async(
            message,
            [promise](std::exception_ptr error, json result) {
                if (error)
                    promise->set_exception(error);
                else
                    promise->set_value(std::move(result));
            },
            {}, deadline, {});
        // The reader thread completes every request, at the latest at its
        // deadline; the host may end the wait sooner (Ctrl-C), which
        // withdraws the request.
        while (future.wait_for(kInterruptPoll) != std::future_status::ready) {
            if (!host_interrupted()) continue;
            if (take(message["id"].get<std::int64_t>())) {
                throw graph::CancelledException("zelmarik: MCP " + message.value("method", std::string("request")) +
                                                " to '" + program_ + "' was interrupted");
            }
        }
        return future.get();
    }

    // Never writes on the caller's thread: the line goes to the writer, so a
    // server that stopped reading holds up no caller (nor the interpreter
    // lock a caller may hold), and a cancel or the deadline ends the call
    // whether or not its request went out.
    // The reader thread reads and parses the answer (`where` is not used).
    void request_async(json message, Completion done, CancelHandle cancel, Clock::time_point deadline,
                       asio::any_io_executor /*where*/) override {
        const std::string method = message.value("method", std::string("request"));
        const std::int64_t id = message["id"].get<std::int64_t>();
        if (inherited()) {
            fail(done, method, inherited_text());
            return;
        }
        {
            std::lock_guard lock(mu_);
            if (!closed_reason_.empty()) {
                fail(done, method, closed_reason_);
                return;
            }
            std::function<bool()> cancelled;
            if (cancel) cancelled = [cancel = std::move(cancel)] { return cancel->is_cancelled(); };
            pending_.emplace(id, Pending{std::move(done), request_deadline(deadline, std::move(cancelled)), method});
        }
        wake();  // the reader recomputes its next deadline
        if (!send(message, id))
            if (auto p = take(id)) fail(p->done, method, input_closed_text());
    }

    // Queued for the writer, which keeps to the request timeout on its own.
    void notify(const json& message, Clock::time_point) override {
        if (inherited())
            throw MCPError("MCP " + message.value("method", std::string("notification")) + " failed: " +
                           inherited_text());
        if (!send(message, std::nullopt))
            throw MCPError("MCP " + message.value("method", std::string("notification")) + " failed: " +
                           input_closed_text());
    }

private:
    struct Pending {
        Completion done;
        net::Deadline deadline;  // polls the request's cancel check, if any
        std::string method;
    };
    struct Outgoing;

    // In a child made by fork() the reader and writer threads are not there
    // and the server talks to the parent: a request would wait for ever, so
    // every call fails at once instead.
    bool inherited() const noexcept { return generation_ != fork_generation(); }
    void check_usable(const std::string& method) const override {
        if (inherited()) throw MCPError("MCP " + method + " failed: " + inherited_text());
    }
    std::string inherited_text() const {
        return "this MCP client of server '" + program_ +
               "' was made before the process forked, and its server answers the parent process; make a "
               "new client in this process";
    }

    // The end of a client in such a child: nothing is joined, written or
    // reaped. What the parent's threads may have been changing at the fork
    // is left unfreed, and the locks and the condition they may have held
    // are made anew (destroying a condition a thread waited on waits for it).
    void forget_parents() noexcept {
        struct Left {
            std::thread reader, writer;
            std::map<std::int64_t, Pending> pending;
            std::deque<Outgoing> outbox;
        };
        auto* left = new (std::nothrow) Left{};
        if (left != nullptr) {
            left->reader.swap(reader_);
            left->writer.swap(writer_);
            left->pending.swap(pending_);
            left->outbox.swap(outbox_);
        } else {
            // Not a thread of this process: dropping the handle must not join it.
            new (&reader_) std::thread();
            new (&writer_) std::thread();
        }
        new (&child_mu_) std::mutex();
        new (&write_mu_) std::mutex();
        new (&out_mu_) std::mutex();
        new (&out_cv_) std::condition_variable();
        new (&mu_) std::mutex();
    }

    // A request's deadline: kRequestTimeout from now, or the caller's if sooner.
    net::Deadline request_deadline(Clock::time_point latest, std::function<bool()> cancelled = {}) const {
        return net::Deadline(net::Deadline::within(kRequestTimeout, latest), kRequestTimeout, program_,
                             std::move(cancelled));
    }

    static void fail(Completion& done, const std::string& method, const std::string& why) {
        done(std::make_exception_ptr(MCPError("MCP " + method + " failed: " + why)), nullptr);
    }

    // Queues one line for the writer; false when the server's input is
    // already closed (or, for a line that is no request, the queue is full).
    bool send(const json& message, std::optional<std::int64_t> id) {
        std::string line = jsonrpc::dump(message);  // compact: never a raw line break
        line.push_back('\n');
        {
            std::lock_guard lock(out_mu_);
            if (out_closed_ || out_stop_) return false;
            if (!id) {
                if (line.size() > kMaxQueuedBytes - queued_bytes_) return false;
                queued_bytes_ += line.size();
            }
            outbox_.push_back(Outgoing{std::move(line), id});
        }
        out_cv_.notify_one();
        return true;
    }

    struct Outgoing {
        std::string line;
        std::optional<std::int64_t> id;  // the request it carries, if any
    };

    bool still_waiting(std::int64_t id, net::Deadline& deadline) {
        std::lock_guard lock(mu_);
        auto it = pending_.find(id);
        if (it == pending_.end()) return false;
        deadline = it->second.deadline;
        return true;
    }

    // Nothing may leave the writer's thread: a failure it cannot handle
    // (memory) ends the connection, failing every request.
    void write_loop() {
        try {
            write_lines();
        } catch (const std::exception& e) {
            abandon("writing to MCP server '" + program_ + "' failed: " + e.what());
        } catch (...) {
            abandon("writing to MCP server '" + program_ + "' failed");
        }
    }

    void write_lines() {
        // A reader that has gone away must not kill the process with SIGPIPE:
        // the signal stays blocked on this thread, and pending ones are taken.
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
        while (true) {
            Outgoing out;
            {
                std::unique_lock lock(out_mu_);
                out_cv_.wait(lock, [&] { return out_stop_ || !outbox_.empty(); });
                if (out_stop_) return;
                out = std::move(outbox_.front());
                outbox_.pop_front();
                if (!out.id) queued_bytes_ -= out.line.size();
            }
            net::Deadline deadline = request_deadline(Clock::time_point::max());
            // A request that ended (cancelled, timed out) before its turn is not sent.
            if (out.id && !still_waiting(*out.id, deadline)) continue;
            const int err = write_line(out.line, deadline);
            if (err == EPIPE) {
                const timespec zero{0, 0};
                while (sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
                }
            }
            if (err == 0) continue;
            if (err == ECANCELED) return;
            // A message cut short leaves the stream unusable.
            {
                std::lock_guard lock(write_mu_);
                to_child_.reset();
            }
            // An input closed under us is mostly a server that went: its
            // exit is awaited, so the failure names it. Lines queued in the
            // meantime fail with the same text.
            const std::optional<int> ended = err == ETIMEDOUT ? std::nullopt : await_exit();
            std::deque<Outgoing> dropped;
            {
                std::lock_guard lock(out_mu_);
                out_closed_ = true;
                dropped.swap(outbox_);
                queued_bytes_ = 0;
            }
            const std::string why =
                ended ? "MCP server '" + program_ + "' exited (" + exit_text(*ended) + ")"
                      : "cannot write to MCP server '" + program_ + "': " +
                            (err == ETIMEDOUT ? std::string("it stopped reading its input") : errno_text(err));
            if (out.id)
                if (auto p = take(*out.id)) fail(p->done, p->method, why);
            for (auto& d : dropped)
                if (d.id)
                    if (auto p = take(*d.id)) fail(p->done, p->method, why);
        }
    }

    // Writes one line to the server's non-blocking input, waiting for room
    // until `deadline`; the lock is held only around each write, so that
    // closing the input never waits for a server that does not read.
    // Returns 0 or an errno value (ETIMEDOUT, ECANCELED when the client closes).
    int write_line(std::string_view data, const net::Deadline& deadline) {
        while (!data.empty()) {
            int fd;
            ssize_t n;
            int err = 0;
            {
                std::lock_guard lock(write_mu_);
                fd = to_child_.get();
                if (fd < 0) return EPIPE;
                n = ::write(fd, data.data(), data.size());
                if (n < 0) err = errno;
            }
            if (n >= 0) {
                data.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (err == EINTR) continue;
            if (err != EAGAIN) return err;
            const auto left = deadline.left().count();
            if (left <= 0) return ETIMEDOUT;
            {
                std::lock_guard lock(out_mu_);
                if (out_stop_) return ECANCELED;
            }
            pollfd p[2] = {{fd, POLLOUT, 0}, {writer_wake_.get(), POLLIN, 0}};
            ::poll(p, 2, static_cast<int>(std::min<long long>(left, kCancelPollMillis)));
        }
        return 0;
    }

    void wake() {
        const std::uint64_t one = 1;
        (void)!::write(wake_.get(), &one, sizeof one);
    }

    std::optional<Pending> take(std::int64_t id) {
        std::lock_guard lock(mu_);
        auto it = pending_.find(id);
        if (it == pending_.end()) return std::nullopt;
        Pending p = std::move(it->second);
        pending_.erase(it);
        return p;
    }

    // Fails every request still waiting, and every later one.
    void fail_all(const std::string& why) {
        std::map<std::int64_t, Pending> waiting;
        std::string reason;
        {
            std::lock_guard lock(mu_);
            if (closed_reason_.empty()) closed_reason_ = why;
            reason = closed_reason_;
            waiting.swap(pending_);
        }
        for (auto& [id, p] : waiting) fail(p.done, p.method, reason);
    }

    // Fails every request still waiting; later ones are sent as usual.
    void fail_waiting(const std::string& why) {
        std::map<std::int64_t, Pending> waiting;
        {
            std::lock_guard lock(mu_);
            waiting.swap(pending_);
        }
        for (auto& [id, p] : waiting) fail(p.done, p.method, why);
    }

    static bool opens_a_message(std::string_view line) {
        const std::size_t at = line.find_first_not_of(" \t\r");
        if (at == std::string_view::npos) return false;
        if (line[at] == '{') return true;
        if (line[at] != '[') return false;
        const std::size_t next = line.find_first_not_of(" \t\r", at + 1);
        return next != std::string_view::npos && (line[next] == '{' || line[next] == ']');
    }

    // Ends the requests whose time is up or whose run was cancelled.
    void expire() {
        std::vector<std::pair<std::int64_t, Pending>> late, abandoned;
        {
            std::lock_guard lock(mu_);
            for (auto it = pending_.begin(); it != pending_.end();) {
                if (it->second.deadline.passed()) {
                    late.emplace_back(it->first, std::move(it->second));
                    it = pending_.erase(it);
                } else if (it->second.deadline.cancelled()) {
                    abandoned.emplace_back(it->first, std::move(it->second));
                    it = pending_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // Let the server stop working on them.
        for (auto& [id, p] : late) {
            send(jsonrpc::make_notification("notifications/cancelled", {{"requestId", id}, {"reason", "timed out"}}),
                 std::nullopt);
            fail(p.done, p.method, late_text());
        }
        for (auto& [id, p] : abandoned) {
            send(jsonrpc::make_notification("notifications/cancelled", {{"requestId", id}, {"reason", "cancelled"}}),
                 std::nullopt);
            p.done(cancelled_during_call(), nullptr);
        }
    }

    std::string late_text() const override {
        return "MCP server '" + program_ + "' did not answer within " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kRequestTimeout).count()) + " s";
    }

    int next_wait_millis() {
        std::lock_guard lock(mu_);
        if (pending_.empty()) return -1;
        auto first = std::chrono::milliseconds::max();
        bool polled = false;
        for (const auto& [id, p] : pending_) {
            first = std::min(first, p.deadline.left());
            polled = polled || p.deadline.cancellable();
        }
        const long long left = first.count() > 0 ? std::min<long long>(first.count(), 60000) + 1 : 0;
        return static_cast<int>(std::clamp<long long>(left, 0, polled ? kCancelPollMillis : 60000));
    }

    // Why nothing more can be sent: the server's exit when it has ended (the
    // writer awaited it when the input closed), else the closed input.
    std::string input_closed_text() {
        if (const auto status = server_exit())
            return "MCP server '" + program_ + "' exited (" + exit_text(*status) + ")";
        return "cannot write to MCP server '" + program_ + "': its input is closed";
    }

    // The server's exit status, waiting up to kExitWait for its process to
    // end; nullopt when it still runs then, or the client is closing.
    std::optional<int> await_exit() {
        const auto until = Clock::now() + kExitWait;
        while (true) {
            if (auto status = server_exit()) return status;
            {
                std::lock_guard lock(child_mu_);
                if (pid_ <= 0) return std::nullopt;  // handed to the reaper: the client is closing
            }
            {
                std::lock_guard lock(out_mu_);
                if (out_stop_) return std::nullopt;  // the client is closing
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd p{exit_watch_.get(), POLLIN, 0};
            if (::poll(&p, exit_watch_.get() >= 0 ? 1 : 0, static_cast<int>(std::min<long long>(left, 10))) > 0)
                return server_exit();  // ended: reaped now, unless someone else reaped it
        }
    }

    // Ends the connection after a failure of the client's own threads:
    // every request fails, the server's input closes.
    void abandon(const std::string& why) noexcept {
        try {
            fail_all(why);
            stop_child();
        } catch (...) {
        }
    }

    // The server's exit status once its process has ended (reaped now, or
    // earlier); nullopt while it runs.
    std::optional<int> server_exit() {
        std::lock_guard lock(child_mu_);
        if (pid_ > 0) {
            if (auto status = Reaper::instance().reap_if_ended(pid_)) {
                pid_ = -1;
                exit_status_ = status;
            }
        }
        return exit_status_;
    }

    // The reader's wait: the requests' next deadline, and while the server's
    // end is being watched without a pidfd, or its output drained after it
    // ended, the next look at that.
    int reader_wait_millis(std::optional<Clock::time_point> drain_until) {
        int wait = next_wait_millis();
        auto cap = [&wait](long long ms) {
            const int m = static_cast<int>(std::clamp<long long>(ms, 0, 60000));
            wait = wait < 0 ? m : std::min(wait, m);
        };
        if (drain_until)
            cap(std::chrono::duration_cast<std::chrono::milliseconds>(*drain_until - Clock::now()).count() + 1);
        else if (exit_watch_.get() < 0)
            cap(kExitPollMillis);
        return wait;
    }

    // Nothing may leave the reader's thread: a failure it cannot handle
    // (memory) ends the connection, failing every request.
    void read_loop() {
        try {
            read_lines();
        } catch (const std::exception& e) {
            abandon("reading from MCP server '" + program_ + "' failed: " + e.what());
        } catch (...) {
            abandon("reading from MCP server '" + program_ + "' failed");
        }
    }

    void read_lines() {
        Lines lines;
        char buf[65536];
        // Set once the server's process has ended: its output is read until
        // then, unless it closes first.
        std::optional<Clock::time_point> drain_until;
        while (true) {
            if (drain_until && Clock::now() >= *drain_until) {
                fail_all("MCP server '" + program_ + "' exited" + exit_note());
                return;
            }
            pollfd fds[3] = {{from_child_.get(), POLLIN, 0},
                             {wake_.get(), POLLIN, 0},
                             {drain_until ? -1 : exit_watch_.get(), POLLIN, 0}};
            const int n = ::poll(fds, 3, reader_wait_millis(drain_until));
            if (n < 0 && errno != EINTR) {
                fail_all("waiting for MCP server '" + program_ + "' failed: " + errno_text(errno));
                return;
            }
            expire();
            // The pidfd says the process ended (whoever reaped it); without
            // one, the pid is looked at.
            const bool ended = exit_watch_.get() >= 0 ? n > 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))
                                                      : server_exit().has_value();
            if (!drain_until && ended) drain_until = Clock::now() + kExitDrain;
            if (n <= 0) continue;
            if (fds[1].revents & POLLIN) {
                std::uint64_t count;
                (void)!::read(wake_.get(), &count, sizeof count);
                std::lock_guard lock(mu_);
                if (closing_) return;
            }
            if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t got = ::read(from_child_.get(), buf, sizeof buf);
            if (got < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                fail_all("reading from MCP server '" + program_ + "' failed: " + errno_text(errno));
                return;
            }
            if (got == 0) {
                // A server closes its output as it exits: its status is
                // awaited for a moment, so the failure names it.
                const auto status = await_exit();
                fail_all("MCP server '" + program_ + "' closed its output" +
                         (status ? " (" + exit_text(*status) + ")" : std::string()));
                return;
            }
            if (!take_lines(lines, std::string_view(buf, static_cast<std::size_t>(got)))) return;
        }
    }

    // The server's output cut into lines: one U+FEFF before the first is no
    // part of it, and a line longer than kMaxLineBytes is not kept.
    struct Lines {
        std::string line;
        bool skipping = false;  // inside a line that was too long
        net::LeadingBom bom;
    };

    // Hands every line `bytes` completes to handle_line. False once the
    // server sent a line that was too long: its requests failed, and the
    // reader stops.
    bool take_lines(Lines& in, std::string_view bytes) {
        std::string_view before;
        const std::string_view text = in.bom.strip(bytes, before);
        for (std::string_view chunk : {before, text}) {
            while (!chunk.empty()) {
                const auto nl = chunk.find('\n');
                const auto piece = chunk.substr(0, nl);
                if (!in.skipping) {
                    if (piece.size() > kMaxLineBytes - in.line.size()) {
                        in.skipping = true;
                        in.line.clear();
                        in.line.shrink_to_fit();
                    } else {
                        in.line.append(piece);
                    }
                }
                if (nl == std::string_view::npos) break;
                chunk.remove_prefix(nl + 1);
                if (in.skipping) {
                    fail_all("MCP server '" + program_ + "' sent a message longer than " +
                             std::to_string(kMaxLineBytes) + " bytes");
                    stop_child();
                    return false;
                }
                handle_line(in.line);
                in.line.clear();
                // A large line's buffer goes with it, not kept beside its answer.
                if (in.line.capacity() > kKeptLineBytes) in.line.shrink_to_fit();
            }
        }
        return true;
    }

    std::string exit_note() {
        // The server may still be exiting; look without waiting.
        const auto status = server_exit();
        return status ? " (" + exit_text(*status) + ")" : "";
    }

    void handle_line(const std::string& line) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) return;
        json msg;
        try {
            msg = jsonrpc::parse_bounded(line, "a message from MCP server '" + program_ + "'");
        } catch (const net::Error& e) {
            // A line that opens an object (or a batch of them) is a message
            // the server meant to send: the answer it carried is lost, so the
            // requests waiting on the server fail now, as an answer that is
            // not JSON does over HTTP. Other lines are stray prints of the
            // server, not ours to judge.
            if (opens_a_message(line)) fail_waiting(e.what());
            return;
        }
        if (msg.is_array()) {
            for (auto& m : msg) handle_message(std::move(m));
        } else {
            handle_message(std::move(msg));
        }
    }

    void handle_message(json msg) {
        if (!msg.is_object()) return;
        const bool has_method = msg.contains("method");
        auto id = msg.find("id");
        if (has_method) {
            // A request of the server (sampling, roots, ping): this client
            // offers none of those capabilities, so it answers at once rather
            // than leave the server waiting.
            if (id == msg.end() || id->is_null()) return;  // a notification
            // An id longer than the queue can take is not echoed: such a
            // reply would be dropped anyway, after its copies were made.
            if (id->is_string() && id->get_ref<const std::string&>().size() > kMaxQueuedBytes) return;
            json reply = {{"jsonrpc", "2.0"}, {"id", std::move(*id)}};
            if (msg["method"] == "ping")
                reply["result"] = json::object();
            else
                reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
            send(reply, std::nullopt);
            return;
        }
        if (id == msg.end() || !id->is_number_integer()) return;
        auto p = take(id->get<std::int64_t>());
        if (!p) return;  // late answer to a request that timed out
        if (p->deadline.passed()) {  // it arrived, or was read, too late
            fail(p->done, p->method, late_text());
            return;
        }
        json result;
        std::exception_ptr error;
        try {
            result = jsonrpc::take_result(std::move(msg), p->method);
        } catch (const net::Error& e) {
            error = std::make_exception_ptr(MCPError("MCP " + p->method + " failed: " + e.what()));
        }
        p->done(error, std::move(result));
    }

    // Closes the server's input and leaves the rest of its end to the
    // reaper; never waits.
    void stop_child() {
        {
            std::lock_guard lock(write_mu_);
            to_child_.reset();  // end of input: a well-behaved server exits now
        }
        std::lock_guard lock(child_mu_);
        if (pid_ <= 0) return;
        if (auto status = Reaper::instance().reap_if_ended(pid_))
            exit_status_ = status;
        else
            Reaper::instance().adopt(pid_);
        pid_ = -1;
    }

    std::string program_;
    const unsigned generation_ = fork_generation();  // the process the threads and the server belong to
    std::mutex child_mu_;
    pid_t pid_ = -1;
    std::optional<int> exit_status_;
    std::mutex write_mu_;
    Fd to_child_;
    Fd from_child_;
    Fd exit_watch_;  // readable once the server's process has ended; may be unset
    Fd wake_;
    Fd writer_wake_;
    std::thread reader_;
    std::thread writer_;
    std::mutex out_mu_;
    std::condition_variable out_cv_;
    std::deque<Outgoing> outbox_;
    std::size_t queued_bytes_ = 0;  // of the lines in outbox_ that are no request
    bool out_stop_ = false;
    bool out_closed_ = false;
    std::mutex mu_;
    bool closing_ = false;
    std::string closed_reason_;
    std::map<std::int64_t, Pending> pending_;
};

}  // namespace

std::unique_ptr<Transport> make_stdio_transport(std::vector<std::string> argv) {
    return std::make_unique<StdioTransport>(std::move(argv));
}

}  // namespace zelmarik::mcp
