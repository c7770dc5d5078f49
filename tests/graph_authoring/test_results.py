"""Commands and node results: copies in, live list views out."""
import gc
import weakref

import pytest

import zelmarik_engine as zk

CW = zk.ChannelWrite


def test_command_updates_view():
    c = zk.Command("next")
    assert c.goto_node == "next" and len(c.updates) == 0
    view = c.updates
    assert c.updates is view
    w = CW("a", 1)
    view.append(w)
    w.value = 99  # appending copied it
    assert len(c.updates) == 1 and c.updates[0].value == 1
    c.updates[0].value = 5  # element views are live
    assert view[0].value == 5
    c.goto_node = b"other"
    assert c.goto_node == "other"


@pytest.mark.asan
def test_command_view_keeps_command_alive():
    c = zk.Command("n", [CW("a", 1)])
    ref = weakref.ref(c)
    view = c.updates
    del c
    gc.collect()
    assert ref() is not None and view[0].channel == "a"
    view.append(CW("b", 2))
    assert len(ref().updates) == 2
    del view
    gc.collect()
    assert ref() is None


def test_command_construction_copies():
    a, b = CW("a", 1), CW("b", 2)
    c = zk.Command("n", [a, b])
    a.value = 100
    assert [w.value for w in c.updates] == [1, 2]
    c2 = zk.Command(goto_node="n", updates=zk.ChannelWriteList([a]))
    assert c2.updates[0].value == 100
    for bad in ((a, b), [a, 1], None, [zk.Send("x")]):
        with pytest.raises(TypeError):
            zk.Command("n", bad)
    with pytest.raises(TypeError):
        zk.Command(None)
    with pytest.raises(AttributeError):
        c.extra = 1


def test_command_updates_assignment():
    first = zk.Command("a", [CW("x", 1)])
    second = zk.Command("b")
    earlier_view = second.updates
    second.updates = first.updates
    first.updates[0].value = 7
    first.updates.append(CW("y", 2))
    assert [w.value for w in second.updates] == [1]
    assert len(earlier_view) == 1  # views read earlier show the new content
    second.updates = second.updates  # its own view: unchanged
    assert [w.channel for w in second.updates] == ["x"]
    second.updates = [CW("z", 3), CW("q", 4)]
    assert [w.channel for w in earlier_view] == ["z", "q"]
    with pytest.raises(TypeError):
        second.updates = (CW("z", 3),)
    assert len(second.updates) == 2


def test_node_result_defaults():
    r1, r2 = zk.NodeResult(), zk.NodeResult()
    assert len(r1.writes) == 0 and len(r1.sends) == 0 and r1.command is None
    r1.writes.append(CW("a", 1))
    r1.sends.append(zk.Send("t"))
    assert len(r2.writes) == 0 and len(r2.sends) == 0
    assert len(zk.NodeResult().writes) == 0  # the default list is untouched


def test_node_result_copies_in():
    a, b = CW("a", 1), CW("b", 2)
    r = zk.NodeResult(writes=[a, b], sends=[zk.Send("t", {"i": 1})], command=zk.Command("n", [a]))
    a.value = 100
    assert [w.value for w in r.writes] == [1, 2]
    assert r.sends[0].input == {"i": 1}
    assert r.command.goto_node == "n" and r.command.updates[0].value == 1


def test_node_result_command_is_a_copy():
    r = zk.NodeResult(command=zk.Command("n"))
    c = r.command
    c.goto_node = "changed"
    assert r.command.goto_node == "n" and r.command is not r.command
    r.command = c
    assert r.command.goto_node == "changed"
    r.command = None
    assert r.command is None
    empty = zk.NodeResult()
    empty.command = None
    assert empty.command is None


def test_node_result_list_views():
    r = zk.NodeResult()
    writes = r.writes
    assert r.writes is writes
    writes.append(CW("a", 1))
    assert len(r.writes) == 1
    r.writes = [CW("b", 2), CW("c", 3)]
    assert [w.channel for w in writes] == ["b", "c"]
    r.sends = zk.SendList([zk.Send("x")])
    assert r.sends[0].target_node == "x"


@pytest.mark.parametrize(
    "kwargs",
    [{"writes": None}, {"writes": (CW("a", 1),)}, {"writes": [zk.Send("t")]}, {"sends": [CW("a", 1)]},
     {"sends": None}],
)
def test_node_result_list_type_errors(kwargs):
    with pytest.raises(TypeError):
        zk.NodeResult(**kwargs)
    r = zk.NodeResult()
    name, value = next(iter(kwargs.items()))
    with pytest.raises(TypeError):
        setattr(r, name, value)


@pytest.mark.parametrize("bad", [5, "n", CW("a", 1)])
def test_node_result_command_cast_errors(bad):
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
        zk.NodeResult(command=bad)
    r = zk.NodeResult(command=zk.Command("keep"))
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
        r.command = bad
    assert r.command.goto_node == "keep"


@pytest.mark.asan
def test_element_views_survive_list_replacement():
    r = zk.NodeResult(writes=[CW("a", 1)])
    element = r.writes[0]
    r.writes = [CW("b", 2)] * 100
    r.writes.clear()
    gc.collect()
    assert element.channel == "a"  # detached, still readable
    c = zk.Command("n", [CW("x", 1)])
    e = c.updates[0]
    c.updates = []
    assert e.channel == "x"
