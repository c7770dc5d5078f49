// Part, Message, Task and AgentCard. The items of Message.parts and
// Task.history are views of the stored records; list assignments go through
// replace_list so that views of replaced elements stay sound.
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include <zelmarik/a2a/types.hpp>

#include "module/lists.hpp"
#include "protocols/a2a.hpp"

namespace zelmarik::pybind {

namespace {

// Text shown by Part.__repr__: at most this many bytes, cut on a character.
constexpr std::size_t kReprTextBytes = 40;

// A property over an optional text where "" stands for absent both ways.
auto optional_text(std::optional<std::string> a2a::Message::*member) {
    // Returns a getter and setter pair for one optional member of Message, so a single helper
    // serves both task_id and context_id. Each lambda captures the member pointer by value, so it
    // stays valid after this call returns.
    return std::make_pair(
        [member](const a2a::Message& m) { return (m.*member) ? *(m.*member) : std::string(); },
        [member](a2a::Message& m, const std::string& value) {
            // An empty string clears the optional instead of storing "". Reading back therefore
            // gives "" in both cases, and assigning "" never produces a present but empty id.
            if (value.empty())
                (m.*member).reset();
            else
                m.*member = value;
        });
}

std::string part_repr(const a2a::Part& p) {
    std::string out = "<a2a.Part kind=" + p.kind;
    if (p.kind == "text") {
        out += " text=\"";
        // Texts of 40 bytes or fewer are copied in whole.
        if (p.text.size() <= kReprTextBytes) {
            out += p.text;
        } else {
            // Starting at byte 40, this steps back while that byte is a UTF-8 continuation byte
            // (10xxxxxx), so the kept prefix [0, cut) ends on a character boundary. For example,
            // if a two-byte character sits in bytes 39 and 40, cut becomes 39 and that character
            // is dropped whole.
            std::size_t cut = kReprTextBytes;
            while (cut > 0 && (static_cast<unsigned char>(p.text[cut]) & 0xC0) == 0x80) --cut;
            out.append(p.text, 0, cut);
            // The ellipsis is appended on every cut, including one that lands exactly at byte 40.
            out += "…";
        }
        out += "\"";
    }
    return out + ">";
}

// Part's fields bind straight to the struct. text_part is exposed as a static factory.
void register_part(py::module_& m) {
    using a2a::Part;
    py::class_<Part>(m, "Part", "One content fragment of a Message or Artifact. `kind` is 'text', 'file', or 'data'.")
        .def(py::init<>())
        .def_static("text_part", &Part::text_part, py::arg("text"), "Build a TextPart with the given content.")
        .def_readwrite("kind", &Part::kind)
        .def_readwrite("text", &Part::text)
        .def("__repr__", &part_repr);
}

void register_message(py::module_& m) {
    using a2a::Message;
    // Structured bindings unpack each pair from optional_text into the getter and setter given to
    // def_property below.
    auto [task_get, task_set] = optional_text(&Message::task_id);
    auto [context_get, context_set] = optional_text(&Message::context_id);
    // Reading parts returns element views tied to self rather than copies. The setter takes
    // ViewArg<Message> and writes through msg.now(). The role property copies the enum in both
    // directions.
    py::class_<Message>(m, "Message", "A single user-or-agent turn. `parts` is a list of Part fragments.")
        .def(py::init<>())
        .def_readwrite("message_id", &Message::message_id)
        .def_property(
            "role", [](const Message& msg) { return msg.role; }, [](Message& msg, a2a::Role r) { msg.role = r; })
        .def_property(
            "parts", [](py::object self) { return element_views(self, self.cast<const Message&>().parts); },
            [](ViewArg<Message> msg, const std::vector<a2a::Part>& parts) { replace_list(msg.now().parts, parts); })
        .def_property("task_id", task_get, task_set)
        .def_property("context_id", context_get, context_set);
}

void register_task(py::module_& m) {
    using a2a::Task;
    // history reads as views, just as Message.parts does, but its setter takes Task& directly
    // rather than a ViewArg. The state property reads status.state and has no setter.
    py::class_<Task>(m, "Task",
                     "A unit of work tracked by the agent. `status.state` is the most useful field; `history` lists "
                     "every Message exchanged so far.")
        .def(py::init<>())
        .def_readwrite("id", &Task::id)
        .def_readwrite("context_id", &Task::context_id)
        .def_property_readonly(
            "state", [](const Task& t) { return t.status.state; },
            "Convenience: the TaskState (same as `task.status.state`).")
        .def_property(
            "history", [](py::object self) { return element_views(self, self.cast<const Task&>().history); },
            [](Task& t, const std::vector<a2a::Message>& history) { replace_list(t.history, history); })
        .def("__repr__", [](const Task& t) {
            // An empty id prints as "id= state=…", because nothing is substituted for it.
            return "<a2a.Task id=" + t.id + " state=" + a2a::task_state_to_string(t.status.state) + ">";
        });
}

void register_agent_card(py::module_& m) {
    using a2a::AgentCard;
    // Every field uses def_readonly, so Python can read a card but not fill one in. A card built
    // with the bare constructor keeps the struct's default values.
    py::class_<AgentCard>(m, "AgentCard",
                          "Discovery payload returned from /.well-known/agent-card.json. Names the agent, its "
                          "endpoint, capabilities, and skills.")
        .def(py::init<>())
        .def_readonly("name", &AgentCard::name)
        .def_readonly("description", &AgentCard::description)
        .def_readonly("url", &AgentCard::url)
        .def_readonly("version", &AgentCard::version)
        .def_readonly("protocol_version", &AgentCard::protocol_version)
        .def_readonly("preferred_transport", &AgentCard::preferred_transport)
        .def_readonly("default_input_modes", &AgentCard::default_input_modes)
        .def_readonly("default_output_modes", &AgentCard::default_output_modes)
        .def_readonly("streaming", &AgentCard::streaming)
        .def_readonly("push_notifications", &AgentCard::push_notifications)
        .def_readonly("skills", &AgentCard::skills)
        .def("__repr__", [](const AgentCard& c) {
            // The repr shows only the number of skills, for example skills=[3], not their
            // contents.
            return "<a2a.AgentCard name=" + c.name + " url=" + c.url + " skills=[" + std::to_string(c.skills.size()) +
                   "]>";
        });
}

}  // namespace

// Part comes before Message and Message before Task, following which record contains which.
void register_a2a_records(py::module_& m) {
    register_part(m);
    register_message(m);
    register_task(m);
    register_agent_card(m);
}

}  // namespace zelmarik::pybind
