"""How far the masking of configured secrets reaches into a provider's error:
every member of an exception group, nested or not, as a traceback, except*
and a log of each member show them (a group too large for the walk loses
the members it did not reach); a group's own message; a SystemExit's code,
which an uncaught one prints on exit; and exceptions whose class refuses
attribute writes, masked in place or, when even that cannot hide the
secret, replaced by a masked copy of the nearest class built into Python."""

import io
import logging
import textwrap
import traceback
from pathlib import Path

import pytest

import zelmarik_engine as zk
from rc_helpers import epoch, message

pytestmark = pytest.mark.asan

SECRET = "sk-live-7Q2mZx9WvK4pLr8N"
PIECE = SECRET[5:17]
HERE = Path(__file__).resolve().parent


class Provider(zk.Provider):
    def __init__(self, error):
        super().__init__()
        self.error = error

    def complete(self, params):
        raise self.error

    def get_name(self):
        return "provider"


def params():
    p = zk.CompletionParams()
    p.model = "m"
    p.messages.append(message("user", "hi"))
    return p


def controller(provider, store):
    c = zk.RuntimeInterpositionController(provider=provider, context_store=zk.InMemoryContextStore(),
                                          dispatch_store=store, provider_binding_identity="b", secrets=[SECRET])
    c.activate("owner", epoch())
    return c


def via_dispatch(provider, store):
    asm = zk.RuntimeTurnAssembler(zk.InMemoryContextStore())
    request, assembly = asm.assemble("owner", epoch(), params())
    zk.ControlledProvider(provider, store, "b", secrets=[SECRET]).dispatch("d-1", assembly, request)


def via_invoke(provider, store):
    controller(provider, store).invoke(params())


def via_run(provider, store):
    graph = {"schema_version": 1, "channels": {"messages": {"reducer": "append", "default": []}},
             "nodes": [{"name": "talk", "type": "llm_call", "config": {}}],
             "edges": [{"from": "__start__", "to": "talk"}]}
    engine = zk.GraphEngine.compile(graph, zk.NodeContext(provider=provider))
    engine.set_runtime_interposition(controller(provider, store))
    engine.run(zk.RunConfig(input={"messages": [{"role": "user", "content": "hi"}]}))


VIAS = pytest.mark.parametrize("via", [via_dispatch, via_invoke, via_run], ids=["dispatch", "invoke", "engine.run"])


class Store(zk.DurableProviderDispatchReceiptStore):
    """Keeps the outcome texts it is given."""

    def __init__(self):
        super().__init__()
        self.errors = []

    def persist(self, receipt):
        return zk.ProviderDispatchReceiptPutResult.Stored

    def settle(self, dispatch_id, outcome):
        self.errors.append(outcome.error)
        return zk.ProviderDispatchOutcomePutResult.Stored

    def outcome(self, dispatch_id, receipt_id):
        return None


def raised_by(via, error):
    """What the caller catches when the provider raises `error`, and the
    outcome text its dispatch was settled with."""
    store = Store()
    try:
        via(Provider(error), store)
    except BaseException as e:  # noqa: BLE001 - stops included: they are what is raised
        (text,) = store.errors
        assert clean(text), text
        return e, text
    raise AssertionError("the call did not fail")


def shown(error):
    """Everything a person can see of an exception: its traceback (members,
    causes and notes included), repr and str."""
    return "".join(traceback.format_exception(error)) + repr(error) + str(error)


def clean(text):
    return SECRET not in text and PIECE not in text


def logged_members(group, kind):
    """The leaves that `except* kind` catches, and the log of each member
    it gives, as a handler that logs every failure of a batch would."""
    out = io.StringIO()
    log = logging.getLogger("masking-reach")
    handler = logging.StreamHandler(out)
    log.addHandler(handler)
    caught = []
    try:
        try:
            raise group
        except* kind as eg:
            for member in eg.exceptions:
                caught.extend(leaves(member))
                log.error("member failed", exc_info=member)
        except* BaseException:
            pass
    finally:
        log.removeHandler(handler)
    return caught, out.getvalue()


def leaves(error):
    if isinstance(error, BaseExceptionGroup):
        return [leaf for member in error.exceptions for leaf in leaves(member)]
    return [error]


# ---- exception groups --------------------------------------------------------

def nested_group(where):
    """8 groups of 8 ValueErrors; the secret in the leaf, message or cause
    that `where` names."""
    def leaf(i, j):
        text = f"leaf {i}.{j}" + (f" {SECRET}" if where == ("leaf", i, j) else "")
        error = ValueError(text)
        if where == ("cause of leaf", i, j):
            error.__cause__ = OSError(f"echo {PIECE}")
        if where == ("note of leaf", i, j):
            error.add_note(f"key was {SECRET}")
        return error
    inner = [ExceptionGroup(f"inner {i}" + (f" {SECRET}" if where == ("inner message", i) else ""),
                            [leaf(i, j) for j in range(8)]) for i in range(8)]
    return ExceptionGroup("outer" + (f" {SECRET}" if where == ("outer message",) else ""), inner)


WHERE = {
    "first group's leaf 3": ("leaf", 0, 3),
    "last group's last leaf": ("leaf", 7, 7),
    "a middle leaf's cause": ("cause of leaf", 4, 2),
    "a leaf's note": ("note of leaf", 1, 0),
    "an inner group's message": ("inner message", 2),
    "the outer group's message": ("outer message",),
}


@VIAS
@pytest.mark.parametrize("where", list(WHERE))
def test_every_member_of_a_nested_group_is_masked(via, where):
    error = nested_group(WHERE[where])
    raised, _ = raised_by(via, error)
    assert raised is error
    assert clean(shown(raised)), where
    assert clean(raised.message) and all(clean(g.message) for g in raised.exceptions)
    # all 64 members kept, in order, each masked wherever it is reached
    assert [str(leaf).split(" ***")[0] for leaf in leaves(raised)] == [f"leaf {i}.{j}" for i in range(8)
                                                                         for j in range(8)]
    caught, log = logged_members(raised, ValueError)
    assert caught == leaves(raised)
    assert clean(log) and all(clean(shown(leaf)) for leaf in leaves(raised))


@VIAS
def test_a_group_of_stops_masks_its_message_and_stays_a_stop(via):
    error = BaseExceptionGroup(f"batch {SECRET} stopped", [KeyboardInterrupt(f"key {PIECE}"), ValueError("x")])
    raised, _ = raised_by(via, error)
    assert raised is error and type(raised) is BaseExceptionGroup
    assert str(raised) == "batch *** stopped (2 sub-exceptions)"
    assert clean(shown(raised)) and clean(repr(raised.args))
    caught, log = logged_members(raised, KeyboardInterrupt)
    assert [str(m) for m in caught] == ["key ***"] and clean(log)


@VIAS
def test_a_group_larger_than_the_walk_keeps_only_the_members_it_masked(via):
    members = [ValueError(f"member {i}" + (f" {SECRET}" if i == 1500 else "")) for i in range(2000)]
    error = ExceptionGroup("many", members)
    raised, _ = raised_by(via, error)
    assert raised is error
    kept = raised.exceptions
    assert 900 < len(kept) < 1500
    assert [str(m) for m in kept] == [f"member {i}" for i in range(len(kept))]
    assert clean(shown(raised)) and clean(repr(raised))
    caught, log = logged_members(raised, ValueError)
    assert caught == list(kept) and clean(log)


# ---- SystemExit --------------------------------------------------------------

@VIAS
def test_a_system_exit_keeps_no_secret_in_its_code(via):
    error = SystemExit(f"fatal: {SECRET}")
    raised, _ = raised_by(via, error)
    assert raised is error
    assert raised.code == "fatal: ***" and clean(shown(raised))


EXITS = textwrap.dedent("""
    import sys
    sys.path.insert(0, {here!r})
    import zelmarik_engine as zk
    from rc_helpers import epoch, message

    class Provider(zk.Provider):
        def complete(self, params):
            raise SystemExit("fatal: " + {secret!r})
        def get_name(self):
            return "p"

    c = zk.RuntimeInterpositionController(provider=Provider(), context_store=zk.InMemoryContextStore(),
        dispatch_store=zk.InMemoryProviderDispatchReceiptStore(), provider_binding_identity="b",
        secrets=[{secret!r}])
    c.activate("owner", epoch())
    p = zk.CompletionParams(); p.model = "m"; p.messages.append(message("user", "hi"))
    c.invoke(p)
    print("not reached")
""")


def test_an_uncaught_system_exit_prints_its_masked_code_on_exit(run_py):
    out = run_py(EXITS.format(here=str(HERE), secret=SECRET))
    assert out.returncode == 1, out.stderr[-2000:]
    assert "fatal: ***" in out.stderr and "not reached" not in out.stdout
    assert clean(out.stdout + out.stderr), out.stderr[-2000:]


# ---- classes that refuse attribute writes --------------------------------------

class ReadOnly(Exception):
    def __setattr__(self, name, value):
        raise AttributeError(f"{type(self).__name__} is read-only")


class ReadOnlyFormatting(Exception):
    """Read-only, and its text is formatted from a field of its own."""

    def __init__(self, detail):
        super().__init__("failed")
        object.__setattr__(self, "detail", detail)

    def __setattr__(self, name, value):
        raise AttributeError("read-only")

    def __str__(self):
        return f"call failed: {self.detail}"


class ReadOnlySlots(Exception):
    __slots__ = ("token",)

    def __init__(self, token):
        super().__init__("refused")
        object.__setattr__(self, "token", token)

    def __setattr__(self, name, value):
        raise AttributeError("read-only")

    def __repr__(self):
        return f"ReadOnlySlots(token={self.token!r})"


class Sealed(ValueError):
    """Read-only, formats its text from its class, and refuses subclasses: it
    cannot be changed to show a masked text."""
    token = SECRET

    def __init_subclass__(cls, **kwargs):
        raise TypeError("Sealed is final")

    def __setattr__(self, name, value):
        raise AttributeError("read-only")

    def __str__(self):
        return f"refused {self.token}"


class SealedStop(KeyboardInterrupt):
    def __init_subclass__(cls, **kwargs):
        raise TypeError("final")

    def __setattr__(self, name, value):
        raise AttributeError("read-only")

    def __str__(self):
        return f"stopped with {SECRET}"


class SealedGroup(ExceptionGroup):
    def __init_subclass__(cls, **kwargs):
        raise TypeError("final")

    def __str__(self):
        return f"group failed: {SECRET}"


READ_ONLY = {
    # masked in place: the same object, its class's own
    "args": (lambda: ReadOnly(f"key {SECRET}"), ReadOnly, "key ***"),
    "a field its __str__ formats": (lambda: ReadOnlyFormatting({"auth": f"Bearer {PIECE}"}), ReadOnlyFormatting,
                                    "call failed: {'auth': 'Bearer ***'}"),
    "a slot its __repr__ formats": (lambda: ReadOnlySlots(SECRET), ReadOnlySlots, "refused"),
    # replaced: a masked copy of the nearest built-in class
    "sealed, formatting its class": (lambda: Sealed("refused"), ValueError, "refused ***"),
    "a sealed stop": (lambda: SealedStop(), KeyboardInterrupt, "stopped with ***"),
    "a sealed group": (lambda: SealedGroup("g", [ValueError(SECRET), TypeError("t")]), ExceptionGroup,
                       "g (2 sub-exceptions)"),
}


@VIAS
@pytest.mark.parametrize("case", list(READ_ONLY))
def test_an_exception_that_refuses_writes_shows_no_secret(via, case):
    make, kind, text = READ_ONLY[case]
    error = make()
    error_type = type(error)
    try:
        raise error  # a traceback of its own, kept by a copy
    except BaseException:  # noqa: BLE001
        pass
    raised, _ = raised_by(via, error)
    assert clean(shown(raised)), shown(raised)
    assert isinstance(raised, kind) and str(raised) == text
    if raised is not error:
        # replaced: of a class built into Python, naming the one it was
        assert type(raised) is kind and not issubclass(kind, error_type)
        assert any(error_type.__qualname__ in n for n in raised.__notes__)
        assert raised.__traceback__ is not None
        assert kind is not ExceptionGroup or [str(m) for m in raised.exceptions] == ["***", "t"]
    else:
        assert case in ("args", "a field its __str__ formats", "a slot its __repr__ formats")


@VIAS
@pytest.mark.parametrize("place", ["group member", "cause", "context"])
def test_a_replaced_exception_takes_its_place_in_its_group_or_chain(via, place):
    sealed = Sealed("refused")
    if place == "group member":
        error = ExceptionGroup("g", [TypeError("first"), sealed, KeyError("last")])
    else:
        error = RuntimeError("outer")
        setattr(error, f"__{place}__", sealed)
    raised, _ = raised_by(via, error)
    assert raised is error and clean(shown(raised)), shown(raised)
    copy = raised.exceptions[1] if place == "group member" else getattr(raised, f"__{place}__")
    assert type(copy) is ValueError and str(copy) == "refused ***"
    assert any("Sealed" in n for n in copy.__notes__)
    if place == "group member":
        assert [type(m) for m in raised.exceptions] == [TypeError, ValueError, KeyError]
        assert clean(repr(raised.args))
        caught, log = logged_members(raised, ValueError)
        assert caught == [copy] and clean(log)
