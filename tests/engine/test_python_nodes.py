"""Python graph nodes: result shapes, interrupts and the NodeInput views."""

import gc
import time
import weakref

import pytest

import zelmarik_engine as zk
from engine_helpers import chain, compile_graph, graph, node_type, run, write

SHAPE_TEXT = ("run(input) must return an iterable of ChannelWrite, a NodeResult, a Command, a Send, or None; "
              "got <class 'int'>")
LIST_TEXT = "run(input) result list must contain ChannelWrite / Send / Command instances; got "
MULTI_TEXT = "run(input) returned multiple Command instances; only one is allowed per node."


def _returning(value_factory):
    return node_type(lambda node, input: value_factory())


def _empty_generator():
    yield from ()


@pytest.mark.parametrize("make", [lambda: None, lambda: [], lambda: (), lambda: {}, lambda: "",
                                  _empty_generator, lambda: zk.NodeResult()])
def test_empty_results(make):
    result = run(chain(_returning(make)), {"x": 1})
    assert result.output == {"x": 1}
    assert result.execution_trace == ["n0"]


@pytest.mark.parametrize(
    "make, text",
    [
        (lambda: 5, SHAPE_TEXT),
        (lambda: [zk.ChannelWrite("a", 1), 1], LIST_TEXT + "<class 'int'>"),
        (lambda: "ab", LIST_TEXT + "<class 'str'>"),
        (lambda: [zk.NodeResult()], LIST_TEXT + "<class 'zelmarik_engine._zelmarik.NodeResult'>"),
        (lambda: [zk.ChannelWrite("a", 1), zk.Command("__end__"), zk.Command("__end__")], MULTI_TEXT),
    ],
)
def test_result_shape_errors(make, text):
    with pytest.raises(TypeError) as err:
        run(chain(_returning(make)))
    assert str(err.value) == text
    assert err.value.node_name == "n0" and err.value.attempts == 1


def test_mixed_list_gives_command_send_and_write():
    seen = []
    target = node_type(lambda node, input: seen.append(input.state.get("item")))

    def mixed(node, input):
        return [zk.Send("t", {"item": 7}), zk.ChannelWrite("w", 1), zk.Command("t", [zk.ChannelWrite("c", 2)])]

    defn = graph({"src": node_type(mixed), "t": target}, [("__start__", "src")])
    result = run(defn)
    assert result.output["w"] == 1 and result.output["c"] == 2
    assert result.execution_trace == ["src", "t", "t"]
    assert sorted(seen, key=str) == [7, None]


def test_returned_objects_are_copied():
    kept = []

    def mutate_later(node, input):
        w = zk.ChannelWrite("x", 1)
        kept.append(w)
        return w

    def change(node, input):
        kept[0].value = 99
        return None

    result = run(chain(node_type(mutate_later), node_type(change)))
    assert result.output["x"] == 1


def test_channel_write_list_result():
    def from_result(node, input):
        r = zk.NodeResult([zk.ChannelWrite("a", 1), zk.ChannelWrite("b", 2)])
        return r.writes

    assert run(chain(node_type(from_result))).output == {"a": 1, "b": 2}


@pytest.mark.asan
def test_node_input_views_are_revoked_after_the_call():
    stash = []

    def keep(node, input):
        stash.append((input, input.state, input.ctx))
        assert input.state is input.state
        return None

    run(chain(node_type(keep)))
    node_input, state, ctx = stash[0]
    for use in (lambda: node_input.state, lambda: state.get("x"), lambda: ctx.step):
        with pytest.raises(ReferenceError):
            use()


def _read(view):
    if isinstance(view, zk.NodeInput):
        return view.state
    if isinstance(view, zk.GraphState):
        return view.get("v")
    return view.step


@pytest.mark.asan
@pytest.mark.parametrize(
    "keep",
    [lambda i: i, lambda i: i.state, lambda i: i.ctx, lambda i: weakref.ref(i), lambda i: weakref.ref(i.state),
     lambda i: weakref.ref(i.ctx)],
    ids=["input", "state", "ctx", "weak input", "weak state", "weak ctx"],
)
def test_views_kept_by_one_call_stay_revoked_in_later_calls(keep):
    # The same node object called again and again (later runs of one engine):
    # what one call kept never sees a later call's records.
    kept, seen, alive = [], [], []

    def node(n, input):  # noqa: A002
        seen.append((input.state.get("v"), input.ctx.thread_id))
        for k in kept:
            view = k() if isinstance(k, weakref.ref) else k
            if view is None:
                continue
            try:
                alive.append(_read(view))
            except ReferenceError:
                pass
        if len(seen) == 2:
            kept.append(keep(input))
        return write("out", input.state.get("v"))

    engine = compile_graph(chain(node_type(node)))
    for i in range(5):
        assert engine.run(zk.RunConfig(f"t{i}", {"v": i})).output["out"] == i
    assert seen == [(i, f"t{i}") for i in range(5)]
    assert alive == []


@pytest.mark.asan
def test_one_node_object_in_concurrent_tasks_reads_its_own_input():
    def fan(n, input):  # noqa: A002
        return [zk.Send("t", {"i": i}) for i in range(24)]

    def task(n, input):  # noqa: A002
        state = input.state
        time.sleep(0.001)  # lets the other tasks of the step in
        return write("done", [(state.get("i"), input.state.get("i"))])

    defn = graph({"fan": node_type(fan), "t": node_type(task)}, [("__start__", "fan")],
                 channels={"done": {"reducer": "append", "default": []}})
    defn["nodes"][0]["targets"] = ["t"]
    engine = compile_graph(defn)
    engine.set_worker_count(4)
    for _ in range(3):
        done = engine.run(zk.RunConfig()).output["done"]
        assert sorted(done) == [[i, i] for i in range(24)]


def test_written_values_are_taken_once_nothing_else_holds_them():
    # A write the node made fresh, alone or in a fresh list or tuple, and
    # writes that Python code still holds afterwards: each lands as written,
    # and the held ones keep their values.
    held = zk.ChannelWrite("h", {"k": [1, 2]})
    held_list = [zk.ChannelWrite("l", "x" * 100)]
    results = iter([
        lambda: zk.ChannelWrite("a", {"deep": [1, {"x": "y"}]}),
        lambda: [zk.ChannelWrite("b", [1, 2, 3]), zk.ChannelWrite("c", "text")],
        lambda: (zk.ChannelWrite("d", 1.5),),
        lambda: held,
        lambda: held_list,
    ])

    def node(n, input):  # noqa: A002
        return next(results)()

    engine = compile_graph(chain(*[node_type(node)] * 5))
    out = engine.run(zk.RunConfig()).output
    assert out == {"a": {"deep": [1, {"x": "y"}]}, "b": [1, 2, 3], "c": "text", "d": 1.5, "h": {"k": [1, 2]},
                   "l": "x" * 100}
    assert held.value == {"k": [1, 2]} and held_list[0].value == "x" * 100


@pytest.mark.asan
def test_result_list_changed_by_a_type_check_is_read_safely():
    # isinstance() reads __class__, which a hostile item can make run code
    # that empties the very list being read.
    returned = []

    class Sneaky:
        @property
        def __class__(self):  # noqa: PLE0307
            returned.clear()
            return Sneaky

    def node(n, input):  # noqa: A002
        returned[:] = [zk.ChannelWrite("a", 1), Sneaky(), zk.ChannelWrite("b", 2), zk.ChannelWrite("c", 3)]
        return returned

    with pytest.raises(TypeError, match="result list must contain"):
        run(chain(node_type(node)))


def test_state_reads_the_step_start_state():
    seen = []

    def a(node, input):
        seen.append(("a", input.state.get("v")))
        return write("v", "from a")

    def b(node, input):
        seen.append(("b", input.state.get("v")))
        return write("w", "from b")

    defn = graph({"a": node_type(a), "b": node_type(b)}, [("__start__", "a"), ("__start__", "b")])
    result = run(defn, {"v": "input"})
    assert sorted(seen) == [("a", "input"), ("b", "input")]
    assert result.output == {"v": "from a", "w": "from b"}


def test_get_name_is_not_needed_to_run_but_errors_surface():
    class NoRun:
        def get_name(self):
            return "x"

    zk.NodeFactory.register_type("no_run_node", lambda name, cfg, ctx: NoRun())
    zk.NodeFactory.register_type("none_node", lambda name, cfg, ctx: None)
    for t in ("no_run_node", "none_node"):
        with pytest.raises(AttributeError) as err:
            run(chain(t))
        assert err.value.node_name == "n0"


class _Interrupt(zk.NodeInterrupt):
    pass


class _Bare(zk.NodeInterrupt):
    def __init__(self):
        Exception.__init__(self)


@pytest.mark.parametrize(
    "make, reason, value",
    [
        (lambda: zk.NodeInterrupt("approve?", {"amount": 5}), "approve?", {"amount": 5}),
        (lambda: _Interrupt(3, None), "3", None),
        (lambda: _Bare(), "", None),
    ],
)
def test_node_interrupt(make, reason, value):
    after = []

    def stop(node, input):
        raise make()

    defn = chain(node_type(lambda n, i: write("x", 1)), node_type(stop), node_type(lambda n, i: after.append(1)))
    result = run(defn)
    assert result.interrupted
    assert result.interrupt_node == "n1"
    assert result.interrupt_value == {"reason": reason, "value": value}
    assert result.output == {"x": 1}
    assert after == []


class _Unreadable(zk.NodeInterrupt):
    """An interrupt whose `broken` attribute raises when read."""

    broken = None

    def __init__(self):
        Exception.__init__(self, "unreadable")

    def __getattribute__(self, name):
        if name == type(self).broken:
            raise LookupError(f"cannot read {name}")
        return object.__getattribute__(self, name)


class _NoReason(_Unreadable):
    broken = "reason"


class _NoValue(_Unreadable):
    broken = "value"


class _StrRaises:
    def __str__(self):
        raise LookupError("cannot read reason")


@pytest.mark.parametrize("make, what", [
    (_NoReason, "reason"),
    (_NoValue, "value"),
    (lambda: zk.NodeInterrupt(_StrRaises()), "reason"),
], ids=["reason getter", "value getter", "reason str"])
def test_an_interrupt_whose_reason_or_value_cannot_be_read_fails_with_that_error(make, what):
    def stop(node, input):
        raise make()

    with pytest.raises(LookupError, match=f"cannot read {what}") as caught:
        run(chain(node_type(stop)))
    assert f"zelmarik: raised while reading the {what} of the NodeInterrupt the node raised" in caught.value.__notes__


def test_interrupt_from_a_generator_result():
    def gen(node, input):
        def items():
            yield zk.ChannelWrite("a", 1)
            raise zk.NodeInterrupt("mid", [1])
        return items()

    result = run(chain(node_type(gen)))
    assert result.interrupted and result.interrupt_value == {"reason": "mid", "value": [1]}
    assert result.output == {}


def test_interrupt_leaves_the_step_uncommitted():
    def ok(node, input):
        return write("ok", True)

    def stop(node, input):
        raise zk.NodeInterrupt("wait")

    defn = graph({"a": node_type(ok), "b": node_type(stop)}, [("__start__", "a"), ("__start__", "b")])
    result = run(defn)
    assert result.interrupted and result.interrupt_node == "b"
    assert result.output == {}
    assert sorted(result.execution_trace) == ["a", "b"]
