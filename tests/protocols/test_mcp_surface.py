"""The mcp submodule, MCPError and its translation, MCPClientConfig."""
import datetime
import importlib
import sys

import pytest


def test_submodule_is_importable_by_its_dotted_name(zk, mcp):
    assert mcp.__name__ == zk.__name__ + ".mcp"
    assert importlib.import_module(mcp.__name__) is mcp
    assert sys.modules[mcp.__name__] is mcp
    assert mcp.__file__ == zk.__file__
    assert mcp.__doc__ == ("MCP (Model Context Protocol) client — connect to a remote tool server, discover its "
                           "catalogue, and hand the tools straight to a graph node.")


def test_mcp_error_class(mcp):
    assert issubclass(mcp.MCPError, RuntimeError)
    assert mcp.MCPError.__name__ == "MCPError"
    assert mcp.MCPError.__module__ == mcp.__name__


@pytest.mark.parametrize("name", ["InitializeResult", "ToolDefinition", "ListToolsPage", "CallToolResult", "MCPTool"])
def test_classes_without_constructor(mcp, name):
    cls = getattr(mcp, name)
    assert cls.__module__ == mcp.__name__
    with pytest.raises(TypeError) as e:
        cls()
    assert str(e.value) == mcp.__name__ + "." + name + ": No constructor defined!"


def test_mcp_tool_is_a_tool(zk, mcp):
    assert issubclass(mcp.MCPTool, zk.Tool)


@pytest.mark.parametrize("text", [b"plain", b"line one\nline\x01two\ttab", "naïve — ok".encode()])
def test_engine_mcp_error_keeps_its_text(tk, mcp, text):
    with pytest.raises(mcp.MCPError) as e:
        tk.raise_engine_error("mcp", text)
    assert e.value.args == (text.decode(),)
    assert str(e.value) == text.decode()


def test_engine_mcp_error_with_invalid_utf8_has_no_arguments(tk, mcp):
    with pytest.raises(mcp.MCPError) as e:
        tk.raise_engine_error("mcp", b"bad \xff byte")
    assert e.value.args == ()


def test_system_error_is_not_claimed_by_the_mcp_translator(tk, mcp):
    with pytest.raises(RuntimeError) as e:
        tk.raise_engine_error("system", b"no peer")
    assert not isinstance(e.value, mcp.MCPError)
    assert str(e.value).startswith("system error [category=generic, code=111]: no peer")


# --- MCPClientConfig ------------------------------------------------------

def test_fresh_config(mcp):
    c = mcp.MCPClientConfig()
    assert c.request_timeout == datetime.timedelta(seconds=30)
    assert c.headers == []
    with pytest.raises(TypeError):
        mcp.MCPClientConfig(5)


@pytest.mark.parametrize("value, expected", [
    (1.5, datetime.timedelta(milliseconds=1500)),
    (datetime.timedelta(microseconds=1500900), datetime.timedelta(milliseconds=1500)),
    (5.0, datetime.timedelta(seconds=5)),
    (0.0009, datetime.timedelta(0)),
    (-0.0015, datetime.timedelta(milliseconds=-1)),
    (datetime.timedelta(microseconds=-1500), datetime.timedelta(milliseconds=-1)),
    (datetime.timedelta(microseconds=1999), datetime.timedelta(milliseconds=1)),
    (datetime.timedelta(days=2, seconds=3), datetime.timedelta(days=2, seconds=3)),
])
def test_request_timeout_round_trip(mcp, value, expected):
    c = mcp.MCPClientConfig()
    c.request_timeout = value
    assert c.request_timeout == expected


# Only a timedelta or a float: an int, a bool, text or None is refused and
# the stored value stays.
@pytest.mark.parametrize("value", [5, 0, True, False, "5", None])
def test_request_timeout_refuses_other_types(mcp, value):
    c = mcp.MCPClientConfig()
    c.request_timeout = 2.0
    with pytest.raises(TypeError):
        c.request_timeout = value
    assert c.request_timeout == datetime.timedelta(seconds=2)


@pytest.mark.parametrize("value", [float("nan"), float("inf"), -float("inf"), 1e300, -1e300, 9.3e15])
def test_request_timeout_refuses_what_no_limit_means(mcp, value):
    c = mcp.MCPClientConfig()
    c.request_timeout = 2.0
    with pytest.raises(ValueError, match=r"^MCPClientConfig\.request_timeout (must be a finite|is out of range)"):
        c.request_timeout = value
    assert c.request_timeout == datetime.timedelta(seconds=2)


@pytest.mark.parametrize("value", [datetime.timedelta.max, datetime.timedelta.min, 8.6e13, -8.6e13])
def test_request_timeout_extremes_read_back(mcp, value):
    c = mcp.MCPClientConfig()
    c.request_timeout = value
    expected = value if isinstance(value, datetime.timedelta) else datetime.timedelta(seconds=value)
    assert abs(c.request_timeout - expected) < datetime.timedelta(milliseconds=1)


def test_headers_are_copied_both_ways(mcp):
    c = mcp.MCPClientConfig()
    c.headers = [("X-A", "1"), ["X-A", "2"], ("", "")]
    got = c.headers
    assert got == [("X-A", "1"), ("X-A", "2"), ("", "")]
    got.append(("X-B", "3"))
    got[0] = ("changed", "")
    assert c.headers == [("X-A", "1"), ("X-A", "2"), ("", "")]
    assert c.headers is not c.headers


def test_headers_accept_iterables_of_pairs(mcp):
    c = mcp.MCPClientConfig()
    c.headers = {"Authorization": "Bearer t", "X-B": "b"}.items()
    assert c.headers == [("Authorization", "Bearer t"), ("X-B", "b")]
    c.headers = (p for p in [("X-C", "c")])
    assert c.headers == [("X-C", "c")]
    c.headers = [(b"X-Raw", b"v")]
    assert c.headers == [("X-Raw", "v")]


@pytest.mark.parametrize("value", [{"a": "b"}, "ab", None, 3, [("a", "b", "c")], [("a", 1)], [None]])
def test_bad_headers_leave_the_old_ones(mcp, value):
    c = mcp.MCPClientConfig()
    c.headers = [("X-Keep", "1")]
    with pytest.raises(TypeError):
        c.headers = value
    assert c.headers == [("X-Keep", "1")]


def test_undecodable_header_fails_only_the_read(mcp):
    c = mcp.MCPClientConfig()
    c.headers = [(b"X", b"\xff")]
    with pytest.raises(UnicodeDecodeError):
        c.headers
    c.request_timeout = 1.0
    assert c.request_timeout == datetime.timedelta(seconds=1)


@pytest.mark.parametrize("statement", [
    "from zelmarik.mcp import MCPClient, MCPClientConfig, MCPError",
    "from zelmarik.a2a import A2AClient, TaskState",
    "from zelmarik_engine.mcp import MCPClient",
    "from zelmarik_engine.a2a import A2AClient",
    "import zelmarik.mcp; assert zelmarik.mcp.MCPClient",
    "import zelmarik_engine.a2a as a; import zelmarik_engine as z; assert a is z._zelmarik.a2a",
])
def test_submodules_import_by_their_dotted_names(run_py, statement):
    done = run_py(statement)
    assert done.returncode == 0, done.stderr
