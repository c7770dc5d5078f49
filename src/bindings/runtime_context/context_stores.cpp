// The context store records and stores. Store operations hold the
// interpreter lock throughout, SQLite work included.
#include <zelmarik/sqlite/sqlite_runtime_context.hpp>

#include <pybind11/stl.h>

#include "module/fs_path.hpp"
#include "runtime_context/register.hpp"

namespace zelmarik::pybind {

namespace {

// The six operations, bound on `cls` for self of type S; each reaches the
// engine object's own implementation through its virtual slot.
template <class S, class Cls>
void bind_context_store_operations(Cls& cls) {
    // Each operation puts py::pos_only after its arguments, so Python callers cannot pass any of
    // them by keyword.
    cls.def("append_history",
            [](S& s, const ContextStoreFeed& feed, const RuntimeHistoryRecord& record,
               std::optional<std::string> expected_head) {
                // A Python None for expected_head arrives as an empty optional and is handed
                // unchanged to the store.
                return static_cast<ContextStore&>(s).append_history(feed, record, std::move(expected_head));
            }, py::arg("feed"), py::arg("record"), py::arg("expected_head"), py::pos_only())
        .def("history_head", [](S& s, const ContextStoreFeed& feed) { return static_cast<ContextStore&>(s).history_head(feed); }, py::arg("feed"), py::pos_only())
        .def("snapshot_history",
             [](S& s, const ContextStoreFeed& feed, std::uint64_t from, std::uint64_t through) {
                 // from and through reach the store unchanged; any range checking is the store's.
                 return static_cast<ContextStore&>(s).snapshot_history(feed, from, through);
             }, py::arg("feed"), py::arg("from_sequence"), py::arg("through_sequence"), py::pos_only())
        .def("hydrate_history",
             [](S& s, const ContextHistoryRange& range) { return static_cast<ContextStore&>(s).hydrate_history(range); }, py::arg("range"), py::pos_only())
        .def("put_artifact",
             [](S& s, std::string_view owner, const ContextArtifact& a) {
                 // owner and artifact id are string_views over the Python strings' data, valid
                 // only for the length of the call.
                 return static_cast<ContextStore&>(s).put_artifact(owner, a);
             }, py::arg("owner"), py::arg("artifact"), py::pos_only())
        .def("get_artifact", [](S& s, std::string_view owner, std::string_view id) {
            return static_cast<ContextStore&>(s).get_artifact(owner, id);
        }, py::arg("owner"), py::arg("artifact_id"), py::pos_only());
}

}  // namespace

// The order below matters: pybind11 needs a base class registered before any class that names it
// as a base, so ContextStore comes before DurableContextStore and InMemoryContextStore, and
// DurableContextStore before SQLiteContextStore.
void register_context_stores(py::module_& m) {
    py::class_<ContextStoreFeed>(m, "ContextStoreFeed",
        "One history feed of a context store: an owner id and a feed id.")
        .def(py::init<>())
        .def(py::init([](std::string owner_id, std::string feed_id) {
                 // Aggregate initialisation sets owner_id first, then feed_id.
                 return ContextStoreFeed{std::move(owner_id), std::move(feed_id)};
             }),
             py::arg("owner_id"), py::arg("feed_id"))
        .def_readwrite("owner_id", &ContextStoreFeed::owner_id)
        .def_readwrite("feed_id", &ContextStoreFeed::feed_id);

    py::class_<ContextStoreHead>(m, "ContextStoreHead",
        "The head of a history feed: its last sequence number and record id.")
        .def(py::init<>())
        .def_readwrite("sequence", &ContextStoreHead::sequence)
        .def_readwrite("record_id", &ContextStoreHead::record_id);

    py::class_<ContextHistoryRange>(m, "ContextHistoryRange",
        "A range of a history feed (from and through sequence) with its digest, as a snapshot names it.")
        .def(py::init<>())
        .def_readwrite("owner_id", &ContextHistoryRange::owner_id)
        .def_readwrite("feed_id", &ContextHistoryRange::feed_id)
        .def_readwrite("from_sequence", &ContextHistoryRange::from_sequence)
        .def_readwrite("through_sequence", &ContextHistoryRange::through_sequence)
        .def_readwrite("digest", &ContextHistoryRange::digest)
        .def_readwrite("artifact_uri", &ContextHistoryRange::artifact_uri);

    // The shared_ptr holder lets any store made in Python be passed as the
    // std::shared_ptr<ContextStore> that RuntimeTurnAssembler's constructors take.
    py::class_<ContextStore, std::shared_ptr<ContextStore>> store(m, "ContextStore",
        "Where history records and context artifacts are kept; InMemoryContextStore and SQLiteContextStore are the stores.");
    // Bound on the base, these methods are inherited by every subclass, including
    // SQLiteContextStore, which binds none of its own.
    bind_context_store_operations<ContextStore>(store);

    // With no constructor bound, Python cannot create a DurableContextStore directly.
    py::class_<DurableContextStore, ContextStore, std::shared_ptr<DurableContextStore>>(m, "DurableContextStore",
        "A context store that keeps its records on disk (SQLiteContextStore).");

    py::class_<InMemoryContextStore, ContextStore, std::shared_ptr<InMemoryContextStore>> memory(m, "InMemoryContextStore",
        "A context store in process memory.");
    memory.def(py::init<>());
    // Bound again with self typed as InMemoryContextStore; the cast to ContextStore& still calls
    // through the virtual slot, so results match the base binding.
    bind_context_store_operations<InMemoryContextStore>(memory);

    // Built with make_shared to match the shared_ptr holder, from the path held in FsPath's value.
    py::class_<SQLiteContextStore, DurableContextStore, std::shared_ptr<SQLiteContextStore>>(m, "SQLiteContextStore",
        "A context store in an SQLite file.")
        .def(py::init([](const FsPath& path) { return std::make_shared<SQLiteContextStore>(path.value); }),
             py::arg("database_path"));
}

}  // namespace zelmarik::pybind
