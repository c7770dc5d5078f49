"""Secrets in exception notes and in stops: notes of any shape (a note that
is not a str, a list subclass, notes after the values the masking looks at
are used up, notes on every linked exception) and every stop kind are
masked in what str(), repr(), both traceback printers and a run's stream
show; a tool's stop raised with the gate's injected arguments shows none
of them."""

import contextlib
import io
import sys
import traceback

import pytest

import zelmarik_engine as zk
from rc_helpers import epoch, message

SECRET = "sk-live-7Q2mZx9WvK4pLr8N"
PIECE = SECRET[5:17]
BUDGET = 100_001  # more values than the masking looks at per error


def clean(text):
    return SECRET not in text and PIECE not in text


def printed(error):
    """What both traceback printers, repr() and str() show of `error`."""
    c_printer = io.StringIO()
    with contextlib.redirect_stderr(c_printer):
        sys.__excepthook__(type(error), error, error.__traceback__)
    return c_printer.getvalue() + "".join(traceback.format_exception(error)) + repr(error) + str(error)


class NoteShowingKey:
    def __str__(self):
        return f"note {SECRET}"


class Notes(list):
    pass


def note_after_budget():
    e = ValueError(list(range(BUDGET)))
    e.add_note(f"key {SECRET}")
    return e


def note_on_cause():
    e = RuntimeError("outer")
    cause = ValueError("inner")
    cause.add_note(f"key {SECRET}")
    e.__cause__ = cause
    return e


def note_on_cause_after_budget():
    e = RuntimeError(list(range(BUDGET)))
    cause = ValueError("inner")
    cause.add_note(f"key {SECRET}")
    e.__cause__ = cause
    return e


def note_on_context():
    e = RuntimeError("outer")
    context = OSError("inner")
    context.__notes__ = [f"key {PIECE}"]
    e.__context__ = context
    return e


def note_object():
    e = ValueError("x")
    e.__notes__ = [NoteShowingKey()]
    return e


def note_list_subclass():
    e = ValueError("x")
    e.__notes__ = Notes([f"key {SECRET}"])
    return e


def notes_not_a_sequence():
    e = ValueError("x")
    e.__notes__ = NoteShowingKey()
    return e


def system_exit_code_after_budget():
    return SystemExit(list(range(BUDGET)), f"exit {SECRET}")


def system_exit_text():
    return SystemExit(f"exit {SECRET}")


def keyboard_interrupt_while_handling():
    try:
        raise ValueError(f"bad key {SECRET}")
    except ValueError:
        try:
            raise KeyboardInterrupt("stopped")
        except KeyboardInterrupt as e:
            return e


class Halt(BaseException):
    pass


def custom_stop():
    e = Halt(f"halt {SECRET}")
    e.add_note(f"note {PIECE}")
    return e


def group_member():
    return BaseExceptionGroup("batch", [SystemExit(f"exit {SECRET}"), ValueError("x")])


SHAPES = [note_after_budget, note_on_cause, note_on_cause_after_budget, note_on_context, note_object,
          note_list_subclass, notes_not_a_sequence, system_exit_code_after_budget, system_exit_text,
          keyboard_interrupt_while_handling, custom_stop, group_member]


class Raising(zk.Provider):
    def __init__(self, error):
        super().__init__()
        self.error = error

    def get_name(self):
        return "raising"

    def complete(self, params):
        raise self.error


class Store(zk.DurableProviderDispatchReceiptStore):
    def __init__(self):
        super().__init__()
        self.errors = []

    def persist(self, receipt):
        return zk.ProviderDispatchReceiptPutResult.Stored

    def state(self, dispatch_id):
        return zk.ProviderDispatchState.Missing

    def settle(self, dispatch_id, outcome):
        self.errors.append(outcome.error)
        return zk.ProviderDispatchOutcomePutResult.Stored

    def outcome(self, dispatch_id, receipt_id):
        return None


def params():
    p = zk.CompletionParams()
    p.model = "m"
    p.messages.append(message("user", "hi"))
    return p


def routed_engine(error, store):
    c = zk.RuntimeInterpositionController(provider=Raising(error), context_store=zk.InMemoryContextStore(),
                                          dispatch_store=store, provider_binding_identity="b", secrets=[SECRET])
    c.activate("owner", epoch())
    graph = {"schema_version": 1, "channels": {"messages": {"reducer": "append", "default": []}},
             "nodes": [{"name": "talk", "type": "llm_call"}], "edges": [{"from": "__start__", "to": "talk"}]}
    engine = zk.GraphEngine.compile(graph, zk.NodeContext(provider=Raising(error)))
    engine.set_runtime_interposition(c)
    return engine


def via_dispatch(error, store):
    request, assembly = zk.RuntimeTurnAssembler(zk.InMemoryContextStore()).assemble("owner", epoch(), params())
    zk.ControlledProvider(Raising(error), store, "b", secrets=[SECRET]).dispatch("d-1", assembly, request)


def via_run(error, store):
    # A RunFailed / RunCancelled hook is given the run's error text.
    seen = []
    phases = []
    for i, phase in enumerate((zk.HookPhase.RunFailed, zk.HookPhase.RunCancelled)):
        d = zk.HookDefinitionData()
        d.definition_id, d.target_id, d.phase = f"failed{i}", "t", phase
        phases.append(zk.HookDefinition.create(d))
    engine = routed_engine(error, store)
    engine.set_hook_runtime(zk.create_hook_runtime(phases, {"t": lambda *a: seen.append(repr(a))}))
    try:
        engine.run(zk.RunConfig(input={"messages": [{"role": "user", "content": "hi"}]}))
    finally:
        assert all(clean(payload) for payload in seen), seen


def via_stream(error, store):
    events = []
    try:
        config = zk.RunConfig(input={"messages": [{"role": "user", "content": "hi"}]},
                              stream_mode=zk.StreamMode.EVENTS)
        routed_engine(error, store).run_stream(config, events.append)
    finally:
        shown = repr([(getattr(e, "type", None), getattr(e, "data", None)) for e in events])
        assert clean(shown), shown


VIAS = {"dispatch": via_dispatch, "engine.run": via_run, "run_stream": via_stream}


@pytest.mark.parametrize("via", list(VIAS))
@pytest.mark.parametrize("shape", SHAPES, ids=[s.__name__ for s in SHAPES])
def test_notes_and_stops_show_no_secret(via, shape):
    error = shape()
    store = Store()
    with pytest.raises(BaseException) as caught:  # noqa: PT011 - stops included: they are what is raised
        VIAS[via](error, store)
    raised = caught.value
    assert clean(printed(raised)), printed(raised)[-3000:]
    for linked in (raised.__cause__, raised.__context__):
        if linked is not None:
            assert clean(printed(linked))
    assert all(clean(text) for text in store.errors), store.errors
