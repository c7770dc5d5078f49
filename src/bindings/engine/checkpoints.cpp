// Checkpoint records, the checkpoint store interface with its adapter for
// stores written in Python, and the three built-in stores.
#include "module/text_arguments.hpp"
#include "module/view_access.hpp"
#include "module/overrides.hpp"
#include "engine/checkpoints.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <pybind11/stl.h>

#include <zelmarik/core/graph/checkpoint_values.hpp>
#include <zelmarik/core/graph/in_memory_checkpoint_store.hpp>
#include <zelmarik/postgres/postgres_checkpoint_store.hpp>
#include <zelmarik/sqlite/sqlite_checkpoint_store.hpp>

#include "engine/register.hpp"
#include "module/errors.hpp"
#include "module/fs_path.hpp"
#include "module/convert.hpp"
#include "module/keepalive.hpp"
#include "module/signal_checks.hpp"
#include "module/argument_cast.hpp"
#include "module/thread_state.hpp"

namespace zelmarik::pybind {

namespace {

using graph::Checkpoint;
using graph::CheckpointStore;
using graph::PendingWrite;

constexpr const char* kPendingWriteMethods[] = {"put_writes", "get_writes", "clear_writes"};

[[noreturn]] void pure_virtual(const char* op) {
    throw std::runtime_error(std::string("Tried to call pure virtual function \"CheckpointStore::") + op + "\"");
}

// The engine side of a Python subclass of CheckpointStore. The five
// checkpoint operations must be defined in Python. The three pending-write
// operations are optional as a group: a class that defines none of them has
// its pending writes kept by this adapter in process memory (so a resumed
// step still skips the tasks that finished); a class that defines only some
// of them fails on first use with an error naming the missing ones, since
// writes recorded in Python but read from nowhere would be lost.
class PyCheckpointStore final : public CheckpointStore {
public:
    PyCheckpointStore() = default;
    ~PyCheckpointStore() override = default;

    void save(const Checkpoint& checkpoint) override {
        {
            PythonLock lock;
            if (py::function f = override_of("save")) {
                call_parking(f, Checkpoint(checkpoint));  // a new Python record owning a copy
                return;
            }
        }
        pure_virtual("save");
    }

    std::optional<Checkpoint> load_latest(const std::string& thread_id) override {
        {
            PythonLock lock;
            if (py::function f = override_of("load_latest")) {
                return optional_checkpoint(call_parking(f, thread_id), "load_latest");
            }
        }
        pure_virtual("load_latest");
    }

    std::optional<Checkpoint> load_by_id(const std::string& checkpoint_id) override {
        {
            PythonLock lock;
            if (py::function f = override_of("load_by_id")) {
                return optional_checkpoint(call_parking(f, checkpoint_id), "load_by_id");
            }
        }
        pure_virtual("load_by_id");
    }

    std::vector<Checkpoint> list(const std::string& thread_id, std::int32_t limit) override {
        {
            PythonLock lock;
            if (py::function f = override_of("list")) {
                return returned<std::vector<Checkpoint>>(call_parking(f, thread_id, limit), "list",
                                                         "a list of Checkpoint");
            }
        }
        pure_virtual("list");
    }

    void delete_thread(const std::string& thread_id) override {
        {
            PythonLock lock;
            if (py::function f = override_of("delete_thread")) {
                call_parking(f, thread_id);
            } else {
                pure_virtual("delete_thread");
            }
        }
        fallback_.delete_thread(thread_id);
    }

    void put_writes(const std::string& thread_id, const std::string& parent_checkpoint_id,
                    const PendingWrite& write) override {
        {
            PythonLock lock;
            if (py::function f = writes_override("put_writes")) {
                call_parking(f, thread_id, parent_checkpoint_id, PendingWrite(write));
                return;
            }
        }
        fallback_.put_writes(thread_id, parent_checkpoint_id, write);
    }

    std::vector<PendingWrite> get_writes(const std::string& thread_id,
                                         const std::string& parent_checkpoint_id) override {
        {
            PythonLock lock;
            if (py::function f = writes_override("get_writes")) {
                return returned<std::vector<PendingWrite>>(call_parking(f, thread_id, parent_checkpoint_id), "get_writes",
                                                           "a list of PendingWrite");
            }
        }
        return fallback_.get_writes(thread_id, parent_checkpoint_id);
    }

    void clear_writes(const std::string& thread_id, const std::string& parent_checkpoint_id) override {
        {
            PythonLock lock;
            if (py::function f = writes_override("clear_writes")) {
                call_parking(f, thread_id, parent_checkpoint_id);
                return;
            }
        }
        fallback_.clear_writes(thread_id, parent_checkpoint_id);
    }

    bool keeps_pending_writes() const noexcept override { return true; }

    // One writer per thread of the store's data: what the class's
    // data_key() names (a str; store objects over one backing store share
    // their writers), else this store object.
    std::unique_ptr<graph::ThreadHold> hold_thread(const std::string& thread_id, const std::string& writer) override {
        std::optional<std::string> key;
        {
            PythonLock lock;
            if (py::function f = override_of("data_key")) {
                parked_object answer = call_parking(f);
                if (!PyUnicode_Check(answer.ptr())) {
                    throw std::runtime_error("zelmarik: the checkpoint store's data_key() must return a str, got " +
                                             type_name_of(answer));
                }
                key = answer.cast<std::string>();
            }
        }
        if (!key) return CheckpointStore::hold_thread(thread_id, writer);
        return graph::hold_in_process("python:" + *key, thread_id, writer);
    }

    // A claim (a resume's first save): through the class's save_if_latest()
    // when it defines one, which decides and stores as one step; otherwise
    // the base's check with load_latest() and save() under its process-wide
    // lock, waited for without the interpreter lock.
    void save_claiming(Checkpoint&& checkpoint, const graph::SharedChannels& channels,
                       const std::vector<PendingWrite>& writes, bool clear_parent_writes) override {
        std::optional<bool> saved;
        {
            PythonLock lock;
            if (py::function f = override_of("save_if_latest")) {
                // The writes before the checkpoint: a stored checkpoint has
                // them all (a failing put_writes stores none of it).
                for (const auto& w : writes) put_writes(checkpoint.thread_id, checkpoint.id, w);
                parked_object answer = call_parking(f, graph::checkpoint_detail::with_values(checkpoint, channels));
                if (!PyBool_Check(answer.ptr())) {
                    throw std::runtime_error(
                        "zelmarik: the checkpoint store's save_if_latest() must return a bool, got " +
                        type_name_of(answer));
                }
                saved = answer.ptr() == Py_True;
            }
        }
        if (!saved) {
            const LockReleased unlocked;
            CheckpointStore::save_claiming(std::move(checkpoint), channels, writes, clear_parent_writes);
            return;
        }
        if (!*saved) {
            if (!writes.empty()) clear_writes(checkpoint.thread_id, checkpoint.id);
            throw graph::CheckpointClaimLost("the thread's latest checkpoint is no longer '" +
                                             checkpoint.parent_id + "'");
        }
        if (clear_parent_writes && !checkpoint.parent_id.empty() && checkpoint.parent_id != checkpoint.id) {
            clear_writes(checkpoint.thread_id, checkpoint.parent_id);
        }
    }

private:
    enum WritesMode : int { kUnknown = -1, kFallback = 0, kPython = 1, kPartial = 2 };

    py::function override_of(const char* name) const {
        return python_override<CheckpointStore>(this, name);
    }

    // What a store method returned, as the type it must return; anything
    // else is the binding library's cast error with a note naming the method,
    // the expected type and what came back. Interpreter lock held.
    template <class T>
    static T returned(const py::object& result, const char* method, const char* expected) {
        return cast_returned<T>(result, [&](const std::string& got) {
            return std::string("zelmarik: the checkpoint store's ") + method + "() must return " + expected +
                   ", got " + got;
        });
    }

    static std::optional<Checkpoint> optional_checkpoint(const py::object& result, const char* method) {
        if (result.is_none()) return std::nullopt;
        return returned<Checkpoint>(result, method, "a Checkpoint or None");
    }

    // The Python override of a pending-write method, or none when the class
    // leaves the pending writes to the adapter. Interpreter lock held.
    py::function writes_override(const char* name) {
        int mode = writes_mode_.load(std::memory_order_acquire);
        if (mode == kUnknown) mode = inspect_write_methods();
        if (mode == kPartial) throw std::runtime_error(partial_message_);
        if (mode == kFallback) return {};
        return override_of(name);
    }

    // Looks at which pending-write methods the Python class defines.
    int inspect_write_methods() {
        const py::detail::type_info* info = py::detail::get_type_info(typeid(CheckpointStore));
        py::handle self = py::detail::get_object_handle(static_cast<const CheckpointStore*>(this), info);
        if (!self) return kFallback;
        py::handle base = reinterpret_cast<PyObject*>(info->type);
        py::handle cls = reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()));
        std::string defined, missing;
        for (const char* name : kPendingWriteMethods) {
            const bool own = !cls.attr(name).is(base.attr(name));
            std::string& into = own ? defined : missing;
            if (!into.empty()) into += ", ";
            into += name;
        }
        int mode = missing.empty() ? kPython : defined.empty() ? kFallback : kPartial;
        if (mode == kPartial) {
            partial_message_ = "CheckpointStore subclass " + py::str(cls.attr("__qualname__")).cast<std::string>() +
                               " defines " + defined + " but not " + missing +
                               ": define all three pending-write methods, or none to have pending writes kept in "
                               "process memory";
        }
        writes_mode_.store(mode, std::memory_order_release);
        return mode;
    }

    std::atomic<int> writes_mode_{kUnknown};
    std::string partial_message_;  // written once, under the interpreter lock
    graph::InMemoryCheckpointStore fallback_;
};

constexpr const char* kCheckpointStoreDoc =
    "Abstract checkpoint persistence interface. Construct a concrete subclass like InMemoryCheckpointStore and "
    "pass it to engine.set_checkpoint_store().";
constexpr const char* kInMemoryDoc =
    "Process-lifetime checkpoint store. State survives across runs sharing the same engine + thread_id, but is "
    "lost when the engine is destroyed. Pick PostgresCheckpointStore for durable, multi-process state.";
constexpr const char* kPostgresDoc =
    "Durable, multi-process checkpoint store backed by PostgreSQL (libpq). Its tables carry a `zelmarik_` "
    "prefix, so the same database can host the tables of other applications and libraries beside them. The "
    "constructor opens a fixed-size connection pool eagerly and runs DDL \u2014 credential or permission errors "
    "surface immediately rather than at first save().";
constexpr const char* kPostgresInitDoc =
    "conn_str is any libpq connection URI (postgresql://USER:PASSWORD@HOST:PORT/DBNAME).\n"
    "pool_size controls how many libpq backends the store opens; default 8 matches a typical small worker pool. "
    "Set to 1 for embedded / single-thread use to save one PG backend per store.";
constexpr const char* kReconnectDoc =
    "Cumulative number of pool slots replaced after a broken-connection detection (database server restart, "
    "connection-pooler idle timeout, network blip). Export it as a gauge to your metrics system to spot "
    "unstable database links.";
constexpr const char* kSqliteDoc =
    "Durable, single-file checkpoint store backed by SQLite (libsqlite3). State survives across separate "
    "processes that open the same DB path \u2014 a CLI tool can resume a thread_id on the next invocation. Same "
    "schema/dedup as PostgresCheckpointStore under a `zelmarik_` prefix; no DB server to provision. The "
    "constructor opens the file (created if missing) and materialises the schema, raising RuntimeError on open "
    "or DDL failure rather than at first save().";
constexpr const char* kSqliteInitDoc =
    "db_path is a filesystem path (created if missing) or ':memory:' for an ephemeral per-process store "
    "(tests). Anything sqlite3_open accepts.";
constexpr const char* kBlobCountDoc =
    "Number of distinct channel-value blobs currently held. Mirrors InMemory/Postgres blob_count() so dedup "
    "tests can be written uniformly against the abstract interface.";

// A read-write property over a JSON field of a record.
template <typename Record>
void json_property(py::class_<Record>& cls, const char* name, json Record::*field) {
    cls.def_property(
        name, [field](const Record& r) { return json_to_python(r.*field); },
        [field](Record& r, py::handle value) { r.*field = python_to_json(value); });
}

void register_records(py::module_& m) {
    py::enum_<graph::CheckpointPhase>(m, "CheckpointPhase")
        .value("Before", graph::CheckpointPhase::Before)
        .value("After", graph::CheckpointPhase::After)
        .value("Completed", graph::CheckpointPhase::Completed)
        .value("NodeInterrupt", graph::CheckpointPhase::NodeInterrupt)
        .value("Updated", graph::CheckpointPhase::Updated);

    py::class_<Checkpoint> cp(m, "Checkpoint",
        "One saved state of a thread: channel values and versions, the nodes to run next, and where it came from.");
    cp.def(py::init<>());
    cp.def_readwrite("id", &Checkpoint::id);
    cp.def_property(
        "thread_id", [](const Checkpoint& c) { return c.thread_id; },
        [](Checkpoint& c, ThreadIdArg thread_id) { c.thread_id = std::move(thread_id.value); });
    json_property(cp, "channel_values", &Checkpoint::channel_values);
    json_property(cp, "channel_versions", &Checkpoint::channel_versions);
    cp.def_readwrite("parent_id", &Checkpoint::parent_id);
    cp.def_readwrite("current_node", &Checkpoint::current_node);
    cp.def_property("next_nodes", copied_getter(&Checkpoint::next_nodes), member_setter(&Checkpoint::next_nodes));
    cp.def_property(
        "interrupt_phase", [](const Checkpoint& c) { return c.interrupt_phase; },
        [](Checkpoint& c, graph::CheckpointPhase phase) { c.interrupt_phase = phase; });
    cp.def_property("barrier_state", copied_getter(&Checkpoint::barrier_state), member_setter(&Checkpoint::barrier_state));
    json_property(cp, "metadata", &Checkpoint::metadata);
    cp.def_readwrite("step", &Checkpoint::step);
    cp.def_readwrite("timestamp", &Checkpoint::timestamp);
    cp.def_readwrite("schema_version", &Checkpoint::schema_version);
    cp.def_static("generate_id", &Checkpoint::generate_id);

    py::class_<PendingWrite> pw(m, "PendingWrite",
        "A write a task made in a step that has not been committed yet, kept with the checkpoint for resuming.");
    pw.def(py::init<>());
    pw.def_readwrite("task_id", &PendingWrite::task_id);
    pw.def_readwrite("task_path", &PendingWrite::task_path);
    pw.def_readwrite("node_name", &PendingWrite::node_name);
    json_property(pw, "writes", &PendingWrite::writes);
    json_property(pw, "command", &PendingWrite::command);
    json_property(pw, "sends", &PendingWrite::sends);
    pw.def_readwrite("step", &PendingWrite::step);
    pw.def_readwrite("timestamp", &PendingWrite::timestamp);
}

// Runs one store operation for a call from Python. A database store runs it
// without the interpreter lock, so other Python threads go on while it waits
// on disk or network; the lock is back before the result is converted. The
// arguments fn uses must be engine values by then (the caller copies the
// records it was given: another Python thread may change them meanwhile).
// Other stores run it with the lock held.
template <typename Fn>
auto store_call(const CheckpointStore& store, Fn&& fn) {
    if (!store_waits_on_io(&store)) return fn();
    return answering_signals([&] {
        LockReleased release;
        return fn();
    });
}

// PostgresCheckpointStore's arguments (conn_str, pool_size = 8), each
// mistake a TypeError naming the argument and never showing a value.
std::pair<std::string, std::size_t> postgres_store_arguments(const py::args& args, const py::kwargs& kwargs) {
    const std::string where = "PostgresCheckpointStore()";
    if (args.size() > 2) {
        throw py::type_error(where + " takes at most 2 arguments (" + std::to_string(args.size()) + " given)");
    }
    py::object conn = args.size() > 0 ? py::object(args[0]) : py::object();
    py::object pool = args.size() > 1 ? py::object(args[1]) : py::object();
    for (auto item : kwargs) {
        const std::string key = py::str(item.first);
        py::object* slot = key == "conn_str" ? &conn : key == "pool_size" ? &pool : nullptr;
        if (slot == nullptr) throw py::type_error(where + " got an unexpected keyword argument '" + key + "'");
        if (*slot) throw py::type_error(where + " got multiple values for argument '" + key + "'");
        *slot = py::reinterpret_borrow<py::object>(item.second);
    }
    if (!conn) throw py::type_error(where + " missing required argument 'conn_str'");
    if (!PyUnicode_Check(conn.ptr())) {
        throw py::type_error(where + ": conn_str must be str, not " + Py_TYPE(conn.ptr())->tp_name);
    }
    Py_ssize_t length = 0;
    const char* text = PyUnicode_AsUTF8AndSize(conn.ptr(), &length);
    if (text == nullptr) {
        PyErr_Clear();
        throw py::type_error(where + ": conn_str must be text encodable as UTF-8");
    }
    std::size_t pool_size = 8;
    if (pool) {
        const char* wrong = "pool_size must be a non-negative integer, not ";
        if (PyFloat_Check(pool.ptr()) || !PyIndex_Check(pool.ptr())) {
            throw py::type_error(where + ": " + wrong + Py_TYPE(pool.ptr())->tp_name);
        }
        py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(pool.ptr()));
        if (!index) {
            PyErr_Clear();
            throw py::type_error(where + ": " + wrong + Py_TYPE(pool.ptr())->tp_name);
        }
        pool_size = PyLong_AsSize_t(index.ptr());
        if (pool_size == static_cast<std::size_t>(-1) && PyErr_Occurred()) {
            PyErr_Clear();
            throw py::type_error(where + ": pool_size must be a non-negative integer that fits in size_t");
        }
    }
    return {std::string(text, static_cast<std::size_t>(length)), pool_size};
}

void register_stores(py::module_& m) {
    using Holder = std::shared_ptr<CheckpointStore>;
    py::class_<CheckpointStore, PyCheckpointStore, Holder>(m, "CheckpointStore", kCheckpointStoreDoc)
        .def(py::init<>())
        .def(
            "save",
            [](CheckpointStore& self, const Checkpoint& checkpoint) {
                BaseMethodCall base(self, "save");
                if (!store_waits_on_io(&self)) return self.save(checkpoint);
                const Checkpoint copy = checkpoint;
                store_call(self, [&] { self.save(copy); });
            },
            py::arg("checkpoint"))
        .def(
            "load_latest",
            [](CheckpointStore& self, const ThreadIdArg& thread_id) {
                BaseMethodCall base(self, "load_latest");
                return store_call(self, [&] { return self.load_latest(thread_id); });
            },
            py::arg("thread_id"))
        .def(
            "load_by_id",
            [](CheckpointStore& self, const std::string& checkpoint_id) {
                BaseMethodCall base(self, "load_by_id");
                return store_call(self, [&] { return self.load_by_id(checkpoint_id); });
            },
            py::arg("checkpoint_id"))
        .def(
            "list",
            [](CheckpointStore& self, const ThreadIdArg& thread_id, std::int32_t limit) {
                BaseMethodCall base(self, "list");
                return store_call(self, [&] { return self.list(thread_id, limit); });
            },
            py::arg("thread_id"), py::arg("limit") = 100)
        .def(
            "delete_thread",
            [](CheckpointStore& self, const ThreadIdArg& thread_id) {
                BaseMethodCall base(self, "delete_thread");
                store_call(self, [&] { self.delete_thread(thread_id); });
            },
            py::arg("thread_id"))
        .def(
            "put_writes",
            [](CheckpointStore& self, const ThreadIdArg& thread_id, const std::string& parent_checkpoint_id,
               const PendingWrite& write) {
                BaseMethodCall base(self, "put_writes");
                if (!store_waits_on_io(&self)) return self.put_writes(thread_id, parent_checkpoint_id, write);
                const PendingWrite copy = write;
                store_call(self, [&] { self.put_writes(thread_id, parent_checkpoint_id, copy); });
            },
            py::arg("thread_id"), py::arg("parent_checkpoint_id"), py::arg("write"))
        .def(
            "get_writes",
            [](CheckpointStore& self, const ThreadIdArg& thread_id, const std::string& parent_checkpoint_id) {
                BaseMethodCall base(self, "get_writes");
                return store_call(self, [&] { return self.get_writes(thread_id, parent_checkpoint_id); });
            },
            py::arg("thread_id"), py::arg("parent_checkpoint_id"))
        .def(
            "clear_writes",
            [](CheckpointStore& self, const ThreadIdArg& thread_id, const std::string& parent_checkpoint_id) {
                BaseMethodCall base(self, "clear_writes");
                store_call(self, [&] { self.clear_writes(thread_id, parent_checkpoint_id); });
            },
            py::arg("thread_id"), py::arg("parent_checkpoint_id"));

    py::class_<graph::InMemoryCheckpointStore, CheckpointStore, std::shared_ptr<graph::InMemoryCheckpointStore>>(
        m, "InMemoryCheckpointStore", kInMemoryDoc)
        .def(py::init<>());

    // The database constructors connect (up to the connection timeout per
    // pool slot), open files and run DDL, waiting out other connections'
    // locks: they too run without the interpreter lock.
    // Its arguments are read by hand: the binding library's error for a
    // mismatch repeats every argument, the connection string with its
    // password among them. Ctrl-C while connecting cancels the connect.
    py::class_<graph::PostgresCheckpointStore, CheckpointStore, std::shared_ptr<graph::PostgresCheckpointStore>>
        postgres_store(m, "PostgresCheckpointStore", kPostgresDoc);
    {
        py::options plain_doc;
        plain_doc.disable_function_signatures();
        static const std::string init_doc =
            std::string("__init__(self: zelmarik_engine._zelmarik.PostgresCheckpointStore, conn_str: str, "
                        "pool_size: typing.SupportsInt | typing.SupportsIndex = 8) -> None\n\n") +
            kPostgresInitDoc + "\n";
        postgres_store.def(py::init([](const py::args& args, const py::kwargs& kwargs) {
                               auto [conn_str, pool_size] = postgres_store_arguments(args, kwargs);
                               return answering_signals([&] {
                                   LockReleased release;
                                   return std::make_shared<graph::PostgresCheckpointStore>(conn_str, pool_size);
                               });
                           }),
                           init_doc.c_str());
    }
    postgres_store
        .def_property_readonly("pool_size", &graph::PostgresCheckpointStore::pool_size,
                               "Number of connections in the pool (set at construction).")
        .def_property_readonly("reconnect_count", &graph::PostgresCheckpointStore::reconnect_count, kReconnectDoc);

    py::class_<graph::SqliteCheckpointStore, CheckpointStore, std::shared_ptr<graph::SqliteCheckpointStore>>(
        m, "SqliteCheckpointStore", kSqliteDoc)
        .def(py::init([](const FsPath& db_path) {
                 LockReleased release;
                 return std::make_shared<graph::SqliteCheckpointStore>(db_path.value);
             }),
             py::arg("db_path"), kSqliteInitDoc)
        .def_property_readonly(
            "blob_count",
            [](const graph::SqliteCheckpointStore& self) {
                LockReleased release;
                return self.blob_count();
            },
            kBlobCountDoc);
}

}  // namespace

bool store_waits_on_io(const CheckpointStore* store) noexcept {
    return dynamic_cast<const graph::SqlCheckpointStore*>(store) != nullptr;
}

std::shared_ptr<CheckpointStore> checkpoint_store_from_python(py::handle store) {
    if (store.is_none()) return {};
    auto held = cast_argument<std::shared_ptr<CheckpointStore>>(store, "CheckpointStore", "the checkpoint store");
    if (dynamic_cast<PyCheckpointStore*>(held.get()) == nullptr) return held;
    return keeping_owner(std::move(held), store);
}

void register_checkpoints(py::module_& m) {
    register_records(m);
    register_stores(m);
}

}  // namespace zelmarik::pybind
