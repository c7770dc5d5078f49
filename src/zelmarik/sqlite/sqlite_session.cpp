// SqliteSession: one SQLite connection with prepared statements, busy waits and
// transactions, as an sql::Session; the file's layout number checked on
// opening; connections a child made by fork() inherits closed, not used.
#include <zelmarik/sqlite/sqlite_session.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <pthread.h>
#include <sqlite3.h>

#include <zelmarik/core/engine/thread_hooks.hpp>

namespace zelmarik::sqlite {

namespace sql = graph::sql;

namespace {
// Long enough for another process to finish a burst of writes.
constexpr int kBusyTimeoutMs = 30000;
}  // namespace

struct SqliteSession::Impl final : sql::Session {
    struct Statement {
        sqlite3_stmt* stmt = nullptr;
        std::vector<int> slots;  // bind index of $1, $2, ...
    };

    std::string owner_name;
    // What opening the file again needs (in a child made by fork()).
    std::string path;
    std::string schema;
    std::function<void(sql::Session&)> upgrade;
    sqlite3* db = nullptr;
    // A file (not a database in this process's memory), whose connection a
    // child made by fork() must not use.
    bool on_disk = false;
    // The fork generation the connection belongs to.
    std::atomic<unsigned> generation{0};
    std::mutex mu;
    std::unordered_map<const char*, Statement> stmts;

    ~Impl() override;

    // Closes the connection; in a child made by fork(), without writing to
    // the file (no checkpoint of its WAL, which the parent may still use).
    void close_connection() noexcept {
        for (auto& [text, st] : stmts) sqlite3_finalize(st.stmt);
        stmts.clear();
        if (db == nullptr) return;
        if (generation.load() != fork_generation()) {
            sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        }
        sqlite3_close_v2(db);
        db = nullptr;
    }
    void open_locked();
    void check_layout(sql::Session& s) const;

    std::string owner() const override { return owner_name; }
    bool channels_in_row() const override { return true; }

    [[noreturn]] void fail(const std::string& what) const {
        throw std::runtime_error(owner_name + ": " + what + ": " + sqlite3_errmsg(db));
    }

    // A statement that failed because another connection held the lock it
    // needed (and SQLite chose not to wait).
    struct Busy : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    void exec(const char* text) {
        char* err = nullptr;
        const int rc = sqlite3_exec(db, text, nullptr, nullptr, &err);
        if (rc != SQLITE_OK) {
            std::string msg = owner_name + ": " + (err != nullptr ? err : sqlite3_errmsg(db));
            sqlite3_free(err);
            if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED) throw Busy(msg);
            throw std::runtime_error(msg);
        }
    }

    // Runs fn again while it fails as busy, until the deadline.
    template <typename Fn>
    static void retry_busy(std::chrono::steady_clock::time_point deadline, Fn&& fn) {
        auto pause = std::chrono::milliseconds(1);
        for (;;) {
            try {
                fn();
                return;
            } catch (const Busy&) {
                if (std::chrono::steady_clock::now() + pause >= deadline) throw;
            }
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(50));
        }
    }

    Statement& prepare(const char* text) {
        auto it = stmts.find(text);
        if (it != stmts.end()) return it->second;
        Statement st;
        if (sqlite3_prepare_v3(db, text, -1, SQLITE_PREPARE_PERSISTENT, &st.stmt, nullptr) != SQLITE_OK) {
            fail("prepare failed");
        }
        for (int i = 1; i <= sqlite3_bind_parameter_count(st.stmt); ++i) {
            st.slots.push_back(sqlite3_bind_parameter_index(st.stmt, ("$" + std::to_string(i)).c_str()));
        }
        return stmts.emplace(text, std::move(st)).first->second;
    }

    std::vector<sql::Row> execute(const char* text, const sql::Param* params, std::size_t count) override {
        Statement& st = prepare(text);
        sqlite3_stmt* s = st.stmt;
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        if (count != st.slots.size()) throw std::logic_error(owner_name + ": parameter count");
        for (std::size_t i = 0; i < count; ++i) {
            const sql::Param& p = params[i];
            int rc;
            switch (p.kind) {
                case sql::Param::Kind::Int:
                    rc = sqlite3_bind_int64(s, st.slots[i], p.number);
                    break;
                case sql::Param::Kind::Text:
                    rc = sqlite3_bind_text64(s, st.slots[i], p.bytes.data(), p.bytes.size(), SQLITE_STATIC,
                                             SQLITE_UTF8);
                    break;
                default:
                    rc = sqlite3_bind_blob64(s, st.slots[i], p.bytes.data(), p.bytes.size(), SQLITE_STATIC);
                    break;
            }
            if (rc != SQLITE_OK) fail("bind failed");
        }
        std::vector<sql::Row> rows;
        for (;;) {
            const int rc = sqlite3_step(s);
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) {
                std::string msg = sqlite3_errmsg(db);
                sqlite3_reset(s);
                throw std::runtime_error(owner_name + ": " + msg);
            }
            sql::Row row(static_cast<std::size_t>(sqlite3_column_count(s)));
            for (int c = 0; c < static_cast<int>(row.size()); ++c) {
                const int type = sqlite3_column_type(s, c);
                if (type == SQLITE_INTEGER) {
                    row[c].type = sql::Value::Type::Integer;
                    row[c].number = sqlite3_column_int64(s, c);
                } else if (type != SQLITE_NULL) {
                    row[c].type = sql::Value::Type::Other;
                    if (const void* p = sqlite3_column_blob(s, c)) {
                        row[c].bytes.assign(static_cast<const char*>(p),
                                            static_cast<std::size_t>(sqlite3_column_bytes(s, c)));
                    }
                }
            }
            rows.push_back(std::move(row));
        }
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        return rows;
    }

    // The statements that open and end transactions, prepared once: a step
    // runs one transaction, and parsing them anew each time cost more than
    // the rest of the statements' preparation.
    static constexpr const char* kBeginWrite = "BEGIN IMMEDIATE";
    static constexpr const char* kBeginRead = "BEGIN";
    static constexpr const char* kCommit = "COMMIT";

    // Runs a statement that takes no parameters and gives no rows, as exec()
    // does (a lock that could not be had fails as Busy).
    void control(const char* text) {
        sqlite3_stmt* s = prepare(text).stmt;
        const int rc = sqlite3_step(s);
        if (rc == SQLITE_DONE) {
            sqlite3_reset(s);
            return;
        }
        std::string msg = owner_name + ": " + sqlite3_errmsg(db);
        sqlite3_reset(s);
        if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED) throw Busy(msg);
        throw std::runtime_error(msg);
    }

    // One transaction under the connection's mutex; a write transaction
    // takes the database's write lock at once, waiting out other processes
    // for up to the busy timeout.
    void transaction(bool write, const std::function<void(sql::Session&)>& fn);
    void transaction_locked(bool write, const std::function<void(sql::Session&)>& fn) {
        control(write ? kBeginWrite : kBeginRead);
        try {
            fn(*this);
            control(kCommit);
        } catch (...) {
            // A failed COMMIT may have ended the transaction already.
            if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }
};

namespace {

// Every open session, so that a child made by fork() can close the
// connections it inherited. SQLite keeps one record of each open file per
// process, shared by every connection to it, with the locks the process
// holds; a child holds none of the parent's locks, yet that record says it
// does. A connection the child opens to the same file while an inherited one
// is open shares the record, so another process closing the file sees no
// one else there and removes its WAL, with what the child wrote into it
// meanwhile. The inherited connections are therefore closed (without
// writing to the file) before the child uses any file, and each session
// opens its file anew on its next use.
struct Registry {
    std::mutex mu;
    std::unordered_set<SqliteSession::Impl*> sessions;
    unsigned generation = 0;  // the fork generation whose sessions are open
};

Registry& registry() {
    static Registry* r = new Registry();  // never destroyed: sessions may outlive statics
    return *r;
}

// fork() waits for the transactions in progress (every session's mutex is
// taken), so a child inherits only connections between transactions.
void before_fork() noexcept {
    Registry& r = registry();
    r.mu.lock();
    for (auto* s : r.sessions) s->mu.lock();
}

void after_fork() noexcept {
    Registry& r = registry();
    for (auto* s : r.sessions) s->mu.unlock();
    r.mu.unlock();
}

void watch_forks() {
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(before_fork, after_fork, after_fork); });
}

// In a child made by fork(): closes the file connections inherited from the
// parent, each under its session's mutex. Nothing to do otherwise.
void close_inherited() {
    Registry& r = registry();
    const unsigned now = fork_generation();
    std::lock_guard<std::mutex> lock(r.mu);
    if (r.generation == now) return;
    for (auto* s : r.sessions) {
        if (s->generation.load() == now) continue;
        std::lock_guard<std::mutex> session(s->mu);
        // A database in memory is this process's own copy: it stays.
        if (s->on_disk) s->close_connection();
        s->generation.store(now);
    }
    r.generation = now;
}

}  // namespace

// Closed under the registry's mutex, which fork() takes first: a child never
// inherits SQLite part way through closing a file.
SqliteSession::Impl::~Impl() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.sessions.erase(this);
    close_connection();
}

// Refuses a file whose user_version names no layout this build knows.
void SqliteSession::Impl::check_layout(sql::Session& s) const {
    auto version = s.run("PRAGMA user_version", {});
    const std::int64_t layout = version.empty() ? 0 : version[0][0].number;
    if (layout >= 0 && layout <= kNewestLayout) return;
    const std::string stated = "user_version " + std::to_string(layout);
    throw std::runtime_error(
        owner_name + ": " +
        (layout > kNewestLayout ? "the file is of layout " + std::to_string(layout) + " (" + stated +
                                      "), newer than this build's layout " + std::to_string(kNewestLayout)
                                : stated + " is not a layout of this store") +
        "; it is left as it is (database '" + path + "')");
}

// Opens the file and sets it up, with `mu` held: the busy timeout first
// (several processes may open and create the same new file at once), then
// WAL, then the tables.
void SqliteSession::Impl::open_locked() {
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;
    generation.store(fork_generation());
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        std::string msg = owner_name + ": cannot open database '" + path + "'";
        if (db != nullptr) msg += std::string(": ") + sqlite3_errmsg(db);
        close_connection();
        throw std::runtime_error(msg);
    }
    const char* file = sqlite3_db_filename(db, "main");
    on_disk = file != nullptr && *file != '\0';
    try {
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
        // Switching to WAL reads the file and then needs it alone; two
        // processes doing that at once make one of them fail at once (SQLite
        // does not wait where waiting could deadlock), so the switch is tried
        // again.
        retry_busy(deadline, [&] { exec("PRAGMA journal_mode=WAL"); });
        // With WAL, NORMAL keeps every committed transaction across a crash
        // of the process (only a power loss can take back the last ones).
        exec("PRAGMA synchronous=NORMAL");
        retry_busy(deadline, [&] {
            transaction_locked(true, [&](sql::Session& s) {
                check_layout(s);
                if (upgrade) upgrade(s);
                exec(schema.c_str());
            });
        });
    } catch (...) {
        close_connection();
        throw;
    }
}

void SqliteSession::Impl::transaction(bool write, const std::function<void(sql::Session&)>& fn) {
    if (generation.load() != fork_generation()) close_inherited();
    std::lock_guard<std::mutex> lock(mu);
    if (db == nullptr) open_locked();
    transaction_locked(write, fn);
}

SqliteSession::SqliteSession(const std::string& db_path, std::string owner, const std::string& schema,
                             std::string_view path_argument, std::function<void(graph::sql::Session&)> upgrade)
    : impl_(std::make_unique<Impl>()) {
    impl_->owner_name = std::move(owner);
    if (db_path.find('\0') != std::string::npos) {
        throw std::invalid_argument(impl_->owner_name + ": " + std::string(path_argument) +
                                    " must not contain NUL characters");
    }
    impl_->path = db_path;
    impl_->schema = schema;
    impl_->upgrade = std::move(upgrade);
    impl_->generation.store(fork_generation());
    watch_forks();
    close_inherited();
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mu);
        r.sessions.insert(impl_.get());
    }
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->open_locked();
}

SqliteSession::~SqliteSession() = default;

std::string SqliteSession::file_name() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->db == nullptr || !impl_->on_disk) return {};
    const char* file = sqlite3_db_filename(impl_->db, "main");
    return file != nullptr ? std::string(file) : std::string();
}

void SqliteSession::transaction(bool write, const std::function<void(sql::Session&)>& fn) {
    impl_->transaction(write, fn);
}

}  // namespace zelmarik::sqlite
