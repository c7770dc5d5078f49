"""NodeContext: defaults, the provider keep-alive, extra_config conversion."""
import gc
import weakref

import pytest

import zelmarik_engine as zk
from zelmarik_engine import _zelmarik_testkit as tk


class Named(zk.Provider):
    def __init__(self, name):
        super().__init__()
        self.name = name

    def get_name(self):
        return self.name


def test_defaults():
    c = zk.NodeContext()
    assert (c.provider, c.model, c.instructions, c.extra_config) == (None, "", "", {})
    assert not hasattr(c, "_pyprovider") and not hasattr(c, "_pytools")
    assert tk.context_fields(c) == (False, 0, "", "", {})
    assert tk.context_provider_name(c) is None


def test_keywords_and_positional():
    p = Named("p")
    c = zk.NodeContext(p, [], "gpt", "be brief", {"k": [1]})
    assert (c.provider, c.model, c.instructions, c.extra_config) == (p, "gpt", "be brief", {"k": [1]})
    c = zk.NodeContext(model="m", extra_config=None)
    assert c.model == "m" and c.extra_config is None


@pytest.mark.parametrize("cls", [zk._zelmarik.NodeContext, zk.NodeContext], ids=["native", "package"])
def test_tools_are_checked_but_not_kept_in_the_record(cls):
    tool = tk.make_tool("echo")
    c = cls(tools=[tool])
    assert tk.context_fields(c)[1] == 0
    # The native constructor keeps nothing; the package's hands the tools to
    # compilation through _pytools.
    assert getattr(c, "_pytools", None) == (None if cls is zk._zelmarik.NodeContext else [tool])
    for bad in ([1], "abc", [zk.ChatTool()], 5):
        with pytest.raises(TypeError):
            cls(tools=bad)


@pytest.mark.parametrize(
    "kwargs", [{"model": 5}, {"instructions": None}, {"provider": 5}, {"provider": "p"}])
def test_constructor_type_errors(kwargs):
    with pytest.raises(TypeError):
        zk.NodeContext(**kwargs)


@pytest.mark.asan
def test_provider_given_to_constructor_stays_alive():
    p = Named("kept")
    ref = weakref.ref(p)
    c = zk.NodeContext(provider=p)
    del p
    gc.collect()
    assert ref() is not None and c.provider is ref()
    assert tk.context_provider_name(c) == "kept"  # the engine reaches the Python object
    assert not hasattr(c, "_pyprovider")
    c.provider = Named("other")
    gc.collect()
    assert ref() is not None  # the constructor's keep-alive outlives a reassignment
    assert tk.context_provider_name(c) == "other"
    del c
    gc.collect()
    assert ref() is None


@pytest.mark.asan
def test_assigned_provider_lives_in_pyprovider():
    c = zk.NodeContext()
    p = Named("assigned")
    ref = weakref.ref(p)
    c.provider = p
    del p
    gc.collect()
    assert c._pyprovider is ref() and c.provider is ref()
    assert tk.context_provider_name(c) == "assigned"
    c.provider = None
    assert c.provider is None and c._pyprovider is None
    gc.collect()
    assert ref() is None
    assert tk.context_provider_name(c) is None


def test_bad_provider_assignment_changes_nothing():
    p = Named("p")
    c = zk.NodeContext()
    c.provider = p
    with pytest.raises(RuntimeError, match=r"^Unable to cast Python instance of type <class 'int'>"):
        c.provider = 5
    assert c.provider is p and c._pyprovider is p


@pytest.mark.parametrize(
    "value, expected",
    [({1: "a"}, {"1": "a"}), ((1, 2), [1, 2]), ({"n": None, "f": 1.5}, {"n": None, "f": 1.5}), ("s", "s")],
)
def test_extra_config_converted_on_write(value, expected):
    c = zk.NodeContext(extra_config=value)
    assert c.extra_config == expected
    c = zk.NodeContext()
    c.extra_config = value
    assert c.extra_config == expected and tk.context_fields(c)[4] == expected


def test_extra_config_converted_on_read():
    c = zk.NodeContext(extra_config={"a": [1]})
    first = c.extra_config
    first["b"] = 2
    first["a"].append(2)
    assert c.extra_config == {"a": [1]} and c.extra_config is not c.extra_config
    c.extra_config = first
    assert c.extra_config == {"a": [1, 2], "b": 2}
    x = []
    x.append(x)
    with pytest.raises(ValueError):
        c.extra_config = x
    assert c.extra_config == {"a": [1, 2], "b": 2}


def test_text_fields_and_dynamic_attributes():
    c = zk.NodeContext()
    c.model = "m\u00e9"
    c.instructions = "do"
    c.anything = [1]
    c._pytools = [tk.make_tool("t")]
    assert (c.model, c.instructions, c.anything) == ("m\u00e9", "do", [1])
    assert tk.context_fields(c)[2:4] == ("m\u00e9", "do")


def test_tools_that_fail_to_read_fail_the_compile():
    class Context(zk.NodeContext):
        @property
        def _pytools(self):
            raise LookupError("tools not loaded")

    definition = {"schema_version": 1, "name": "g", "nodes": [{"name": "t", "type": "tool_dispatch"}],
                  "edges": [{"from": "__start__", "to": "t"}, {"from": "t", "to": "__end__"}]}
    with pytest.raises(LookupError, match="tools not loaded"):
        zk.GraphEngine.compile(definition, Context())
