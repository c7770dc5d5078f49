"""The a2a submodule: enumerations and records."""
import gc
import importlib
import pickle
import weakref

import pytest


def test_submodule(zk, a2a):
    assert a2a.__name__ == zk.__name__ + ".a2a"
    assert importlib.import_module(a2a.__name__) is a2a
    assert a2a.__file__ == zk.__file__
    assert a2a.__doc__.startswith("Agent-to-Agent protocol — call remote agents via JSON-RPC over Streamable HTTP. "
                                  "AgentCard discovery, message/send, tasks/get, tasks/cancel, as the A2A protocol defines them.")
    for name in ["TaskState", "Role", "Part", "Message", "Task", "AgentCard", "A2AClient"]:
        assert getattr(a2a, name).__module__ == a2a.__name__
    assert not hasattr(a2a, "Working") and not hasattr(a2a, "User")


# --- enumerations -----------------------------------------------------------

def test_task_state_members(a2a):
    names = ["Submitted", "Working", "InputRequired", "Completed", "Canceled", "Failed", "Rejected",
             "AuthRequired", "Unknown"]
    assert list(a2a.TaskState.__members__) == names
    assert [int(getattr(a2a.TaskState, n)) for n in names] == list(range(9))
    a2a.TaskState.__members__.clear()
    assert list(a2a.TaskState.__members__) == names
    assert a2a.TaskState.__doc__ == ("Lifecycle state of a Task, as the A2A protocol defines it (kebab-case strings on the "
                                     "wire).\n\n"
                                     "Members:" + "".join("\n\n  " + n for n in names))
    assert list(a2a.Role.__members__) == ["User", "Agent"]


def test_enum_equality(a2a):
    S, R = a2a.TaskState, a2a.Role
    assert S.Submitted != R.User and not (S.Submitted == R.User)
    assert S.Completed != 3 and not (S.Completed == 3)
    assert S.Completed != None  # noqa: E711
    assert S(3) == S.Completed and S(3) is not S.Completed
    assert S(value=3) == S.Completed
    assert S(R.Agent) == S.Working
    with pytest.raises(TypeError):
        S.Completed < S.Failed


def test_enum_values(a2a):
    s = a2a.TaskState.AuthRequired
    assert int(s) == 7 and hash(s) == 7 and s.value == 7
    assert list(range(10))[s] == 7
    assert (repr(s), str(s), s.name) == ("<TaskState.AuthRequired: 7>", "TaskState.AuthRequired", "AuthRequired")
    odd = a2a.TaskState(42)
    assert (odd.name, repr(odd)) == ("???", "<TaskState.???: 42>")
    assert a2a.TaskState(-1).name == "???"
    with pytest.raises(AttributeError):
        s.value = 1


@pytest.mark.parametrize("value", [2147483648, 2.0, "3", None])
def test_enum_refuses(a2a, value):
    with pytest.raises(TypeError):
        a2a.TaskState(value)


def test_enum_pickles(a2a):
    got = pickle.loads(pickle.dumps(a2a.Role.Agent))
    assert got == a2a.Role.Agent and got is not a2a.Role.Agent


# --- records ------------------------------------------------------------------

@pytest.mark.parametrize("kind, text, shown", [
    ("", "", "<a2a.Part kind=>"),
    ("text", "hi", '<a2a.Part kind=text text="hi">'),
    ("Text", "hi", "<a2a.Part kind=Text>"),
    ("text ", "hi", "<a2a.Part kind=text >"),
    ("data", "hidden", "<a2a.Part kind=data>"),
    ("text", "a" * 40, '<a2a.Part kind=text text="' + "a" * 40 + '">'),
    ("text", "a" * 41, '<a2a.Part kind=text text="' + "a" * 40 + '…">'),
    ("text", "a" * 39 + "é and more", '<a2a.Part kind=text text="' + "a" * 39 + '…">'),
    ("text", 'say "x"\nok', '<a2a.Part kind=text text="say "x"\nok">'),
])
def test_part_repr(a2a, kind, text, shown):
    p = a2a.Part()
    p.kind, p.text = kind, text
    assert repr(p) == shown


def test_text_part(a2a):
    p = a2a.Part.text_part("hello")
    assert (p.kind, p.text) == ("text", "hello")
    p.text = b"\xff"
    with pytest.raises(UnicodeDecodeError):
        p.text
    with pytest.raises(UnicodeDecodeError):
        repr(p)
    assert p.kind == "text"


def test_fresh_message(a2a):
    m = a2a.Message()
    assert (m.message_id, m.parts, m.task_id, m.context_id) == ("", [], "", "")
    assert m.role == a2a.Role.User and m.role is not m.role
    m.task_id = "t1"
    assert m.task_id == "t1"
    m.task_id = ""
    assert m.task_id == ""
    m.role = a2a.Role.Agent
    assert m.role == a2a.Role.Agent
    for bad in [1, None, a2a.TaskState.Working]:
        with pytest.raises(TypeError):
            m.role = bad
    with pytest.raises(TypeError):
        m.task_id = None
    assert m.role == a2a.Role.Agent


def test_message_parts(a2a):
    m = a2a.Message()
    m.parts.append(a2a.Part.text_part("lost"))
    assert m.parts == []
    given = a2a.Part.text_part("one")
    m.parts = [given]
    given.text = "changed outside"
    assert m.parts[0].text == "one"
    m.parts[0].text = "changed inside"
    assert m.parts[0].text == "changed inside"
    m.parts = (a2a.Part.text_part("a"), a2a.Part.text_part("b"))
    assert [p.text for p in m.parts] == ["a", "b"]
    m.parts = (a2a.Part.text_part(t) for t in "xy")
    assert [p.text for p in m.parts] == ["x", "y"]
    for bad in ["ab", b"ab", [a2a.Message()], [None], [a2a.Part(), 3]]:
        with pytest.raises(TypeError):
            m.parts = bad
    assert [p.text for p in m.parts] == ["x", "y"]


@pytest.mark.asan
def test_part_views_outlive_their_message(a2a):
    m = a2a.Message()
    m.parts = [a2a.Part.text_part("kept")]
    first = m.parts
    assert first[0] is m.parts[0]
    probe = weakref.ref(m)
    view = first[0]
    del m, first
    gc.collect()
    assert probe() is not None
    assert view.text == "kept"
    del view
    gc.collect()
    assert probe() is None


@pytest.mark.asan
def test_views_of_replaced_elements_stay_sound(a2a):
    m = a2a.Message()
    m.parts = [a2a.Part.text_part("old")]
    old = m.parts[0]
    m.parts = [a2a.Part.text_part("new")] * 50  # the old element leaves the list
    assert old.text == "old"
    old.text = "still mine"
    assert [p.text for p in m.parts][:1] == ["new"]
    assert old.text == "still mine"

    t = a2a.Task()
    msg = a2a.Message()
    msg.parts = [a2a.Part.text_part("deep")]
    t.history = [msg]
    hist = t.history[0]
    part = hist.parts[0]
    t.history = []
    assert hist.parts[0] is part
    assert part.text == "deep"


def test_fresh_task_and_history(a2a):
    t = a2a.Task()
    assert t.state == a2a.TaskState.Submitted and t.state is not t.state
    assert repr(t) == "<a2a.Task id= state=submitted>"
    with pytest.raises(AttributeError):
        t.state = a2a.TaskState.Completed
    t.id, t.context_id = "t-9", "c-1"
    msg = a2a.Message()
    msg.message_id = "m1"
    msg.parts = [a2a.Part.text_part("p")]
    t.history = [msg, a2a.Message()]
    t.history[0].message_id = "renamed"
    t.history[0].parts[0].text = "q"
    assert t.history[0].message_id == "renamed" and t.history[0].parts[0].text == "q"
    assert msg.message_id == "m1"
    assert repr(t) == "<a2a.Task id=t-9 state=submitted>"


@pytest.mark.asan
def test_nested_views_keep_the_task(a2a):
    t = a2a.Task()
    msg = a2a.Message()
    msg.parts = [a2a.Part.text_part("inner")]
    t.history = [msg]
    probe = weakref.ref(t)
    part = t.history[0].parts[0]
    del t, msg
    gc.collect()
    assert probe() is not None
    assert part.text == "inner"
    del part
    gc.collect()
    assert probe() is None


def test_fresh_agent_card(a2a):
    c = a2a.AgentCard()
    assert c.preferred_transport == "JSONRPC"
    assert (c.name, c.url, c.skills, c.streaming, c.default_input_modes) == ("", "", [], False, [])
    assert repr(c) == "<a2a.AgentCard name= url= skills=[0]>"
    for name in ["name", "skills", "streaming"]:
        with pytest.raises(AttributeError):
            setattr(c, name, None)
