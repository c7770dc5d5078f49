"""Readable reprs for the module's main value records: the class name and its
key fields, each shown short (long texts and lists are cut), so a record in a
traceback or a REPL says what it is without dumping its content. A
validation report shows its counts and first diagnostic, and prints every
diagnostic."""

import reprlib

TYPE_CHECKING = False
if TYPE_CHECKING:
    import typing as _typing
else:
    from . import _lazy_typing as _typing  # typing, imported once an annotation is read

from . import _zelmarik as _zk

_short = reprlib.Repr()
_short.maxstring = 48
_short.maxother = 48
_short.maxlist = 6
_short.maxdict = 4
_short.maxlevel = 2

# Class -> the fields its repr shows, in order.
_FIELDS = {
    "RunConfig": ("thread_id", "max_steps", "resume_if_exists"),
    "RunResult": ("interrupted", "interrupt_node", "checkpoint_id", "execution_trace"),
    "Checkpoint": ("id", "thread_id", "step", "next_nodes"),
    "Send": ("target_node",),
    "Command": ("goto_node",),
    "ChatCompletion": ("stop_reason", "message"),
    "HookDefinition": ("id",),
    "RuntimeHistoryRecord": ("id", "feed_id", "sequence"),
    "ContextArtifact": ("id", "kind", "producer_id"),
    "ContextEpoch": ("id", "run_id", "sequence"),
    "ContextAssemblyReceipt": ("id", "context_epoch_id"),
    "ContextTransformReceipt": ("id", "transformer_identity"),
    "ProviderDispatchReceipt": ("id", "dispatch_id"),
    "ProviderDispatchOutcomeReceipt": ("id", "dispatch_id", "state"),
    "ProgramSource": ("source_id", "kind"),
    "ProgramBundle": ("id",),
    "ProgramVersion": ("id", "owner_scope"),
    "ProgramResult": ("run_id", "status"),
    "ProgramHandle": ("run_id", "program_version_id"),
    "GraphEvent": ("type", "node_name", "data"),
}


def _field(obj: object, name: str) -> str:
    try:
        value = getattr(obj, name)
    except Exception as e:  # noqa: BLE001 - a repr never raises
        return f"<{type(e).__name__}>"
    if type(value).__repr__ is object.__repr__:  # type: ignore[comparison-overlap]
        return type(value).__name__
    if hasattr(type(value), "__members__") and isinstance(getattr(value, "name", None), str):
        return str(value.name)  # an enum member: its name says it all
    return _short.repr(value)


def _make(name: str, fields: "tuple[str, ...]") -> "_typing.Callable[[object], str]":
    def __repr__(self: object) -> str:
        return "<" + " ".join([name] + [f"{f}={_field(self, f)}" for f in fields]) + ">"

    return __repr__


def _report_repr(self: "_zk.ValidationReport") -> str:
    try:
        found = self.diagnostics
    except Exception as e:  # noqa: BLE001 - a repr never raises
        return f"<ValidationReport <{type(e).__name__}>>"
    errors = sum(1 for d in found if d.severity == "error")
    head = f"<ValidationReport errors={errors} warnings={len(found) - errors}"
    if not found:
        return head + ">"
    first = repr(found[0])
    return f"{head} first={first if len(first) <= 96 else first[:92] + '...>'}>"


def _report_str(self: "_zk.ValidationReport") -> str:
    # print(report): every diagnostic, one a line, or that there is none.
    return self.summary() or "no errors, no warnings"


_zk.ValidationReport.__repr__ = _report_repr  # type: ignore[method-assign,assignment]
_zk.ValidationReport.__str__ = _report_str  # type: ignore[method-assign,assignment]

for _name, _fields in _FIELDS.items():
    _cls = getattr(_zk, _name, None)
    if _cls is not None:
        _cls.__repr__ = _make(_name, _fields)
