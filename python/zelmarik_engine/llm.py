"""Model providers: the native provider wrappers of the engine and the Python
provider base class, under one roof."""

from ._zelmarik import (
    ChatCompletion as ChatCompletion,
    ChatMessage as ChatMessage,
    ChatTool as ChatTool,
    CompletionParams as CompletionParams,
    OpenAIProvider as OpenAIProvider,
    Provider as Provider,
    RateLimitedProvider as RateLimitedProvider,
    SchemaProvider as SchemaProvider,
    ToolCall as ToolCall,
)

__all__ = ["Provider", "ChatMessage", "ChatTool", "ToolCall", "CompletionParams", "ChatCompletion",
           "RateLimitedProvider", "OpenAIProvider", "SchemaProvider"]
