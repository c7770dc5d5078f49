"""Public surface of the Zelmarik engine: everything ``zelmarik_engine``
exports, under the shorter name."""

import sys as _sys

from zelmarik_engine import *  # noqa: F401,F403
from zelmarik_engine import (  # noqa: F401
    AsyncTool as AsyncTool,
    GraphNode as GraphNode,
    NodeContext as NodeContext,
    NodeInterrupt as NodeInterrupt,
    RateLimitError as RateLimitError,
    __version__ as __version__,
    _zelmarik as _zelmarik,
    a2a as a2a,
    llm as llm,
    mcp as mcp,
)

# `from zelmarik.mcp import MCPClient` and the like.
_sys.modules[__name__ + ".a2a"] = a2a
_sys.modules[__name__ + ".mcp"] = mcp
