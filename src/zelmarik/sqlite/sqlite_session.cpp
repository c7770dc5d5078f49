// SqliteSession: one SQLite connection with prepared statements, busy waits and
// transactions, as an sql::Session.
#include <zelmarik/sqlite/sqlite_session.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include <sqlite3.h>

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
    sqlite3* db = nullptr;
    std::mutex mu;
    std::unordered_map<const char*, Statement> stmts;

    ~Impl() override {
        for (auto& [text, st] : stmts) sqlite3_finalize(st.stmt);
        if (db != nullptr) sqlite3_close_v2(db);
    }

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
    void transaction(bool write, const std::function<void(sql::Session&)>& fn) {
        std::lock_guard<std::mutex> lock(mu);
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

SqliteSession::SqliteSession(const std::string& db_path, std::string owner, const std::string& schema,
                             std::string_view path_argument, std::function<void(graph::sql::Session&)> upgrade)
    : impl_(std::make_unique<Impl>()) {
    impl_->owner_name = std::move(owner);
    if (db_path.find('\0') != std::string::npos) {
        throw std::invalid_argument(impl_->owner_name + ": " + std::string(path_argument) +
                                    " must not contain NUL characters");
    }
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;
    if (sqlite3_open_v2(db_path.c_str(), &impl_->db, flags, nullptr) != SQLITE_OK) {
        std::string msg = impl_->owner_name + ": cannot open database '" + db_path + "'";
        if (impl_->db != nullptr) msg += std::string(": ") + sqlite3_errmsg(impl_->db);
        throw std::runtime_error(msg);
    }
    // The busy timeout covers the set-up as well: several processes may open
    // (and create) the same new file at once.
    sqlite3_busy_timeout(impl_->db, kBusyTimeoutMs);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    // Switching to WAL reads the file and then needs it alone; two processes
    // doing that at once make one of them fail at once (SQLite does not wait
    // where waiting could deadlock), so the switch is tried again.
    Impl::retry_busy(deadline, [&] { impl_->exec("PRAGMA journal_mode=WAL"); });
    // With WAL, NORMAL keeps every committed transaction across a crash of
    // the process (only a power loss can take back the last ones).
    impl_->exec("PRAGMA synchronous=NORMAL");
    Impl::retry_busy(deadline, [&] {
        impl_->transaction(true, [&](sql::Session& s) {
            if (upgrade) upgrade(s);
            impl_->exec(schema.c_str());
        });
    });
}

SqliteSession::~SqliteSession() = default;

void SqliteSession::transaction(bool write, const std::function<void(sql::Session&)>& fn) {
    impl_->transaction(write, fn);
}

}  // namespace zelmarik::sqlite
