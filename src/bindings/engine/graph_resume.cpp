// GraphEngine: resume, resume_from, the thread state calls and
// set_checkpoint_store.
#include "engine/graph_resume.hpp"

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <pybind11/stl.h>

#include "engine/checkpoints.hpp"
#include "engine/python_callables.hpp"
#include "engine/sync_runs.hpp"
#include "graph_authoring/record_text.hpp"
#include "module/text_arguments.hpp"
#include "module/convert.hpp"
#include "module/errors.hpp"
#include "module/signal_checks.hpp"
#include "module/thread_state.hpp"

namespace zelmarik::pybind {

namespace {

using graph::ChannelWrite;
using graph::GraphEngine;
using graph::RunConfig;
using graph::RunMetadata;
using graph::RunResult;

// None is the null value; anything else converts.
json resume_value_of(const py::object& value) { return value.is_none() ? json() : python_to_json(value); }

std::string class_name_of(const py::handle& obj) {
    return py::str(obj.attr("__class__").attr("__name__")).cast<std::string>();
}

constexpr const char* kNotUtf8Channel =
    "zelmarik: update_state() was given a ChannelWrite whose channel is not UTF-8 text";

// channel_writes as a list or tuple of ChannelWrite-like items, each checked
// and converted before anything is applied. An attribute whose read fails
// (a property that raises) fails the update with that error.
std::vector<ChannelWrite> writes_from_sequence(const py::handle& seq) {
    std::vector<ChannelWrite> writes;
    // A list or tuple subclass's __len__ and __iter__ are Python code: the
    // parking way (module/thread_state.hpp).
    const Py_ssize_t n = c_call_parking([&] { return PyObject_Size(seq.ptr()); });
    if (n < 0) throw_python_failure();
    writes.reserve(static_cast<std::size_t>(n));
    each_item_parking(seq, [&](const py::object& item) {
        py::object channel;
        try {
            channel = attribute_if_present(item, "channel");
        } catch (py::error_already_set& e) {
            // A ChannelWrite holding bytes that are not UTF-8 cannot show its channel.
            if (e.matches(PyExc_UnicodeDecodeError)) add_note(e.value().ptr(), kNotUtf8Channel);
            throw;
        }
        py::object value = channel ? attribute_if_present(item, "value") : py::object();
        if (!channel || !value) {
            throw py::type_error(
                "update_state: list items must be ChannelWrite (or expose .channel / .value attributes); got " +
                class_name_of(item));
        }
        ChannelWrite w;
        w.channel = channel.cast<std::string>();
        w.value = python_to_json(value);
        if (py::object mode = attribute_if_present(item, "mode")) w.mode = mode.cast<ChannelWrite::Mode>();
        writes.push_back(std::move(w));
    });
    require_utf8_names(writes, "update_state() was given");
    return writes;
}

// State calls of each engine in progress. Read and changed only under the
// lock. The engine works on the store it has installed by reference for the
// whole call, and a call may run Python code meanwhile (a Python store, a
// Python reducer, or another thread while the call waits without the lock):
// replacing that store before the call has returned must be refused.
std::unordered_map<const GraphEngine*, std::size_t>& state_calls_in_progress() {
    static auto* calls = new std::unordered_map<const GraphEngine*, std::size_t>();
    return *calls;
}

class StateCallInProgress {
public:
    explicit StateCallInProgress(const GraphEngine& engine) : engine_(&engine) { ++state_calls_in_progress()[engine_]; }
    ~StateCallInProgress() {
        auto& calls = state_calls_in_progress();
        auto it = calls.find(engine_);
        if (--it->second == 0) calls.erase(it);
    }
    StateCallInProgress(const StateCallInProgress&) = delete;
    StateCallInProgress& operator=(const StateCallInProgress&) = delete;

private:
    const GraphEngine* engine_;
};

// Runs one engine state call whose arguments are engine values already. With
// a database store installed it runs without the interpreter lock (the store
// waits on disk or network), unless it would call back into Python; the lock
// is back before the caller converts the result.
template <typename Fn>
auto state_call(const GraphEngine& engine, bool calls_python, Fn&& fn) {
    StateCallInProgress in_progress(engine);
    if (calls_python || !store_waits_on_io(engine.get_checkpoint_store().get())) return fn();
    return answering_signals([&] {
        LockReleased release;  // taken back before in_progress ends
        return fn();
    });
}

// True when a REDUCE write to one of these channels would go through a
// reducer registered from Python (the engine's rule: the channel's declared
// reducer; "append" for an undeclared "messages", "overwrite" otherwise).
// Such an update keeps the interpreter lock. Were a Python reducer registered
// by another thread after this check, the reducer adapter takes the lock
// itself, so the update still works.
bool reaches_python_reducer(const GraphEngine& engine, const std::vector<std::string>& reduced) {
    if (reduced.empty()) return false;
    py::dict python = module_dict(py::module_::import("zelmarik_engine._zelmarik"), "_python_reducers");
    if (python.empty()) return false;
    const auto& channels = engine.graph().topology.channels;
    for (const std::string& channel : reduced) {
        std::string reducer = channel == "messages" ? "append" : "overwrite";
        for (const auto& spec : channels) {
            if (spec.name == channel) {
                reducer = spec.reducer;
                break;
            }
        }
        if (python.contains(py::str(reducer))) return true;
    }
    return false;
}

constexpr const char* kResumeDoc =
    "Continue an interrupted run, synchronously.\n\n``resume_value`` is the human's answer. The resumed node "
    "reads it from ``input.ctx.resume_value``; graphs with a ``messages`` channel also receive it as a user turn "
    "there.\n\nBefore this method existed only the awaitable ``resume_async`` could continue a run, so answering "
    "an approval prompt needed an asyncio event loop.";

constexpr const char* kGetStateDoc =
    "Latest serialized state for thread_id, or None if no checkpoint has been written: "
    "``{'channels': {name: {'value': v, 'version': n}}, 'step': s, 'next': [nodes], 'checkpoint_id': id}``.";

constexpr const char* kUpdateStateDoc =
    "Apply channel writes to the latest checkpoint for thread_id and save a new checkpoint. Useful for injecting "
    "external state from a UI / REPL.\n\n``channel_writes`` accepts two shapes:\n  - ``dict``: "
    "``{channel_name: value}`` \u2014 direct keyed form.\n  - ``list[ChannelWrite]``: "
    "``[ChannelWrite('messages', [...])]``\n    \u2014 applied in order and preserving each write mode.\nOther "
    "types raise TypeError.";

}  // namespace

void register_resume_methods(GraphEngineClass& cls) {
    cls.def(
        "resume",
        [](GraphEngine& self, const ThreadIdArg& thread_id_arg, const py::object& resume_value) {
            const std::string& thread_id = thread_id_arg;
            const json value = resume_value_of(resume_value);
            return run_synchronously(self, [&] { return self.resume(thread_id, value, graph::EventCallback{}); });
        },
        py::arg("thread_id"), py::arg("resume_value") = py::none(), kResumeDoc);

    cls.def(
        "resume_from",
        [](GraphEngine& self, RunConfig config, Utf8Arg<"checkpoint_id"> checkpoint_id, const py::object& resume_value,
           const py::object& metadata) {
            json value = resume_value_of(resume_value);
            RunMetadata md;
            if (!metadata.is_none()) md = metadata.cast<const RunMetadata&>();
            config = nested_in_running_node(std::move(config));
            return run_synchronously(self, [&] {
                return self.resume_from(std::move(config), std::move(checkpoint_id.value), std::move(value),
                                        graph::EventCallback{}, std::move(md), graph::RunResources{});
            });
        },
        py::arg("config"), py::arg("checkpoint_id"), py::arg("resume_value") = py::none(),
        py::arg("metadata") = py::none(), "Resume from exactly checkpoint_id. Never substitutes a newer checkpoint.");
}

void register_thread_state_methods(GraphEngineClass& cls) {
    cls.def(
        "get_state",
        [](const GraphEngine& self, const ThreadIdArg& thread_id_arg) -> py::object {
            const std::string& thread_id = thread_id_arg;
            std::optional<json> state = state_call(self, false, [&] { return self.get_state(thread_id); });
            if (!state) return py::none();
            return json_to_python(*state);
        },
        py::arg("thread_id"), kGetStateDoc);

    cls.def(
        "get_state_history",
        [](const GraphEngine& self, const ThreadIdArg& thread_id_arg, std::int32_t limit) {
            const std::string& thread_id = thread_id_arg;
            if (limit < 0) throw py::value_error("get_state_history: limit must be non-negative");
            std::vector<graph::Checkpoint> history =
                state_call(self, false, [&] { return self.get_state_history(thread_id, limit); });
            py::list out(history.size());
            for (std::size_t i = 0; i < history.size(); ++i) {
                out[i] = py::cast(std::move(history[i]));
            }
            return out;
        },
        py::arg("thread_id"), py::arg("limit") = 100,
        "Checkpoint history for thread_id, newest first. Returns an empty list when no checkpoint store or "
        "matching thread exists.");

    cls.def(
        "update_state",
        [](GraphEngine& self, const ThreadIdArg& thread_id_arg, const py::object& channel_writes,
           const std::string& as_node) {
            const std::string& thread_id = thread_id_arg;
            require_utf8_name(as_node, "update_state() was given", "an as_node");
            std::vector<std::string> reduced;
            if (py::isinstance<py::dict>(channel_writes)) {
                const json values = python_to_json(channel_writes);
                if (values.is_object()) {
                    for (auto it = values.begin(); it != values.end(); ++it) reduced.push_back(it.key());
                }
                const bool calls_python = reaches_python_reducer(self, reduced);
                state_call(self, calls_python, [&] { self.update_state(thread_id, values, as_node); });
                return;
            }
            if (py::isinstance<py::list>(channel_writes) || py::isinstance<py::tuple>(channel_writes)) {
                const std::vector<ChannelWrite> writes = writes_from_sequence(channel_writes);
                for (const auto& w : writes) {
                    if (w.mode == ChannelWrite::Mode::REDUCE) reduced.push_back(w.channel);
                }
                const bool calls_python = reaches_python_reducer(self, reduced);
                state_call(self, calls_python, [&] { self.update_state_writes(thread_id, writes, as_node); });
                return;
            }
            throw py::type_error(
                "update_state: channel_writes must be a dict {channel_name: value} or a list of ChannelWrite; got " +
                class_name_of(channel_writes));
        },
        py::arg("thread_id"), py::arg("channel_writes"), py::arg("as_node") = "", kUpdateStateDoc);

    cls.def(
        "fork",
        [](GraphEngine& self, const Utf8Arg<"source_thread_id">& source_thread_id,
           const Utf8Arg<"new_thread_id">& new_thread_id, const Utf8Arg<"checkpoint_id">& checkpoint_id) {
            return state_call(self, false,
                              [&] { return self.fork(source_thread_id.value, new_thread_id.value, checkpoint_id.value); });
        },
        py::arg("source_thread_id"), py::arg("new_thread_id"), py::arg("checkpoint_id") = "",
        "Copy a checkpoint from source thread to a new thread, enabling branching execution paths.");
}

void register_checkpoint_store_setter(GraphEngineClass& cls) {
    cls.def(
        "set_checkpoint_store",
        [](py::object self, py::object store) {
            std::shared_ptr<graph::CheckpointStore> ptr = checkpoint_store_from_python(store);
            auto& engine = self.cast<GraphEngine&>();
            if (state_calls_in_progress().count(&engine) != 0) {
                throw std::logic_error(
                    "zelmarik: set_checkpoint_store() called while get_state, get_state_history, update_state or "
                    "fork of this engine is in progress (on another thread, or in the Python code that call runs); "
                    "set the checkpoint store before using the engine");
            }
            engine.set_checkpoint_store(std::move(ptr));
            self.attr("_pycheckpointstore") = store;
        },
        py::arg("store"),
        "Wire a CheckpointStore instance into the engine. Required before update_state() / fork(); without it those "
        "methods raise. Pass an InMemoryCheckpointStore() for ephemeral in-process state. Must be called before any "
        "run().");
}

}  // namespace zelmarik::pybind
