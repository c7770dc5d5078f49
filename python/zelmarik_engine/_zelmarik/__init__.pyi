"""
Zelmarik engine — Python bindings.

This module is the native extension; the public Python surface is
the `zelmarik` package, which re-exports the symbols below.
"""
from __future__ import annotations
import asyncio
import collections.abc
import os
import typing
from . import a2a
from . import mcp
__all__: list[str] = ['Artifact', 'ArtifactEvent', 'ArtifactEventKind', 'ArtifactExecutionMode', 'ArtifactOperation', 'ArtifactOperationStatus', 'ArtifactPollPolicy', 'ArtifactProvider', 'ArtifactRequest', 'CacheScope', 'CancelToken', 'ChannelWrite', 'ChannelWriteList', 'ChatCompletion', 'ChatMessage', 'ChatMessageList', 'ChatTool', 'ChatToolList', 'Checkpoint', 'CheckpointPhase', 'CheckpointStore', 'Command', 'CompletionParams', 'ConditionRegistry', 'ContextArtifact', 'ContextArtifactData', 'ContextArtifactKind', 'ContextArtifactPutResult', 'ContextAssemblyReceipt', 'ContextAssemblyReceiptData', 'ContextBudgetBlocked', 'ContextEpoch', 'ContextEpochData', 'ContextHistoryRange', 'ContextPlacement', 'ContextStore', 'ContextStoreAppendResult', 'ContextStoreFeed', 'ContextStoreHead', 'ContextTransformReceipt', 'ContextTransformReceiptData', 'ControlledProvider', 'Diagnostic', 'DurableContextStore', 'DurableProviderDispatchReceiptStore', 'END_NODE', 'ExecutionGuarantee', 'GraphEngine', 'GraphEvent', 'GraphState', 'HookBoundaryBlocked', 'HookDefinition', 'HookDefinitionData', 'HookDelivery', 'HookFailureMode', 'HookIdempotency', 'HookInputMapper', 'HookInputMapperKind', 'HookPhase', 'HookPredicate', 'HookPredicateKind', 'HookRuntime', 'InMemoryCheckpointStore', 'InMemoryContextStore', 'InMemoryProviderDispatchReceiptStore', 'InMemoryStore', 'LocalProgramHost', 'NodeContext', 'NodeFactory', 'NodeInput', 'NodeResult', 'OpenAIProvider', 'PendingWrite', 'PostgresCheckpointStore', 'ProgramBundle', 'ProgramCompiler', 'ProgramHandle', 'ProgramRegistryBuilder', 'ProgramRegistrySnapshot', 'ProgramResult', 'ProgramRunBudget', 'ProgramSource', 'ProgramSourceKind', 'ProgramTerminalStatus', 'ProgramUsage', 'ProgramVersion', 'Provider', 'ProviderDispatchHeld', 'ProviderDispatchOutcomePutResult', 'ProviderDispatchOutcomeReceipt', 'ProviderDispatchOutcomeReceiptData', 'ProviderDispatchReceipt', 'ProviderDispatchReceiptData', 'ProviderDispatchReceiptPutResult', 'ProviderDispatchReceiptStore', 'ProviderDispatchState', 'RateLimitedProvider', 'ReducerRegistry', 'RetryPolicy', 'RunConfig', 'RunContext', 'RunMetadata', 'RunResult', 'RuntimeContextRequirements', 'RuntimeEventField', 'RuntimeGuaranteeProfile', 'RuntimeHistoryRecord', 'RuntimeHistoryRecordData', 'RuntimeInterpositionController', 'RuntimeTrustClass', 'RuntimeTurnAssembler', 'SQLiteContextStore', 'SQLiteProviderDispatchReceiptStore', 'START_NODE', 'SchemaProvider', 'Send', 'SendList', 'SqliteCheckpointStore', 'Store', 'StoreItem', 'StreamMode', 'StrictRuntimeProfile', 'TOPOLOGY_SCHEMA_VERSION', 'Tool', 'ToolCall', 'ToolCallList', 'ToolConcurrency', 'ToolDecision', 'ToolEffectClass', 'ToolExecutionController', 'ToolExecutionPolicy', 'ToolExecutionPolicyRegistry', 'ToolGateContext', 'UsageAccumulator', 'ValidationReport', 'a2a', 'create_hook_runtime', 'export_schema', 'javascript_authoring_capability_manifest', 'mcp', 'upgrade_topology', 'validate', 'validate_context_transform_receipt']
class ChatMessageList:
    """
    List of ChatMessage. Behaves like a Python list (append / extend / __getitem__ / __setitem__ / __iter__ / __len__) but writes pass through to the underlying std::vector<ChatMessage> live — so ``params.messages.append(msg)`` mutates ``params``.
    """
    def __bool__(self) -> bool:
        """
        Check whether the list is nonempty
        """
    @typing.overload
    def __delitem__(self, index: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Delete the list elements at index ``i``
        """
    @typing.overload
    def __delitem__(self, index: slice) -> None:
        """
        Delete list elements using a slice object
        """
    @typing.overload
    def __getitem__(self, s: slice) -> ChatMessageList:
        """
        Retrieve list elements using a slice object
        """
    @typing.overload
    def __getitem__(self, index: typing.SupportsInt | typing.SupportsIndex) -> ChatMessage:
        ...
    @typing.overload
    def __init__(self) -> None:
        ...
    @typing.overload
    def __init__(self, iterable: ChatMessageList) -> None:
        """
        Copy constructor
        """
    @typing.overload
    def __init__(self, iterable: collections.abc.Iterable[typing.Any]) -> None:
        ...
    def __iter__(self) -> typing.Iterator[ChatMessage]:
        ...
    def __len__(self) -> int:
        ...
    @typing.overload
    def __setitem__(self, index: typing.SupportsInt | typing.SupportsIndex, value: ChatMessage) -> None:
        ...
    @typing.overload
    def __setitem__(self, index: slice, value: ChatMessageList) -> None:
        """
        Assign list elements using a slice object
        """
    def append(self, x: ChatMessage) -> None:
        """
        Add an item to the end of the list
        """
    def clear(self) -> None:
        """
        Clear the contents
        """
    @typing.overload
    def extend(self, L: ChatMessageList) -> None:
        """
        Extend the list by appending all the items in the given list
        """
    @typing.overload
    def extend(self, L: collections.abc.Iterable[typing.Any]) -> None:
        """
        Extend the list by appending all the items in the given list
        """
    def insert(self, i: typing.SupportsInt | typing.SupportsIndex, x: ChatMessage) -> None:
        """
        Insert an item at a given position.
        """
    @typing.overload
    def pop(self) -> ChatMessage:
        """
        Remove and return the last item
        """
    @typing.overload
    def pop(self, i: typing.SupportsInt | typing.SupportsIndex) -> ChatMessage:
        """
        Remove and return the item at index ``i``
        """
class ChatToolList:
    """
    List of ChatTool. Same live-mutation semantics as ChatMessageList.
    """
    def __bool__(self) -> bool:
        """
        Check whether the list is nonempty
        """
    @typing.overload
    def __delitem__(self, index: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Delete the list elements at index ``i``
        """
    @typing.overload
    def __delitem__(self, index: slice) -> None:
        """
        Delete list elements using a slice object
        """
    @typing.overload
    def __getitem__(self, s: slice) -> ChatToolList:
        """
        Retrieve list elements using a slice object
        """
    @typing.overload
    def __getitem__(self, index: typing.SupportsInt | typing.SupportsIndex) -> ChatTool:
        ...
    @typing.overload
    def __init__(self) -> None:
        ...
    @typing.overload
    def __init__(self, iterable: ChatToolList) -> None:
        """
        Copy constructor
        """
    @typing.overload
    def __init__(self, iterable: collections.abc.Iterable[typing.Any]) -> None:
        ...
    def __iter__(self) -> typing.Iterator[ChatTool]:
        ...
    def __len__(self) -> int:
        ...
    @typing.overload
    def __setitem__(self, index: typing.SupportsInt | typing.SupportsIndex, value: ChatTool) -> None:
        ...
    @typing.overload
    def __setitem__(self, index: slice, value: ChatToolList) -> None:
        """
        Assign list elements using a slice object
        """
    def append(self, x: ChatTool) -> None:
        """
        Add an item to the end of the list
        """
    def clear(self) -> None:
        """
        Clear the contents
        """
    @typing.overload
    def extend(self, L: ChatToolList) -> None:
        """
        Extend the list by appending all the items in the given list
        """
    @typing.overload
    def extend(self, L: collections.abc.Iterable[typing.Any]) -> None:
        """
        Extend the list by appending all the items in the given list
        """
    def insert(self, i: typing.SupportsInt | typing.SupportsIndex, x: ChatTool) -> None:
        """
        Insert an item at a given position.
        """
    @typing.overload
    def pop(self) -> ChatTool:
        """
        Remove and return the last item
        """
    @typing.overload
    def pop(self, i: typing.SupportsInt | typing.SupportsIndex) -> ChatTool:
        """
        Remove and return the item at index ``i``
        """
class ToolCallList:
    """
    List of ToolCall. Same live-mutation semantics as ChatMessageList.
    """
    def __bool__(self) -> bool:
        """
        Check whether the list is nonempty
        """
    @typing.overload
    def __delitem__(self, index: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Delete the list elements at index ``i``
        """
    @typing.overload
    def __delitem__(self, index: slice) -> None:
        """
        Delete list elements using a slice object
        """
    @typing.overload
    def __getitem__(self, s: slice) -> ToolCallList:
        """
        Retrieve list elements using a slice object
        """
    @typing.overload
    def __getitem__(self, index: typing.SupportsInt | typing.SupportsIndex) -> ToolCall:
        ...
    @typing.overload
    def __init__(self) -> None:
        ...
    @typing.overload
    def __init__(self, iterable: ToolCallList) -> None:
        """
        Copy constructor
        """
    @typing.overload
    def __init__(self, iterable: collections.abc.Iterable[typing.Any]) -> None:
        ...
    def __iter__(self) -> typing.Iterator[ToolCall]:
        ...
    def __len__(self) -> int:
        ...
    @typing.overload
    def __setitem__(self, index: typing.SupportsInt | typing.SupportsIndex, value: ToolCall) -> None:
        ...
    @typing.overload
    def __setitem__(self, index: slice, value: ToolCallList) -> None:
        """
        Assign list elements using a slice object
        """
    def append(self, x: ToolCall) -> None:
        """
        Add an item to the end of the list
        """
    def clear(self) -> None:
        """
        Clear the contents
        """
    @typing.overload
    def extend(self, L: ToolCallList) -> None:
        """
        Extend the list by appending all the items in the given list
        """
    @typing.overload
    def extend(self, L: collections.abc.Iterable[typing.Any]) -> None:
        """
        Extend the list by appending all the items in the given list
        """
    def insert(self, i: typing.SupportsInt | typing.SupportsIndex, x: ToolCall) -> None:
        """
        Insert an item at a given position.
        """
    @typing.overload
    def pop(self) -> ToolCall:
        """
        Remove and return the last item
        """
    @typing.overload
    def pop(self, i: typing.SupportsInt | typing.SupportsIndex) -> ToolCall:
        """
        Remove and return the item at index ``i``
        """
class ChannelWriteList:
    """
    List of ChannelWrite. Same live-mutation semantics as ChatMessageList.
    """
    def __bool__(self) -> bool:
        """
        Check whether the list is nonempty
        """
    @typing.overload
    def __delitem__(self, index: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Delete the list elements at index ``i``
        """
    @typing.overload
    def __delitem__(self, index: slice) -> None:
        """
        Delete list elements using a slice object
        """
    @typing.overload
    def __getitem__(self, s: slice) -> ChannelWriteList:
        """
        Retrieve list elements using a slice object
        """
    @typing.overload
    def __getitem__(self, index: typing.SupportsInt | typing.SupportsIndex) -> ChannelWrite:
        ...
    @typing.overload
    def __init__(self) -> None:
        ...
    @typing.overload
    def __init__(self, iterable: ChannelWriteList) -> None:
        """
        Copy constructor
        """
    @typing.overload
    def __init__(self, iterable: collections.abc.Iterable[typing.Any]) -> None:
        ...
    def __iter__(self) -> typing.Iterator[ChannelWrite]:
        ...
    def __len__(self) -> int:
        ...
    @typing.overload
    def __setitem__(self, index: typing.SupportsInt | typing.SupportsIndex, value: ChannelWrite) -> None:
        ...
    @typing.overload
    def __setitem__(self, index: slice, value: ChannelWriteList) -> None:
        """
        Assign list elements using a slice object
        """
    def append(self, x: ChannelWrite) -> None:
        """
        Add an item to the end of the list
        """
    def clear(self) -> None:
        """
        Clear the contents
        """
    @typing.overload
    def extend(self, L: ChannelWriteList) -> None:
        """
        Extend the list by appending all the items in the given list
        """
    @typing.overload
    def extend(self, L: collections.abc.Iterable[typing.Any]) -> None:
        """
        Extend the list by appending all the items in the given list
        """
    def insert(self, i: typing.SupportsInt | typing.SupportsIndex, x: ChannelWrite) -> None:
        """
        Insert an item at a given position.
        """
    @typing.overload
    def pop(self) -> ChannelWrite:
        """
        Remove and return the last item
        """
    @typing.overload
    def pop(self, i: typing.SupportsInt | typing.SupportsIndex) -> ChannelWrite:
        """
        Remove and return the item at index ``i``
        """
class SendList:
    """
    List of Send. Same live-mutation semantics as ChatMessageList.
    """
    def __bool__(self) -> bool:
        """
        Check whether the list is nonempty
        """
    @typing.overload
    def __delitem__(self, index: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Delete the list elements at index ``i``
        """
    @typing.overload
    def __delitem__(self, index: slice) -> None:
        """
        Delete list elements using a slice object
        """
    @typing.overload
    def __getitem__(self, s: slice) -> SendList:
        """
        Retrieve list elements using a slice object
        """
    @typing.overload
    def __getitem__(self, index: typing.SupportsInt | typing.SupportsIndex) -> Send:
        ...
    @typing.overload
    def __init__(self) -> None:
        ...
    @typing.overload
    def __init__(self, iterable: SendList) -> None:
        """
        Copy constructor
        """
    @typing.overload
    def __init__(self, iterable: collections.abc.Iterable[typing.Any]) -> None:
        ...
    def __iter__(self) -> typing.Iterator[Send]:
        ...
    def __len__(self) -> int:
        ...
    @typing.overload
    def __setitem__(self, index: typing.SupportsInt | typing.SupportsIndex, value: Send) -> None:
        ...
    @typing.overload
    def __setitem__(self, index: slice, value: SendList) -> None:
        """
        Assign list elements using a slice object
        """
    def append(self, x: Send) -> None:
        """
        Add an item to the end of the list
        """
    def clear(self) -> None:
        """
        Clear the contents
        """
    @typing.overload
    def extend(self, L: SendList) -> None:
        """
        Extend the list by appending all the items in the given list
        """
    @typing.overload
    def extend(self, L: collections.abc.Iterable[typing.Any]) -> None:
        """
        Extend the list by appending all the items in the given list
        """
    def insert(self, i: typing.SupportsInt | typing.SupportsIndex, x: Send) -> None:
        """
        Insert an item at a given position.
        """
    @typing.overload
    def pop(self) -> Send:
        """
        Remove and return the last item
        """
    @typing.overload
    def pop(self, i: typing.SupportsInt | typing.SupportsIndex) -> Send:
        """
        Remove and return the item at index ``i``
        """
class ToolCall:
    """
    A single tool invocation requested by the LLM.
    """
    arguments: str
    id: str
    name: str
    @typing.overload
    def __init__(self) -> None:
        ...
    @typing.overload
    def __init__(self, id: str = '', name: str = '', arguments: str = '') -> None:
        ...
    def __repr__(self) -> str:
        ...
class ChatMessage:
    """
    A message in the conversation history.
    """
    content: str
    role: str
    tool_call_id: str
    @property
    def tool_calls(self) -> ToolCallList:
        ...
    @tool_calls.setter
    def tool_calls(self, value: ToolCallList | collections.abc.Iterable[ToolCall]) -> None:
        ...
    tool_name: str
    @typing.overload
    def __init__(self) -> None:
        ...
    @typing.overload
    def __init__(self, role: str = '', content: str = '', tool_calls: ToolCallList | collections.abc.Iterable[ToolCall] = ..., tool_call_id: str = '', tool_name: str = '', image_urls: collections.abc.Sequence[str] = []) -> None:
        ...
    def __repr__(self) -> str:
        ...
    @property
    def image_urls(self) -> list[str]:
        ...
    @image_urls.setter
    def image_urls(self, value: collections.abc.Sequence[str]) -> None:
        ...
class ChatTool:
    """
    Tool definition metadata sent to the LLM.
    """
    description: str
    name: str
    parameters: typing.Any
    @typing.overload
    def __init__(self) -> None:
        ...
    @typing.overload
    def __init__(self, name: str = '', description: str = '', parameters: typing.Any = {}) -> None:
        ...
class CompletionParams:
    """
    Parameters for a sync LLM completion request.
    """
    @property
    def messages(self) -> ChatMessageList:
        ...
    @messages.setter
    def messages(self, value: ChatMessageList | collections.abc.Iterable[ChatMessage]) -> None:
        ...
    model: str
    @property
    def tools(self) -> ChatToolList:
        ...
    @tools.setter
    def tools(self, value: ChatToolList | collections.abc.Iterable[ChatTool]) -> None:
        ...
    @typing.overload
    def __init__(self) -> None:
        ...
    @typing.overload
    def __init__(self, model: str = '', messages: ChatMessageList | collections.abc.Iterable[ChatMessage] = ..., tools: ChatToolList | collections.abc.Iterable[ChatTool] = ..., temperature: typing.SupportsFloat | typing.SupportsIndex = 0.699999988079071, max_tokens: typing.SupportsInt | typing.SupportsIndex = -1, timeout_seconds: typing.SupportsInt | typing.SupportsIndex = -1) -> None:
        ...
    @property
    def max_tokens(self) -> int:
        ...
    @max_tokens.setter
    def max_tokens(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def temperature(self) -> float:
        ...
    @temperature.setter
    def temperature(self, value: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def timeout_seconds(self) -> int:
        ...
    @timeout_seconds.setter
    def timeout_seconds(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
class ChatCompletion:
    """
    LLM completion response: message + token usage.
    """
    class Usage:
        """
        Token usage statistics.
        """
        def __init__(self) -> None:
            ...
        @property
        def completion_tokens(self) -> int:
            ...
        @completion_tokens.setter
        def completion_tokens(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
            ...
        @property
        def prompt_tokens(self) -> int:
            ...
        @prompt_tokens.setter
        def prompt_tokens(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
            ...
        @property
        def total_tokens(self) -> int:
            ...
        @total_tokens.setter
        def total_tokens(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
            ...
    message: ChatMessage
    stop_reason: str
    usage: ChatCompletion.Usage
    def __init__(self) -> None:
        ...
    def __repr__(self) -> str:
        ...
class Provider:
    """
    Abstract LLM provider.
    
    Subclass and override `complete(params: CompletionParams) -> ChatCompletion` and `get_name() -> str` to plug your own LLM client (the openai, anthropic or litellm client libraries, for example) into Zelmarik graphs.
    
    Construct a concrete subclass directly, e.g. zelmarik_engine.llm.OpenAIProvider, when you want Zelmarik's built-in async HTTP path instead.
    """
    def __init__(self) -> None:
        ...
    def complete(self, params: CompletionParams) -> ChatCompletion:
        ...
    def complete_stream(self, params: CompletionParams, on_chunk: collections.abc.Callable[[str], None]) -> ChatCompletion:
        ...
    def get_name(self) -> str:
        ...
class _CallbackThreadProvider(Provider):
    def __init__(self) -> None:
        ...
    @property
    def worker_finished_without_gil(self) -> bool:
        ...
    @property
    def worker_started_without_gil(self) -> bool:
        ...
class Tool:
    """
    Abstract callable tool.
    
    The engine's tools (such as the remote tools of the mcp submodule, mcp.MCPTool) are of this class; it is not subclassed from Python. A tool written in Python is any object with get_name(), get_definition() (a ChatTool) and execute(args) (returning a str), given to NodeContext(tools=[...]) beside engine tools.
    """
class RateLimitedProvider(Provider):
    """
    Wrap a provider so a 429 backs off and retries THE CALL — not the whole graph.
    
        provider = RateLimitedProvider(OpenAIProvider(...), max_retries=5)
        engine = zk.GraphEngine.compile(defn, zk.NodeContext(provider=provider))
    
    Retrying at the graph level, which is what you are left doing without this, re-runs every node that already succeeded. This retries the one HTTP request that failed.
    
    Honours the upstream's Retry-After when it sends one, falls back to ``default_wait_seconds`` when it does not, caps any single sleep at ``max_wait_seconds``, and gives up entirely once ``max_total_wait_seconds`` of sleeping has accumulated (0 = no total cap).
    """
    def __init__(self, provider: Provider, max_retries: typing.SupportsInt | typing.SupportsIndex = 3, default_wait_seconds: typing.SupportsInt | typing.SupportsIndex = 30, max_wait_seconds: typing.SupportsInt | typing.SupportsIndex = 120, max_total_wait_seconds: typing.SupportsInt | typing.SupportsIndex = 0) -> None:
        """
        Wrap `provider`. The defaults are those of the engine's configuration record: 3 retries, 30 seconds when the upstream sends no Retry-After, at most 120 seconds per wait, no total cap. The wrapped provider (native or written in Python) stays alive as long as this wrapper.
        """
    @typing.overload
    def complete(self, params: CompletionParams) -> ChatCompletion:
        ...
    @typing.overload
    def complete(self, messages: collections.abc.Sequence[typing.Any], model: str = '', temperature: typing.SupportsFloat | typing.SupportsIndex = 0.7, max_tokens: typing.SupportsInt | typing.SupportsIndex = -1, tools: collections.abc.Sequence[typing.Any] = []) -> ChatCompletion:
        ...
class OpenAIProvider(Provider):
    """
    OpenAI-compatible HTTP provider.
    
    Talks to OpenAI itself, OpenRouter, Groq, vLLM, Ollama and anything serving the /v1/chat/completions shape.
    """
    def __init__(self, api_key: str = '', base_url: str = 'https://api.openai.com', default_model: str = 'gpt-4o-mini', timeout_seconds: typing.SupportsInt | typing.SupportsIndex = 60, provider_routing: typing.Any | None = None, allow_insecure_loopback: bool = False, max_stream_line_bytes: typing.SupportsInt | typing.SupportsIndex = 65536, max_stream_response_bytes: typing.SupportsInt | typing.SupportsIndex = 16777216) -> None:
        ...
    @typing.overload
    def complete(self, params: CompletionParams) -> ChatCompletion:
        ...
    @typing.overload
    def complete(self, messages: collections.abc.Sequence[typing.Any], model: str = '', temperature: typing.SupportsFloat | typing.SupportsIndex = 0.7, max_tokens: typing.SupportsInt | typing.SupportsIndex = -1, tools: collections.abc.Sequence[typing.Any] = []) -> ChatCompletion:
        ...
class SchemaProvider(Provider):
    """
    Schema-driven multi-vendor provider.
    
    Built-in schemas: "openai" (chat completions), "openai-responses" (Responses API, also over a WebSocket with use_websocket=True), "claude" (Anthropic Messages) and "gemini" (Google generateContent). The schema files ship in the package's schemas/ folder and document the format. Pass a file path to use a custom schema.
    """
    def __init__(self, schema_path: str, api_key: str = '', default_model: str = 'gpt-4o-mini', timeout_seconds: typing.SupportsInt | typing.SupportsIndex = 60, base_url_override: str = '', use_websocket: bool = False, prefer_libcurl: bool = False, provider_routing: typing.Any | None = None, auth_header_override: str = '', auth_prefix_override: str = '', allow_insecure_loopback: bool = False, max_stream_line_bytes: typing.SupportsInt | typing.SupportsIndex = 65536, max_stream_response_bytes: typing.SupportsInt | typing.SupportsIndex = 16777216, ws_max_handshake_bytes: typing.SupportsInt | typing.SupportsIndex = 65536, ws_max_frame_payload_bytes: typing.SupportsInt | typing.SupportsIndex = 16777216, ws_max_message_payload_bytes: typing.SupportsInt | typing.SupportsIndex = 16777216) -> None:
        ...
    @typing.overload
    def complete(self, params: CompletionParams) -> ChatCompletion:
        ...
    @typing.overload
    def complete(self, messages: collections.abc.Sequence[typing.Any], model: str = '', temperature: typing.SupportsFloat | typing.SupportsIndex = 0.7, max_tokens: typing.SupportsInt | typing.SupportsIndex = -1, tools: collections.abc.Sequence[typing.Any] = []) -> ChatCompletion:
        ...
class NodeContext:
    """
    Dependency-injection container for graph nodes: provider, tools, model, system instructions, plus an extra_config dict for node-type-specific settings.
    """
    extra_config: typing.Any
    instructions: str
    model: str
    def __init__(self, provider: Provider | None = None, tools: collections.abc.Iterable[typing.Any] = (), model: str = '', instructions: str = '', extra_config: typing.Any = {}) -> None:
        ...
    @property
    def provider(self) -> Provider | None:
        ...
    @provider.setter
    def provider(self, value: typing.Any) -> None:
        ...
class ChannelWrite:
    """
    A write to a named state channel.
    """
    class Mode:
        """
        What a write means for the channel's current value.
        
        Members:
        
          REDUCE : Feed the value through the channel's reducer. The default.
        
          OVERWRITE : Replace the channel's value outright, ignoring the reducer — the only way to shrink an accumulating channel such as messages.
        """
        OVERWRITE: typing.ClassVar[ChannelWrite.Mode]
        REDUCE: typing.ClassVar[ChannelWrite.Mode]
        __members__: typing.ClassVar[dict[str, ChannelWrite.Mode]]
        @typing.overload
        def __eq__(self, other: ChannelWrite.Mode) -> bool:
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
        def __ne__(self, other: ChannelWrite.Mode) -> bool:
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
    OVERWRITE: typing.ClassVar[ChannelWrite.Mode]
    REDUCE: typing.ClassVar[ChannelWrite.Mode]
    channel: str
    mode: ChannelWrite.Mode
    value: typing.Any
    def __init__(self, channel: str, value: typing.Any, mode: ChannelWrite.Mode = ChannelWrite.Mode.REDUCE) -> None:
        ...
    def __repr__(self) -> str:
        ...
class Send:
    """
    Dynamic fan-out request. Returning Sends from run(input) dispatches the target node N times in parallel with distinct input dicts.
    """
    input: typing.Any
    target_node: str
    def __init__(self, target_node: str, input: typing.Any = {}) -> None:
        ...
    def __repr__(self) -> str:
        ...
class Command:
    """
    Routing override: simultaneously update state and pick the next node, bypassing edge-based routing.
    """
    goto_node: str
    @property
    def updates(self) -> ChannelWriteList:
        ...
    @updates.setter
    def updates(self, value: ChannelWriteList | collections.abc.Iterable[ChannelWrite]) -> None:
        ...
    def __init__(self, goto_node: str, updates: ChannelWriteList | collections.abc.Iterable[ChannelWrite] = ...) -> None:
        ...
    def __repr__(self) -> str:
        ...
class StreamMode:
    """
    Bitfield selecting which event types to emit during run_stream(). Combine with bitwise-or: StreamMode.EVENTS | StreamMode.TOKENS.
    
    Members:
    
      EVENTS
    
      TOKENS
    
      VALUES
    
      UPDATES
    
      DEBUG
    
      ALL
    """
    ALL: typing.ClassVar[StreamMode]
    DEBUG: typing.ClassVar[StreamMode]
    EVENTS: typing.ClassVar[StreamMode]
    TOKENS: typing.ClassVar[StreamMode]
    UPDATES: typing.ClassVar[StreamMode]
    VALUES: typing.ClassVar[StreamMode]
    __members__: typing.ClassVar[dict[str, StreamMode]]
    def __and__(self, other: StreamMode) -> StreamMode:
        ...
    @typing.overload
    def __eq__(self, other: StreamMode) -> bool:
        ...
    @typing.overload
    def __eq__(self, other: typing.Any) -> bool:
        ...
    @typing.overload
    def __ge__(self, other: StreamMode) -> bool:
        ...
    @typing.overload
    def __ge__(self, other: typing.Any) -> None:
        ...
    def __getstate__(self) -> int:
        ...
    @typing.overload
    def __gt__(self, other: StreamMode) -> bool:
        ...
    @typing.overload
    def __gt__(self, other: typing.Any) -> None:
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
    def __le__(self, other: StreamMode) -> bool:
        ...
    @typing.overload
    def __le__(self, other: typing.Any) -> None:
        ...
    @typing.overload
    def __lt__(self, other: StreamMode) -> bool:
        ...
    @typing.overload
    def __lt__(self, other: typing.Any) -> None:
        ...
    @typing.overload
    def __ne__(self, other: StreamMode) -> bool:
        ...
    @typing.overload
    def __ne__(self, other: typing.Any) -> bool:
        ...
    def __or__(self, other: StreamMode) -> StreamMode:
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
class GraphEvent:
    """
    An event emitted during run_stream(). The `type` field selects interpretation of `data`.
    """
    class Type:
        """
        Members:
        
          NODE_START
        
          NODE_END
        
          LLM_TOKEN
        
          CHANNEL_WRITE
        
          INTERRUPT
        
          ERROR
        """
        CHANNEL_WRITE: typing.ClassVar[GraphEvent.Type]
        ERROR: typing.ClassVar[GraphEvent.Type]
        INTERRUPT: typing.ClassVar[GraphEvent.Type]
        LLM_TOKEN: typing.ClassVar[GraphEvent.Type]
        NODE_END: typing.ClassVar[GraphEvent.Type]
        NODE_START: typing.ClassVar[GraphEvent.Type]
        __members__: typing.ClassVar[dict[str, GraphEvent.Type]]
        @typing.overload
        def __eq__(self, other: GraphEvent.Type) -> bool:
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
        def __ne__(self, other: GraphEvent.Type) -> bool:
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
    data: typing.Any
    node_name: str
    type: GraphEvent.Type
    def __init__(self) -> None:
        ...
    def __repr__(self) -> str:
        ...
class RetryPolicy:
    """
    Runtime retry policy. It can be installed after compile and overridden per node; graph-definition retry_policy remains the declarative default.
    """
    def __init__(self) -> None:
        ...
    @property
    def backoff_multiplier(self) -> float:
        ...
    @backoff_multiplier.setter
    def backoff_multiplier(self, value: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def initial_delay_ms(self) -> int:
        ...
    @initial_delay_ms.setter
    def initial_delay_ms(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def jitter_pct(self) -> float:
        ...
    @jitter_pct.setter
    def jitter_pct(self, value: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def max_delay_ms(self) -> int:
        ...
    @max_delay_ms.setter
    def max_delay_ms(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def max_retries(self) -> int:
        ...
    @max_retries.setter
    def max_retries(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
class CacheScope:
    """
    Members:
    
      Execution
    
      Reusable
    """
    Execution: typing.ClassVar[CacheScope]
    Reusable: typing.ClassVar[CacheScope]
    __members__: typing.ClassVar[dict[str, CacheScope]]
    @typing.overload
    def __eq__(self, other: CacheScope) -> bool:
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
    def __ne__(self, other: CacheScope) -> bool:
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
class RunMetadata:
    """
    Invocation metadata copied into RunContext. timeout_ms becomes an absolute monotonic deadline when assigned.
    """
    budget_cancel_token: CancelToken | None
    owner_scope: str
    run_id: str
    trace_id: str
    def __init__(self, timeout_ms: typing.Any | None = None, trace_id: str = '', run_id: str = '', owner_scope: str = '', budget_cancel_token: CancelToken | None = None) -> None:
        ...
    def clear_deadline(self) -> None:
        ...
    def set_timeout_ms(self, ms: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def has_deadline(self) -> bool:
        ...
class UsageAccumulator:
    """
    Running token total. Pass to RunConfig.usage to accumulate across runs; read RunResult.usage for a single run's cost.
    """
    def __init__(self) -> None:
        ...
    def __repr__(self) -> str:
        ...
    def snapshot(self) -> ChatCompletion.Usage:
        """
        Current totals as a ChatCompletion.Usage.
        """
class RunConfig:
    """
    Per-run configuration: thread_id, input dict, max_steps, stream_mode for run_stream(), and resume_if_exists for multi-turn chat semantics.
    """
    input: typing.Any
    stream_mode: StreamMode
    thread_id: str
    def __init__(self, thread_id: str = '', input: typing.Any = {}, max_steps: typing.SupportsInt | typing.SupportsIndex = 50, stream_mode: StreamMode = StreamMode.ALL, resume_if_exists: bool = False) -> None:
        ...
    def __repr__(self) -> str:
        ...
    @property
    def cancel_token(self) -> CancelToken | None:
        """
        Optional cooperative cancellation handle. Construct a CancelToken, assign it here, and call token.cancel() from another thread to stop engine.run() at the next cancellation point.
        """
    @cancel_token.setter
    def cancel_token(self, value: CancelToken | None) -> None:
        ...
    @property
    def max_steps(self) -> int:
        ...
    @max_steps.setter
    def max_steps(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def model_token_budget(self) -> int:
        """
        Hard model-token ceiling enforced by budget-aware nodes. Zero disables it.
        """
    @model_token_budget.setter
    def model_token_budget(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def resume_if_exists(self) -> bool:
        """
        Opt-in: when True and a checkpoint store is configured, engine.run/run_async/run_stream loads the latest checkpoint for thread_id (if any) and applies input on top before running. Default False preserves the historical fresh-start semantics. For HITL resume from an interrupted run, use engine.resume() instead.
        """
    @resume_if_exists.setter
    def resume_if_exists(self, value: bool) -> None:
        ...
    @property
    def usage(self) -> UsageAccumulator | None:
        """
        Optional UsageAccumulator. Leave None and the engine makes one per run; supply your own to total tokens across several runs on the same conversation.
        """
    @usage.setter
    def usage(self, value: UsageAccumulator | None) -> None:
        ...
class ToolGateContext:
    """
    What a tool gate is told about the run it is gating.
    """
    @property
    def resume_value(self) -> typing.Any:
        """
        The human's answer from engine.resume(). None until someone has actually answered — which is how a gate tells "nobody has been asked yet" from "the answer was no", and therefore how it avoids interrupting forever.
        """
    @property
    def step(self) -> int:
        ...
    @property
    def thread_id(self) -> str:
        ...
class ToolDecision:
    """
    A gate's verdict on one tool call: Allow (optionally with rewritten arguments), Deny (the model is told why), or Interrupt (pause and ask a human).
    """
    class Kind:
        """
        Members:
        
          Allow
        
          Deny
        
          Interrupt
        """
        Allow: typing.ClassVar[ToolDecision.Kind]
        Deny: typing.ClassVar[ToolDecision.Kind]
        Interrupt: typing.ClassVar[ToolDecision.Kind]
        __members__: typing.ClassVar[dict[str, ToolDecision.Kind]]
        @typing.overload
        def __eq__(self, other: ToolDecision.Kind) -> bool:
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
        def __ne__(self, other: ToolDecision.Kind) -> bool:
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
    @staticmethod
    def allow(args: typing.Any | None = None) -> ToolDecision:
        """
        Run the tool. Pass a dict to rewrite its arguments — that is how ambient values (tenant, thread, credentials) get injected without every tool having to know about them.
        """
    @staticmethod
    def deny(reason: str) -> ToolDecision:
        """
        Do not run the tool. The reason goes back to the model as the tool's result, so it can react instead of asking for the same tool again next turn.
        """
    @staticmethod
    def interrupt(reason: str, payload: typing.Any | None = None) -> ToolDecision:
        """
        Do not run the tool, and pause the whole run for a human. The payload surfaces at RunResult.interrupt_value["value"] to render a prompt from; answer with engine.resume(thread_id, ...), which the gate reads back on ToolGateContext.resume_value.
        """
    @property
    def kind(self) -> ToolDecision.Kind:
        ...
    @property
    def reason(self) -> str:
        ...
class RunResult:
    """
    Run completion record: serialized final state, interrupt info, checkpoint id, and execution trace.
    """
    def __init__(self) -> None:
        ...
    def __repr__(self) -> str:
        ...
    @property
    def checkpoint_id(self) -> str:
        ...
    @property
    def execution_trace(self) -> list[str]:
        ...
    @property
    def interrupt_node(self) -> str:
        ...
    @property
    def interrupt_value(self) -> typing.Any:
        ...
    @property
    def interrupted(self) -> bool:
        ...
    @property
    def max_steps_exhausted(self) -> bool:
        """
        True when max_steps stopped execution while runnable work remained.
        """
    @property
    def output(self) -> typing.Any:
        ...
    @property
    def usage(self) -> ChatCompletion.Usage:
        """
        Token usage for the whole run, subgraphs included. Zero when the graph made no LLM calls.
        """
class CheckpointPhase:
    """
    Members:
    
      Before
    
      After
    
      Completed
    
      NodeInterrupt
    
      Updated
    """
    After: typing.ClassVar[CheckpointPhase]
    Before: typing.ClassVar[CheckpointPhase]
    Completed: typing.ClassVar[CheckpointPhase]
    NodeInterrupt: typing.ClassVar[CheckpointPhase]
    Updated: typing.ClassVar[CheckpointPhase]
    __members__: typing.ClassVar[dict[str, CheckpointPhase]]
    @typing.overload
    def __eq__(self, other: CheckpointPhase) -> bool:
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
    def __ne__(self, other: CheckpointPhase) -> bool:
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
class Checkpoint:
    """
    One saved state of a thread: channel values and versions, the nodes to run next, and where it came from.
    """
    channel_values: typing.Any
    channel_versions: typing.Any
    current_node: str
    id: str
    interrupt_phase: CheckpointPhase
    metadata: typing.Any
    parent_id: str
    thread_id: str
    @staticmethod
    def generate_id() -> str:
        ...
    def __init__(self) -> None:
        ...
    def __repr__(self) -> str:
        ...
    @property
    def barrier_state(self) -> dict[str, set[str]]:
        ...
    @barrier_state.setter
    def barrier_state(self, value: collections.abc.Mapping[str, collections.abc.Set[str]]) -> None:
        ...
    @property
    def next_nodes(self) -> list[str]:
        ...
    @next_nodes.setter
    def next_nodes(self, value: collections.abc.Sequence[str]) -> None:
        ...
    @property
    def schema_version(self) -> int:
        ...
    @schema_version.setter
    def schema_version(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def step(self) -> int:
        ...
    @step.setter
    def step(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def timestamp(self) -> int:
        ...
    @timestamp.setter
    def timestamp(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
class PendingWrite:
    """
    A write a task made in a step that has not been committed yet, kept with the checkpoint for resuming.
    """
    command: typing.Any
    node_name: str
    sends: typing.Any
    task_id: str
    task_path: str
    writes: typing.Any
    def __init__(self) -> None:
        ...
    @property
    def step(self) -> int:
        ...
    @step.setter
    def step(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def timestamp(self) -> int:
        ...
    @timestamp.setter
    def timestamp(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
class CheckpointStore:
    """
    Abstract checkpoint persistence interface. Construct a concrete subclass like InMemoryCheckpointStore and pass it to engine.set_checkpoint_store().
    """
    def __init__(self) -> None:
        ...
    def clear_writes(self, thread_id: str, parent_checkpoint_id: str) -> None:
        ...
    def delete_thread(self, thread_id: str) -> None:
        ...
    def get_writes(self, thread_id: str, parent_checkpoint_id: str) -> list[PendingWrite]:
        ...
    def list(self, thread_id: str, limit: typing.SupportsInt | typing.SupportsIndex = 100) -> list[Checkpoint]:
        ...
    def load_by_id(self, checkpoint_id: str) -> Checkpoint | None:
        ...
    def load_latest(self, thread_id: str) -> Checkpoint | None:
        ...
    def put_writes(self, thread_id: str, parent_checkpoint_id: str, write: PendingWrite) -> None:
        ...
    def save(self, checkpoint: Checkpoint) -> None:
        ...
class InMemoryCheckpointStore(CheckpointStore):
    """
    Process-lifetime checkpoint store. State survives across runs sharing the same engine + thread_id, but is lost when the engine is destroyed. Pick PostgresCheckpointStore for durable, multi-process state.
    """
    def __init__(self) -> None:
        ...
class PostgresCheckpointStore(CheckpointStore):
    """
    Durable, multi-process checkpoint store backed by PostgreSQL (libpq). Its tables carry a `zelmarik_` prefix, so the same database can host the tables of other applications and libraries beside them. The constructor opens a fixed-size connection pool eagerly and runs DDL — credential or permission errors surface immediately rather than at first save().
    """
    def __init__(self, conn_str: str, pool_size: typing.SupportsInt | typing.SupportsIndex = 8) -> None:
        """
        conn_str is any libpq connection URI (postgresql://USER:PASSWORD@HOST:PORT/DBNAME).
        pool_size controls how many libpq backends the store opens; default 8 matches a typical small worker pool. Set to 1 for embedded / single-thread use to save one PG backend per store.
        """
    @property
    def pool_size(self) -> int:
        """
        Number of connections in the pool (set at construction).
        """
    @property
    def reconnect_count(self) -> int:
        """
        Cumulative number of pool slots replaced after a broken-connection detection (database server restart, connection-pooler idle timeout, network blip). Export it as a gauge to your metrics system to spot unstable database links.
        """
class SqliteCheckpointStore(CheckpointStore):
    """
    Durable, single-file checkpoint store backed by SQLite (libsqlite3). State survives across separate processes that open the same DB path — a CLI tool can resume a thread_id on the next invocation. Same schema/dedup as PostgresCheckpointStore under a `zelmarik_` prefix; no DB server to provision. The constructor opens the file (created if missing) and materialises the schema, raising RuntimeError on open or DDL failure rather than at first save().
    """
    def __init__(self, db_path: str | os.PathLike[str]) -> None:
        """
        db_path is a filesystem path (created if missing) or ':memory:' for an ephemeral per-process store (tests). Anything sqlite3_open accepts.
        """
    @property
    def blob_count(self) -> int:
        """
        Number of distinct channel-value blobs currently held. Mirrors InMemory/Postgres blob_count() so dedup tests can be written uniformly against the abstract interface.
        """
class ToolConcurrency:
    """
    Host-declared concurrency contract for one named tool.
    
    Members:
    
      Reentrant
    
      KeyedExclusive
    
      Exclusive
    
      Capacity
    
      SingleFlight
    
      ExternalLimited
    """
    Capacity: typing.ClassVar[ToolConcurrency]
    Exclusive: typing.ClassVar[ToolConcurrency]
    ExternalLimited: typing.ClassVar[ToolConcurrency]
    KeyedExclusive: typing.ClassVar[ToolConcurrency]
    Reentrant: typing.ClassVar[ToolConcurrency]
    SingleFlight: typing.ClassVar[ToolConcurrency]
    __members__: typing.ClassVar[dict[str, ToolConcurrency]]
    @typing.overload
    def __eq__(self, other: ToolConcurrency) -> bool:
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
    def __ne__(self, other: ToolConcurrency) -> bool:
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
class ToolExecutionPolicy:
    """
    Host-owned execution policy. The default is keyed-exclusive: repeated calls to one tool serialize until the host explicitly widens it.
    """
    concurrency: ToolConcurrency
    resource_key_template: str
    def __init__(self) -> None:
        ...
    def validate(self) -> None:
        ...
    @property
    def capacity(self) -> int:
        ...
    @capacity.setter
    def capacity(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def max_pending(self) -> int:
        ...
    @max_pending.setter
    def max_pending(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
class ToolExecutionPolicyRegistry:
    """
    Thread-safe host-owned policies keyed by exact tool name.
    """
    def __init__(self) -> None:
        ...
    def erase(self, tool_name: str) -> None:
        ...
    def resolve(self, tool_name: str) -> ToolExecutionPolicy:
        ...
    def set_default(self, policy: ToolExecutionPolicy) -> None:
        ...
    def upsert(self, tool_name: str, policy: ToolExecutionPolicy) -> None:
        """
        Replace the host policy for one exact tool name.
        """
class ToolExecutionController:
    """
    Host-shareable boundary that enforces ToolExecutionPolicyRegistry before every graph tool invocation.
    """
    def __init__(self, policies: ToolExecutionPolicyRegistry | None = None) -> None:
        """
        Create a controller. Pass one registry to share resource limits across engines.
        """
    @property
    def policies(self) -> ToolExecutionPolicyRegistry | None:
        ...
class GraphEngine:
    """
    Compiled graph runtime. Construct via GraphEngine.compile(), then call run() or run_stream(). Single instance is safe to share across threads with distinct thread_ids.
    """
    @staticmethod
    def compile(definition: typing.Any, ctx: NodeContext, store: CheckpointStore | None = None) -> GraphEngine:
        """
        Compile a graph from a JSON-shaped Python dict.
        
        Args:
            definition: JSON graph definition (nodes, edges, channels).
            ctx: NodeContext providing the LLM provider, tools, model, system instructions.
            store: Optional CheckpointStore for HITL / resume / multi-turn.
        
        This is the same trailing argument as the engine's own compile(def, ctx, store) overload — call as ``GraphEngine.compile(definition, ctx, store)`` or leave default and use ``engine.set_checkpoint_store(...)`` afterwards (both shapes equivalent).
        
        Raises ``RuntimeError`` on bad shape.
        """
    def clear_node_cache(self) -> None:
        """
        Drop all cached NodeResults. Per-node enable state is preserved. Useful between bench iterations or after external state changes the cached results would no longer reflect.
        """
    def fork(self, source_thread_id: str, new_thread_id: str, checkpoint_id: str = '') -> str:
        """
        Copy a checkpoint from source thread to a new thread, enabling branching execution paths.
        """
    def get_state(self, thread_id: str) -> typing.Any:
        """
        Latest serialized state for thread_id, or None if no checkpoint has been written: ``{'channels': {name: {'value': v, 'version': n}}, 'step': s, 'next': [nodes], 'checkpoint_id': id}``.
        """
    def get_state_history(self, thread_id: str, limit: typing.SupportsInt | typing.SupportsIndex = 100) -> list[typing.Any]:
        """
        Checkpoint history for thread_id, newest first. Returns an empty list when no checkpoint store or matching thread exists.
        """
    def get_store(self) -> Store | None:
        """
        The Store installed with set_store(), or None.
        """
    def node_cache_stats(self) -> dict[str, typing.Any]:
        """
        Return cache size, hits, misses, evictions, and entry bound.
        """
    def resume(self, thread_id: str, resume_value: typing.Any | None = None) -> RunResult:
        """
        Continue an interrupted run, synchronously.
        
        ``resume_value`` is the human's answer. The resumed node reads it from ``input.ctx.resume_value``; graphs with a ``messages`` channel also receive it as a user turn there.
        
        Before this method existed only the awaitable ``resume_async`` could continue a run, so answering an approval prompt needed an asyncio event loop.
        """
    def resume_async(self, thread_id: str, resume_value: typing.Any | None = None) -> asyncio.Future[RunResult]:
        """
        Awaitable peer of resume(). Restart an interrupted run from the most recent checkpoint, optionally injecting a value (typically the human's response in HITL flows).
        """
    def resume_from(self, config: RunConfig, checkpoint_id: str, resume_value: typing.Any | None = None, metadata: typing.Any | None = None) -> RunResult:
        """
        Resume from exactly checkpoint_id. Never substitutes a newer checkpoint.
        """
    def run(self, config: RunConfig, metadata: typing.Any | None = None) -> RunResult:
        """
        Run the graph synchronously to completion (or interrupt).
        """
    def run_async(self, config: RunConfig) -> asyncio.Future[RunResult]:
        """
        Awaitable peer of run(). Use under an asyncio loop:
        
            import asyncio
            async def go():
                result = await engine.run_async(cfg)
            asyncio.run(go())
        
        Multiple concurrent run_async() calls overlap on the binding's internal asio worker; combine with asyncio.gather to fan out across thread_ids.
        
        Cancelling the returned Future (`fut.cancel()`, asyncio task cancel, FastAPI request disconnect) propagates through the engine super-step loop and into in-flight LLM HTTP requests via asio cancellation, so a cancelled run no longer burns LLM tokens until the upstream call finishes.
        """
    def run_stream(self, config: RunConfig, callback: collections.abc.Callable[..., typing.Any]) -> RunResult:
        """
        Run the graph and invoke `callback(GraphEvent)` for every event admitted by config.stream_mode. Exceptions raised from the Python callback are printed to stderr and swallowed; they do not abort the run.
        """
    def run_stream_async(self, config: RunConfig, callback: collections.abc.Callable[..., typing.Any]) -> asyncio.Future[RunResult]:
        """
        Awaitable peer of run_stream(). The callback is invoked for each GraphEvent — events are hopped onto the asyncio loop, so the callback runs on the user's Python thread, not on the engine worker.
        
        Cancelling the returned Future propagates into in-flight LLM HTTP requests via asio cancellation, so a cancelled stream stops billable token generation.
        """
    def set_checkpoint_store(self, store: CheckpointStore | None) -> None:
        """
        Wire a CheckpointStore instance into the engine. Required before update_state() / fork(); without it those methods raise. Pass an InMemoryCheckpointStore() for ephemeral in-process state. Must be called before any run().
        """
    def set_hook_runtime(self, runtime: HookRuntime | None) -> None:
        """
        Install the host-owned mandatory lifecycle Hook runtime. Pass None to clear it.
        """
    def set_node_cache_enabled(self, node_name: str, enabled: bool, scope: CacheScope = CacheScope.Execution) -> None:
        """
        Opt a node into result caching. The executor hashes the input state and replays a cached NodeResult on hit, skipping the node's run(input) entirely. Off by default — only enable for pure nodes (deterministic, no side effects). Streaming runs (run_stream) bypass the cache for the affected node because cached hits cannot replay LLM_TOKEN events. Cache entries are execution-local; cross-run Pass CacheScope.Reusable only for a node proven independent of tenant, provider, Store, tools, credentials, and resume context.
        """
    def set_node_cache_max_entries(self, max_entries: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Set the global cache entry bound. Zero preserves unbounded behavior. Lowering the value evicts least-recently-used entries immediately.
        """
    def set_node_retry_policy(self, node_name: str, policy: RetryPolicy) -> None:
        """
        Override the runtime retry policy for one node.
        """
    def set_retry_policy(self, policy: RetryPolicy) -> None:
        """
        Install the runtime default retry policy after compile.
        """
    def set_runtime_interposition(self, controller: RuntimeInterpositionController | None) -> None:
        """
        Opt into epoch-assembled, receipt-journaled dispatch for built-in LLMCallNode instances. Pass None to retain direct provider behavior.
        """
    def set_store(self, store: Store | None) -> None:
        """
        Install the long-term memory the graph's nodes will see at ``input.ctx.store``.
        
        A checkpoint remembers one conversation; a Store remembers the user across all of them.
        """
    def set_tool_execution_controller(self, controller: ToolExecutionController | None) -> None:
        """
        Install the host-owned tool execution controller. Its policies survive run() and resume(); configure before concurrent use. Pass None to restore the conservative process-default policy.
        """
    def set_tool_gate(self, gate: typing.Any) -> None:
        """
        Intercept every tool call before it runs.
        
        ``gate(call, gctx) -> ToolDecision`` is consulted for every call in a batch BEFORE any tool runs, so an Interrupt has no side effects to undo and the resumed node cannot double-apply a sibling's effects.
        
        It lives on the engine rather than RunConfig on purpose: ``resume()`` builds its own RunConfig, so a per-run gate would vanish the moment a human answered the very prompt it raised, and the dangerous tool would run unchecked. Set it once; it holds for every run and resume.
        
        Pass None to remove it.
        """
    def set_worker_count(self, n: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Resize (or install) the engine-owned worker pool used for parallel fan-out. **compile() default is set_worker_count(1)** — no engine-owned pool, fan-out branches dispatch inline on the coroutine's own executor (cheap for sequential / single-Send workloads, safe for nodes holding non-thread-safe state). Call this with N >= 2 to opt into real CPU parallelism for multi-Send fan-out or multi-outgoing edges (e.g. set_worker_count(4) for a 4-way Send). set_worker_count_auto() picks hardware_concurrency() for you. Must be called before any run(). Values < 1 clamp to 1. Resizing mid-run is a hard error.
        """
    def set_worker_count_auto(self) -> None:
        """
        Opt into a hardware_concurrency()-sized worker pool for parallel fan-out (fallback 4 if the platform fails to detect). Equivalent to set_worker_count(hardware_concurrency()). **compile() default is set_worker_count(1)** — fan-out runs serially on a single thread until this (or set_worker_count(N)) is called explicitly. Must be called before any run().
        """
    def update_state(self, thread_id: str, channel_writes: typing.Any, as_node: str = '') -> None:
        """
        Apply channel writes to the latest checkpoint for thread_id and save a new checkpoint. Useful for injecting external state from a UI / REPL.
        
        ``channel_writes`` accepts two shapes:
          - ``dict``: ``{channel_name: value}`` — direct keyed form.
          - ``list[ChannelWrite]``: ``[ChannelWrite('messages', [...])]``
            — applied in order and preserving each write mode.
        Other types raise TypeError.
        """
    @property
    def name(self) -> str:
        ...
class ReducerRegistry:
    """
    Singleton registry mapping reducer names to merge functions. Built-in reducers: "overwrite", "append". Use register_reducer() to add custom Python reducers; the callable is invoked as `fn(current, incoming) -> merged` where current/incoming are Python objects (dict / list / scalar) decoded from the channel JSON.
    """
    @staticmethod
    def instance() -> ReducerRegistry:
        """
        Return the singleton ReducerRegistry instance.
        """
    @staticmethod
    def register_reducer(name: str, reducer: collections.abc.Callable[..., typing.Any]) -> None:
        """
        Register a Python callable as a reducer. The callable is invoked as `reducer(current, incoming)` — both are decoded from JSON into Python objects — and must return a JSON-serialisable result. Re-registering an existing name replaces the previous reducer.
        
        Example::
        
            def sum_reducer(current, incoming):
                return (current or 0) + incoming
        
            zk.ReducerRegistry.register_reducer("sum", sum_reducer)
        
            # Now `"reducer": "sum"` works in your channels.
        """
class ConditionRegistry:
    """
    Singleton registry mapping conditional-edge condition names to predicate functions. Built-in conditions: "has_tool_calls", "route_channel". Use register_condition() to add custom Python conditions; the callable is invoked as `fn(state) -> str` and must return one of the keys in the conditional edge's `routes` map.
    """
    @staticmethod
    def instance() -> ConditionRegistry:
        """
        Return the singleton ConditionRegistry instance.
        """
    @staticmethod
    def register_condition(name: str, condition: collections.abc.Callable[..., typing.Any]) -> None:
        """
        Register a Python callable as a condition. The callable is invoked as `condition(state)` where state is a GraphState wrapper (use state.get(channel) / state.get_messages() to inspect). Must return a string key matching one of the routes in the conditional edge.
        
        Example::
        
            def is_long(state):
                msgs = state.get("messages") or []
                return "long" if len(msgs) > 10 else "short"
        
            zk.ConditionRegistry.register_condition("is_long", is_long)
        """
class GraphState:
    """
    Read-only view of graph state during node execution. Nodes communicate state changes by returning ChannelWrite objects — do not look for setters here.
    """
    def channel_names(self) -> list[str]:
        """
        List of all channel names declared by the graph definition.
        """
    def channel_version(self, channel: str) -> int:
        """
        Per-channel version counter (incremented on each write).
        """
    def get(self, channel: str) -> typing.Any:
        """
        Read a channel's current value. Returns None for missing channels.
        """
    def get_messages(self) -> typing.Any:
        """
        Convenience: parse the 'messages' channel as a list of ChatMessage objects.
        """
    def global_version(self) -> int:
        """
        Sum of all channel versions; useful for detecting any change since a given snapshot.
        """
    def serialize(self) -> typing.Any:
        """
        Whole-state JSON snapshot (channels + global version). Mostly useful for debugging custom nodes.
        """
class NodeResult:
    """
    Full node return shape: writes + optional Command (routing override) + optional Sends (dynamic fan-out). Construct one explicitly when emitting Command/Send; for writes-only nodes, just return a list of ChannelWrite from run(input).
    """
    command: typing.Any
    @property
    def sends(self) -> SendList:
        ...
    @sends.setter
    def sends(self, value: SendList | collections.abc.Iterable[Send]) -> None:
        ...
    @property
    def writes(self) -> ChannelWriteList:
        ...
    @writes.setter
    def writes(self, value: ChannelWriteList | collections.abc.Iterable[ChannelWrite]) -> None:
        ...
    def __init__(self, writes: ChannelWriteList | collections.abc.Iterable[ChannelWrite] = ..., command: typing.Any | None = None, sends: SendList | collections.abc.Iterable[Send] = ...) -> None:
        ...
class CancelToken:
    """
    Cooperative cancel handle for an in-flight run.
    
    Attach one to ``RunConfig.cancel_token`` and call ``cancel()`` from any thread to stop the run at its next cancellation point. Nodes read it as ``input.ctx.cancel_token`` and poll ``is_cancelled()`` inside their own loops.
    """
    def __init__(self) -> None:
        ...
    def cancel(self) -> None:
        """
        Request cancellation. Thread-safe, idempotent.
        """
    def is_cancelled(self) -> bool:
        """
        Lock-free polling read of the cancel flag.
        """
class RunContext:
    """
    Per-run dispatch metadata threaded by the engine. New nodes read this from ``input.ctx`` inside their ``run(input)`` override. Read-only — the engine constructs and owns it.
    """
    @property
    def budget_cancel_token(self) -> CancelToken | None:
        ...
    @property
    def cancel_token(self) -> CancelToken | None:
        """
        The active CancelToken for this run: the caller's, or the run's own, which a cancel, the deadline and Ctrl-C cancel.
        """
    @property
    def deadline_remaining_ms(self) -> int | None:
        ...
    @property
    def has_deadline(self) -> bool:
        ...
    @property
    def model_token_budget(self) -> int:
        ...
    @property
    def resume_value(self) -> typing.Any:
        """
        The value passed to ``engine.resume(thread_id, value)`` — the human's answer to a ``NodeInterrupt``. None on a fresh run, so a node can tell "nobody has answered yet" from an answer of no.
        """
    @property
    def run_id(self) -> str:
        """
        Durable Program run identity supplied through RunMetadata.
        """
    @property
    def step(self) -> int:
        """
        Current super-step index, updated by the engine at the top of each super-step iteration.
        """
    @property
    def store(self) -> Store | None:
        """
        The engine's Store, or None when none was installed.
        
        This is how a node body remembers something across conversations, e.g. ``input.ctx.store.get(["users", user_id], "prefs")``.
        """
    @property
    def stream_mode(self) -> int:
        """
        Mirrors ``RunConfig.stream_mode`` as the underlying flag bits.
        """
    @property
    def thread_id(self) -> str:
        """
        Mirrors ``RunConfig.thread_id``.
        """
    @property
    def trace_id(self) -> str:
        """
        Trace correlator supplied through RunMetadata.
        """
class NodeInput:
    """
    Per-call input bundle of a Python node's ``run()``. Python nodes override ``def run(self, input)`` and read ``input.state`` / ``input.ctx`` / ``input.stream_cb``.
    """
    @property
    def ctx(self) -> RunContext:
        """
        ``RunContext`` carrying cancel_token, step, thread_id, etc.
        """
    @property
    def state(self) -> GraphState:
        """
        Read-only ``GraphState`` for this dispatch.
        """
    @property
    def stream_cb(self) -> collections.abc.Callable[[GraphEvent], None] | None:
        """
        Streaming sink — a callable that takes a GraphEvent, or None when the caller used a non-streaming ``run`` / ``run_async`` entry. Emit ``LLM_TOKEN`` events through this when non-null.
        """
class NodeFactory:
    """
    Registry of node-type factories used by GraphEngine.compile() to instantiate nodes by their JSON "type". Built-in types: "llm_call", "tool_dispatch", "intent_classifier", "subgraph". Register custom Python node types via NodeFactory.register_type().
    """
    @staticmethod
    def instance() -> NodeFactory:
        """
        Return the singleton NodeFactory instance. Exists for parity with the engine's own NodeFactory::instance(); equivalent to using the static `register_type` directly.
        """
    @staticmethod
    def register_type(type: str, factory: collections.abc.Callable[..., typing.Any]) -> None:
        """
        Register a Python callable as the factory for a node type. The callable is invoked as `factory(name, config_dict, ctx)` during GraphEngine.compile() and must return a zelmarik.GraphNode subclass instance.
        """
class ArtifactExecutionMode:
    """
    How a generated-artifact provider delivers its result.
    
    Members:
    
      OneShot
    
      Stream
    
      LongRunning
    """
    LongRunning: typing.ClassVar[ArtifactExecutionMode]
    OneShot: typing.ClassVar[ArtifactExecutionMode]
    Stream: typing.ClassVar[ArtifactExecutionMode]
    __members__: typing.ClassVar[dict[str, ArtifactExecutionMode]]
    @typing.overload
    def __eq__(self, other: ArtifactExecutionMode) -> bool:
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
    def __ne__(self, other: ArtifactExecutionMode) -> bool:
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
class ArtifactOperationStatus:
    """
    Provider-neutral lifecycle state of a generated-artifact operation.
    
    Members:
    
      Queued
    
      Running
    
      Succeeded
    
      Failed
    
      Cancelled
    
      TimedOut
    """
    Cancelled: typing.ClassVar[ArtifactOperationStatus]
    Failed: typing.ClassVar[ArtifactOperationStatus]
    Queued: typing.ClassVar[ArtifactOperationStatus]
    Running: typing.ClassVar[ArtifactOperationStatus]
    Succeeded: typing.ClassVar[ArtifactOperationStatus]
    TimedOut: typing.ClassVar[ArtifactOperationStatus]
    __members__: typing.ClassVar[dict[str, ArtifactOperationStatus]]
    @typing.overload
    def __eq__(self, other: ArtifactOperationStatus) -> bool:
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
    def __ne__(self, other: ArtifactOperationStatus) -> bool:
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
class ArtifactEventKind:
    """
    Incremental event kind emitted by a streaming artifact provider.
    
    Members:
    
      Progress
    
      Artifact
    
      State
    """
    Artifact: typing.ClassVar[ArtifactEventKind]
    Progress: typing.ClassVar[ArtifactEventKind]
    State: typing.ClassVar[ArtifactEventKind]
    __members__: typing.ClassVar[dict[str, ArtifactEventKind]]
    @typing.overload
    def __eq__(self, other: ArtifactEventKind) -> bool:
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
    def __ne__(self, other: ArtifactEventKind) -> bool:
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
class Artifact:
    """
    Durable reference to generated content. Bytes remain at `uri`.
    """
    identity: str
    media_type: str
    metadata: typing.Any
    uri: str
    @typing.overload
    def __init__(self) -> None:
        ...
    @typing.overload
    def __init__(self, identity: str = '', uri: str = '', media_type: str = '', size_bytes: typing.SupportsInt | typing.SupportsIndex = 0, metadata: typing.Any = {}) -> None:
        ...
    @property
    def size_bytes(self) -> int:
        ...
    @size_bytes.setter
    def size_bytes(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
class ArtifactEvent:
    """
    One ordered streaming artifact event.
    """
    data: typing.Any
    kind: ArtifactEventKind
    operation_id: str
    def __init__(self) -> None:
        ...
    @property
    def artifact(self) -> Artifact | None:
        ...
    @artifact.setter
    def artifact(self, value: Artifact | None) -> None:
        ...
    @property
    def sequence(self) -> int:
        ...
    @sequence.setter
    def sequence(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
class ArtifactPollPolicy:
    """
    Bounded polling policy for one long-running artifact request.
    """
    @typing.overload
    def __init__(self) -> None:
        ...
    @typing.overload
    def __init__(self, max_attempts: typing.SupportsInt | typing.SupportsIndex = 60, interval_ms: typing.SupportsInt | typing.SupportsIndex = 1000) -> None:
        ...
    @property
    def interval_ms(self) -> int:
        ...
    @interval_ms.setter
    def interval_ms(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def max_attempts(self) -> int:
        ...
    @max_attempts.setter
    def max_attempts(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
class ArtifactRequest:
    """
    Owned request envelope for a one-shot, streaming, or long-running artifact operation.
    """
    cancel_token: CancelToken | None
    idempotency_key: str
    input: typing.Any
    mode: ArtifactExecutionMode
    operation: str
    poll: ArtifactPollPolicy
    @typing.overload
    def __init__(self) -> None:
        ...
    @typing.overload
    def __init__(self, operation: str = '', input: typing.Any = {}, mode: ArtifactExecutionMode = ArtifactExecutionMode.OneShot, idempotency_key: str = '', poll: ArtifactPollPolicy = ...) -> None:
        ...
class ArtifactOperation:
    """
    Latest or terminal result of a generated-artifact operation.
    """
    error_code: str
    error_message: str
    id: str
    output: typing.Any
    status: ArtifactOperationStatus
    def __init__(self) -> None:
        ...
    def failed(self) -> bool:
        ...
    def succeeded(self) -> bool:
        ...
    def terminal(self) -> bool:
        ...
    @property
    def artifacts(self) -> list[typing.Any]:
        ...
    @artifacts.setter
    def artifacts(self, value: collections.abc.Sequence[Artifact]) -> None:
        ...
class ArtifactProvider:
    """
    Generated-artifact provider (images, audio, video, documents).
    
    The engine's artifact-provider interface is native and asynchronous: operations are submitted, then streamed or polled until they finish, and concrete provider adapters own the transport. This binding exposes their synchronous bridge, execute(request), when another component of the system supplies a provider; Python code cannot construct one.
    """
    def execute(self, request: ArtifactRequest) -> ArtifactOperation:
        ...
    def get_name(self) -> str:
        ...
class StoreItem:
    """
    One item in the Store: its namespace, its key, its value, and when it was written.
    """
    key: str
    value: typing.Any
    def __init__(self) -> None:
        ...
    def __repr__(self) -> str:
        ...
    @property
    def created_at(self) -> int:
        """
        Unix epoch milliseconds.
        """
    @created_at.setter
    def created_at(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def ns(self) -> list[str]:
        """
        Hierarchical namespace, e.g. ["users", "u1", "prefs"].
        """
    @ns.setter
    def ns(self, value: collections.abc.Sequence[str]) -> None:
        ...
    @property
    def updated_at(self) -> int:
        """
        Unix epoch milliseconds.
        """
    @updated_at.setter
    def updated_at(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
class Store:
    """
    Cross-thread long-term memory, namespaced key/value.
    
    Where a checkpoint remembers one conversation, a Store remembers the user across all of them. Install one with ``engine.set_store(store)``; node bodies then reach it through ``input.ctx.store``.
    
    Abstract — use InMemoryStore, or subclass this to back it with a database.
    """
    def __init__(self) -> None:
        ...
    def delete_item(self, ns: collections.abc.Sequence[str], key: str) -> None:
        ...
    def get(self, ns: collections.abc.Sequence[str], key: str) -> StoreItem | None:
        ...
    def list_namespaces(self, prefix: collections.abc.Sequence[str] = []) -> list[list[str]]:
        ...
    def put(self, ns: collections.abc.Sequence[str], key: str, value: typing.Any) -> None:
        ...
    def search(self, ns_prefix: collections.abc.Sequence[str], limit: typing.SupportsInt | typing.SupportsIndex = 100) -> list[StoreItem]:
        ...
class InMemoryStore(Store):
    """
    Reference Store: everything in a process-lifetime map, thread-safe.
    """
    def __init__(self) -> None:
        ...
    def __len__(self) -> int:
        ...
    def delete_item(self, ns: collections.abc.Sequence[str], key: str) -> None:
        ...
    def get(self, ns: collections.abc.Sequence[str], key: str) -> StoreItem | None:
        """
        Read a value. Returns None when there is nothing there — absence is an answer, not an error.
        """
    def list_namespaces(self, prefix: collections.abc.Sequence[str] = []) -> list[list[str]]:
        """
        Namespaces that currently hold at least one item.
        """
    def put(self, ns: collections.abc.Sequence[str], key: str, value: typing.Any) -> None:
        """
        Write a value. Overwrites whatever was there.
        """
    def search(self, ns_prefix: collections.abc.Sequence[str], limit: typing.SupportsInt | typing.SupportsIndex = 100) -> list[StoreItem]:
        """
        Every item whose namespace starts with this prefix. ``search(["users"])`` finds everything under every user.
        """
class Diagnostic:
    """
    One thing the validator found.
    """
    def __repr__(self) -> str:
        ...
    @property
    def code(self) -> str:
        """
        Catalog code, E3..E11 — see docs/dsl §5.
        """
    @property
    def message(self) -> str:
        """
        Human-readable and self-contained.
        """
    @property
    def path(self) -> str:
        """
        Where in the definition, JSON-path-ish.
        """
    @property
    def severity(self) -> str:
        """
        "error" | "warning"
        """
    @property
    def witness(self) -> typing.Any:
        """
        A machine-readable counterexample — the thing that is actually wrong, not a description of it.
        """
class ValidationReport:
    """
    What the validator found. Errors will make compile() throw; warnings will not, and are worth reading anyway.
    """
    def __bool__(self) -> bool:
        """
        True when the graph is clean, so ``if not validate(defn): ...`` reads the way you would say it.
        """
    def __repr__(self) -> str:
        ...
    def __str__(self) -> str:
        ...
    def errors(self) -> list[Diagnostic]:
        """
        The diagnostics that are errors.
        """
    def has_errors(self) -> bool:
        ...
    def summary(self) -> str:
        """
        Every diagnostic, as one block of text.
        """
    def warnings(self) -> list[Diagnostic]:
        ...
    @property
    def diagnostics(self) -> list[Diagnostic]:
        ...
class HookPhase:
    """
    Members:
    
      MessageAdmitted
    
      BeforeProviderRequest
    
      AfterProviderResponse
    
      BeforeToolExecution
    
      AfterToolExecution
    
      CheckpointPublished
    
      BeforeTerminalPublication
    
      RunFailed
    
      RunCancelled
    """
    AfterProviderResponse: typing.ClassVar[HookPhase]
    AfterToolExecution: typing.ClassVar[HookPhase]
    BeforeProviderRequest: typing.ClassVar[HookPhase]
    BeforeTerminalPublication: typing.ClassVar[HookPhase]
    BeforeToolExecution: typing.ClassVar[HookPhase]
    CheckpointPublished: typing.ClassVar[HookPhase]
    MessageAdmitted: typing.ClassVar[HookPhase]
    RunCancelled: typing.ClassVar[HookPhase]
    RunFailed: typing.ClassVar[HookPhase]
    __members__: typing.ClassVar[dict[str, HookPhase]]
    @typing.overload
    def __eq__(self, other: HookPhase) -> bool:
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
    def __ne__(self, other: HookPhase) -> bool:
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
class HookDelivery:
    """
    Members:
    
      BlockingMandatory
    
      DurableObservational
    """
    BlockingMandatory: typing.ClassVar[HookDelivery]
    DurableObservational: typing.ClassVar[HookDelivery]
    __members__: typing.ClassVar[dict[str, HookDelivery]]
    @typing.overload
    def __eq__(self, other: HookDelivery) -> bool:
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
    def __ne__(self, other: HookDelivery) -> bool:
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
class HookFailureMode:
    """
    Members:
    
      FailClosed
    
      Continue
    """
    Continue: typing.ClassVar[HookFailureMode]
    FailClosed: typing.ClassVar[HookFailureMode]
    __members__: typing.ClassVar[dict[str, HookFailureMode]]
    @typing.overload
    def __eq__(self, other: HookFailureMode) -> bool:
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
    def __ne__(self, other: HookFailureMode) -> bool:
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
class HookIdempotency:
    """
    Members:
    
      Idempotent
    
      NonIdempotent
    """
    Idempotent: typing.ClassVar[HookIdempotency]
    NonIdempotent: typing.ClassVar[HookIdempotency]
    __members__: typing.ClassVar[dict[str, HookIdempotency]]
    @typing.overload
    def __eq__(self, other: HookIdempotency) -> bool:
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
    def __ne__(self, other: HookIdempotency) -> bool:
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
class HookPredicateKind:
    """
    Members:
    
      True
    
      All
    
      Any
    
      Not
    
      Equals
    
      Exists
    """
    All: typing.ClassVar[HookPredicateKind]
    Any: typing.ClassVar[HookPredicateKind]
    Equals: typing.ClassVar[HookPredicateKind]
    Exists: typing.ClassVar[HookPredicateKind]
    Not: typing.ClassVar[HookPredicateKind]
    # True: typing.ClassVar[HookPredicateKind]  (reached with getattr)
    __members__: typing.ClassVar[dict[str, HookPredicateKind]]
    @typing.overload
    def __eq__(self, other: HookPredicateKind) -> bool:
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
    def __ne__(self, other: HookPredicateKind) -> bool:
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
class RuntimeEventField:
    """
    Members:
    
      Type
    
      OwnerScope
    
      RunId
    
      DataPointer
    """
    DataPointer: typing.ClassVar[RuntimeEventField]
    OwnerScope: typing.ClassVar[RuntimeEventField]
    RunId: typing.ClassVar[RuntimeEventField]
    Type: typing.ClassVar[RuntimeEventField]
    __members__: typing.ClassVar[dict[str, RuntimeEventField]]
    @typing.overload
    def __eq__(self, other: RuntimeEventField) -> bool:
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
    def __ne__(self, other: RuntimeEventField) -> bool:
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
class HookInputMapperKind:
    """
    Members:
    
      JsonPointer
    
      Template
    
      HostMapper
    """
    HostMapper: typing.ClassVar[HookInputMapperKind]
    JsonPointer: typing.ClassVar[HookInputMapperKind]
    Template: typing.ClassVar[HookInputMapperKind]
    __members__: typing.ClassVar[dict[str, HookInputMapperKind]]
    @typing.overload
    def __eq__(self, other: HookInputMapperKind) -> bool:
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
    def __ne__(self, other: HookInputMapperKind) -> bool:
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
class ToolEffectClass:
    """
    Members:
    
      Unknown
    
      ReadOnly
    
      ExternalRead
    
      WorkspaceWrite
    
      ExternalWrite
    """
    ExternalRead: typing.ClassVar[ToolEffectClass]
    ExternalWrite: typing.ClassVar[ToolEffectClass]
    ReadOnly: typing.ClassVar[ToolEffectClass]
    Unknown: typing.ClassVar[ToolEffectClass]
    WorkspaceWrite: typing.ClassVar[ToolEffectClass]
    __members__: typing.ClassVar[dict[str, ToolEffectClass]]
    @typing.overload
    def __eq__(self, other: ToolEffectClass) -> bool:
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
    def __ne__(self, other: ToolEffectClass) -> bool:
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
class HookPredicate:
    """
    A condition on the event data that decides whether a hook runs (a tree of all/any/not and field tests).
    """
    field: RuntimeEventField
    kind: HookPredicateKind
    pointer: str
    value: typing.Any
    def __init__(self) -> None:
        ...
    @property
    def children(self) -> list[typing.Any]:
        ...
    @children.setter
    def children(self, value: typing.Any) -> None:
        ...
class HookInputMapper:
    """
    How a hook's input is built from the event data.
    """
    host_mapper_id: str
    json_pointer: str
    kind: HookInputMapperKind
    value_template: typing.Any
    def __init__(self) -> None:
        ...
class HookDefinitionData:
    """
    The fields of a hook definition, before it is sealed with HookDefinition.create().
    """
    definition_id: str
    delivery: HookDelivery
    effect: ToolEffectClass
    failure_mode: HookFailureMode
    idempotency: HookIdempotency
    input_mapper: HookInputMapper
    phase: HookPhase
    predicate: HookPredicate
    target_id: str
    def __init__(self) -> None:
        ...
    @property
    def priority(self) -> int:
        ...
    @priority.setter
    def priority(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def required_capabilities(self) -> set[typing.Any]:
        ...
    @required_capabilities.setter
    def required_capabilities(self, value: typing.Any) -> None:
        ...
class HookDefinition:
    """
    A sealed lifecycle hook definition: phase, delivery, failure and effect classes, predicate, with its canonical text.
    """
    @staticmethod
    def create(data: HookDefinitionData) -> HookDefinition:
        ...
    @staticmethod
    def parse(text: typing.Any) -> HookDefinition:
        ...
    def __repr__(self) -> str:
        ...
    def serialize_canonical(self) -> str:
        ...
    @property
    def data(self) -> HookDefinitionData:
        ...
    @property
    def id(self) -> str:
        ...
class HookRuntime:
    """
    Lifecycle hooks with their Python callbacks, ready to install on an engine or a runtime profile (create_hook_runtime()).
    """
class HookBoundaryBlocked(Exception):
    """
    Raised when a blocking lifecycle hook stops the call it guards (it refused, failed or timed out).
    """
class RuntimeTrustClass:
    """
    Members:
    
      UntrustedInput
    
      ModelOutput
    
      ToolOutput
    
      Developer
    
      HostPolicy
    """
    Developer: typing.ClassVar[RuntimeTrustClass]
    HostPolicy: typing.ClassVar[RuntimeTrustClass]
    ModelOutput: typing.ClassVar[RuntimeTrustClass]
    ToolOutput: typing.ClassVar[RuntimeTrustClass]
    UntrustedInput: typing.ClassVar[RuntimeTrustClass]
    __members__: typing.ClassVar[dict[str, RuntimeTrustClass]]
    @typing.overload
    def __eq__(self, other: RuntimeTrustClass) -> bool:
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
    def __ne__(self, other: RuntimeTrustClass) -> bool:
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
class ContextArtifactKind:
    """
    Members:
    
      RawHistory
    
      DerivedContext
    
      RequiredSkill
    
      HookOutput
    
      HardConstraint
    """
    DerivedContext: typing.ClassVar[ContextArtifactKind]
    HardConstraint: typing.ClassVar[ContextArtifactKind]
    HookOutput: typing.ClassVar[ContextArtifactKind]
    RawHistory: typing.ClassVar[ContextArtifactKind]
    RequiredSkill: typing.ClassVar[ContextArtifactKind]
    __members__: typing.ClassVar[dict[str, ContextArtifactKind]]
    @typing.overload
    def __eq__(self, other: ContextArtifactKind) -> bool:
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
    def __ne__(self, other: ContextArtifactKind) -> bool:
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
class ContextPlacement:
    """
    Members:
    
      BeforeLatestUser
    
      AfterLatestUser
    """
    AfterLatestUser: typing.ClassVar[ContextPlacement]
    BeforeLatestUser: typing.ClassVar[ContextPlacement]
    __members__: typing.ClassVar[dict[str, ContextPlacement]]
    @typing.overload
    def __eq__(self, other: ContextPlacement) -> bool:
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
    def __ne__(self, other: ContextPlacement) -> bool:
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
class RuntimeGuaranteeProfile:
    """
    Members:
    
      Legacy
    
      Recorded
    
      Strict
    """
    Legacy: typing.ClassVar[RuntimeGuaranteeProfile]
    Recorded: typing.ClassVar[RuntimeGuaranteeProfile]
    Strict: typing.ClassVar[RuntimeGuaranteeProfile]
    __members__: typing.ClassVar[dict[str, RuntimeGuaranteeProfile]]
    @typing.overload
    def __eq__(self, other: RuntimeGuaranteeProfile) -> bool:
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
    def __ne__(self, other: RuntimeGuaranteeProfile) -> bool:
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
class ContextStoreAppendResult:
    """
    Members:
    
      Appended
    
      AlreadyPresent
    
      Conflict
    """
    AlreadyPresent: typing.ClassVar[ContextStoreAppendResult]
    Appended: typing.ClassVar[ContextStoreAppendResult]
    Conflict: typing.ClassVar[ContextStoreAppendResult]
    __members__: typing.ClassVar[dict[str, ContextStoreAppendResult]]
    @typing.overload
    def __eq__(self, other: ContextStoreAppendResult) -> bool:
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
    def __ne__(self, other: ContextStoreAppendResult) -> bool:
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
class ContextArtifactPutResult:
    """
    Members:
    
      Stored
    
      AlreadyPresent
    
      Conflict
    """
    AlreadyPresent: typing.ClassVar[ContextArtifactPutResult]
    Conflict: typing.ClassVar[ContextArtifactPutResult]
    Stored: typing.ClassVar[ContextArtifactPutResult]
    __members__: typing.ClassVar[dict[str, ContextArtifactPutResult]]
    @typing.overload
    def __eq__(self, other: ContextArtifactPutResult) -> bool:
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
    def __ne__(self, other: ContextArtifactPutResult) -> bool:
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
class ProviderDispatchReceiptPutResult:
    """
    Members:
    
      Stored
    
      AlreadyPresent
    
      Conflict
    """
    AlreadyPresent: typing.ClassVar[ProviderDispatchReceiptPutResult]
    Conflict: typing.ClassVar[ProviderDispatchReceiptPutResult]
    Stored: typing.ClassVar[ProviderDispatchReceiptPutResult]
    __members__: typing.ClassVar[dict[str, ProviderDispatchReceiptPutResult]]
    @typing.overload
    def __eq__(self, other: ProviderDispatchReceiptPutResult) -> bool:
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
    def __ne__(self, other: ProviderDispatchReceiptPutResult) -> bool:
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
class ProviderDispatchOutcomePutResult:
    """
    Members:
    
      Stored
    
      AlreadyPresent
    
      Conflict
    
      MissingDispatch
    """
    AlreadyPresent: typing.ClassVar[ProviderDispatchOutcomePutResult]
    Conflict: typing.ClassVar[ProviderDispatchOutcomePutResult]
    MissingDispatch: typing.ClassVar[ProviderDispatchOutcomePutResult]
    Stored: typing.ClassVar[ProviderDispatchOutcomePutResult]
    __members__: typing.ClassVar[dict[str, ProviderDispatchOutcomePutResult]]
    @typing.overload
    def __eq__(self, other: ProviderDispatchOutcomePutResult) -> bool:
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
    def __ne__(self, other: ProviderDispatchOutcomePutResult) -> bool:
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
class ProviderDispatchState:
    """
    Members:
    
      Unavailable
    
      Missing
    
      AdmittedPending
    
      Succeeded
    
      Failed
    
      ReconciliationRequired
    """
    AdmittedPending: typing.ClassVar[ProviderDispatchState]
    Failed: typing.ClassVar[ProviderDispatchState]
    Missing: typing.ClassVar[ProviderDispatchState]
    ReconciliationRequired: typing.ClassVar[ProviderDispatchState]
    Succeeded: typing.ClassVar[ProviderDispatchState]
    Unavailable: typing.ClassVar[ProviderDispatchState]
    __members__: typing.ClassVar[dict[str, ProviderDispatchState]]
    @typing.overload
    def __eq__(self, other: ProviderDispatchState) -> bool:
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
    def __ne__(self, other: ProviderDispatchState) -> bool:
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
class RuntimeHistoryRecordData:
    """
    The fields of a history record, before it is sealed with RuntimeHistoryRecord.create().
    """
    feed_id: str
    message: ChatMessage
    message_id: str
    predecessor_id: str | None
    source_media_type: str | None
    source_payload: typing.Any
    trust: RuntimeTrustClass
    def __init__(self) -> None:
        ...
    @property
    def sequence(self) -> int:
        ...
    @sequence.setter
    def sequence(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
class RuntimeHistoryRecord:
    """
    A sealed history record: one message of a feed, chained to the record before it.
    """
    @staticmethod
    def create(data: RuntimeHistoryRecordData) -> RuntimeHistoryRecord:
        ...
    @staticmethod
    def parse(text: str) -> RuntimeHistoryRecord:
        ...
    def __repr__(self) -> str:
        ...
    def serialize_canonical(self) -> str:
        ...
    @property
    def feed_id(self) -> str:
        ...
    @property
    def id(self) -> str:
        ...
    @property
    def message(self) -> ChatMessage:
        ...
    @property
    def message_id(self) -> str:
        ...
    @property
    def predecessor_id(self) -> str | None:
        ...
    @property
    def sequence(self) -> int:
        ...
    @property
    def trust(self) -> RuntimeTrustClass:
        ...
class ContextArtifactData:
    """
    The fields of a context artifact, before it is sealed with ContextArtifact.create().
    """
    content: typing.Any
    kind: ContextArtifactKind
    media_type: str
    placement: ContextPlacement
    producer_id: str
    required: bool
    source_digest: str
    source_feed_id: str
    def __init__(self) -> None:
        ...
    @property
    def covers_from_sequence(self) -> int:
        ...
    @covers_from_sequence.setter
    def covers_from_sequence(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def covers_through_sequence(self) -> int:
        ...
    @covers_through_sequence.setter
    def covers_through_sequence(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def priority(self) -> int:
        ...
    @priority.setter
    def priority(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
class ContextArtifact:
    """
    A sealed context artifact: content a model turn can include, with its canonical text and id.
    """
    @staticmethod
    def create(data: ContextArtifactData) -> ContextArtifact:
        ...
    @staticmethod
    def parse(text: str) -> ContextArtifact:
        ...
    def __repr__(self) -> str:
        ...
    def serialize_canonical(self) -> str:
        ...
    @property
    def content(self) -> typing.Any:
        ...
    @property
    def content_digest(self) -> str:
        ...
    @property
    def covers_from_sequence(self) -> int:
        ...
    @property
    def covers_through_sequence(self) -> int:
        ...
    @property
    def id(self) -> str:
        ...
    @property
    def kind(self) -> ContextArtifactKind:
        ...
    @property
    def media_type(self) -> str:
        ...
    @property
    def placement(self) -> ContextPlacement:
        ...
    @property
    def priority(self) -> int:
        ...
    @property
    def producer_id(self) -> str:
        ...
    @property
    def required(self) -> bool:
        ...
    @property
    def source_digest(self) -> str:
        ...
    @property
    def source_feed_id(self) -> str:
        ...
class ContextEpochData:
    """
    The fields of a context epoch, before it is sealed with ContextEpoch.create().
    """
    feed_id: str
    guarantee_profile: RuntimeGuaranteeProfile
    predecessor_id: str | None
    raw_window_digest: str
    run_id: str
    def __init__(self) -> None:
        ...
    @property
    def artifact_ids(self) -> list[str]:
        ...
    @artifact_ids.setter
    def artifact_ids(self, value: collections.abc.Sequence[str]) -> None:
        ...
    @property
    def raw_from_sequence(self) -> int:
        ...
    @raw_from_sequence.setter
    def raw_from_sequence(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def raw_through_sequence(self) -> int:
        ...
    @raw_through_sequence.setter
    def raw_through_sequence(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def sequence(self) -> int:
        ...
    @sequence.setter
    def sequence(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
class ContextEpoch:
    """
    A sealed context epoch: the run, owner and guarantees under which turns are assembled.
    """
    @staticmethod
    def create(data: ContextEpochData) -> ContextEpoch:
        ...
    @staticmethod
    def parse(text: str) -> ContextEpoch:
        ...
    def __repr__(self) -> str:
        ...
    def serialize_canonical(self) -> str:
        ...
    @property
    def artifact_ids(self) -> list[str]:
        ...
    @property
    def feed_id(self) -> str:
        ...
    @property
    def guarantee_profile(self) -> RuntimeGuaranteeProfile:
        ...
    @property
    def id(self) -> str:
        ...
    @property
    def predecessor_id(self) -> str | None:
        ...
    @property
    def raw_from_sequence(self) -> int:
        ...
    @property
    def raw_through_sequence(self) -> int:
        ...
    @property
    def raw_window_digest(self) -> str:
        ...
    @property
    def run_id(self) -> str:
        ...
    @property
    def sequence(self) -> int:
        ...
class ContextAssemblyReceiptData:
    """
    The fields of an assembly receipt, before it is sealed with ContextAssemblyReceipt.create().
    """
    context_epoch_id: str
    message_window_digest: str
    normalized_request_digest: str
    def __init__(self) -> None:
        ...
    @property
    def artifact_ids(self) -> list[str]:
        ...
    @artifact_ids.setter
    def artifact_ids(self, value: collections.abc.Sequence[str]) -> None:
        ...
    @property
    def estimated_input_tokens(self) -> int:
        ...
    @estimated_input_tokens.setter
    def estimated_input_tokens(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def mandatory_input_tokens(self) -> int:
        ...
    @mandatory_input_tokens.setter
    def mandatory_input_tokens(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def raw_from_sequence(self) -> int:
        ...
    @raw_from_sequence.setter
    def raw_from_sequence(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def raw_through_sequence(self) -> int:
        ...
    @raw_through_sequence.setter
    def raw_through_sequence(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def required_skill_artifact_ids(self) -> list[str]:
        ...
    @required_skill_artifact_ids.setter
    def required_skill_artifact_ids(self, value: collections.abc.Sequence[str]) -> None:
        ...
class ContextAssemblyReceipt:
    """
    A sealed receipt of one assembled model turn: which artifacts and history went in, under which epoch.
    """
    @staticmethod
    def create(data: ContextAssemblyReceiptData, epoch: ContextEpoch, artifacts: collections.abc.Sequence[ContextArtifact]) -> ContextAssemblyReceipt:
        ...
    @staticmethod
    def parse(text: str, epoch: ContextEpoch, artifacts: collections.abc.Sequence[ContextArtifact]) -> ContextAssemblyReceipt:
        ...
    def __repr__(self) -> str:
        ...
    def serialize_canonical(self) -> str:
        ...
    @property
    def artifact_ids(self) -> list[str]:
        ...
    @property
    def context_epoch_id(self) -> str:
        ...
    @property
    def estimated_input_tokens(self) -> int:
        ...
    @property
    def id(self) -> str:
        ...
    @property
    def mandatory_input_tokens(self) -> int:
        ...
    @property
    def message_window_digest(self) -> str:
        ...
    @property
    def normalized_request_digest(self) -> str:
        ...
    @property
    def raw_from_sequence(self) -> int:
        ...
    @property
    def raw_through_sequence(self) -> int:
        ...
    @property
    def required_skill_artifact_ids(self) -> list[str]:
        ...
class ContextStoreFeed:
    """
    One history feed of a context store: an owner id and a feed id.
    """
    feed_id: str
    owner_id: str
    @typing.overload
    def __init__(self) -> None:
        ...
    @typing.overload
    def __init__(self, owner_id: str, feed_id: str) -> None:
        ...
class ContextStoreHead:
    """
    The head of a history feed: its last sequence number and record id.
    """
    record_id: str | None
    def __init__(self) -> None:
        ...
    @property
    def sequence(self) -> int:
        ...
    @sequence.setter
    def sequence(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
class ContextHistoryRange:
    """
    A range of a history feed (from and through sequence) with its digest, as a snapshot names it.
    """
    artifact_uri: str
    digest: str
    feed_id: str
    owner_id: str
    def __init__(self) -> None:
        ...
    @property
    def from_sequence(self) -> int:
        ...
    @from_sequence.setter
    def from_sequence(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def through_sequence(self) -> int:
        ...
    @through_sequence.setter
    def through_sequence(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
class ContextStore:
    """
    Where history records and context artifacts are kept; InMemoryContextStore and SQLiteContextStore are the stores.
    """
    def append_history(self, feed: ContextStoreFeed, record: RuntimeHistoryRecord, expected_head: str | None) -> ContextStoreAppendResult:
        ...
    def get_artifact(self, owner: str, artifact_id: str) -> ContextArtifact | None:
        ...
    def history_head(self, feed: ContextStoreFeed) -> ContextStoreHead:
        ...
    def hydrate_history(self, range: ContextHistoryRange) -> str:
        ...
    def put_artifact(self, owner: str, artifact: ContextArtifact) -> ContextArtifactPutResult:
        ...
    def snapshot_history(self, feed: ContextStoreFeed, from_sequence: typing.SupportsInt | typing.SupportsIndex, through_sequence: typing.SupportsInt | typing.SupportsIndex) -> ContextHistoryRange:
        ...
class DurableContextStore(ContextStore):
    """
    A context store that keeps its records on disk (SQLiteContextStore).
    """
class InMemoryContextStore(ContextStore):
    """
    A context store in process memory.
    """
    def __init__(self) -> None:
        ...
    def append_history(self, feed: ContextStoreFeed, record: RuntimeHistoryRecord, expected_head: str | None) -> ContextStoreAppendResult:
        ...
    def get_artifact(self, owner: str, artifact_id: str) -> ContextArtifact | None:
        ...
    def history_head(self, feed: ContextStoreFeed) -> ContextStoreHead:
        ...
    def hydrate_history(self, range: ContextHistoryRange) -> str:
        ...
    def put_artifact(self, owner: str, artifact: ContextArtifact) -> ContextArtifactPutResult:
        ...
    def snapshot_history(self, feed: ContextStoreFeed, from_sequence: typing.SupportsInt | typing.SupportsIndex, through_sequence: typing.SupportsInt | typing.SupportsIndex) -> ContextHistoryRange:
        ...
class SQLiteContextStore(DurableContextStore):
    """
    A context store in an SQLite file.
    """
    def __init__(self, database_path: str | os.PathLike[str]) -> None:
        ...
class RuntimeContextRequirements:
    """
    What a model turn must include (required artifacts) and the token budget it must fit.
    """
    def __init__(self) -> None:
        ...
    @property
    def required_artifact_ids(self) -> list[str]:
        ...
    @required_artifact_ids.setter
    def required_artifact_ids(self, value: collections.abc.Sequence[str]) -> None:
        ...
    @property
    def required_skill_artifact_ids(self) -> list[str]:
        ...
    @required_skill_artifact_ids.setter
    def required_skill_artifact_ids(self, value: collections.abc.Sequence[str]) -> None:
        ...
class ContextTransformReceiptData:
    """
    The fields of a transform receipt, before it is sealed with ContextTransformReceipt.create().
    """
    source_context_epoch_id: str
    transformer_identity: str
    def __init__(self) -> None:
        ...
    @property
    def input_artifact_ids(self) -> list[str]:
        ...
    @input_artifact_ids.setter
    def input_artifact_ids(self, value: collections.abc.Sequence[str]) -> None:
        ...
    @property
    def output_artifact_ids(self) -> list[str]:
        ...
    @output_artifact_ids.setter
    def output_artifact_ids(self, value: collections.abc.Sequence[str]) -> None:
        ...
    @property
    def preserved_required_artifact_ids(self) -> list[str]:
        ...
    @preserved_required_artifact_ids.setter
    def preserved_required_artifact_ids(self, value: collections.abc.Sequence[str]) -> None:
        ...
class ContextTransformReceipt:
    """
    A sealed receipt of a context transform: which artifacts went in and which came out.
    """
    @staticmethod
    def create(data: ContextTransformReceiptData, epoch: ContextEpoch, inputs: collections.abc.Sequence[ContextArtifact], outputs: collections.abc.Sequence[ContextArtifact]) -> ContextTransformReceipt:
        ...
    @staticmethod
    def parse(text: str, epoch: ContextEpoch, inputs: collections.abc.Sequence[ContextArtifact], outputs: collections.abc.Sequence[ContextArtifact]) -> ContextTransformReceipt:
        ...
    def __repr__(self) -> str:
        ...
    def serialize_canonical(self) -> str:
        ...
    @property
    def id(self) -> str:
        ...
    @property
    def input_artifact_ids(self) -> list[str]:
        ...
    @property
    def output_artifact_ids(self) -> list[str]:
        ...
    @property
    def preserved_required_artifact_ids(self) -> list[str]:
        ...
    @property
    def source_context_epoch_id(self) -> str:
        ...
    @property
    def transformer_identity(self) -> str:
        ...
class ContextBudgetBlocked(Exception):
    """
    Raised when a model turn cannot be assembled within its token budget (the required parts alone do not fit).
    """
class RuntimeTurnAssembler:
    """
    Builds a model turn from history and artifacts within a token budget.
    """
    @staticmethod
    def estimate_input_tokens(params: CompletionParams) -> int:
        ...
    @typing.overload
    def __init__(self, store: ContextStore, static_required_skill_artifact_ids: collections.abc.Sequence[str] = [], max_input_tokens: typing.SupportsInt | typing.SupportsIndex = 0) -> None:
        ...
    @typing.overload
    def __init__(self, store: ContextStore, max_input_tokens: typing.SupportsInt | typing.SupportsIndex, requirements: RuntimeContextRequirements) -> None:
        ...
    def assemble(self, owner_id: str, epoch: ContextEpoch, params: CompletionParams, stream: bool = False) -> tuple[CompletionParams, ContextAssemblyReceipt]:
        ...
class ProviderDispatchReceiptData:
    """
    The fields of a dispatch receipt, before it is sealed with ProviderDispatchReceipt.create().
    """
    assembly_receipt_id: str
    dispatch_id: str
    model: str
    normalized_request_digest: str
    provider_binding_identity: str
    def __init__(self) -> None:
        ...
class ProviderDispatchReceipt:
    """
    A sealed receipt journaled before a provider call is dispatched.
    """
    @staticmethod
    def create(data: ProviderDispatchReceiptData) -> ProviderDispatchReceipt:
        ...
    @staticmethod
    def parse(text: str) -> ProviderDispatchReceipt:
        ...
    def __repr__(self) -> str:
        ...
    def serialize_canonical(self) -> str:
        ...
    @property
    def dispatch_id(self) -> str:
        ...
    @property
    def id(self) -> str:
        ...
class ProviderDispatchOutcomeReceiptData:
    """
    The fields of an outcome receipt, before it is sealed with ProviderDispatchOutcomeReceipt.create().
    """
    dispatch_id: str
    dispatch_receipt_id: str
    error: str
    response_digest: str
    state: ProviderDispatchState
    def __init__(self) -> None:
        ...
class ProviderDispatchOutcomeReceipt:
    """
    A sealed receipt of how one dispatched provider call ended.
    """
    @staticmethod
    def create(data: ProviderDispatchOutcomeReceiptData) -> ProviderDispatchOutcomeReceipt:
        ...
    @staticmethod
    def parse(text: str) -> ProviderDispatchOutcomeReceipt:
        ...
    def __repr__(self) -> str:
        ...
    def serialize_canonical(self) -> str:
        ...
    @property
    def dispatch_id(self) -> str:
        ...
    @property
    def dispatch_receipt_id(self) -> str:
        ...
    @property
    def error(self) -> str:
        ...
    @property
    def id(self) -> str:
        ...
    @property
    def response_digest(self) -> str:
        ...
    @property
    def state(self) -> ProviderDispatchState:
        ...
class ProviderDispatchHeld:
    """
    What a receipt store holds under a dispatch id: its state and the id of the receipt admitted under it ("" when there is none).
    """
    def __init__(self, state: ProviderDispatchState, receipt_id: str = '') -> None:
        ...
    def __repr__(self) -> str:
        ...
    @property
    def receipt_id(self) -> str:
        ...
    @property
    def state(self) -> ProviderDispatchState:
        ...
class ProviderDispatchReceiptStore:
    """
    Where dispatch receipts and their outcomes are journaled.
    """
    def held(self, dispatch_id: str) -> ProviderDispatchHeld:
        ...
    def persist(self, receipt: ProviderDispatchReceipt) -> ProviderDispatchReceiptPutResult:
        ...
    def state(self, dispatch_id: str) -> ProviderDispatchState:
        ...
class DurableProviderDispatchReceiptStore(ProviderDispatchReceiptStore):
    """
    A dispatch receipt store that outlives the process; subclass it in Python to keep receipts your own way.
    """
    def __init__(self) -> None:
        ...
class InMemoryProviderDispatchReceiptStore(ProviderDispatchReceiptStore):
    """
    A dispatch receipt store in process memory.
    """
    def __init__(self) -> None:
        ...
    def outcome(self, dispatch_id: str, dispatch_receipt_id: str) -> ProviderDispatchOutcomeReceipt | None:
        ...
    def settle(self, dispatch_id: str, outcome: ProviderDispatchOutcomeReceipt) -> ProviderDispatchOutcomePutResult:
        ...
class SQLiteProviderDispatchReceiptStore(DurableProviderDispatchReceiptStore):
    """
    A dispatch receipt store in an SQLite file.
    """
    def __init__(self, database_path: str | os.PathLike[str]) -> None:
        ...
    def outcome(self, dispatch_id: str, dispatch_receipt_id: str) -> ProviderDispatchOutcomeReceipt | None:
        ...
    def settle(self, dispatch_id: str, outcome: ProviderDispatchOutcomeReceipt) -> ProviderDispatchOutcomePutResult:
        ...
class ControlledProvider:
    """
    A provider whose every call is journaled: a dispatch receipt before the call, its outcome after it.
    """
    def __init__(self, provider: Provider, receipts: ProviderDispatchReceiptStore, provider_binding_identity: str, *, secrets: collections.abc.Sequence[str] = []) -> None:
        ...
    def dispatch(self, dispatch_id: str, assembly: ContextAssemblyReceipt, params: CompletionParams, stream: bool = False, on_chunk: collections.abc.Callable[..., typing.Any] | None = None) -> ChatCompletion:
        ...
class RuntimeInterpositionController:
    """
    Routes model calls through assembly, hooks and journaled dispatch for one activated owner and epoch.
    """
    def __init__(self, provider: Provider, context_store: ContextStore, dispatch_store: ProviderDispatchReceiptStore, provider_binding_identity: str, max_input_tokens: typing.SupportsInt | typing.SupportsIndex = 0, static_required_skill_artifact_ids: collections.abc.Sequence[str] = [], *, secrets: collections.abc.Sequence[str] = []) -> None:
        ...
    def activate(self, owner_id: str, epoch: ContextEpoch) -> None:
        ...
    def clear(self) -> None:
        ...
    def invoke(self, params: CompletionParams, on_chunk: typing.Any | None = None) -> ChatCompletion:
        ...
    def set_hook_runtime(self, runtime: HookRuntime) -> None:
        ...
    @property
    def active(self) -> bool:
        ...
class StrictRuntimeProfile:
    """
    A runtime profile that attaches to an engine and routes every model call through the interposition controller.
    """
    def __init__(self, provider: Provider, context_store: DurableContextStore, dispatch_store: DurableProviderDispatchReceiptStore, hook_runtime: HookRuntime, provider_binding_identity: str, max_input_tokens: typing.SupportsInt | typing.SupportsIndex, required_context_artifact_ids: collections.abc.Sequence[str] = [], required_skill_artifact_ids: collections.abc.Sequence[str] = [], *, secrets: collections.abc.Sequence[str] = []) -> None:
        ...
    def activate(self, owner_id: str, epoch: ContextEpoch) -> None:
        ...
    def attach(self, engine: GraphEngine) -> None:
        ...
    def clear(self) -> None:
        ...
    def invoke(self, params: CompletionParams) -> ChatCompletion:
        """
        Invoke through this profile's strict context, Hook, and receipt boundary.
        """
    @property
    def active(self) -> bool:
        ...
    @property
    def context_store(self) -> DurableContextStore:
        ...
    @property
    def dispatch_store(self) -> DurableProviderDispatchReceiptStore:
        ...
    @property
    def hooks(self) -> HookRuntime:
        ...
    @property
    def interposition(self) -> RuntimeInterpositionController:
        ...
class ProgramSourceKind:
    """
    Members:
    
      CanonicalJson
    
      CppBuilder
    
      JavaScript
    """
    CanonicalJson: typing.ClassVar[ProgramSourceKind]
    CppBuilder: typing.ClassVar[ProgramSourceKind]
    JavaScript: typing.ClassVar[ProgramSourceKind]
    __members__: typing.ClassVar[dict[str, ProgramSourceKind]]
    @typing.overload
    def __eq__(self, other: ProgramSourceKind) -> bool:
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
    def __ne__(self, other: ProgramSourceKind) -> bool:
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
class ExecutionGuarantee:
    """
    Members:
    
      Strict
    
      Recorded
    
      Unmanaged
    """
    Recorded: typing.ClassVar[ExecutionGuarantee]
    Strict: typing.ClassVar[ExecutionGuarantee]
    Unmanaged: typing.ClassVar[ExecutionGuarantee]
    __members__: typing.ClassVar[dict[str, ExecutionGuarantee]]
    @typing.overload
    def __eq__(self, other: ExecutionGuarantee) -> bool:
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
    def __ne__(self, other: ExecutionGuarantee) -> bool:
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
class ProgramTerminalStatus:
    """
    Members:
    
      Completed
    
      Interrupted
    
      Cancelled
    
      BudgetExhausted
    
      TimedOut
    
      Failed
    
      AmbiguousEffect
    
      CheckpointIncompatible
    """
    AmbiguousEffect: typing.ClassVar[ProgramTerminalStatus]
    BudgetExhausted: typing.ClassVar[ProgramTerminalStatus]
    Cancelled: typing.ClassVar[ProgramTerminalStatus]
    CheckpointIncompatible: typing.ClassVar[ProgramTerminalStatus]
    Completed: typing.ClassVar[ProgramTerminalStatus]
    Failed: typing.ClassVar[ProgramTerminalStatus]
    Interrupted: typing.ClassVar[ProgramTerminalStatus]
    TimedOut: typing.ClassVar[ProgramTerminalStatus]
    __members__: typing.ClassVar[dict[str, ProgramTerminalStatus]]
    @typing.overload
    def __eq__(self, other: ProgramTerminalStatus) -> bool:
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
    def __ne__(self, other: ProgramTerminalStatus) -> bool:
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
class ProgramRunBudget:
    """
    The limits of one program run: steps, operations, time, tokens and children.
    """
    def __init__(self) -> None:
        ...
    @property
    def max_child_depth(self) -> int:
        ...
    @max_child_depth.setter
    def max_child_depth(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def max_concurrency(self) -> int:
        ...
    @max_concurrency.setter
    def max_concurrency(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def max_core_steps(self) -> int:
        ...
    @max_core_steps.setter
    def max_core_steps(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def max_dynamic_compiles(self) -> int:
        ...
    @max_dynamic_compiles.setter
    def max_dynamic_compiles(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def max_program_operations(self) -> int:
        ...
    @max_program_operations.setter
    def max_program_operations(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def max_total_children(self) -> int:
        ...
    @max_total_children.setter
    def max_total_children(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def model_tokens(self) -> int:
        ...
    @model_tokens.setter
    def model_tokens(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def monetary_microunits(self) -> int:
        ...
    @monetary_microunits.setter
    def monetary_microunits(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def wall_time_ms(self) -> int:
        ...
    @wall_time_ms.setter
    def wall_time_ms(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
class ProgramUsage:
    """
    What a program run used of its budget.
    """
    @property
    def core_steps(self) -> int:
        ...
    @property
    def model_tokens(self) -> int:
        ...
    @property
    def monetary_microunits(self) -> int:
        ...
    @property
    def peak_concurrency(self) -> int:
        ...
    @property
    def program_operations(self) -> int:
        ...
    @property
    def wall_time_ms(self) -> int:
        ...
class ProgramSource:
    """
    A program's JavaScript source with its id and digest.
    """
    @staticmethod
    def from_javascript(source_id: str, source_text: str) -> ProgramSource:
        ...
    @staticmethod
    def parse(text: str) -> ProgramSource:
        ...
    def __repr__(self) -> str:
        ...
    def serialize_canonical(self) -> str:
        ...
    @property
    def document(self) -> typing.Any:
        ...
    @property
    def kind(self) -> ProgramSourceKind:
        ...
    @property
    def source_hash(self) -> str:
        ...
    @property
    def source_id(self) -> str:
        ...
class ProgramRegistrySnapshot:
    """
    The sealed list of what programs may run: node types, reducers and conditions with their declarations.
    """
    def serialize_canonical(self) -> str:
        ...
    @property
    def fingerprint(self) -> str:
        ...
    @property
    def manifest(self) -> typing.Any:
        ...
class ProgramRegistryBuilder:
    """
    Collects the node types, reducers and conditions programs may use, into a ProgramRegistrySnapshot.
    """
    def __init__(self) -> None:
        ...
    def add_registered_condition(self, name: str, semantic_version: str, implementation_digest: str) -> ProgramRegistryBuilder:
        ...
    def add_registered_node(self, type_name: str, semantic_version: str, implementation_digest: str, required_capabilities: collections.abc.Sequence[str] = [], declared_effects: collections.abc.Sequence[str] = [], execution_guarantee: ExecutionGuarantee = ExecutionGuarantee.Strict) -> ProgramRegistryBuilder:
        ...
    def add_registered_reducer(self, name: str, semantic_version: str, implementation_digest: str) -> ProgramRegistryBuilder:
        ...
    def build(self) -> ProgramRegistrySnapshot:
        ...
class ProgramBundle:
    """
    A compiled program: its sealed graph definitions and manifest, ready to admit to a host.
    """
    @staticmethod
    def parse(text: str) -> ProgramBundle:
        ...
    def __repr__(self) -> str:
        ...
    def serialize_canonical(self) -> str:
        ...
    @property
    def diagnostics(self) -> list[typing.Any]:
        ...
    @property
    def execution_guarantee(self) -> ExecutionGuarantee:
        ...
    @property
    def id(self) -> str:
        ...
    @property
    def sealed_core_definitions(self) -> list[typing.Any]:
        ...
    @property
    def source_hash(self) -> str:
        ...
    @property
    def source_kind(self) -> ProgramSourceKind:
        ...
class ProgramCompiler:
    """
    Compiles a program's JavaScript source against a registry snapshot into a ProgramBundle.
    """
    def __init__(self, registry: ProgramRegistrySnapshot, compiler_build_id: str = 'zelmarik-python-program/v1') -> None:
        ...
    def compile(self, source: ProgramSource, budget: typing.Any | None = None) -> ProgramBundle:
        ...
class ProgramVersion:
    """
    An admitted program: the bundle a host runs, with its version id.
    """
    @staticmethod
    def parse(text: str) -> ProgramVersion:
        ...
    def __repr__(self) -> str:
        ...
    def serialize_canonical(self) -> str:
        ...
    @property
    def bundle_id(self) -> str:
        ...
    @property
    def execution_guarantee(self) -> ExecutionGuarantee:
        ...
    @property
    def id(self) -> str:
        ...
    @property
    def owner_scope(self) -> str:
        ...
class ProgramResult:
    """
    How a program run ended: its status, output or failure, and what it used.
    """
    @staticmethod
    def parse(text: str) -> ProgramResult:
        ...
    def __repr__(self) -> str:
        ...
    def serialize_canonical(self) -> str:
        ...
    @property
    def execution_trace(self) -> list[str]:
        ...
    @property
    def failure(self) -> typing.Any:
        ...
    @property
    def id(self) -> str:
        ...
    @property
    def output(self) -> typing.Any:
        ...
    @property
    def program_version_id(self) -> str:
        ...
    @property
    def remaining_budget(self) -> ProgramRunBudget:
        ...
    @property
    def run_id(self) -> str:
        ...
    @property
    def status(self) -> ProgramTerminalStatus:
        ...
    @property
    def usage(self) -> ProgramUsage:
        ...
class ProgramHandle:
    """
    A program run started with LocalProgramHost.start(): wait for it, read its state, or cancel it.
    """
    def __repr__(self) -> str:
        ...
    def cancel(self) -> bool:
        ...
    def try_result(self) -> ProgramResult | None:
        ...
    def wait(self) -> ProgramResult:
        ...
    @property
    def attempt(self) -> int:
        ...
    @property
    def program_version_id(self) -> str:
        ...
    @property
    def run_id(self) -> str:
        ...
class LocalProgramHost:
    """
    Owner-scoped in-memory Program compiler, Catalog, and durable runtime. It runs programs on the same ProgramRuntime that native callers of the engine use.
    """
    def __init__(self, registry: ProgramRegistrySnapshot, owner_scope: str, budget_ceiling: ProgramRunBudget, compiler_build_id: str = 'zelmarik-python-program/v1', scheduler_threads: typing.SupportsInt | typing.SupportsIndex = 1, *, node_context: typing.Any | None = None) -> None:
        ...
    def admit(self, bundle: ProgramBundle) -> ProgramVersion:
        ...
    def compile(self, source: ProgramSource, budget: ProgramRunBudget) -> ProgramBundle:
        ...
    def compile_admit(self, source: ProgramSource, budget: ProgramRunBudget) -> ProgramVersion:
        ...
    def resume(self, run_id: str, value: typing.Any, pending_id: str = '', trace_id: str = 'python-program-resume') -> ProgramHandle:
        ...
    def run(self, version: ProgramVersion, input: typing.Any, budget: ProgramRunBudget, trace_id: str = 'python-program') -> ProgramResult:
        ...
    def start(self, version: ProgramVersion, input: typing.Any, budget: ProgramRunBudget, trace_id: str = 'python-program') -> ProgramHandle:
        ...
    @property
    def owner_scope(self) -> str:
        ...
def _register_python_condition_internal(name: str) -> None:
    """
    Internal: wires the engine ConditionRegistry slot for `name` to the Python callable in _python_conditions[name]. Called by ConditionRegistry.register_condition.
    """
def _register_python_factory_internal(type: str) -> None:
    """
    Internal: wires the engine NodeFactory entry for `type` to the Python callable in _python_factories[type]. Called by NodeFactory.register_type after the dict slot is populated.
    """
def _register_python_reducer_internal(name: str) -> None:
    """
    Internal: wires the engine ReducerRegistry slot for `name` to the Python callable in _python_reducers[name]. Called by ReducerRegistry.register_reducer.
    """
def _safe_set_future_exception(future: typing.Any, exception: typing.Any) -> None:
    """
    Internal: cancel-safe peer of Future.set_exception. No-op when the future is already done/cancelled.
    """
def _safe_set_future_result(future: typing.Any, value: typing.Any) -> None:
    """
    Internal: cancel-safe peer of Future.set_result. No-op when the future is already done/cancelled (raised InvalidStateError pre-fix).
    """
def create_hook_runtime(definitions: collections.abc.Sequence[HookDefinition], callbacks: dict[str, typing.Any], timeout_ms: typing.SupportsInt | typing.SupportsIndex = 30000) -> HookRuntime:
    """
    Create a mandatory lifecycle Hook runtime backed by Python callbacks.
    
    A NonIdempotent hook runs at most once per invocation: the runtime remembers the 65,536 most recent invocations, and beyond them whatever its journal still holds (the 10,000 most recent receipts, fewer when they pass 32 MiB). An invocation whose attempt did not succeed is not run again and fails again. A timeout_ms past what the clock can count waits without end.
    """
def export_schema() -> typing.Any:
    """
    Return the engine's topology JSON Schema (Draft 2020-12) as a dict. Drift-proof palette source for external tooling.
    """
def javascript_authoring_capability_manifest() -> typing.Any:
    """
    Return the installed QuickJS graph-builder and command vocabulary.
    """
def upgrade_topology(definition: typing.Any) -> typing.Any:
    """
    Return a lossless strict-schema upgrade of a legacy graph definition. Ignored legacy fields are preserved as x-upgraded-* annotations.
    """
def validate(definition: typing.Any) -> ValidationReport:
    """
    Check a graph definition and hand back the report — dangling edges, unreachable nodes, dead barriers — instead of finding out when compile() throws.
    
        report = zk.validate(definition)
        if report.has_errors():
            print(report.summary())
    """
def validate_context_transform_receipt(receipt: ContextTransformReceipt, epoch: ContextEpoch, inputs: collections.abc.Sequence[ContextArtifact], outputs: collections.abc.Sequence[ContextArtifact]) -> None:
    ...
END_NODE: str = '__end__'
START_NODE: str = '__start__'
TOPOLOGY_SCHEMA_VERSION: int = 1
_HAVE_LIBCURL: bool = True
__version__: str = '0.12.1'
_python_conditions: dict[str, typing.Any] = {}
_python_factories: dict[str, typing.Any] = {}
_python_reducers: dict[str, typing.Any] = {}
