# Type checkers' view of `zelmarik_engine.a2a`: the native `a2a` submodule, which
# the package enters under this name at import.
from zelmarik_engine._zelmarik.a2a import *
