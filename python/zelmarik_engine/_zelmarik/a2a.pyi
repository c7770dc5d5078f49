"""
Agent-to-Agent protocol — call remote agents via JSON-RPC over Streamable HTTP. AgentCard discovery, message/send, tasks/get, tasks/cancel, as the A2A protocol defines them.
"""
from __future__ import annotations
import collections.abc
import typing
__all__: list[str] = ['A2AClient', 'AgentCard', 'Message', 'Part', 'Role', 'Task', 'TaskState']
class TaskState:
    """
    Lifecycle state of a Task, as the A2A protocol defines it (kebab-case strings on the wire).
    
    Members:
    
      Submitted
    
      Working
    
      InputRequired
    
      Completed
    
      Canceled
    
      Failed
    
      Rejected
    
      AuthRequired
    
      Unknown
    """
    AuthRequired: typing.ClassVar[TaskState]
    Canceled: typing.ClassVar[TaskState]
    Completed: typing.ClassVar[TaskState]
    Failed: typing.ClassVar[TaskState]
    InputRequired: typing.ClassVar[TaskState]
    Rejected: typing.ClassVar[TaskState]
    Submitted: typing.ClassVar[TaskState]
    Unknown: typing.ClassVar[TaskState]
    Working: typing.ClassVar[TaskState]
    __members__: typing.ClassVar[dict[str, TaskState]]
    @typing.overload
    def __eq__(self, other: TaskState) -> bool:
        ...
    @typing.overload
    def __eq__(self, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self) -> int:
        ...
    def __init__(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def __int__(self) -> int:
        ...
    @typing.overload
    def __ne__(self, other: TaskState) -> bool:
        ...
    @typing.overload
    def __ne__(self, other: typing.Any) -> bool:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, state: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
class Role:
    """
    Sender of a Message: user (the calling agent) or agent (this agent).
    
    Members:
    
      User
    
      Agent
    """
    Agent: typing.ClassVar[Role]
    User: typing.ClassVar[Role]
    __members__: typing.ClassVar[dict[str, Role]]
    @typing.overload
    def __eq__(self, other: Role) -> bool:
        ...
    @typing.overload
    def __eq__(self, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self) -> int:
        ...
    def __init__(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def __int__(self) -> int:
        ...
    @typing.overload
    def __ne__(self, other: Role) -> bool:
        ...
    @typing.overload
    def __ne__(self, other: typing.Any) -> bool:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, state: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
class Part:
    """
    One content fragment of a Message or Artifact. `kind` is 'text', 'file', or 'data'.
    """
    kind: str
    text: str
    @staticmethod
    def text_part(text: str) -> Part:
        """
        Build a TextPart with the given content.
        """
    def __init__(self) -> None:
        ...
    def __repr__(self) -> str:
        ...
class Message:
    """
    A single user-or-agent turn. `parts` is a list of Part fragments.
    """
    context_id: str
    message_id: str
    role: Role
    task_id: str
    def __init__(self) -> None:
        ...
    @property
    def parts(self) -> list[Part]:
        ...
    @parts.setter
    def parts(self, value: collections.abc.Sequence[Part]) -> None:
        ...
class Task:
    """
    A unit of work tracked by the agent. `status.state` is the most useful field; `history` lists every Message exchanged so far.
    """
    context_id: str
    id: str
    def __init__(self) -> None:
        ...
    def __repr__(self) -> str:
        ...
    @property
    def history(self) -> list[Message]:
        ...
    @history.setter
    def history(self, value: collections.abc.Sequence[Message]) -> None:
        ...
    @property
    def state(self) -> TaskState:
        """
        Convenience: the TaskState (same as `task.status.state`).
        """
class AgentCard:
    """
    Discovery payload returned from /.well-known/agent-card.json. Names the agent, its endpoint, capabilities, and skills.
    """
    def __init__(self) -> None:
        ...
    def __repr__(self) -> str:
        ...
    @property
    def default_input_modes(self) -> list[str]:
        ...
    @property
    def default_output_modes(self) -> list[str]:
        ...
    @property
    def description(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def preferred_transport(self) -> str:
        ...
    @property
    def protocol_version(self) -> str:
        ...
    @property
    def push_notifications(self) -> bool:
        ...
    @property
    def skills(self) -> list[str]:
        ...
    @property
    def streaming(self) -> bool:
        ...
    @property
    def url(self) -> str:
        ...
    @property
    def version(self) -> str:
        ...
class A2AClient:
    """
    Client for an A2A endpoint. Each method opens an ephemeral HTTP connection — the client is thread-safe with no shared session state.
    """
    def __init__(self, base_url: str) -> None:
        """
        Construct a client against an agent's base URL (e.g. 'https://agent.example.com'). The /.well-known card path is appended automatically on discovery.
        """
    def cancel_task(self, task_id: str) -> Task:
        """
        Request cancellation of a running task.
        """
    def fetch_agent_card(self, force: bool = False) -> AgentCard:
        """
        GET /.well-known/agent-card.json. Cached after first call unless `force=True`.
        """
    def get_task(self, task_id: str, history_length: typing.SupportsInt | typing.SupportsIndex = 0) -> Task:
        """
        Fetch a snapshot of an existing task by id.
        """
    def send_message(self, text: str, task_id: str = '', context_id: str = '') -> Task:
        """
        Send `text` as a single TextPart; returns the resulting Task. Pass `task_id`/`context_id` to continue an existing conversation.
        """
    def set_timeout(self, seconds: typing.SupportsFloat | typing.SupportsIndex) -> None:
        """
        Override the default 30 s per-request timeout.
        """
    @property
    def base_url(self) -> str:
        ...
