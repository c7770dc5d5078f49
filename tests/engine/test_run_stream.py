"""run_stream: the events a stream mode admits, in order, and callbacks that
misbehave."""
import asyncio
import gc
import sys

import pytest

import zelmarik_engine as zk

from engine_helpers import graph, node_type, write
from resume_helpers import compile_with, new_thread

T = zk.GraphEvent.Type
M = zk.StreamMode


def token(text):
    e = zk.GraphEvent()
    e.type = T.LLM_TOKEN
    e.data = {"token": text}
    return e


def talker(node, inp):
    for piece in ("he", "llo"):
        inp.stream_cb(token(piece))
    return write("out", "hello")


def talk_graph():
    return graph({"talk": node_type(talker)}, [("__start__", "talk"), ("talk", "__end__")], {"out": {}})


def summary(events):
    return [(e.type, e.node_name, e.data) for e in events]


def test_every_event_in_order():
    events = []
    result = compile_with(talk_graph()).run_stream(zk.RunConfig(input={"q": 1}), events.append)
    assert result.output == {"out": "hello", "q": 1}
    assert summary(events) == [
        (T.CHANNEL_WRITE, "__start__", {"step": -1, "channel": "q", "value": 1, "mode": "REDUCE"}),
        (T.NODE_START, "talk", {"step": 0, "task": "talk", "attempt": 1}),
        (T.LLM_TOKEN, "", {"token": "he"}),
        (T.LLM_TOKEN, "", {"token": "llo"}),
        (T.NODE_END, "talk", {"writes": 1, "step": 0, "task": "talk", "attempt": 1}),
        (T.CHANNEL_WRITE, "talk", {"step": 0, "channel": "out", "value": "hello", "mode": "REDUCE"}),
        (T.CHANNEL_WRITE, "", {"step": 0, "values": {"out": "hello", "q": 1}}),
    ]


@pytest.mark.parametrize("mode, kinds", [
    (M.EVENTS, [T.NODE_START, T.NODE_END]),
    (M.TOKENS, [T.LLM_TOKEN, T.LLM_TOKEN]),
    (M.UPDATES, [T.CHANNEL_WRITE, T.CHANNEL_WRITE]),
    (M.VALUES, [T.CHANNEL_WRITE]),
    (M.DEBUG, [T.NODE_START, T.NODE_END]),
    (M.EVENTS | M.TOKENS, [T.NODE_START, T.LLM_TOKEN, T.LLM_TOKEN, T.NODE_END]),
])
def test_the_stream_mode_selects_the_events(mode, kinds):
    events = []
    compile_with(talk_graph()).run_stream(zk.RunConfig(input={"q": 1}, stream_mode=mode), events.append)
    assert [e.type for e in events] == kinds
    debug = [e.data.get("attempt") for e in events if e.type in (T.NODE_START, T.NODE_END)]
    assert all(a == (1 if mode == M.DEBUG else None) for a in debug)
    if mode == M.VALUES:
        assert events[0].node_name == "" and events[0].data == {"step": 0, "values": {"out": "hello", "q": 1}}


def test_interrupt_and_error_events():
    def ask(node, inp):
        raise zk.NodeInterrupt("why?", [1])

    events = []
    paused = compile_with(graph({"ask": node_type(ask)}, [("__start__", "ask")])).run_stream(
        zk.RunConfig(stream_mode=M.EVENTS), events.append)
    assert paused.interrupted
    assert summary(events) == [(T.NODE_START, "ask", {"step": 0, "task": "ask"}),
                               (T.INTERRUPT, "ask", {"reason": "why?", "value": [1]})]

    def broken(node, inp):
        raise KeyError("gone")

    events.clear()
    with pytest.raises(KeyError):
        compile_with(graph({"bad": node_type(broken)}, [("__start__", "bad")])).run_stream(
            zk.RunConfig(stream_mode=M.EVENTS), events.append)
    assert [e.type for e in events] == [T.NODE_START, T.ERROR]
    assert events[1].data["attempts"] == 1 and "gone" in events[1].data["error"]


def test_a_streamed_run_checkpoints_and_resumes_like_any_run():
    def ask(node, inp):
        if inp.ctx.resume_value is None:
            raise zk.NodeInterrupt("ok?")
        return write("out", inp.ctx.resume_value)

    engine = compile_with(graph({"ask": node_type(ask)}, [("__start__", "ask"), ("ask", "__end__")]),
                          zk.InMemoryCheckpointStore())
    thread = new_thread()
    events = []
    assert engine.run_stream(zk.RunConfig(thread, stream_mode=M.EVENTS), events.append).interrupted
    assert engine.resume(thread, "yes").output["out"] == "yes"
    assert [e.type for e in events] == [T.NODE_START, T.INTERRUPT]


def raising(event):
    raise ValueError("callback broke on " + str(event.type))


def exiting(event):
    sys.exit(7)


def interrupting(event):
    raise KeyboardInterrupt


@pytest.mark.parametrize("callback, shown", [(raising, "ValueError: callback broke"), (exiting, "SystemExit: 7"),
                                             (interrupting, "\nKeyboardInterrupt\n")])
def test_a_failing_callback_is_printed_and_the_run_goes_on(capfd, callback, shown):
    engine = compile_with(talk_graph())
    quiet = engine.run_stream(zk.RunConfig(input={"q": 1}), lambda e: None)
    loud = engine.run_stream(zk.RunConfig(input={"q": 1}), callback)
    assert (loud.output, loud.execution_trace) == (quiet.output, quiet.execution_trace)
    err = capfd.readouterr().err
    assert err.count(shown) == 7  # once per event
    assert "Traceback (most recent call last)" in err


@pytest.mark.parametrize("callback", [None, 42, "print"])
def test_the_callback_must_be_callable(callback):
    calls = []
    engine = compile_with(graph({"n": node_type(lambda node, inp: calls.append(1))}, [("__start__", "n")]))
    with pytest.raises(TypeError):
        engine.run_stream(zk.RunConfig(), callback)
    assert calls == []


def test_bound_methods_and_callable_objects_are_callbacks():
    class Sink:
        def __init__(self):
            self.events = []

        def __call__(self, event):
            self.events.append(event)

        def take(self, event):
            self.events.append(event)

    engine = compile_with(talk_graph())
    a, b = Sink(), Sink()
    engine.run_stream(zk.RunConfig(), a)
    engine.run_stream(zk.RunConfig(), b.take)
    assert summary(a.events) == summary(b.events) and len(a.events) == 6


def test_kept_events_stay_valid_after_the_run():
    kept = []
    compile_with(talk_graph()).run_stream(zk.RunConfig(), kept.append)
    assert [e.data.get("token") for e in kept if e.type == T.LLM_TOKEN] == ["he", "llo"]
    assert kept[-1].data["values"] == {"out": "hello"}


def test_stream_cb_is_none_outside_streaming_runs():
    seen = []
    engine = compile_with(graph({"n": node_type(lambda node, inp: seen.append(inp.stream_cb))},
                                [("__start__", "n")]))
    engine.run(zk.RunConfig())
    engine.run_stream(zk.RunConfig(), lambda e: None)
    assert seen[0] is None and callable(seen[1])


@pytest.mark.asan
def test_events_from_worker_threads_reach_the_callback():
    fan = node_type(lambda node, inp: [zk.Send("talk", {"i": i}) for i in range(6)])
    definition = graph({"fan": fan, "talk": node_type(talker)}, [("__start__", "fan"), ("talk", "__end__")])
    definition["nodes"][0]["targets"] = ["talk"]
    engine = compile_with(definition)
    engine.set_worker_count(3)
    events = []
    result = engine.run_stream(zk.RunConfig(stream_mode=M.TOKENS | M.EVENTS), events.append)
    assert result.execution_trace.count("talk") == 6
    assert sum(1 for e in events if e.type == T.LLM_TOKEN) == 12
    assert sum(1 for e in events if e.type == T.NODE_END) == 7


async def async_callback(event):
    raise AssertionError("never runs")


async def async_gen_callback(event):
    yield event


class AsyncCallable:
    async def __call__(self, event):
        raise AssertionError("never runs")


def run_stream_async(engine, config, callback):
    async def go():
        return await engine.run_stream_async(config, callback)
    return asyncio.run(go())


@pytest.mark.parametrize("callback, name", [(async_callback, "async_callback"),
                                            (async_gen_callback, "async_gen_callback"),
                                            (AsyncCallable(), "AsyncCallable")],
                         ids=["async def", "async generator", "async __call__"])
@pytest.mark.parametrize("method", ["run_stream", "run_stream_async"])
def test_an_async_callback_is_refused_before_the_run(method, callback, name):
    calls = []
    engine = compile_with(graph({"n": node_type(lambda node, inp: calls.append(1))}, [("__start__", "n")]))
    runner = engine.run_stream if method == "run_stream" else lambda c, cb: run_stream_async(engine, c, cb)
    with pytest.raises(TypeError) as caught:
        runner(zk.RunConfig(), callback)
    assert str(caught.value).startswith(f"zelmarik: GraphEngine.{method}(): the callback '{name}' is an async def "
                                        "function")
    assert calls == []


def never_awaited(recwarn, capfd):
    gc.collect()
    return [str(w.message) for w in recwarn if "never awaited" in str(w.message)] + \
        [line for line in capfd.readouterr().err.splitlines() if "never awaited" in line]


def test_a_callback_returning_a_coroutine_is_told_so_per_event(capfd, recwarn):
    result = compile_with(talk_graph()).run_stream(zk.RunConfig(input={"q": 1}), lambda e: async_callback(e))
    assert result.output == {"out": "hello", "q": 1}
    err = capfd.readouterr().err
    assert err.count("TypeError: zelmarik: the callback of GraphEngine.run_stream() returned the coroutine "
                     "'async_callback', which is not awaited") == 7
    assert never_awaited(recwarn, capfd) == []


def test_a_callback_returning_a_coroutine_is_reported_to_the_loop(capfd, recwarn):
    reported = []

    async def go():
        asyncio.get_running_loop().set_exception_handler(lambda loop, context: reported.append(context))
        return await compile_with(talk_graph()).run_stream_async(zk.RunConfig(input={"q": 1}),
                                                                 lambda e: async_callback(e))

    result = asyncio.run(go())
    assert result.output == {"out": "hello", "q": 1}
    assert len(reported) == 7
    assert all("returned the coroutine 'async_callback'" in str(c["exception"]) for c in reported)
    assert never_awaited(recwarn, capfd) == []
