"""Views of records (list elements, list members, predicate children) used by
a method that runs Python code first: an argument's __index__, an iteration,
a value's __str__, a list subclass converted to a list class. That code moves
or frees the element the view refers to; the method must act on the element
where it is afterwards (or on a copy), never on where it was."""

import pytest

import zelmarik_engine as zk

pytestmark = pytest.mark.asan


def regrow(lst, make, n=64):
    """Frees the storage of lst's elements: clears it, then grows it anew."""
    lst.clear()
    for _ in range(n):
        lst.append(make())


class Idx:
    """An index whose __index__ runs `effect` first."""

    def __init__(self, value, effect):
        self.value, self.effect = value, effect

    def __index__(self):
        self.effect()
        return self.value


class Text:
    """A dict value whose str() runs `effect` first."""

    def __init__(self, effect):
        self.effect = effect

    def __str__(self):
        self.effect()
        return "text"


def grow(msgs):
    """Grows msgs so that its elements (and their tool_calls lists) move."""
    return lambda: [msgs.append(zk.ChatMessage(role="x")) for _ in range(64)]


def tool_calls_of_a_moving_message():
    msgs = zk.ChatMessageList([zk.ChatMessage(role="a", tool_calls=[zk.ToolCall(id="0"), zk.ToolCall(id="1")])])
    return msgs, msgs[0].tool_calls


def case_extend_iteration_moves_the_owner():
    msgs, calls = tool_calls_of_a_moving_message()

    def items():
        for i in range(50):
            grow(msgs)()
            yield zk.ToolCall(id=f"n{i}")

    calls.extend(items())
    return len(msgs[0].tool_calls), 52


def case_extend_list_subclass_moves_the_owner():
    msgs, calls = tool_calls_of_a_moving_message()

    class Moving(list):
        def __iter__(self):
            grow(msgs)()
            return super().__iter__()

    calls.extend(Moving([zk.ToolCall(id="n")]))
    return [c.id for c in msgs[0].tool_calls], ["0", "1", "n"]


def case_extend_length_hint_moves_the_owner():
    msgs, calls = tool_calls_of_a_moving_message()

    class Hinting:
        def __length_hint__(self):
            grow(msgs)()
            return 1

        def __iter__(self):
            return iter([zk.ToolCall(id="n")])

    calls.extend(Hinting())
    return [c.id for c in msgs[0].tool_calls], ["0", "1", "n"]


def case_setitem_index_moves_the_owner():
    msgs, calls = tool_calls_of_a_moving_message()
    calls[Idx(1, grow(msgs))] = zk.ToolCall(id="new")
    return [c.id for c in msgs[0].tool_calls], ["0", "new"]


def case_getitem_index_moves_the_owner():
    msgs, calls = tool_calls_of_a_moving_message()
    return calls[Idx(1, grow(msgs))].id, "1"


def case_insert_index_moves_the_owner():
    msgs, calls = tool_calls_of_a_moving_message()
    calls.insert(Idx(0, grow(msgs)), zk.ToolCall(id="new"))
    return [c.id for c in msgs[0].tool_calls], ["new", "0", "1"]


def case_pop_index_moves_the_owner():
    msgs, calls = tool_calls_of_a_moving_message()
    popped = calls.pop(Idx(0, grow(msgs)))
    return (popped.id, [c.id for c in msgs[0].tool_calls]), ("0", ["1"])


def case_delitem_index_moves_the_owner():
    msgs, calls = tool_calls_of_a_moving_message()
    del calls[Idx(0, grow(msgs))]
    return [c.id for c in msgs[0].tool_calls], ["1"]


def case_tool_calls_setter_list_subclass_moves_the_message():
    msgs = zk.ChatMessageList([zk.ChatMessage(role="a")])
    message = msgs[0]

    class Moving(list):
        def __iter__(self):
            grow(msgs)()
            return super().__iter__()

    message.tool_calls = Moving([zk.ToolCall(id="t")])
    return [c.id for c in msgs[0].tool_calls], ["t"]


def case_image_urls_setter_iteration_moves_the_message():
    msgs = zk.ChatMessageList([zk.ChatMessage(role="a")])
    message = msgs[0]

    def urls():
        grow(msgs)()
        yield "u"

    message.image_urls = urls()
    return msgs[0].image_urls, ["u"]


def case_channel_write_value_str_frees_the_list():
    writes = zk.ChannelWriteList([zk.ChannelWrite("a", 1)])
    w = writes[0]
    w.value = {"k": Text(lambda: regrow(writes, lambda: zk.ChannelWrite("b", 2)))}
    return w.value, {"k": "text"}


def case_send_input_str_moves_the_element():
    sends = zk.SendList([zk.Send("a", {})])
    s = sends[0]
    s.input = {"k": Text(lambda: [sends.append(zk.Send("b", {})) for _ in range(64)])}
    return sends[0].input, {"k": "text"}


def case_chat_tool_parameters_str_moves_the_element():
    tools = zk.ChatToolList([zk.ChatTool("a")])
    t = tools[0]
    t.parameters = {"k": Text(lambda: [tools.append(zk.ChatTool("b")) for _ in range(64)])}
    return tools[0].parameters, {"k": "text"}


def predicate_with_children(n):
    root = zk.HookPredicate()
    children = []
    for i in range(n):
        child = zk.HookPredicate()
        child.pointer = f"/c{i}"
        children.append(child)
    root.children = children
    return root


def case_predicate_child_value_str_replaces_the_children():
    root = predicate_with_children(1)
    child = root.children[0]
    child.value = {"k": Text(lambda: setattr(root, "children", [zk.HookPredicate() for _ in range(64)]))}
    # The child left the tree when the children were replaced: it keeps its
    # own value, and the tree's new children are untouched.
    return (child.value, root.children[0].value), ({"k": "text"}, None)


def case_predicate_children_setter_iteration_replaces_the_children():
    outer = predicate_with_children(1)
    inner = outer.children[0]

    def items():
        outer.children = [zk.HookPredicate() for _ in range(64)]
        yield zk.HookPredicate()

    inner.children = items()
    return (len(inner.children), len(outer.children)), (1, 64)


def case_predicate_children_setter_items_nobody_else_keeps():
    class Fresh(list):
        """A sequence whose items exist only while they are read."""

        def __getitem__(self, i):
            child = zk.HookPredicate()
            child.pointer = f"/fresh{i}" + "-" * 1000
            return child

    root = zk.HookPredicate()
    root.children = Fresh([None] * 3)
    return [c.pointer[:7] for c in root.children], ["/fresh0", "/fresh1", "/fresh2"]


def case_a2a_message_parts_setter_length_replaces_the_history():
    task = zk.a2a.Task()
    task.history = [zk.a2a.Message() for _ in range(3)]
    message = task.history[0]

    class Parts(list):
        def __len__(self):
            task.history = [zk.a2a.Message() for _ in range(64)]
            return list.__len__(self)

    message.parts = Parts([zk.a2a.Part.text_part(f"p{i}") for i in range(3)])
    # The message left the history when it was replaced: it keeps its parts.
    return ([p.text for p in message.parts], len(task.history[0].parts)), (["p0", "p1", "p2"], 0)


# A record argument before an argument whose conversion runs Python code: the
# record is read as it is when the call is made, not where it was when its
# argument loaded.

def clear_owner(msgs):
    """Empties msgs: its elements leave it (their views keep their values)."""
    return msgs.clear


class Urls:
    """A sequence of one URL whose __len__ runs `effect` first."""

    def __init__(self, effect):
        self.effect = effect

    def __len__(self):
        self.effect()
        return 1

    def __getitem__(self, i):
        if i >= 1:
            raise IndexError(i)
        return "u"


def message_from_moving_tool_calls(effect_of, urls_of):
    msgs, calls = tool_calls_of_a_moving_message()
    made = zk.ChatMessage("assistant", "", calls, "", "", urls_of(effect_of(msgs)))
    return ([c.id for c in made.tool_calls], list(made.image_urls)), (["0", "1"], ["u"])


def generated_urls(effect):
    effect()
    yield "u"


def case_chat_message_tool_calls_before_urls_that_grow_the_owner():
    return message_from_moving_tool_calls(grow, Urls)


def case_chat_message_tool_calls_before_urls_that_clear_the_owner():
    return message_from_moving_tool_calls(clear_owner, Urls)


def case_chat_message_tool_calls_before_generated_urls_that_grow_the_owner():
    return message_from_moving_tool_calls(grow, generated_urls)


def case_chat_message_tool_calls_before_generated_urls_that_clear_the_owner():
    return message_from_moving_tool_calls(clear_owner, generated_urls)


def case_chat_message_keyword_tool_calls_before_urls_that_grow_the_owner():
    msgs, calls = tool_calls_of_a_moving_message()
    made = zk.ChatMessage(image_urls=Urls(grow(msgs)), tool_calls=calls, role="r")
    return [c.id for c in made.tool_calls], ["0", "1"]


def node_result_from_writes_before_moving_sends(effect_of):
    cmd = zk.Command("n", [zk.ChannelWrite("a", 1), zk.ChannelWrite("b", 2)])

    class Sends(list):
        def __iter__(self):
            effect_of(cmd.updates)()
            return super().__iter__()

    made = zk.NodeResult(cmd.updates, None, Sends([zk.Send("x")]))
    # The writes as they are when the result is made.
    return [w.channel for w in made.writes], [w.channel for w in cmd.updates]


def case_node_result_writes_before_sends_that_grow_the_owner():
    return node_result_from_writes_before_moving_sends(
        lambda updates: lambda: [updates.append(zk.ChannelWrite(f"w{i}", i)) for i in range(64)])


def case_node_result_writes_before_sends_that_clear_the_owner():
    return node_result_from_writes_before_moving_sends(lambda updates: updates.clear)


def case_artifact_size_setter_index_replaces_the_artifacts():
    op = zk.ArtifactOperation()
    op.artifacts = [zk.Artifact(identity=f"a{i}") for i in range(3)]
    artifact = op.artifacts[0]
    artifact.size_bytes = Idx(7, lambda: setattr(op, "artifacts", [zk.Artifact(identity="new")] * 64))
    # The artifact left the operation when it was replaced: the write went to it.
    return (artifact.identity, artifact.size_bytes, op.artifacts[0].size_bytes), ("a0", 7, 0)


def case_artifact_metadata_setter_str_replaces_the_artifacts():
    op = zk.ArtifactOperation()
    op.artifacts = [zk.Artifact(identity=f"a{i}") for i in range(3)]
    artifact = op.artifacts[0]
    artifact.metadata = {"k": Text(lambda: setattr(op, "artifacts", [zk.Artifact(identity="new")] * 64))}
    return (artifact.identity, artifact.metadata, op.artifacts[0].metadata), ("a0", {"k": "text"}, {})


CASES = [
    case_extend_iteration_moves_the_owner,
    case_extend_list_subclass_moves_the_owner,
    case_extend_length_hint_moves_the_owner,
    case_setitem_index_moves_the_owner,
    case_getitem_index_moves_the_owner,
    case_insert_index_moves_the_owner,
    case_pop_index_moves_the_owner,
    case_delitem_index_moves_the_owner,
    case_tool_calls_setter_list_subclass_moves_the_message,
    case_image_urls_setter_iteration_moves_the_message,
    case_channel_write_value_str_frees_the_list,
    case_send_input_str_moves_the_element,
    case_chat_tool_parameters_str_moves_the_element,
    case_predicate_child_value_str_replaces_the_children,
    case_predicate_children_setter_iteration_replaces_the_children,
    case_predicate_children_setter_items_nobody_else_keeps,
    case_a2a_message_parts_setter_length_replaces_the_history,
    case_chat_message_tool_calls_before_urls_that_grow_the_owner,
    case_chat_message_tool_calls_before_urls_that_clear_the_owner,
    case_chat_message_tool_calls_before_generated_urls_that_grow_the_owner,
    case_chat_message_tool_calls_before_generated_urls_that_clear_the_owner,
    case_chat_message_keyword_tool_calls_before_urls_that_grow_the_owner,
    case_node_result_writes_before_sends_that_grow_the_owner,
    case_node_result_writes_before_sends_that_clear_the_owner,
    case_artifact_size_setter_index_replaces_the_artifacts,
    case_artifact_metadata_setter_str_replaces_the_artifacts,
]


@pytest.mark.parametrize("case", CASES, ids=[c.__name__[len("case_"):] for c in CASES])
def test_a_view_is_found_again_after_python_code_ran(case):
    got, want = case()
    assert got == want


def ten():
    return zk.ToolCallList([zk.ToolCall(id=str(i)) for i in range(10)])


def ids(lst):
    return [c.id for c in lst]


# Slices are computed against the list's length once their bounds' __index__
# has run, as Python's own lists do.
@pytest.mark.parametrize("effect, index, want_read, want_after_del", [
    ("clear", lambda e: slice(Idx(2, e), None), [], []),
    ("clear", lambda e: slice(None, Idx(8, e)), [], []),
    ("clear", lambda e: slice(None, None, Idx(-1, e)), [], []),
    ("shrink", lambda e: slice(Idx(1, e), None), ["1", "2"], ["0"]),
    ("grow", lambda e: slice(Idx(9, e), None), ["9", "x", "x"], [str(i) for i in range(9)]),
], ids=["clear-start", "clear-stop", "clear-step", "shrink", "grow"])
def test_slices_use_the_length_after_the_bounds_ran(effect, index, want_read, want_after_del):
    def effect_on(lst):
        return {"clear": lst.clear,
                "shrink": lambda: [lst.pop() for _ in range(7)],
                "grow": lambda: [lst.append(zk.ToolCall(id="x")) for _ in range(2)]}[effect]

    lst = ten()
    assert ids(lst[index(effect_on(lst))]) == want_read

    lst = ten()
    del lst[index(effect_on(lst))]
    assert ids(lst) == want_after_del

    lst = ten()
    assigned = index(effect_on(lst))
    with pytest.raises(RuntimeError, match="different sizes"):
        lst[assigned] = [zk.ToolCall(id="y")] * (len(want_read) + 1)


def test_slice_assignment_counts_the_list_after_the_bounds_ran():
    lst = ten()
    lst[Idx(8, lambda: [lst.pop() for _ in range(7)]):] = []
    assert ids(lst) == ["0", "1", "2"]
    lst = ten()
    lst[slice(Idx(0, lst.clear), None)] = []
    assert ids(lst) == []
    lst = ten()
    lst[slice(Idx(1, lambda: [lst.pop() for _ in range(7)]), None)] = [zk.ToolCall(id="a"), zk.ToolCall(id="b")]
    assert ids(lst) == ["0", "a", "b"]
