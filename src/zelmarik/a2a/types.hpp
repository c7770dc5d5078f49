#pragma once
// The records of the Agent-to-Agent protocol: message parts, messages, tasks
// with their status and artifacts, and agent cards. Each keeps the members of
// the protocol's objects that the client uses; `metadata` and `raw` keep the
// rest as it came.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zelmarik/core/export.hpp>
#include <zelmarik/core/json.hpp>

namespace zelmarik::a2a {

// Written on the wire in kebab case ("input-required").
enum class TaskState : std::int32_t {
    Submitted = 0,
    Working = 1,
    InputRequired = 2,
    Completed = 3,
    Canceled = 4,
    Failed = 5,
    Rejected = 6,
    AuthRequired = 7,
    Unknown = 8,
};

enum class Role : std::int32_t { User = 0, Agent = 1 };

// One content fragment: kind "text" (text), "file" (file) or "data" (data).
struct Part {
    std::string kind;
    std::string text;
    json file;      // a file part's "file" object
    json data;      // a data part's "data" value
    json metadata;

    static ZK_API Part text_part(std::string text);
};

struct Message {
    std::string message_id;
    Role role = Role::User;
    std::vector<Part> parts;
    std::optional<std::string> task_id;
    std::optional<std::string> context_id;
    std::vector<std::string> reference_task_ids;
    std::vector<std::string> extensions;
    json metadata;
    std::string kind = "message";
};

struct TaskStatus {
    TaskState state = TaskState::Submitted;
    std::optional<Message> message;
    std::optional<std::string> timestamp;
};

struct Artifact {
    std::string artifact_id;
    std::vector<Part> parts;
    std::optional<std::string> name;
    std::optional<std::string> description;
    json metadata;
};

struct Task {
    std::string id;
    std::string context_id;
    TaskStatus status;
    std::vector<Artifact> artifacts;
    std::vector<Message> history;
    json metadata;
    std::string kind = "task";
};

struct AgentCard {
    std::string name;
    std::string description;
    std::string url;
    std::string version;
    std::string protocol_version;
    std::string preferred_transport = "JSONRPC";
    std::vector<std::string> default_input_modes;
    std::vector<std::string> default_output_modes;
    bool streaming = false;
    bool push_notifications = false;
    std::vector<std::string> skills;  // the skills' names (their ids when unnamed)
    json raw;
};

ZK_API const char* task_state_to_string(TaskState state) noexcept;
// Unknown for a text the protocol does not define.
ZK_API TaskState task_state_from_string(std::string_view text) noexcept;

// Readers of the protocol's objects; they throw A2AError when a member has
// the wrong type or a required one is missing. Given a value to consume,
// they move its members into the record and free each part of it once read,
// so an answer and its record are never both whole.
ZK_API Part part_from_json(const json& j);
ZK_API Message message_from_json(const json& j);
ZK_API Message message_from_json(json&& j);
ZK_API Task task_from_json(const json& j);
ZK_API Task task_from_json(json&& j);
ZK_API AgentCard agent_card_from_json(const json& j);

ZK_API json to_json(const Part& part);
ZK_API json to_json(const Message& message);

}  // namespace zelmarik::a2a
