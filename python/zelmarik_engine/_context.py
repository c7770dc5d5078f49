"""The package's NodeContext: the native one, with ``tools`` that reach the
compiled graph.

The native constructor checks ``tools`` and keeps none of them; graph
compilation takes a graph's tools from the context's ``_pytools`` attribute
instead. This class fills ``_pytools`` from ``tools``, so both kinds of tool
given the documented way reach the graph: engine tools (the ``MCPTool``
objects of ``MCPClient.get_tools()``) and Python tools (objects with
``get_name()``, ``get_definition()`` and ``execute(args)``, optionally
deriving from ``AsyncTool``)."""

TYPE_CHECKING = False
if TYPE_CHECKING:
    import typing as _typing
else:
    from . import _lazy_typing as _typing  # typing, imported once an annotation is read

from . import _zelmarik as _zk

_NATIVE = _zk.NodeContext
_UNSET = object()
_PY_TOOL_METHODS = ("get_name", "get_definition", "execute")


class _NodeContextType(type(_NATIVE)):  # type: ignore[misc]
    # Every native context is one of ours too: node factories receive native
    # copies, and isinstance(ctx, NodeContext) holds for them as well.
    def __instancecheck__(cls, obj: object) -> bool:
        return isinstance(obj, _NATIVE)

    def __subclasscheck__(cls, sub: type) -> bool:
        return isinstance(sub, type) and issubclass(sub, _NATIVE)


def _checked_tools(tools: "_typing.Iterable[_typing.Any]") -> "list[_typing.Any]":
    if isinstance(tools, (str, bytes, bytearray, dict)):
        raise TypeError("NodeContext: tools must be a sequence of tools, not %s" % type(tools).__name__)
    try:
        items = list(tools)
    except TypeError:
        raise TypeError("NodeContext: tools must be a sequence of tools, not %s" % type(tools).__name__) from None
    for i, tool in enumerate(items):
        if isinstance(tool, _zk.Tool):
            continue
        if all(callable(getattr(tool, name, None)) for name in _PY_TOOL_METHODS):
            continue
        raise TypeError("NodeContext: tools[%d] (%s) is neither an engine Tool, such as an MCPTool, nor a Python "
                        "tool with get_name(), get_definition() and execute(args)" % (i, type(tool).__name__))
    return items


class NodeContext(_NATIVE, metaclass=_NodeContextType):
    __doc__ = (_NATIVE.__doc__ or "") + (
        "\n\n``tools`` takes engine tools (such as the MCPTool objects of MCPClient.get_tools()) and Python tools "
        "(get_name(), get_definition(), execute(args)) alike; the compiled graph gets them all.")

    def __init__(self, provider: "_zk.Provider | None" = None, tools: "_typing.Iterable[_typing.Any]" = (), model: str = "",
                 instructions: str = "", extra_config: "_typing.Any" = _UNSET) -> None:
        items = _checked_tools(tools)
        if extra_config is _UNSET:
            super().__init__(provider, [], model, instructions)
        else:
            super().__init__(provider, [], model, instructions, extra_config)
        if items:
            # Read by graph compilation; it also keeps the tools alive for as
            # long as the context (and an engine compiled from it) lives.
            self._pytools = items


NodeContext.__module__ = "zelmarik_engine"
