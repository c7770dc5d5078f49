"""Public surface of the Zelmarik engine: everything ``zelmarik_engine``
exports, under the shorter name."""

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
