// The chat records: tool calls, messages, tool definitions, completion
// parameters and completions.
#include <string>
#include <vector>

#include "module/pybind11_checked.hpp"
#include <pybind11/stl.h>

#include <zelmarik/core/chat.hpp>

#include "module/convert.hpp"
#include "module/lists.hpp"
#include "module/text_arguments.hpp"
#include "providers/chat.hpp"

namespace zelmarik::pybind {

namespace {

// All three fields are plain strings read and written directly. arguments is stored as the given
// text with no JSON conversion, and __repr__ shows only id and name.
void register_tool_call(py::module_& m) {
    py::class_<ToolCall>(m, "ToolCall", "A single tool invocation requested by the LLM.")
        .def(py::init<>())
        .def(py::init([](std::string id, std::string name, std::string arguments) {
                 return ToolCall{std::move(id), std::move(name), std::move(arguments)};
             }),
             py::arg("id") = "", py::arg("name") = "", py::arg("arguments") = "")
        .def_readwrite("id", &ToolCall::id)
        .def_readwrite("name", &ToolCall::name)
        .def_readwrite("arguments", &ToolCall::arguments)
        .def("__repr__",
             [](const ToolCall& t) { return "<ToolCall id=" + t.id + " name=" + t.name + ">"; });
}

// content goes through Utf8Arg<"content"> in both the constructor and the setter, so a message
// built either way gets the same argument handling. role, tool_call_id and tool_name are plain
// strings.
void register_chat_message(py::module_& m) {
    py::class_<ChatMessage>(m, "ChatMessage", "A message in the conversation history.")
        .def(py::init<>())
        .def(py::init([](std::string role, Utf8Arg<"content"> content, const std::vector<ToolCall>& tool_calls,
                         std::string tool_call_id, std::string tool_name,
                         std::vector<std::string> image_urls) {
                 ChatMessage msg;
                 msg.role = std::move(role);
                 msg.content = std::move(content.value);
                 msg.tool_calls = tool_calls;
                 msg.tool_call_id = std::move(tool_call_id);
                 msg.tool_name = std::move(tool_name);
                 msg.image_urls = std::move(image_urls);
                 return msg;
             }),
             py::arg("role") = "", py::arg("content") = "", py::arg("tool_calls") = std::vector<ToolCall>{},
             py::arg("tool_call_id") = "", py::arg("tool_name") = "",
             py::arg("image_urls") = std::vector<std::string>{})
        .def_readwrite("role", &ChatMessage::role)
        .def_property(
            "content", [](const ChatMessage& msg) { return msg.content; },
            [](ChatMessage& msg, Utf8Arg<"content"> value) { msg.content = std::move(value.value); })
        .def_property(
            "tool_calls", [](ChatMessage& msg) -> std::vector<ToolCall>& { return msg.tool_calls; },
            list_setter(&ChatMessage::tool_calls))
        .def_readwrite("tool_call_id", &ChatMessage::tool_call_id)
        .def_readwrite("tool_name", &ChatMessage::tool_name)
        .def_property(
            "image_urls", [](const ChatMessage& msg) { return msg.image_urls; },
            [](ViewArg<ChatMessage> self, std::vector<std::string> value) { self.now().image_urls = std::move(value); })
        .def("__repr__", [](const ChatMessage& msg) {
            // The whole content is printed however long it is; tool calls and image URLs do not
            // appear.
            return "<ChatMessage role=" + msg.role + " content=" + msg.content + ">";
        });
}

// parameters is JSON: the constructor converts the given object once, and the getter builds a new
// Python object on every read. Editing the returned dict leaves the tool unchanged until the value
// is assigned back.
void register_chat_tool(py::module_& m) {
    py::class_<ChatTool>(m, "ChatTool", "Tool definition metadata sent to the LLM.")
        .def(py::init<>())
        .def(py::init([](Utf8Arg<"name"> name, std::string description, py::object parameters) {
                 ChatTool tool;
                 tool.name = std::move(name.value);
                 tool.description = std::move(description);
                 tool.parameters = python_to_json(parameters);
                 return tool;
             }),
             py::arg("name") = "", py::arg("description") = "", py::arg("parameters") = py::dict())
        .def_property(
            "name", [](const ChatTool& tool) { return tool.name; },
            [](ChatTool& tool, Utf8Arg<"name"> value) { tool.name = std::move(value.value); })
        .def_readwrite("description", &ChatTool::description)
        .def_property(
            "parameters", [](const ChatTool& tool) { return json_to_python(tool.parameters); },
            json_setter(&ChatTool::parameters));
}

void register_completion_params(py::module_& m) {
    py::class_<CompletionParams>(m, "CompletionParams", "Parameters for a sync LLM completion request.")
        .def(py::init<>())
        .def(py::init([](std::string model, const std::vector<ChatMessage>& messages,
                         const std::vector<ChatTool>& tools, double temperature, std::int32_t max_tokens,
                         std::int32_t timeout_seconds) {
                 CompletionParams params;
                 params.model = std::move(model);
                 params.messages = messages;
                 params.tools = tools;
                 params.temperature = narrow_to_float(temperature);
                 // max_tokens and timeout_seconds default to -1. Both are 32-bit, so pybind11
                 // rejects Python ints outside that range with TypeError.
                 params.max_tokens = max_tokens;
                 params.timeout_seconds = timeout_seconds;
                 return params;
             }),
             py::arg("model") = "", py::arg("messages") = std::vector<ChatMessage>{},
             py::arg("tools") = std::vector<ChatTool>{}, py::arg("temperature") = static_cast<double>(0.7f),
             py::arg("max_tokens") = -1, py::arg("timeout_seconds") = -1)
        .def_readwrite("model", &CompletionParams::model)
        .def_property(
            "messages", [](CompletionParams& p) -> std::vector<ChatMessage>& { return p.messages; },
            list_setter(&CompletionParams::messages))
        .def_property(
            "tools", [](CompletionParams& p) -> std::vector<ChatTool>& { return p.tools; },
            list_setter(&CompletionParams::tools))
        .def_property(
            "temperature", [](const CompletionParams& p) { return static_cast<double>(p.temperature); },
            [](CompletionParams& p, double value) { p.temperature = narrow_to_float(value); })
        .def_readwrite("max_tokens", &CompletionParams::max_tokens)
        .def_readwrite("timeout_seconds", &CompletionParams::timeout_seconds);
}

// message is returned with reference_internal, so c.message.content = "x" edits the completion
// itself. usage, bound with def_readwrite, is likewise a reference into the completion rather than
// a copy.
void register_chat_completion(py::module_& m) {
    py::class_<ChatCompletion> completion(m, "ChatCompletion", "LLM completion response: message + token usage.");
    completion.def(py::init<>())
        .def_property(
            "message", [](ChatCompletion& c) -> ChatMessage& { return c.message; },
            [](ViewArg<ChatCompletion> self, const ChatMessage& value) { replace_record(self.now().message, value); })
        .def_readwrite("stop_reason", &ChatCompletion::stop_reason)
        .def_readwrite("usage", &ChatCompletion::usage);

    // Usage is registered inside the ChatCompletion class object, so Python reaches it as
    // ChatCompletion.Usage.
    py::class_<ChatCompletion::Usage>(completion, "Usage", "Token usage statistics.")
        .def(py::init<>())
        .def_readwrite("prompt_tokens", &ChatCompletion::Usage::prompt_tokens)
        .def_readwrite("completion_tokens", &ChatCompletion::Usage::completion_tokens)
        .def_readwrite("total_tokens", &ChatCompletion::Usage::total_tokens);
}

}  // namespace

// Each record is registered before the records that hold it. The signatures pybind11 writes at
// definition time can then name ToolCall, ChatMessage and ChatTool by their Python names.
void register_chat_records(py::module_& m) {
    register_tool_call(m);
    register_chat_message(m);
    register_chat_tool(m);
    register_completion_params(m);
    register_chat_completion(m);
}

}  // namespace zelmarik::pybind
