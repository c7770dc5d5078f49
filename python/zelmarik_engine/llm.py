"""Model providers: the native provider wrappers of the engine and the Python
provider base class, under one roof."""

from . import _zelmarik as _zk

_NAMES = (
    "Provider",
    "ChatMessage",
    "ChatTool",
    "ToolCall",
    "CompletionParams",
    "ChatCompletion",
    "RateLimitedProvider",
    "OpenAIProvider",
    "SchemaProvider",
)

__all__ = [name for name in _NAMES if hasattr(_zk, name)]
globals().update({name: getattr(_zk, name) for name in __all__})
