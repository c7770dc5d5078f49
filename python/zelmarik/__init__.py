"""Public surface of the Zelmarik engine: everything ``zelmarik_engine``
exports, under the shorter name."""

import sys as _sys

from zelmarik_engine import *  # noqa: F401,F403
from zelmarik_engine import (  # noqa: F401
    AsyncTool,
    GraphNode,
    NodeInterrupt,
    RateLimitError,
    __version__,
    _zelmarik,
    a2a,
    llm,
    mcp,
)

# `from zelmarik.mcp import MCPClient` and the like.
_sys.modules[__name__ + ".a2a"] = a2a
_sys.modules[__name__ + ".mcp"] = mcp
