# Type checkers' view of `zelmarik_engine.mcp`: the native `mcp` submodule, which
# the package enters under this name at import.
from zelmarik_engine._zelmarik.mcp import *
