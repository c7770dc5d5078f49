"""The dispatch journal's promise: every call made ends with an outcome that
says what is known of it (whatever fails after the call), outcome error texts
are "Type: message" without traceback, paths or configured secrets, a
ReconciliationRequired outcome can be resolved once, a receipt store's bad
answer is named as the store's, and engine attachments change safely while
runs are in flight."""

import os
import sqlite3
import textwrap
import threading

import pytest

import zelmarik_engine as zk
from rc_helpers import dispatch_receipt, epoch, message, outcome_receipt

S = zk.ProviderDispatchState
P = zk.ProviderDispatchOutcomePutResult

pytestmark = pytest.mark.asan


class Provider(zk.Provider):
    """Answers with `content` in its message's `field`, streamed as one
    chunk, or raises `error`. Bytes that are not UTF-8 (an answer its caller
    cannot read) go in tool_name, which takes them as they are (content
    takes text only)."""

    def __init__(self, content="ok", error=None, field=None):
        super().__init__()
        self.content, self.error, self.calls = content, error, 0
        self.field = field or ("tool_name" if isinstance(content, bytes) else "content")

    def complete(self, params):
        self.calls += 1
        if self.error is not None:
            raise self.error
        c = zk.ChatCompletion()
        c.message.role = "assistant"
        setattr(c.message, self.field, self.content)
        return c

    def complete_stream(self, params, on_chunk):
        c = self.complete(params)
        if self.content:
            on_chunk(self.content)
        return c

    def get_name(self):
        return "provider"


class PyStore(zk.DurableProviderDispatchReceiptStore):
    def __init__(self):
        super().__init__()
        self.receipts, self.outcomes = {}, {}

    def persist(self, receipt):
        self.receipts[receipt.dispatch_id] = receipt
        return zk.ProviderDispatchReceiptPutResult.Stored

    def settle(self, dispatch_id, outcome):
        self.outcomes[dispatch_id] = outcome
        return P.Stored

    def outcome(self, dispatch_id, receipt_id):
        return self.outcomes.get(dispatch_id)


@pytest.fixture(params=["memory", "sqlite", "python"])
def receipts(request, tmp_path):
    return {"memory": zk.InMemoryProviderDispatchReceiptStore,
            "sqlite": lambda: zk.SQLiteProviderDispatchReceiptStore(str(tmp_path / "r.db")),
            "python": PyStore}[request.param]()


def params(text="hello"):
    p = zk.CompletionParams()
    p.model = "m"
    p.messages.append(message("user", text))
    return p


def dispatch(provider, receipts, dispatch_id="d-1", on_chunk=None, secrets=()):
    """One ControlledProvider dispatch; returns (result or the exception, outcome)."""
    asm = zk.RuntimeTurnAssembler(zk.InMemoryContextStore())
    request, assembly = asm.assemble("owner", epoch(), params())
    cp = zk.ControlledProvider(provider, receipts, "binding", secrets=list(secrets))
    try:
        result = cp.dispatch(dispatch_id, assembly, request, stream=on_chunk is not None, on_chunk=on_chunk)
    except Exception as e:  # noqa: BLE001 - the caller's view is part of the case
        result = e
    d = zk.ProviderDispatchReceiptData()
    d.dispatch_id, d.provider_binding_identity, d.model = dispatch_id, "binding", "m"
    d.assembly_receipt_id, d.normalized_request_digest = assembly.id, assembly.normalized_request_digest
    receipt_id = zk.ProviderDispatchReceipt.create(d).id
    return result, receipts.outcome(dispatch_id, receipt_id)


def failing_chunks(chunk):
    raise ValueError("the caller's own fault")


# ---- an outcome for every call made ------------------------------------------

@pytest.mark.parametrize("case, content, on_chunk, caller_sees", [
    # an answer that is not UTF-8: journaled; the caller's conversion fails
    ("answer not UTF-8", b"\xff\xfe", None, UnicodeDecodeError),
    ("answer partly UTF-8", b"ok \xc3\x28 \xed\xa0\x80 end", None, UnicodeDecodeError),
    # the caller's chunk callback fails after the provider answered
    ("chunk callback raises", "ok", failing_chunks, ValueError),
    ("chunk callback raises on bad chunk", b"\xff", lambda chunk: None, UnicodeDecodeError),
])
def test_an_answered_call_settles_succeeded_whatever_fails_after_it(receipts, case, content, on_chunk, caller_sees):
    result, outcome = dispatch(Provider(content), receipts, on_chunk=on_chunk)
    if isinstance(result, zk.ChatCompletion):
        with pytest.raises(caller_sees):
            result.message.tool_name
    else:
        assert isinstance(result, caller_sees), result
    assert outcome is not None, case
    assert outcome.state == S.Succeeded and len(outcome.response_digest) == 64 and outcome.error == ""


def test_answers_differing_only_in_bytes_that_are_not_utf8_have_different_digests():
    digests = set()
    for i, content in enumerate([b"\xff", b"\xfe", "\u00ff", "\\u00ff", "ok"]):
        _, outcome = dispatch(Provider(content, field="tool_name"), zk.InMemoryProviderDispatchReceiptStore(), f"d-{i}")
        digests.add(outcome.response_digest)
    assert len(digests) == 5


def test_a_valid_answer_keeps_its_digest():
    # the digest of a valid answer is the SHA-256 of its canonical text
    import hashlib
    _, outcome = dispatch(Provider("h\u00e9llo \"x\"\n"), zk.InMemoryProviderDispatchReceiptStore())
    text = ('{"message":{"cache_breakpoint":false,"content":"h\u00e9llo \\"x\\"\\n","image_urls":[],'
            '"is_error":false,"reasoning":"","role":"assistant","tool_call_id":"","tool_calls":[],'
            '"tool_name":""},"stop_reason":"unknown"}')
    assert outcome.response_digest == hashlib.sha256(text.encode()).hexdigest()


def test_the_interposition_controller_journals_an_answer_that_is_not_utf8(receipts):
    seen = []
    c = zk.RuntimeInterpositionController(
        provider=Provider(b"\xff\xfe"), context_store=zk.InMemoryContextStore(), dispatch_store=receipts,
        provider_binding_identity="binding")
    d = zk.HookDefinitionData()
    d.definition_id, d.target_id, d.phase = "before", "t", zk.HookPhase.BeforeProviderRequest
    c.set_hook_runtime(zk.create_hook_runtime([zk.HookDefinition.create(d)], {"t": lambda *a: seen.append(a)}))
    c.activate("owner", epoch())
    result = c.invoke(params())
    with pytest.raises(UnicodeDecodeError):
        result.message.tool_name
    assert receipts.state(seen[0][2]["dispatch_id"]) in (S.Succeeded, S.Unavailable)
    if isinstance(receipts, PyStore):
        (outcome,) = receipts.outcomes.values()
        assert outcome.state == S.Succeeded


# ---- outcome error texts --------------------------------------------------------

class Boom(Exception):
    pass


@pytest.mark.parametrize("error, secrets, expected", [
    (ValueError("bad token sk-live-1234 for /home/me/app.py"), ["sk-live-1234"],
     "ValueError: bad token *** for /home/me/app.py"),
    (KeyError("provider down"), [], "KeyError: 'provider down'"),
    (Boom(), [], "Boom"),
    (RuntimeError("two\nlines"), [], "RuntimeError: two\nlines"),
    (PermissionError("a b a"), ["a", "b"], "PermissionError: *** *** ***"),
    (ValueError("no secret here"), ["", "zzz"], "ValueError: no secret here"),
    # A piece of a secret gives part of it away: masked as providers mask it.
    (ValueError("key sk-live-12 refused"), ["sk-live-1234567"], "ValueError: key *** refused"),
])
def test_failed_outcomes_keep_type_and_message_only(receipts, error, secrets, expected):
    result, outcome = dispatch(Provider(error=error), receipts, secrets=secrets)
    assert type(result) is type(error)  # the caller gets the provider's own error
    assert outcome.state == S.Failed and outcome.error == expected
    assert "At:" not in outcome.error and "test_dispatch_journal" not in outcome.error


def test_a_huge_error_is_bounded_on_a_character_boundary(receipts):
    _, outcome = dispatch(Provider(error=ValueError("\u00e9" * 100_000)), receipts)
    assert outcome.state == S.Failed and outcome.error.endswith("...")
    assert outcome.error.startswith("ValueError: \u00e9\u00e9") and len(outcome.error.encode()) <= 4096


def test_the_profile_and_the_controller_mask_their_configured_secrets(tmp_path):
    hooks = zk.create_hook_runtime([], {})
    provider = Provider(error=ValueError("key=tok-9876 refused"))
    profile = zk.StrictRuntimeProfile(
        provider=provider, context_store=zk.SQLiteContextStore(str(tmp_path / "c.db")),
        dispatch_store=zk.SQLiteProviderDispatchReceiptStore(str(tmp_path / "r.db")), hook_runtime=hooks,
        provider_binding_identity="strict", max_input_tokens=0, secrets=["tok-9876"])
    profile.activate("owner", epoch())
    # The raised error is the provider's own, its secret masked as in the outcome.
    with pytest.raises(ValueError, match=r"^key=\*\*\* refused$"):
        profile.invoke(params())
    store = PyStore()
    c = zk.RuntimeInterpositionController(provider=provider, context_store=zk.InMemoryContextStore(),
                                          dispatch_store=store, provider_binding_identity="b", secrets=["tok-9876"])
    c.activate("owner", epoch())
    with pytest.raises(ValueError, match=r"^key=\*\*\* refused$"):
        c.invoke(params())
    with sqlite3.connect(str(tmp_path / "r.db")) as con:
        (error,), = con.execute("SELECT json_extract(outcome, '$.error') FROM zelmarik_dispatch_outcomes").fetchall()
    (outcome,) = store.outcomes.values()
    assert error == outcome.error == "ValueError: key=*** refused"
    with pytest.raises(TypeError):  # keyword only
        zk.ControlledProvider(provider, store, "b", ["tok"])


# ---- what the caller sees of a failed call: masked, whole, in time ------------------

SECRET = "sk-live-7Q2mZx9WvK4pLr8N"
PIECE = SECRET[5:17]  # 12 bytes of it, as a server quoting part of the key


class FormatsAnAttribute(Exception):
    def __init__(self, detail):
        super().__init__("failed")
        self.detail = detail

    def __str__(self):
        return f"call failed: {self.detail}"


class FormatsItsClass(Exception):
    token = SECRET

    def __str__(self):
        return f"refused {self.token}"


class ReprOfASlot(Exception):
    __slots__ = ("token",)

    def __init__(self, token):
        super().__init__("refused")
        self.token = token

    def __repr__(self):
        return f"ReprOfASlot(token={self.token!r})"


class ShowsLessInStr:
    """An argument whose repr tells more than its str."""

    def __str__(self):
        return "credentials rejected"

    def __repr__(self):
        return f"Credentials({SECRET!r})"


def with_note(error, note):
    error.add_note(note)
    return error


def raised_from(error, cause):
    error.__cause__ = cause
    return error


def raised_during(error, context):
    error.__context__ = context
    return error


ERROR_SHAPES = {
    "plain string": lambda: ValueError(f"key {SECRET} refused"),
    "piece of it": lambda: ValueError(f"server says: ...{PIECE}... is not valid"),
    "non-string args": lambda: ValueError(401, SECRET, None),
    "OSError filename": lambda: PermissionError(13, "Permission denied", f"/keys/{SECRET}.pem"),
    "OSError both filenames": lambda: FileExistsError(17, "File exists", "/a", None, f"/b/{PIECE}"),
    "KeyError": lambda: KeyError(SECRET),
    "__str__ of an attribute": lambda: FormatsAnAttribute({"auth": f"Bearer {SECRET}"}),
    "__str__ of a class member": lambda: FormatsItsClass(),
    "nested tuple and dict": lambda: ValueError(("headers", {"authorization": [f"Bearer {SECRET}"]})),
    "dict key": lambda: ValueError({SECRET: 1}),
    "bytes": lambda: ValueError(SECRET.encode()),
    "note": lambda: with_note(ValueError("refused"), f"key was {SECRET}"),
    "cause": lambda: raised_from(RuntimeError("provider call failed"), ValueError(f"echo: {SECRET}")),
    "context": lambda: raised_during(RuntimeError("cleanup failed"), OSError(f"echo: {PIECE}")),
    "cause of a cause": lambda: raised_from(RuntimeError("a"), raised_from(ValueError("b"), KeyError(PIECE))),
    "group": lambda: ExceptionGroup("several", [ValueError(SECRET), TypeError("fine")]),
    "__repr__ of a slot": lambda: ReprOfASlot(SECRET),
    "repr of an argument": lambda: ValueError(ShowsLessInStr()),
}


SHOWN_BY_REPR_ONLY = {"__repr__ of a slot", "repr of an argument"}


def shown(error):
    """Everything a person can see of an exception."""
    import traceback
    return "".join(traceback.format_exception(error)) + repr(error) + str(error)


def interposed_run(provider, secrets):
    store = PyStore()
    c = zk.RuntimeInterpositionController(provider=provider, context_store=zk.InMemoryContextStore(),
                                          dispatch_store=store, provider_binding_identity="b", secrets=secrets)
    c.activate("owner", epoch())
    graph = {"schema_version": 1, "channels": {"messages": {"reducer": "append", "default": []}},
             "nodes": [{"name": "talk", "type": "llm_call", "config": {}}],
             "edges": [{"from": "__start__", "to": "talk"}]}
    engine = zk.GraphEngine.compile(graph, zk.NodeContext(provider=provider))
    engine.set_runtime_interposition(c)
    try:
        engine.run(zk.RunConfig(input={"messages": [{"role": "user", "content": "hi"}]}))
    except Exception as e:  # noqa: BLE001
        return e, store
    raise AssertionError("the run did not fail")


def controlled_invoke(provider, secrets):
    store = PyStore()
    c = zk.RuntimeInterpositionController(provider=provider, context_store=zk.InMemoryContextStore(),
                                          dispatch_store=store, provider_binding_identity="b", secrets=secrets)
    c.activate("owner", epoch())
    try:
        c.invoke(params())
    except Exception as e:  # noqa: BLE001
        return e, store
    raise AssertionError("the call did not fail")


def controlled_dispatch(provider, secrets):
    store = PyStore()
    result, _ = dispatch(provider, store, secrets=secrets)
    return result, store


@pytest.mark.parametrize("via", [controlled_dispatch, controlled_invoke, interposed_run],
                         ids=["dispatch", "invoke", "engine.run"])
@pytest.mark.parametrize("shape", list(ERROR_SHAPES))
def test_a_raised_error_shows_no_secret_nor_piece_of_one(shape, via):
    error = ERROR_SHAPES[shape]()
    raised, store = via(Provider(error=error), [SECRET])
    assert raised is error
    text = shown(raised)
    assert SECRET not in text and PIECE not in text, text
    # Where str() showed it, the mask shows; where only repr() did, the
    # exception now shows its str() text there too.
    assert "***" in text or shape in SHOWN_BY_REPR_ONLY
    (outcome,) = store.outcomes.values()
    assert outcome.state == S.Failed and SECRET not in outcome.error and PIECE not in outcome.error


def test_a_masked_error_keeps_its_type_and_what_it_says_besides():
    error = PermissionError(13, "Permission denied", f"/keys/{SECRET}.pem")
    raised, _ = controlled_invoke(Provider(error=error), [SECRET])
    assert type(raised) is PermissionError and raised.errno == 13
    assert str(raised) == "[Errno 13] Permission denied: '/keys/***.pem'"
    raised, _ = controlled_invoke(Provider(error=FormatsItsClass()), [SECRET])
    assert isinstance(raised, FormatsItsClass) and type(raised).__name__ == "FormatsItsClass"
    assert str(raised) == "refused ***"
    raised, _ = controlled_invoke(Provider(error=ValueError(("a", {"k": [SECRET, 2]}))), [SECRET])
    assert raised.args == (("a", {"k": ["***", 2]}),)


def long_chain(link, length=1100, secret_at=1050):
    """`length` exceptions, each raised from (or during) the next; the one at
    `secret_at` shows the secret."""
    errors = [ValueError(f"step {i}" + (f" with {SECRET}" if i == secret_at else "")) for i in range(length)]
    for outer, inner in zip(errors, errors[1:]):
        setattr(outer, link, inner)
    return errors[0]


@pytest.mark.parametrize("via", [controlled_dispatch, controlled_invoke, interposed_run],
                         ids=["dispatch", "invoke", "engine.run"])
@pytest.mark.parametrize("link", ["__cause__", "__context__"])
def test_a_chain_longer_than_the_masking_walks_is_cut_where_it_ends(via, link):
    error = long_chain(link)
    raised, store = via(Provider(error=error), [SECRET])
    assert raised is error
    text = shown(raised)
    assert SECRET not in text and PIECE not in text
    # what is kept of it is whole and readable
    assert "step 0" in text and "step 1000" in text and "step 1050" not in text
    (outcome,) = store.outcomes.values()
    assert outcome.error == "ValueError: step 0"


class Reenters(Exception):
    """An error whose text is made by calling the controller again, `depth`
    levels down: each level's text is asked for once, so the cost stays
    linear in the depth."""
    calls = 0

    def __init__(self, call, depth):
        super().__init__(depth)
        self.call, self.depth = call, depth

    def __str__(self):
        Reenters.calls += 1
        if self.depth > 0:
            try:
                self.call(Reenters(self.call, self.depth - 1))
            except Reenters:
                pass
        return f"level {self.depth}"


@pytest.mark.parametrize("secrets", [[], [SECRET]], ids=["no secrets", "secrets"])
@pytest.mark.parametrize("via", ["dispatch", "invoke"])
def test_an_errors_text_is_asked_for_once_per_failed_call(via, secrets):
    def call(error):
        provider = Provider(error=error)
        if via == "dispatch":
            raise dispatch(provider, zk.InMemoryProviderDispatchReceiptStore(), secrets=secrets)[0]
        c = zk.RuntimeInterpositionController(provider=provider, context_store=zk.InMemoryContextStore(),
                                              dispatch_store=zk.InMemoryProviderDispatchReceiptStore(),
                                              provider_binding_identity="b", secrets=secrets)
        c.activate("owner", epoch())
        c.invoke(params())

    depth = 14  # 2**15 calls if each were asked twice
    Reenters.calls = 0
    store = PyStore()
    result, outcome = dispatch(Provider(error=Reenters(call, depth)), store, secrets=secrets)
    assert isinstance(result, Reenters) and outcome.error == f"Reenters: level {depth}"
    assert Reenters.calls == depth + 1


WIDE_SECRET = "clé-日本語-secrète-ü"


@pytest.mark.parametrize("start", range(len(WIDE_SECRET.encode()) - 9))
def test_a_piece_cut_inside_a_character_is_masked_to_whole_characters(start):
    # 10 bytes of the secret, cut wherever: the text stays well-formed and
    # shows no 8 bytes of it.
    piece = WIDE_SECRET.encode()[start:start + 10].decode("utf-8", "ignore")
    raised, store = controlled_invoke(Provider(error=ValueError(f"x{piece}y \udcff")), [WIDE_SECRET])
    (outcome,) = store.outcomes.values()
    secret = WIDE_SECRET.encode()
    for text in (str(raised).encode("utf-8", "surrogatepass"), outcome.error.encode()):
        assert not any(secret[i:i + 8] in text for i in range(len(secret) - 7)), text
    assert str(raised).startswith("x") and str(raised).endswith("y \udcff")


MASKING_TIMES = textwrap.dedent("""
    import json, sys, threading, time
    sys.path.insert(0, {here!r})
    import zelmarik_engine as zk
    from rc_helpers import epoch, message

    secret, text = {secret!r}, {text}

    class Provider(zk.Provider):
        def complete(self, params):
            raise ValueError(text)
        def get_name(self):
            return "echo"

    c = zk.RuntimeInterpositionController(provider=Provider(), context_store=zk.InMemoryContextStore(),
        dispatch_store=zk.InMemoryProviderDispatchReceiptStore(), provider_binding_identity="b", secrets=[secret])
    c.activate("owner", epoch())
    p = zk.CompletionParams(); p.model = "m"; p.messages.append(message("user", "hi"))

    def masked(raised):
        # The processor time of the call, and the longest a thread that
        # ticks every 2 ms went without a tick meanwhile, counted in the
        # process's processor time where that is less than the wall clock's
        # (a process waiting for a core gets no tick either).
        global text
        text = raised
        ticks, done = [], threading.Event()
        def tick():
            while not done.is_set():
                ticks.append((time.monotonic(), time.process_time())); time.sleep(0.002)
        t = threading.Thread(target=tick); t.start(); time.sleep(0.05)
        start = (time.monotonic(), time.process_time())
        try:
            c.invoke(p)
        except ValueError as e:
            shown = str(e)
        cpu = time.process_time() - start[1]
        done.set(); t.join()
        during = [min(b[0] - a[0], b[1] - a[1]) for a, b in zip(ticks, ticks[1:]) if b[0] > start[0]]
        return cpu, max(during, default=0), shown

    small_cpu, _, _ = masked(text[:len(text) // 10])
    cpu, stall, shown = masked(text)
    print(json.dumps({{"growth": cpu / max(small_cpu, 1e-3), "stall": stall, "leaked": secret in shown,
                      "size": len(shown)}}))
""")


@pytest.mark.tsan
@pytest.mark.parametrize("secret, text", [
    (SECRET, f"({SECRET!r} + ' ') * 80_000"),                 # 2 MB repeating the secret
    ("k9", "'xk9' * 350_000"),                                   # a 2-byte value in 1 MB
    (SECRET, f"({SECRET[:8]!r} + {SECRET[8:16]!r}) * 130_000"),  # 2 MB of its pieces
    (SECRET, "'\\u00e9' * 1_000_000"),                          # 2 MB with nothing to mask
])
def test_masking_a_huge_error_is_linear_and_lets_other_threads_run(run_py, secret, text):
    import json
    from slowness import SLOW
    out = run_py(MASKING_TIMES.format(here=str(__import__("pathlib").Path(__file__).parent), secret=secret,
                                      text=text), timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    got = json.loads(out.stdout)
    assert not got["leaked"]
    # A tenth of the text takes about a tenth of the time (a few hundredths
    # of a second at the full size); quadratic masking, a hundredth (minutes).
    assert got["growth"] < 40, got
    assert got["stall"] < 1.0 * SLOW, got


MASKING_A_CHANGING_DICT = textwrap.dedent("""
    import sys, threading, time
    sys.path.insert(0, {here!r})
    import zelmarik_engine as zk
    from rc_helpers import epoch, message

    secret = {secret!r}
    big = (secret + " ") * 4_000  # about 100 KiB: masked without the lock
    shared = {{}}

    def refill():  # fresh keys that only the dict holds
        shared.clear()
        for i in range(4):
            shared["key-%d-%d" % (i, time.monotonic_ns())] = big

    class Provider(zk.Provider):
        def complete(self, params):
            raise ValueError(shared)
        def get_name(self):
            return "p"

    c = zk.RuntimeInterpositionController(provider=Provider(), context_store=zk.InMemoryContextStore(),
        dispatch_store=zk.InMemoryProviderDispatchReceiptStore(), provider_binding_identity="b", secrets=[secret])
    c.activate("owner", epoch())
    p = zk.CompletionParams(); p.model = "m"; p.messages.append(message("user", "hi"))
    refill()
    done = threading.Event()
    def churn():
        while not done.is_set():
            refill()
    t = threading.Thread(target=churn); t.start()
    try:
        for _ in range(20):
            try:
                c.invoke(p)
            except ValueError as e:
                # Masked, the error holds a masked copy of what the dict held.
                assert e.args[0] is shared or secret not in str(e.args[0])
    finally:
        done.set(); t.join()
    print("ok")
""")


@pytest.mark.asan
def test_masking_a_dict_that_another_thread_changes_meanwhile(run_py):
    # The dict in the error's arguments is changed by another thread while a
    # long text of it is masked without the lock: the masking walks the items
    # it took, never the dict's entries as they were.
    from slowness import SLOW
    out = run_py(MASKING_A_CHANGING_DICT.format(here=str(__import__("pathlib").Path(__file__).parent),
                                                secret=SECRET), timeout=120 * SLOW)
    assert out.returncode == 0 and out.stdout.strip() == "ok", out.stderr[-2000:]


# ---- a store that cannot record a failed call ------------------------------------

class SettleFails(PyStore):
    def settle(self, dispatch_id, outcome):
        raise OSError(28, f"disk full writing {SECRET}")


def sqlite_store_that_fails(tmp_path):
    path = str(tmp_path / "r.db")
    store = zk.SQLiteProviderDispatchReceiptStore(path)
    with sqlite3.connect(path) as con:
        con.execute("CREATE TRIGGER full BEFORE INSERT ON zelmarik_dispatch_outcomes "
                    "BEGIN SELECT RAISE(FAIL, 'disk full'); END")
    return store


@pytest.mark.parametrize("make_store, store_error", [
    (lambda tmp_path: SettleFails(), OSError),
    (sqlite_store_that_fails, RuntimeError),
])
@pytest.mark.parametrize("provider_error, cancelled", [
    (lambda: PermissionError(f"denied for {SECRET}"), False),
    (lambda: raised_from(ValueError("sdk failed"), KeyError(PIECE)), False),
])
@pytest.mark.parametrize("via", ["dispatch", "invoke"])
def test_a_store_failing_to_record_a_failed_call_keeps_the_providers_error(tmp_path, make_store, store_error,
                                                                           provider_error, cancelled, via):
    store = make_store(tmp_path)
    error = provider_error()
    if via == "dispatch":
        asm = zk.RuntimeTurnAssembler(zk.InMemoryContextStore())
        request, assembly = asm.assemble("owner", epoch(), params())
        cp = zk.ControlledProvider(Provider(error=error), store, "binding", secrets=[SECRET])
        with pytest.raises(store_error) as info:
            cp.dispatch("d-1", assembly, request)
    else:
        c = zk.RuntimeInterpositionController(provider=Provider(error=error), context_store=zk.InMemoryContextStore(),
                                              dispatch_store=store, provider_binding_identity="b", secrets=[SECRET])
        c.activate("owner", epoch())
        with pytest.raises(store_error) as info:
            c.invoke(params())
    raised = info.value
    assert "disk full" in str(raised)
    # The provider's error is the one the store's failure was raised over.
    chained = raised.__cause__ or raised.__context__
    assert chained is error
    text = shown(raised)
    assert "disk full" in text and type(error).__name__ in text and "During handling" in text or \
        "direct cause" in text
    assert SECRET not in text and PIECE not in text


# ---- a cancel while the receipt is written ---------------------------------------

class CancelsWhilePersisting(PyStore):
    """The run is cancelled while its receipt is being written."""

    def __init__(self, token):
        super().__init__()
        self.token = token

    def persist(self, receipt):
        self.token.cancel()
        return super().persist(receipt)


def locked_sqlite_store(tmp_path, token):
    """An SQLite file that another connection holds locked until the run is
    cancelled; the receipt's write waits for it."""
    path = str(tmp_path / "r.db")
    store = zk.SQLiteProviderDispatchReceiptStore(path)
    con = sqlite3.connect(path, check_same_thread=False, isolation_level=None)
    con.execute("BEGIN EXCLUSIVE")

    def release():
        token.cancel()
        con.execute("COMMIT")
        con.close()
    threading.Timer(0.3, release).start()
    return store


@pytest.mark.parametrize("make_store", [lambda tmp_path, token: CancelsWhilePersisting(token), locked_sqlite_store],
                         ids=["python store", "locked sqlite file"])
def test_a_call_cancelled_while_its_receipt_is_written_is_not_made(tmp_path, make_store):
    cfg = zk.RunConfig(input={"messages": [{"role": "user", "content": "hi"}]})
    cfg.cancel_token = zk.CancelToken()
    store = make_store(tmp_path, cfg.cancel_token)
    provider = Provider()
    c = zk.RuntimeInterpositionController(provider=provider, context_store=zk.InMemoryContextStore(),
                                          dispatch_store=store, provider_binding_identity="b")
    c.activate("owner", epoch())
    graph = {"schema_version": 1, "channels": {"messages": {"reducer": "append", "default": []}},
             "nodes": [{"name": "talk", "type": "llm_call", "config": {}}],
             "edges": [{"from": "__start__", "to": "talk"}]}
    engine = zk.GraphEngine.compile(graph, zk.NodeContext(provider=provider))
    engine.set_runtime_interposition(c)
    with pytest.raises(Exception, match="cancel"):
        engine.run(cfg)
    assert provider.calls == 0
    if isinstance(store, PyStore):
        (dispatch_id,) = store.receipts
        # never asked: nothing to reconcile
        assert store.outcomes[dispatch_id].state == S.Failed
        assert store.outcomes[dispatch_id].error == "RuntimeError: zelmarik: run cancelled"


# ---- reconciliation ------------------------------------------------------------

@pytest.mark.parametrize("kind", ["memory", "sqlite"])
@pytest.mark.parametrize("first, then, expected", [
    (S.ReconciliationRequired, [(S.Succeeded, "")], [P.Stored]),
    (S.ReconciliationRequired, [(S.Failed, "RuntimeError: it failed")], [P.Stored]),
    # resolved once: the resolution is final
    (S.ReconciliationRequired, [(S.Succeeded, ""), (S.Failed, "RuntimeError: x")], [P.Stored, P.Conflict]),
    (S.ReconciliationRequired, [(S.Succeeded, ""), (S.Succeeded, "")], [P.Stored, P.AlreadyPresent]),
    (S.ReconciliationRequired, [(S.ReconciliationRequired, "other")], [P.Conflict]),
    (S.ReconciliationRequired, [(S.AdmittedPending, "")], [P.Conflict]),
    # final outcomes stay final
    (S.Succeeded, [(S.Failed, "RuntimeError: x")], [P.Conflict]),
    (S.Failed, [(S.Succeeded, "")], [P.Conflict]),
    (S.Failed, [(S.ReconciliationRequired, "")], [P.Conflict]),
    (S.AdmittedPending, [(S.ReconciliationRequired, ""), (S.Succeeded, "")], [P.Stored, P.Stored]),
])
def test_reconciliation_required_is_resolved_once(tmp_path, kind, first, then, expected):
    store = (zk.InMemoryProviderDispatchReceiptStore() if kind == "memory"
             else zk.SQLiteProviderDispatchReceiptStore(str(tmp_path / "r.db")))
    r = dispatch_receipt()
    assert store.persist(r) == zk.ProviderDispatchReceiptPutResult.Stored
    first_error = "RuntimeError: cancelled" if first in (S.Failed, S.ReconciliationRequired) else ""
    assert store.settle(r.dispatch_id, outcome_receipt(r, first, first_error)) == P.Stored
    got = [store.settle(r.dispatch_id, outcome_receipt(r, state, error)) for state, error in then]
    assert got == expected
    final = [o for (o, put) in zip(then, got) if put == P.Stored]
    assert store.state(r.dispatch_id) == (final[-1][0] if final else first)


def test_a_cancelled_dispatch_can_be_reconciled_in_sqlite(tmp_path, run_py):
    # cancelled through a run, then resolved by a reconciler in another process
    code = textwrap.dedent(f"""
        import sqlite3, sys, threading, time
        sys.path.insert(0, {str(__import__('pathlib').Path(__file__).parent)!r})
        import zelmarik_engine as zk
        from zelmarik_engine import _zelmarik_testkit as tk
        from rc_helpers import epoch
        graph = {{"schema_version": 1, "channels": {{"messages": {{"reducer": "append", "default": []}}}},
                 "nodes": [{{"name": "talk", "type": "llm_call", "config": {{}}}}],
                 "edges": [{{"from": "__start__", "to": "talk"}}]}}

        def cancel_once_called(provider, token):
            # Once the provider has the call: a cancel that comes after the
            # receipt's write but before the call is made fails the dispatch.
            end = time.monotonic() + 60
            while tk.waiting_provider_calls(provider) == 0 and time.monotonic() < end:
                time.sleep(0.01)
            token.cancel()

        path = {str(tmp_path)!r} + "/r.db"
        receipts = zk.SQLiteProviderDispatchReceiptStore(path)
        provider = tk.make_waiting_provider(30.0)
        c = zk.RuntimeInterpositionController(provider=provider,
            context_store=zk.InMemoryContextStore(), dispatch_store=receipts, provider_binding_identity="b")
        c.activate("owner", epoch())
        engine = zk.GraphEngine.compile(graph, zk.NodeContext(provider=tk.make_waiting_provider(0.0)))
        engine.set_runtime_interposition(c)
        cfg = zk.RunConfig(input={{"messages": [{{"role": "user", "content": "hi"}}]}})
        cfg.cancel_token = zk.CancelToken()
        threading.Thread(target=cancel_once_called, args=(provider, cfg.cancel_token)).start()
        try:
            engine.run(cfg)
        except Exception:
            pass
        con = sqlite3.connect(path)
        (text,), = con.execute("SELECT receipt FROM zelmarik_dispatch_receipts").fetchall()
        (otext,), = con.execute("SELECT outcome FROM zelmarik_dispatch_outcomes").fetchall()
        print(path)
        print(text if isinstance(text, str) else text.decode())
        print(otext if isinstance(otext, str) else otext.decode())
    """)
    out = run_py(code, timeout=60)
    assert out.returncode == 0, out.stderr[-2000:]
    path, receipt_text, outcome_text = out.stdout.splitlines()
    receipt = zk.ProviderDispatchReceipt.parse(receipt_text)
    cancelled = zk.ProviderDispatchOutcomeReceipt.parse(outcome_text)
    assert cancelled.state == S.ReconciliationRequired and cancelled.error.startswith("RuntimeError: ")
    store = zk.SQLiteProviderDispatchReceiptStore(path)
    resolved = outcome_receipt(receipt, S.Failed, "RuntimeError: the provider dropped it")
    assert store.settle(receipt.dispatch_id, resolved) == P.Stored
    assert store.state(receipt.dispatch_id) == S.Failed
    assert store.settle(receipt.dispatch_id, outcome_receipt(receipt, S.Succeeded)) == P.Conflict


# ---- a receipt store's bad answer is the store's ----------------------------------

class PersistNone(PyStore):
    def persist(self, receipt):
        return None


class SettleNone(PyStore):
    def settle(self, dispatch_id, outcome):
        return None


@pytest.mark.parametrize("store, message, provider_called", [
    (PersistNone, r"receipt store method PersistNone.persist\(\) returned None; "
                  r"it must return a ProviderDispatchReceiptPutResult", False),
    (SettleNone, r"receipt store method SettleNone.settle\(\) returned None; "
                 r"it must return a ProviderDispatchOutcomePutResult", True),
])
def test_a_python_store_returning_none_is_a_type_error_naming_the_method(store, message, provider_called):
    provider = Provider()
    c = zk.RuntimeInterpositionController(provider=provider, context_store=zk.InMemoryContextStore(),
                                          dispatch_store=store(), provider_binding_identity="b")
    c.activate("owner", epoch())
    with pytest.raises(TypeError, match="^" + message + "$"):
        c.invoke(params())
    assert provider.calls == int(provider_called)


# ---- attach and detach while runs are in flight -----------------------------------

def test_attaching_and_detaching_profiles_while_eight_threads_invoke(run_py, tmp_path):
    code = textwrap.dedent(f"""
        import sqlite3, sys, threading
        sys.path.insert(0, {str(__import__('pathlib').Path(__file__).parent)!r})
        import zelmarik_engine as zk
        from rc_helpers import epoch, message

        class Counting(zk.Provider):
            def __init__(self):
                super().__init__()
                self.calls, self.lock = 0, threading.Lock()
            def complete(self, params):
                with self.lock:
                    self.calls += 1
                c = zk.ChatCompletion(); c.message.role = "assistant"; c.message.content = "ok"
                return c
            def get_name(self):
                return "counting"

        graph = {{"schema_version": 1, "channels": {{"messages": {{"reducer": "append", "default": []}}}},
                 "nodes": [{{"name": "talk", "type": "llm_call", "config": {{}}}}],
                 "edges": [{{"from": "__start__", "to": "talk"}}]}}
        direct = Counting()
        engine = zk.GraphEngine.compile(graph, zk.NodeContext(provider=direct))
        providers, profiles = [], []
        for name in ("a", "b"):
            p = Counting()
            prof = zk.StrictRuntimeProfile(
                provider=p, context_store=zk.SQLiteContextStore({str(tmp_path)!r} + f"/c-{{name}}.db"),
                dispatch_store=zk.SQLiteProviderDispatchReceiptStore({str(tmp_path)!r} + f"/r-{{name}}.db"),
                hook_runtime=zk.create_hook_runtime([], {{}}), provider_binding_identity=name,
                max_input_tokens=0)
            prof.activate("owner", epoch())
            providers.append(p); profiles.append(prof)
        params = zk.CompletionParams(); params.messages.append(message())
        stop = threading.Event()
        errors, runs, invokes = [], [0], [0]
        count_lock = threading.Lock()

        def attacher():
            i = 0
            while not stop.is_set():
                if i % 3 == 2:
                    engine.set_runtime_interposition(None)
                    engine.set_hook_runtime(None)
                else:
                    profiles[i % 2].attach(engine)
                i += 1

        def worker(k):
            try:
                for j in range(25):
                    if j % 2:
                        profiles[k % 2].invoke(params)
                        with count_lock: invokes[0] += 1
                    else:
                        engine.run(zk.RunConfig(input={{"messages": [{{"role": "user", "content": "hi"}}]}}))
                        with count_lock: runs[0] += 1
            except Exception as e:
                errors.append(repr(e))

        t = threading.Thread(target=attacher); t.start()
        workers = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
        for w in workers: w.start()
        for w in workers: w.join(120)
        stop.set(); t.join(30)
        journaled = 0
        for name in ("a", "b"):
            con = sqlite3.connect({str(tmp_path)!r} + f"/r-{{name}}.db")
            (n,), = con.execute("SELECT count(*) FROM zelmarik_dispatch_receipts").fetchall()
            states = con.execute("SELECT json_extract(outcome, '$.state') FROM zelmarik_dispatch_outcomes").fetchall()
            assert len(states) == n and all(s == 3 for (s,) in states), (n, states[:3])
            journaled += n
        through_profiles = providers[0].calls + providers[1].calls
        print("errors", len(errors), errors[:2])
        print("journaled", journaled == through_profiles, journaled >= invokes[0])
        print("all", runs[0] + invokes[0] == 200, direct.calls + through_profiles == 200)
    """)
    out = run_py(code, timeout=300)
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout.splitlines() == ["errors 0 []", "journaled True True", "all True True"]


# ---- digests written straight into one buffer keep their texts ------------------

def test_the_normalized_request_digest_is_the_sha256_of_the_canonical_request():
    import hashlib
    import json
    p = zk.CompletionParams()
    p.model = "m\u00e9"
    p.max_tokens, p.temperature = 77, 0.5
    p.messages.append(message("user", "tab\there \"q\" \u2603 \x01"))
    t = zk.ChatTool()
    t.name, t.description = "look", "finds \u00fc"
    t.parameters = {"type": "object", "properties": {"q": {"type": "string"}, "n": {"type": "integer"}}}
    p.tools.append(t)
    _, assembly = zk.RuntimeTurnAssembler(zk.InMemoryContextStore()).assemble("owner", epoch(), p)
    msg = {"cache_breakpoint": False, "content": "tab\there \"q\" \u2603 \x01", "image_urls": [], "is_error": False,
           "reasoning": "", "role": "user", "tool_call_id": "", "tool_calls": [], "tool_name": ""}
    body = {"max_tokens": 77, "messages": [msg], "model": "m\u00e9", "temperature": 0.5,
            "tools": [{"description": "finds \u00fc", "name": "look",
                       "parameters": {"properties": {"n": {"type": "integer"}, "q": {"type": "string"}},
                                      "type": "object"}}]}
    text = json.dumps(body, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    assert assembly.normalized_request_digest == hashlib.sha256(text.encode()).hexdigest()
