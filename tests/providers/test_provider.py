"""Provider, its adapter for Python subclasses (called from Python and from
engine threads), the rate-limit mapping, the callback-thread provider and
Tool."""

import gc
import threading
import time
import weakref

import pytest

import zelmarik_engine as zk
from zelmarik_engine import _zelmarik_testkit as tk

PURE_VIRTUAL = 'Tried to call pure virtual function "zelmarik::Provider::get_name"'


def completion(content, role="assistant"):
    c = zk.ChatCompletion()
    c.message.role = role
    c.message.content = content
    return c


def params(*contents):
    return zk.CompletionParams(model="m", messages=[zk.ChatMessage(role="user", content=c) for c in contents])


class Echo(zk.Provider):
    """Answers with the contents of the conversation."""

    def __init__(self):
        super().__init__()
        self.threads = []

    def complete(self, params):
        self.threads.append(threading.get_ident())
        return completion("|".join(m.content for m in params.messages))

    def get_name(self):
        return "echo"


class Streaming(Echo):
    def complete_stream(self, params, on_chunk):
        for m in params.messages:
            on_chunk(m.content)
        return completion("streamed")


# --- from Python --------------------------------------------------------------


def test_python_subclass_answers_through_the_engine_interface():
    p = Echo()
    assert zk.Provider.complete(p, params("a", "b")).message.content == "a|b"
    assert zk.Provider.get_name(p) == "echo"
    chunks = []
    result = zk.Provider.complete_stream(p, params("x", "y"), chunks.append)
    assert result.message.content == "x|y" and chunks == ["x|y"]  # single-chunk fallback
    chunks.clear()
    assert zk.Provider.complete_stream(Streaming(), params("x", "y"), chunks.append).message.content == "streamed"
    assert chunks == ["x", "y"]


@pytest.mark.parametrize("content, on_chunk, expected", [("", [].append, []), ("abc", None, None)])
def test_fallback_stream_skips_empty_content_or_callback(content, on_chunk, expected):
    class Fixed(zk.Provider):
        def complete(self, params):
            return completion(content)

    assert zk.Provider.complete_stream(Fixed(), zk.CompletionParams(), on_chunk).message.content == content


def test_base_provider_without_overrides():
    for p in (zk.Provider(), type("Nothing", (zk.Provider,), {})()):
        with pytest.raises(RuntimeError) as err:
            p.get_name()
        assert str(err.value) == PURE_VIRTUAL
        with pytest.raises(RuntimeError, match="does not implement complete"):
            p.complete(zk.CompletionParams())
        with pytest.raises(RuntimeError, match="does not implement complete"):
            p.complete_stream(zk.CompletionParams(), lambda c: None)


def test_super_complete_reaches_the_engine_default_without_recursion():
    calls = []

    class Base(zk.Provider):
        def complete(self, params):
            calls.append(1)
            return super().complete(params)

    with pytest.raises(RuntimeError, match="does not implement complete"):
        zk.Provider.complete(Base(), zk.CompletionParams())
    assert calls == [1]


def test_subclass_must_call_base_init():
    class NoInit(zk.Provider):
        def __init__(self):
            pass

    with pytest.raises(TypeError, match=r"Provider.__init__\(\) must be called when overriding __init__$"):
        NoInit()


@pytest.mark.parametrize("result, text", [(None, "Unable to cast Python instance of type <class 'NoneType'>"),
                                          (5, "Unable to cast Python instance of type <class 'int'>")])
def test_bad_results(result, text):
    class Bad(zk.Provider):
        def complete(self, params):
            return result

        def complete_stream(self, params, on_chunk):
            return result

        def get_name(self):
            return result

    for stream in (False, True):
        outcome = tk.complete_on_thread(Bad(), zk.CompletionParams(), stream=stream)
        # The binding library's text, with a note naming the method and what it must return.
        message = str(outcome["exception"]) if outcome["error"] == "python" else outcome["message"]
        assert message.startswith(text) and bool(message) == bool(text)
        method = "complete_stream(params, on_chunk)" if stream else "complete(params)"
        assert getattr(outcome.get("exception"), "__notes__", [None])[0] == (
            f"zelmarik: {method} of the Python provider Bad returned {type(result).__name__}; "
            "it must return a ChatCompletion")
    if result is not None:
        with pytest.raises(RuntimeError, match="^" + text):
            zk.Provider.complete(Bad(), zk.CompletionParams())
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type"):
        zk.Provider.get_name(Bad())


def test_get_name_takes_bytes_and_decodes_strictly():
    class Named(zk.Provider):
        def __init__(self, name):
            super().__init__()
            self.name = name

        def get_name(self):
            return self.name

    assert zk.Provider.get_name(Named(b"raw")) == "raw"
    with pytest.raises(UnicodeDecodeError):
        zk.Provider.get_name(Named(b"\xff"))


def test_override_gets_its_own_copy_of_the_parameters():
    seen = []

    class Keep(zk.Provider):
        def complete(self, params):
            seen.append(params)
            params.messages[0].content = "changed by provider"
            return completion("ok")

    p = params("original")
    zk.Provider.complete(Keep(), p)
    assert p.messages[0].content == "original" and seen[0] is not p


def test_python_exceptions_pass_through_unchanged():
    class Failing(zk.Provider):
        def complete(self, params):
            raise KeyError("missing")

    with pytest.raises(KeyError, match="missing"):
        zk.Provider.complete(Failing(), zk.CompletionParams())
    outcome = tk.complete_on_thread(Failing(), zk.CompletionParams())
    assert outcome["error"] == "python" and isinstance(outcome["exception"], KeyError)


# --- complete(messages, ...) ---------------------------------------------------


class Recorder(zk.Provider):
    def complete(self, params):
        self.params = params
        return completion("ok")


def test_complete_from_message_dicts():
    r = Recorder()
    msgs = [{"role": "user", "content": "hi", "image_urls": ["u"], "tool_calls": 5, "other": 1},
            [("role", "tool"), ("tool_call_id", b"c1"), ("tool_name", "t")],
            zk.ChatMessage(role="assistant", content="m")]
    tools = [{"name": "search", "parameters": {"type": "object"}}, zk.ChatTool(name="t2", description="d")]
    result = zk.Provider.complete(r, msgs, model="gpt", temperature=0.7, max_tokens=10, tools=tools)
    assert result.message.content == "ok"
    p = r.params
    assert (p.model, p.temperature, p.max_tokens, p.timeout_seconds) == ("gpt", 0.699999988079071, 10, -1)
    assert [(m.role, m.content, m.tool_call_id, m.tool_name, m.image_urls) for m in p.messages] == [
        ("user", "hi", "", "", []), ("tool", "", "c1", "t", []), ("assistant", "m", "", "", [])]
    assert [(t.name, t.description, t.parameters) for t in p.tools] == [
        ("search", "", {"type": "object"}), ("t2", "d", {})]
    zk.Provider.complete(r, [])
    assert len(r.params.messages) == 0 and r.params.model == "" and r.params.temperature == 0.699999988079071


def test_complete_from_messages_copies_records():
    r = Recorder()
    msg = zk.ChatMessage(role="user", content="before")
    zk.Provider.complete(r, zk.ChatMessageList([msg]))
    msg.content = "after"
    assert r.params.messages[0].content == "before"


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"messages": [5]}, TypeError),
        ({"messages": "hi"}, ValueError),
        ({"messages": [{"role": 5}]}, RuntimeError),
        ({"messages": [], "tools": [{"name": 1.5}]}, RuntimeError),
        ({"messages": [], "max_tokens": 2**31}, TypeError),
        ({"messages": {"role": "user"}}, TypeError),
        ({"messages": [], "temperature": "hot"}, TypeError),
    ],
)
def test_complete_from_messages_errors_before_the_call(kwargs, error):
    r = Recorder()
    with pytest.raises(error):
        zk.Provider.complete(r, **kwargs)
    assert not hasattr(r, "params")


# --- from an engine thread -------------------------------------------------------


@pytest.mark.asan
def test_engine_thread_calls_python_provider():
    p = Streaming()
    outcome = tk.complete_on_thread(p, params("a", "b"))
    assert outcome["error"] is None and outcome["completion"].message.content == "a|b"
    assert p.threads and p.threads[0] != threading.get_ident()
    outcome = tk.complete_on_thread(p, params("a", "b"), stream=True)
    assert outcome["completion"].message.content == "streamed" and outcome["chunks"] == ["a", "b"]
    assert tk.name_on_thread(p) == {"error": None, "name": "echo"}


@pytest.mark.asan
def test_engine_thread_stream_fallback_delivers_one_chunk():
    outcome = tk.complete_on_thread(Echo(), params("a", "b"), stream=True)
    assert outcome["completion"].message.content == "a|b" and outcome["chunks"] == ["a|b"]


@pytest.mark.asan
def test_engine_thread_without_overrides():
    outcome = tk.name_on_thread(zk.Provider())
    assert outcome["error"] == "other" and outcome["message"] == PURE_VIRTUAL


@pytest.mark.asan
def test_many_engine_threads_share_one_provider():
    p = Echo()
    results = []

    def call():
        results.append(tk.complete_on_thread(p, params("x"))["completion"].message.content)

    threads = [threading.Thread(target=call) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == ["x"] * 8


@pytest.mark.asan
def test_engine_thread_state_outlives_calls_but_not_the_thread():
    # The worker keeps one thread state for all its calls; when it ends while
    # the caller holds the interpreter lock and waits for it, it neither
    # deadlocks nor deletes the state itself: the main thread does once it has
    # let go of the lock and taken it back (time.sleep(0) does both).
    before = tk.thread_state_count()
    name, during = tk.name_then_end_under_lock(Echo())
    assert name == "echo" and during == before + 1
    for _ in range(100):
        time.sleep(0)
        if tk.thread_state_count() == before:
            break
    assert tk.thread_state_count() == before
    for _ in range(20):
        assert tk.complete_on_thread(Echo(), params("x"))["completion"].message.content == "x"
    for _ in range(100):
        time.sleep(0)
        if tk.thread_state_count() == before:
            break
    assert tk.thread_state_count() == before


@pytest.mark.asan
def test_chunk_callable_during_and_after_the_call():
    kept = []
    errors = []

    class Leaky(zk.Provider):
        def complete_stream(self, params, on_chunk):
            on_chunk("during")
            on_chunk(b"raw")
            try:
                on_chunk(5)
            except TypeError as e:
                errors.append(e)
            kept.append(on_chunk)
            return completion("done")

    outcome = tk.complete_on_thread(Leaky(), zk.CompletionParams(), stream=True)
    assert outcome["chunks"] == ["during", "raw"] and len(errors) == 1
    with pytest.raises(RuntimeError, match="after the complete_stream call"):
        kept[0]("late")


STREAMS = pytest.mark.parametrize("provider, chunks", [(Streaming, ["a", "b"]), (Echo, ["a|b"])],
                                  ids=["override", "fallback"])


@pytest.mark.asan
@STREAMS
def test_engine_chunk_callback_runs_without_the_lock(provider, chunks):
    # The adapter takes the lock for the Python side only: the engine's
    # callback, called from an engine thread, finds it free.
    outcome = tk.complete_on_thread(provider(), params("a", "b"), stream=True)
    assert outcome["error"] is None and outcome["chunks"] == chunks
    assert outcome["chunk_lock_held"] == [False] * len(chunks)


@pytest.mark.asan
@STREAMS
def test_caller_holding_the_lock_keeps_it_for_chunks(provider, chunks):
    got, held = tk.stream_holding_lock(provider(), params("a", "b"))
    assert got == chunks and held == [True] * len(chunks)


@pytest.mark.asan
def test_chunks_from_a_python_thread_racing_the_return():
    # A thread of the provider's own keeps calling on_chunk while
    # complete_stream returns: deliveries under way finish before the engine
    # callback goes, later ones are refused, and none is lost or reordered.
    class Racing(zk.Provider):
        def complete_stream(self, params, on_chunk):
            started = threading.Event()

            def pump():
                for i in range(1_000_000):
                    try:
                        on_chunk(str(i))
                    except RuntimeError as e:
                        self.refused = str(e)
                        return
                    started.set()

            self.pump = threading.Thread(target=pump)
            self.pump.start()
            started.wait(10)
            return completion("done")

    for _ in range(20):
        p = Racing()
        outcome = tk.complete_on_thread(p, zk.CompletionParams(), stream=True)
        p.pump.join(30)
        assert not p.pump.is_alive()
        n = len(outcome["chunks"])
        assert n >= 1 and outcome["chunks"] == [str(i) for i in range(n)]
        assert outcome["chunk_lock_held"] == [False] * n
        assert "after the complete_stream call" in p.refused


# --- rate limits -----------------------------------------------------------------


def rate_limited(**attrs):
    class Limited(zk.Provider):
        def complete(self, params):
            err = zk.RateLimitError("slow down")
            for k, v in attrs.items():
                setattr(err, k, v)
            if "retry_after_seconds" not in attrs:
                del err.retry_after_seconds
            raise err

        def complete_stream(self, params, on_chunk):
            raise zk.RateLimitError("stream limited", 3)

    return Limited()


@pytest.mark.asan
@pytest.mark.parametrize("attrs, retry_after", [({"retry_after_seconds": 7}, 7), ({}, -1),
                                                ({"retry_after_seconds": None}, -1),
                                                ({"retry_after_seconds": True}, 1)])
def test_python_rate_limit_reaches_the_engine(attrs, retry_after):
    outcome = tk.complete_on_thread(rate_limited(**attrs), zk.CompletionParams())
    assert outcome == {"error": "rate_limit", "message": "slow down", "retry_after": retry_after, "chunks": []}


@pytest.mark.parametrize("hint", [2.5, "7", 2**31])
def test_unconvertible_retry_after_fails_with_the_cast_error(hint):
    outcome = tk.complete_on_thread(rate_limited(retry_after_seconds=hint), zk.CompletionParams())
    assert outcome["error"] == "other"
    assert outcome["message"].startswith(f"Unable to cast Python instance of type {type(hint)}")


def test_rate_limit_in_complete_stream_stays_a_python_error():
    outcome = tk.complete_on_thread(rate_limited(), zk.CompletionParams(), stream=True)
    assert outcome["error"] == "python" and isinstance(outcome["exception"], zk.RateLimitError)


def test_rate_limit_subclass_is_mapped():
    class Sub(zk.RateLimitError):
        pass

    class P(zk.Provider):
        def complete(self, params):
            raise Sub("sub", 4)

    assert tk.complete_on_thread(P(), zk.CompletionParams())["retry_after"] == 4


@pytest.mark.parametrize("retry_after, expected", [(7, 7), (-1, None)])
def test_engine_rate_limit_reaches_python_as_the_package_error(retry_after, expected):
    with pytest.raises(zk.RateLimitError) as err:
        zk.Provider.complete(rate_limited(retry_after_seconds=retry_after), zk.CompletionParams())
    assert str(err.value) == "slow down" and err.value.retry_after_seconds == expected
    assert isinstance(err.value, RuntimeError)
    with pytest.raises(zk.RateLimitError) as err:
        tk.throw_rate_limit("engine says wait", retry_after)
    assert err.value.retry_after_seconds == expected


# --- lifetime ---------------------------------------------------------------------


@pytest.mark.asan
def test_holder_with_keep_alive_keeps_the_python_provider():
    p = Echo()
    ref = weakref.ref(p)
    holder = tk.hold_provider(p, keep_python_alive=True)
    del p
    gc.collect()
    assert ref() is not None
    assert holder.name_on_thread() == {"error": None, "name": "echo"}
    assert holder.complete_on_thread(params("q"))["completion"].message.content == "q"
    del holder
    gc.collect()
    assert ref() is None


@pytest.mark.asan
def test_adapter_outliving_its_python_object_falls_back():
    p = Echo()
    ref = weakref.ref(p)
    holder = tk.hold_provider(p, keep_python_alive=False)
    del p
    gc.collect()
    assert ref() is None
    assert holder.name_on_thread() == {"error": "other", "message": PURE_VIRTUAL}
    outcome = holder.complete_on_thread(params("q"))
    assert outcome["error"] == "other" and "does not implement complete" in outcome["message"]
    holder.release()


def test_parameter_copies_carry_the_engine_members():
    r = Recorder()
    result, use_count = tk.complete_with_engine_fields(r, {"response_format": {"type": "json"}})
    assert result.message.content == "ok"
    assert use_count == 2  # the copy the Python provider holds shares the caller's token
    extra, token_users = tk.params_engine_fields(r.params)
    assert extra == {"response_format": {"type": "json"}} and token_users == 1


# --- callback-thread provider ----------------------------------------------------------


@pytest.mark.asan
def test_callback_thread_provider():
    p = zk._zelmarik._CallbackThreadProvider()
    assert isinstance(p, zk.Provider)
    assert (p.worker_started_without_gil, p.worker_finished_without_gil) == (False, False)
    assert p.get_name() == "callback-thread-test"
    c = p.complete(zk.CompletionParams())
    assert (c.message.role, c.message.content, c.stop_reason) == ("assistant", "one-two", "unknown")
    assert (p.worker_started_without_gil, p.worker_finished_without_gil) == (False, False)
    seen = []
    result = p.complete_stream(zk.CompletionParams(), lambda s: seen.append((s, threading.get_ident())))
    assert [s for s, _ in seen] == ["one", "-", "two"]
    assert all(t != threading.get_ident() for _, t in seen)
    assert result.message.content == "one-two" and result.message.role == "assistant"
    assert p.worker_started_without_gil and p.worker_finished_without_gil


@pytest.mark.asan
def test_callback_thread_provider_with_bad_callbacks():
    p = zk._zelmarik._CallbackThreadProvider()
    assert p.complete_stream(zk.CompletionParams(), None).message.content == "one-two"

    calls = []

    def failing(s):
        calls.append(s)
        raise ValueError("callback failed")

    with pytest.raises(ValueError, match="callback failed"):
        p.complete_stream(zk.CompletionParams(), failing)
    assert calls == ["one"]
    assert p.worker_started_without_gil and p.worker_finished_without_gil


# --- Tool ---------------------------------------------------------------------------


def test_tool_is_opaque():
    assert zk.Tool.__doc__.startswith("Abstract callable tool.")
    with pytest.raises(TypeError, match="^zelmarik_engine._zelmarik.Tool: No constructor defined!$"):
        zk.Tool()

    class Sub(zk.Tool):
        pass

    with pytest.raises(TypeError):
        Sub()
    for name in ("get_name", "get_definition", "execute"):
        assert not hasattr(zk.Tool, name)
    assert not isinstance(object(), zk.Tool)


def test_registration_order_and_docs():
    assert zk.Provider.__doc__.startswith("Abstract LLM provider.")
    assert zk.Provider.__doc__.endswith(
        "Construct a concrete subclass directly, e.g. zelmarik_engine.llm.OpenAIProvider, when you want "
        "Zelmarik's built-in async HTTP path instead.")
    assert zk._zelmarik._CallbackThreadProvider.__doc__ is None
    assert zk.llm.Provider is zk.Provider and zk.llm.ChatMessage is zk.ChatMessage


def test_engine_defaults_build_on_complete():
    d = tk.provider_defaults()
    assert d["complete_async"] == d["complete_stream_async"] == d["invoke_streaming"] == d["invoke_plain"] == "m1"
    assert d["chunks"] == ["m1", "m1"]  # one chunk per streaming form, none from invoke without a callback
    assert d["chunks_for_empty_content"] == []
    assert "does not implement complete" in d["no_complete"]
    assert d["execute_async"] == "hi!"
