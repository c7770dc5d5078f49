"""The opaque record lists: Python-list behaviour, live views inside records,
and element views that stay sound while their list changes."""

import gc
import weakref

import pytest

import zelmarik_engine as zk

LIST_CLASSES = [
    (zk.ChatMessageList, lambda i: zk.ChatMessage(role=f"r{i}", content=f"c{i}"), lambda x: x.content),
    (zk.ChatToolList, lambda i: zk.ChatTool(name=f"t{i}"), lambda x: x.name),
    (zk.ToolCallList, lambda i: zk.ToolCall(id=f"id{i}"), lambda x: x.id),
]


def values(lst, key):
    return [key(x) for x in lst]


@pytest.fixture(params=LIST_CLASSES, ids=lambda p: p[0].__name__)
def kind(request):
    return request.param


def make(kind, n):
    cls, elem, _ = kind
    return cls([elem(i) for i in range(n)])


def test_docstrings_and_module_locality():
    assert zk.ChatMessageList.__doc__.startswith("List of ChatMessage. Behaves like a Python list")
    assert "\u2014 so ``params.messages.append(msg)`` mutates ``params``." in zk.ChatMessageList.__doc__
    for cls, name in [(zk.ChatToolList, "ChatTool"), (zk.ToolCallList, "ToolCall")]:
        assert cls.__doc__ == f"List of {name}. Same live-mutation semantics as ChatMessageList."


@pytest.mark.parametrize(
    "n, index, expected",
    [(5, slice(None, None, 2), [1, 3]), (3, slice(None, None, -1), []), (5, slice(None, None, -2), [1, 3]),
     (5, slice(1, 4), [0, 4]), (5, slice(4, 0, -3), [0, 2, 3]), (5, 1, [0, 2, 3, 4]), (5, -1, [0, 1, 2, 3])],
)
def test_delete_items_and_slices(kind, n, index, expected):
    lst = make(kind, n)
    del lst[index]
    key = kind[2]
    full = make(kind, n)
    assert values(lst, key) == [key(full[i]) for i in expected]


@pytest.mark.parametrize("index", [5, -6, 100])
def test_index_out_of_range(kind, index):
    lst = make(kind, 5)
    for op in (lambda: lst[index], lambda: lst.pop(index), lambda: lst.__delitem__(index),
               lambda: lst.__setitem__(index, kind[1](9))):
        with pytest.raises(IndexError) as err:
            op()
        assert str(err.value) == ""
    assert len(lst) == 5


def test_empty_pop_and_truthiness(kind):
    cls, elem, key = kind
    lst = cls()
    assert not lst and len(lst) == 0
    with pytest.raises(IndexError):
        lst.pop()
    lst.append(elem(1))
    assert lst


@pytest.mark.parametrize("pos, expected", [(3, [0, 1, 2, 9]), (0, [9, 0, 1, 2]), (-1, [0, 1, 9, 2]), (-3, [9, 0, 1, 2])])
def test_insert_positions(kind, pos, expected):
    cls, elem, key = kind
    lst = make(kind, 3)
    lst.insert(pos, elem(9))
    assert values(lst, key) == [key(elem(i)) for i in expected]


@pytest.mark.parametrize("pos", [-100, 4])
def test_insert_outside_raises(kind, pos):
    lst = make(kind, 3)
    with pytest.raises(IndexError):
        lst.insert(pos, kind[1](9))
    assert len(lst) == 3


def test_slice_assignment(kind):
    cls, elem, key = kind
    lst = make(kind, 4)
    lst[1:3] = [elem(7), elem(8)]
    assert values(lst, key) == [key(elem(i)) for i in (0, 7, 8, 3)]
    lst[::-2] = cls([elem(5), elem(6)])
    assert values(lst, key) == [key(elem(i)) for i in (0, 6, 8, 5)]
    with pytest.raises(RuntimeError) as err:
        lst[0:2] = [elem(1), elem(2), elem(3)]
    assert str(err.value) == "Left and right hand size of slice assignment have different sizes!"
    assert values(lst, key) == [key(elem(i)) for i in (0, 6, 8, 5)]
    lst[:] = lst  # assigning a list to all of itself leaves it as it was
    assert values(lst, key) == [key(elem(i)) for i in (0, 6, 8, 5)]


def test_slices_and_pop_give_independent_copies(kind):
    cls, elem, key = kind
    lst = make(kind, 4)
    part = lst[1:3]
    assert type(part) is cls and values(part, key) == [key(elem(1)), key(elem(2))]
    part.clear()
    assert len(lst) == 4
    last = lst.pop()
    first = lst.pop(0)
    assert key(last) == key(elem(3)) and key(first) == key(elem(0)) and len(lst) == 2


def test_copy_constructor_and_extend(kind):
    cls, elem, key = kind
    src = make(kind, 2)
    copy = cls(src)
    assert len(copy) == 2
    copy.append(elem(5))
    assert len(src) == 2
    src.extend(src)  # extending a list with itself doubles it
    assert values(src, key) == [key(elem(i)) for i in (0, 1, 0, 1)]
    src.extend(x for x in [elem(8)])
    assert key(src[-1]) == key(elem(8))


def test_extend_with_a_bad_item_removes_what_it_appended(kind):
    cls, elem, key = kind
    lst = make(kind, 2)
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type"):
        lst.extend([elem(5), elem(6), 42])
    assert values(lst, key) == [key(elem(0)), key(elem(1))]


def test_extend_keeps_items_when_the_iterable_itself_fails(kind):
    cls, elem, key = kind

    def items():
        yield elem(5)
        raise ValueError("boom")

    lst = cls()
    with pytest.raises(ValueError):
        lst.extend(items())
    assert values(lst, key) == [key(elem(5))]


def test_constructor_takes_any_iterable_of_elements(kind):
    cls, elem, key = kind
    assert values(cls((elem(0), elem(1))), key) == [key(elem(0)), key(elem(1))]
    assert len(cls(())) == 0
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        cls(None)
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type <class 'str'>"):
        cls("text")


def test_implicit_conversion_accepts_lists_only():
    msg = zk.ChatMessage(role="user")
    params = zk.CompletionParams(messages=[msg])
    assert len(params.messages) == 1

    class MyList(list):
        pass

    assert len(zk.CompletionParams(messages=MyList([msg, msg])).messages) == 2
    for bad in [(msg,), (m for m in [msg]), [msg, 1], None]:
        with pytest.raises(TypeError, match="incompatible"):
            zk.CompletionParams(messages=bad)


def test_equality_membership_and_repr_are_pythons_defaults():
    a = zk.ChatMessageList([zk.ChatMessage(role="x")])
    b = zk.ChatMessageList([zk.ChatMessage(role="x")])
    assert a != b and a == a
    assert not hasattr(a, "count") and not hasattr(a, "remove")
    assert a[0] not in b  # elements compare by identity
    assert repr(a).startswith("<zelmarik_engine._zelmarik.ChatMessageList object at")


def test_copies_in_and_views_out():
    params = zk.CompletionParams()
    msg = zk.ChatMessage(role="user", content="hi")
    params.messages.append(msg)
    msg.content = "changed"
    assert params.messages[0].content == "hi"
    params.messages[0].content = "edited"
    assert params.messages[0].content == "edited"
    assert [m.content for m in params.messages] == ["edited"]


def test_live_view_of_a_record_list():
    params = zk.CompletionParams()
    view = params.messages
    params.messages.append(zk.ChatMessage(role="user"))
    assert len(view) == 1 and params.messages is view
    params.messages = [zk.ChatMessage(role="a"), zk.ChatMessage(role="b")]
    assert [m.role for m in view] == ["a", "b"]
    params.messages = view  # assigning the list to itself changes nothing
    assert [m.role for m in view] == ["a", "b"]


def test_view_keeps_its_record_alive():
    params = zk.CompletionParams(messages=[zk.ChatMessage(role="a")])
    ref = weakref.ref(params)
    view = params.messages
    elem = view[0]
    del params, view
    gc.collect()
    assert ref() is not None
    assert elem.role == "a"
    del elem
    gc.collect()
    assert ref() is None


# --- element views while the list changes ------------------------------------


@pytest.mark.asan
def test_stale_element_view_after_growth_and_clear():
    lst = zk.ChatMessageList([zk.ChatMessage(role="r", content="first")])
    elem = lst[0]
    lst.extend([zk.ChatMessage(content="x")] * 1000)
    # the element moved when the list grew; its view followed it
    assert elem.content == "first" and elem is lst[0]
    elem.content = "still live"
    assert lst[0].content == "still live"
    lst.clear()
    # the element left the list; its view keeps the last value on its own
    assert elem.content == "still live" and elem.role == "r"
    elem.content = "detached"
    assert len(lst) == 0
    lst.append(zk.ChatMessage(content="new"))
    assert lst[0] is not elem and lst[0].content == "new" and elem.content == "detached"


@pytest.mark.asan
@pytest.mark.parametrize(
    "change, survivor_index",
    [
        (lambda l: l.insert(0, zk.ChatMessage(content="n")), 3),
        (lambda l: l.append(zk.ChatMessage(content="n")), 2),
        (lambda l: l.extend([zk.ChatMessage()] * 50), 2),
        (lambda l: l.__delitem__(0), 1),
        (lambda l: l.__delitem__(slice(0, 2)), 0),
        (lambda l: l.pop(1), 1),
        (lambda l: l.insert(-1, zk.ChatMessage(content="n")), 2),
    ],
)
def test_element_views_follow_their_element(change, survivor_index):
    lst = zk.ChatMessageList([zk.ChatMessage(content=f"c{i}") for i in range(4)])
    views = [lst[i] for i in range(4)]
    change(lst)
    tracked = views[2]
    assert tracked.content == "c2" and lst[survivor_index] is tracked
    tracked.content = "through the view"
    assert lst[survivor_index].content == "through the view"
    for v in views:
        assert v.content.startswith("c") or v is tracked


@pytest.mark.asan
@pytest.mark.parametrize(
    "change",
    [
        lambda l: l.clear(),
        lambda l: l.pop(),
        lambda l: l.__delitem__(-1),
        lambda l: l.__delitem__(slice(None, None, -1)),
        lambda l: l.__setitem__(-1, zk.ChatMessage(content="new")),
        lambda l: l.__setitem__(slice(2, 4), [zk.ChatMessage(content="a"), zk.ChatMessage(content="b")]),
    ],
)
def test_removed_or_overwritten_elements_keep_their_value(change):
    lst = zk.ChatMessageList([zk.ChatMessage(content=f"c{i}") for i in range(4)])
    last = lst[3]
    last.tool_calls.append(zk.ToolCall(id="t"))
    calls = last.tool_calls
    call = calls[0]
    change(lst)
    assert last.content == "c3" and last.tool_calls is calls and call.id == "t"
    assert all(m is not last for m in lst)
    call.id = "changed"
    assert last.tool_calls[0].id == "changed"


@pytest.mark.asan
def test_nested_views_survive_outer_and_inner_changes():
    params = zk.CompletionParams()
    params.messages.append(zk.ChatMessage(content="m0"))
    calls = params.messages[0].tool_calls
    calls.append(zk.ToolCall(id="a"))
    call = calls[0]
    params.messages.extend([zk.ChatMessage()] * 300)  # outer list reallocates
    params.messages.insert(0, zk.ChatMessage(content="front"))
    assert calls is params.messages[1].tool_calls and call is calls[0]
    calls.extend([zk.ToolCall(id="x")] * 300)  # inner list reallocates
    assert call.id == "a" and call is params.messages[1].tool_calls[0]
    params.messages[1].tool_calls = [zk.ToolCall(id="replaced")]
    assert call.id == "a" and calls[0].id == "replaced" and len(calls) == 1
    params.messages = []
    assert len(calls) == 1 and calls[0].id == "replaced"
    del params
    gc.collect()
    assert calls[0].id == "replaced" and call.id == "a"


@pytest.mark.asan
def test_iteration_while_the_list_changes():
    lst = zk.ChatMessageList([zk.ChatMessage(content=str(i)) for i in range(3)])
    seen = []
    for m in lst:
        seen.append(m.content)
        if len(lst) < 6:
            lst.append(zk.ChatMessage(content=f"added{len(lst)}"))
    assert seen == ["0", "1", "2", "added3", "added4", "added5"]
    it = iter(lst)
    next(it)
    lst.clear()
    with pytest.raises(StopIteration):
        next(it)


@pytest.mark.asan
def test_iterator_keeps_the_list_alive():
    params = zk.CompletionParams(messages=[zk.ChatMessage(content="a"), zk.ChatMessage(content="b")])
    it = iter(params.messages)
    del params
    gc.collect()
    assert [m.content for m in it] == ["a", "b"]


# Views are found either position by position or by one pass over all live
# objects, whichever is cheaper; a crowd of unrelated objects selects the first.
@pytest.mark.asan
@pytest.mark.parametrize("crowd", [0, 20_000], ids=["few-objects", "many-objects"])
def test_many_views_under_churn(crowd):
    others = [zk.ToolCall() for _ in range(crowd)]
    lst = zk.ChatMessageList()
    kept = []
    for round_ in range(30):
        lst.extend([zk.ChatMessage(content=f"{round_}-{i}") for i in range(100)])
        kept.extend((lst[i], lst[i].content) for i in range(0, len(lst), 7))
        kept.extend((lst[i].tool_calls, None) for i in range(3, len(lst), 11))
        del lst[::3]
        lst.insert(1, zk.ChatMessage(content="ins"))
        lst[5] = zk.ChatMessage(content="set")
        if round_ % 5 == 4:
            lst.clear()
    for view, content in kept:
        if content is None:
            view.append(zk.ToolCall(id="x"))
            assert view[-1].id == "x"
        else:
            assert view.content in (content, "ok")
            view.content = "ok"
    assert len(others) == crowd
