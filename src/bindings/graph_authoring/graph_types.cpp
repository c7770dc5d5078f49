// Graph value types: node context, channel writes, sends, commands, stream
// modes and graph events.
#include <pybind11/stl.h>

#include <zelmarik/core/graph/context.hpp>
#include <zelmarik/core/graph/values.hpp>
#include <zelmarik/core/provider.hpp>
#include <zelmarik/core/tool.hpp>

#include "graph_authoring/register.hpp"
#include "module/convert.hpp"
#include "module/lists.hpp"

namespace zelmarik::pybind {

namespace {

using graph::ChannelWrite;
using graph::Command;
using graph::NodeContext;
using graph::GraphEvent;
using graph::Send;
using graph::StreamMode;

// dynamic_attr gives each NodeContext instance a __dict__, which the provider setter below needs
// in order to store _pyprovider. keep_alive<1, 2> ties argument 2 (the provider) to argument 1
// (the new context), so a Python provider passed here lives as long as the context.
void register_node_context(py::module_& m) {
    py::class_<NodeContext>(m, "NodeContext",
                            "Dependency-injection container for graph nodes: provider, tools, model, system "
                            "instructions, plus an extra_config dict for node-type-specific settings.",
                            py::dynamic_attr())
        .def(py::init([](std::shared_ptr<Provider> provider, const std::vector<std::shared_ptr<Tool>>&,
                         std::string model, std::string instructions, py::handle extra_config) {
                 // The tools are checked but not kept: tools given from Python
                 // reach a compiled graph through the _pytools attribute.
                 NodeContext ctx;
                 ctx.provider = std::move(provider);
                 ctx.model = std::move(model);
                 ctx.instructions = std::move(instructions);
                 // extra_config is converted to JSON once, here. Changing the dict passed in
                 // afterwards does not reach the context, and reading the property builds a new
                 // Python object from the stored JSON.
                 ctx.extra_config = python_to_json(extra_config);
                 return ctx;
             }),
             py::keep_alive<1, 2>(), py::arg("provider") = py::none(), py::arg("tools") = py::list(),
             py::arg("model") = "", py::arg("instructions") = "", py::arg("extra_config") = py::dict())
        .def_property(
            "provider", [](const NodeContext& ctx) { return ctx.provider; },
            [](py::handle self, py::handle value) {
                // The cast runs before anything is stored, so a value that is not a Provider
                // raises and leaves both _pyprovider and the C++ provider as they were. None
                // stores an empty pointer and also replaces _pyprovider with None, dropping the
                // old reference.
                std::shared_ptr<Provider> provider;
                if (!value.is_none()) provider = value.cast<std::shared_ptr<Provider>>();
                // Keeps a Python provider (whose adapter holds no reference to
                // it) alive as long as the context holds it.
                py::setattr(self, "_pyprovider", value);
                // self is taken as a handle rather than as NodeContext& so that setattr can reach
                // the Python object. This cast then reaches the C++ context behind it.
                self.cast<NodeContext&>().provider = std::move(provider);
            })
        .def_readwrite("model", &NodeContext::model)
        .def_readwrite("instructions", &NodeContext::instructions)
        .def_property(
            "extra_config", [](const NodeContext& ctx) { return json_to_python(ctx.extra_config); },
            json_setter(&NodeContext::extra_config));
}

void register_channel_write(py::module_& m) {
    // The class object is made before the enum so that Mode nests under it as ChannelWrite.Mode.
    // export_values also puts REDUCE and OVERWRITE on ChannelWrite itself.
    py::class_<ChannelWrite> cls(m, "ChannelWrite", "A write to a named state channel.");
    py::enum_<ChannelWrite::Mode>(cls, "Mode", "What a write means for the channel's current value.")
        .value("REDUCE", ChannelWrite::Mode::REDUCE, "Feed the value through the channel's reducer. The default.")
        .value("OVERWRITE", ChannelWrite::Mode::OVERWRITE,
               "Replace the channel's value outright, ignoring the reducer \u2014 the only way to shrink an "
               "accumulating channel such as messages.")
        .export_values();
    // Mode must already be registered at this point, because pybind11 converts the default
    // argument mode=REDUCE when the constructor is defined. The value is stored as JSON, so the
    // value property returns a fresh Python object on every read.
    cls.def(py::init([](std::string channel, py::handle value, ChannelWrite::Mode mode) {
                return ChannelWrite{std::move(channel), python_to_json(value), mode};
            }),
            py::arg("channel"), py::arg("value"), py::arg("mode") = ChannelWrite::Mode::REDUCE)
        .def_property(
            "channel", [](const ChannelWrite& w) { return w.channel; },
            [](ChannelWrite& w, std::string channel) { w.channel = std::move(channel); })
        .def_property(
            "mode", [](const ChannelWrite& w) { return w.mode; },
            [](ChannelWrite& w, ChannelWrite::Mode mode) { w.mode = mode; })
        .def_property(
            "value", [](const ChannelWrite& w) { return json_to_python(w.value); },
            json_setter(&ChannelWrite::value))
        .def("__repr__", [](const ChannelWrite& w) {
            // The repr never shows the value. The mode appears only when it is OVERWRITE; for
            // example, a write to messages that overwrites prints as <ChannelWrite
            // channel=messages mode=OVERWRITE>, and a reducing write prints as <ChannelWrite
            // channel=messages>.
            std::string out = "<ChannelWrite channel=" + w.channel;
            if (w.mode == ChannelWrite::Mode::OVERWRITE) out += " mode=OVERWRITE";
            out += '>';
            return out;
        });
}

void register_send(py::module_& m) {
    py::class_<Send>(m, "Send",
                     "Dynamic fan-out request. Returning Sends from run(input) dispatches the target node N "
                     "times in parallel with distinct input dicts.")
        .def(py::init([](std::string target_node, py::handle input) {
                 // input defaults to an empty dict, which is converted to JSON like any other
                 // input. The third member of Send is left value-initialized and cannot be set
                 // from Python.
                 return Send{std::move(target_node), python_to_json(input), {}};
             }),
             py::arg("target_node"), py::arg("input") = py::dict())
        .def_property(
            "target_node", [](const Send& s) { return s.target_node; },
            [](Send& s, std::string target) { s.target_node = std::move(target); })
        .def_property(
            "input", [](const Send& s) { return json_to_python(s.input); },
            json_setter(&Send::input));
}

// Because of pybind11/stl.h, the updates getter converts the vector into a new Python list.
// Appending to that list leaves the Command unchanged; only assigning a whole list through
// list_setter replaces the writes.
void register_command(py::module_& m) {
    using Writes = std::vector<ChannelWrite>;
    py::class_<Command>(m, "Command",
                        "Routing override: simultaneously update state and pick the next node, bypassing "
                        "edge-based routing.")
        .def(py::init([](std::string goto_node, const Writes& updates) { return Command{std::move(goto_node), updates}; }),
             py::arg("goto_node"), py::arg("updates") = Writes{})
        .def_property(
            "goto_node", [](const Command& c) { return c.goto_node; },
            [](Command& c, std::string node) { c.goto_node = std::move(node); })
        .def_property(
            "updates", [](Command& c) -> Writes& { return c.updates; },
            list_setter(&Command::updates));
}

void register_stream_mode(py::module_& m) {
    // py::arithmetic turns on integer operators for the enum. The __or__ and __and__ defined below
    // override them, so combining two modes runs the C++ operators and returns a StreamMode, for
    // example EVENTS | TOKENS, which can be passed wherever a StreamMode is expected.
    py::enum_<StreamMode>(m, "StreamMode",
                          "Bitfield selecting which event types to emit during run_stream(). Combine with "
                          "bitwise-or: StreamMode.EVENTS | StreamMode.TOKENS.",
                          py::arithmetic())
        .value("EVENTS", StreamMode::EVENTS)
        .value("TOKENS", StreamMode::TOKENS)
        .value("VALUES", StreamMode::VALUES)
        .value("UPDATES", StreamMode::UPDATES)
        .value("DEBUG", StreamMode::DEBUG)
        .value("ALL", StreamMode::ALL)
        .def("__or__", [](StreamMode a, StreamMode b) { return a | b; })
        .def("__and__", [](StreamMode a, StreamMode b) { return a & b; });
}

void register_graph_event(py::module_& m) {
    py::class_<GraphEvent> cls(m, "GraphEvent",
                               "An event emitted during run_stream(). The `type` field selects interpretation "
                               "of `data`.");
    // The default constructor leaves every field at its C++ default, so an event built from Python
    // starts with the default type and an empty node_name.
    cls.def(py::init<>())
        .def_property(
            "type", [](const GraphEvent& e) { return e.type; },
            [](GraphEvent& e, GraphEvent::Type type) { e.type = type; })
        .def_property(
            "node_name", [](const GraphEvent& e) { return e.node_name; },
            [](GraphEvent& e, std::string name) { e.node_name = std::move(name); })
        .def_property(
            "data", [](const GraphEvent& e) { return json_to_python(e.data); },
            json_setter(&GraphEvent::data));
    // Type nests under GraphEvent and, with no export_values, is reached only as
    // GraphEvent.Type.NODE_START and so on. Setting the type property from Python takes one of
    // these members.
    py::enum_<GraphEvent::Type>(cls, "Type")
        .value("NODE_START", GraphEvent::Type::NODE_START)
        .value("NODE_END", GraphEvent::Type::NODE_END)
        .value("LLM_TOKEN", GraphEvent::Type::LLM_TOKEN)
        .value("CHANNEL_WRITE", GraphEvent::Type::CHANNEL_WRITE)
        .value("INTERRUPT", GraphEvent::Type::INTERRUPT)
        .value("ERROR", GraphEvent::Type::ERROR);
}

}  // namespace

// Each call adds classes to module m. The last two lines copy the graph's start and end node names
// onto the module as START_NODE and END_NODE.
void init_graph_types(py::module_& m) {
    register_node_context(m);
    register_channel_write(m);
    register_send(m);
    register_command(m);
    register_stream_mode(m);
    register_graph_event(m);
    m.attr("START_NODE") = graph::START_NODE;
    m.attr("END_NODE") = graph::END_NODE;
}

}  // namespace zelmarik::pybind
