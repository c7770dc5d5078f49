"""Zelmarik agent-graph engine for Python.

The engine runs graphs of nodes, tools and model calls on its own worker
threads; this package re-exports the native module ``_zelmarik`` and defines
the few Python classes the module looks up at run time.
"""

import sys as _sys

TYPE_CHECKING = False
if TYPE_CHECKING:
    import typing as _typing
else:
    from . import _lazy_typing as _typing  # typing, imported once an annotation is read
del TYPE_CHECKING

from . import _zelmarik
from ._zelmarik import *  # noqa: F401,F403  (the module's public names)
from ._zelmarik import __version__ as __version__
from ._context import NodeContext  # noqa: F811  (tools given to it reach the graph)
from . import _reprs  # noqa: F401,E402  (readable reprs of the main records)

a2a = _zelmarik.a2a
mcp = _zelmarik.mcp
# `from zelmarik_engine.mcp import MCPClient` and the like.
_sys.modules[__name__ + ".a2a"] = a2a
_sys.modules[__name__ + ".mcp"] = mcp


class RateLimitError(RuntimeError):
    """A model server refused a call for rate limiting.

    Raise it from a Python provider's ``complete`` to tell the engine that the
    call may be retried later; ``retry_after_seconds`` is the server's hint in
    whole seconds (an int) or None. The engine raises it too when one of its
    own providers gives up on a rate-limited call."""

    def __init__(self, message: str = "rate limited", retry_after_seconds: "int | None" = None) -> None:
        super().__init__(message)
        self.retry_after_seconds = retry_after_seconds


class NodeInterrupt(Exception):
    """Raised by a Python graph node to pause the run. ``reason`` is shown as
    text; ``value`` (any JSON-like value) is handed to the caller and the run
    resumes later with a resume value."""

    def __init__(self, reason: str = "", value: "_typing.Any" = None) -> None:
        super().__init__(reason)
        self.reason = reason
        self.value = value


class AsyncTool:
    """Marker base class: a Python tool that derives from it runs on the shared
    tool thread pool instead of inline on the engine thread that awaits it."""


class GraphNode:
    """Base class of graph nodes written in Python. Override ``run(input)`` and
    return channel writes, sends or a command; ``get_name()`` names the node."""

    def __init__(self, name: "str | None" = None) -> None:
        self._name = name if name is not None else type(self).__name__

    def get_name(self) -> str:
        """The node's name: the one given to the constructor, else the class name."""
        return self._name

    # What run(input) may return: a write, a send, a command, a list of writes
    # and sends, a NodeResult, or None (nothing to write).
    def run(self, input: "_zelmarik.NodeInput") -> (  # noqa: A002  (the engine's argument name)
            "_typing.Union[_zelmarik.ChannelWrite, _zelmarik.Send, _zelmarik.Command, _zelmarik.NodeResult, "
            "_typing.Iterable[_zelmarik.ChannelWrite | _zelmarik.Send | _zelmarik.Command], None]"):
        """One execution of the node: read ``input.state`` and ``input.ctx``, return what to write
        (ChannelWrite, Send, Command, a list of them, a NodeResult, or None)."""
        raise NotImplementedError("GraphNode.run must be overridden")


from . import llm  # noqa: E402  (needs the names above)
