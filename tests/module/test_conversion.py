import datetime
import decimal
import enum
import math
import textwrap

import pytest


class IntColor(enum.IntEnum):
    RED = 1


class StrColor(str, enum.Enum):
    RED = "red"


class Loud:
    def __str__(self):
        return "LOUD"


class ItemsLie(dict):
    def items(self):
        return [("fake", 1)]

    def keys(self):
        return ["fake"]

    def __iter__(self):
        return iter(["fake"])


class ExtraItems(list):
    def __iter__(self):
        yield from super().__iter__()
        yield "extra"


CASES = [
    # (id, input, expected output of the round trip)
    ("none", None, None),
    ("true_is_bool", True, True),
    ("false_is_bool", False, False),
    ("int_enum", IntColor.RED, 1),
    ("str_enum_value", StrColor.RED, "red"),
    ("str_enum_key", {StrColor.RED: 1}, {str(StrColor.RED): 1}),
    ("int64_max", 2**63 - 1, 2**63 - 1),
    ("int64_min", -(2**63), -(2**63)),
    ("above_int64", 2**63, float(2**63)),
    ("below_int64", -(2**63) - 1, float(-(2**63) - 1)),
    ("float", 1.25, 1.25),
    ("inf", math.inf, math.inf),
    ("ninf", -math.inf, -math.inf),
    ("dict_items_overridden", ItemsLie(a=1), {"a": 1}),
    ("list_iter_honoured", ExtraItems([1]), [1, "extra"]),
    ("int_and_str_key_collide", {1: "a", "1": "b"}, {"1": "b"}),
    ("str_and_int_key_collide", {"1": "a", 1: "b", "2": "c"}, {"1": "b", "2": "c"}),
    ("key_texts", {None: 1, True: 2, 1.5: 3, (1, 2): 4}, {"None": 1, "True": 2, "1.5": 3, "(1, 2)": 4}),
    ("tuple_to_list", (1, (2, 3)), [1, [2, 3]]),
    ("bytes", b"ab", "b'ab'"),
    ("set", {1}, "{1}"),
    ("decimal", decimal.Decimal("1.50"), "1.50"),
    ("date", datetime.date(2024, 1, 2), "2024-01-02"),
    ("custom_str", Loud(), "LOUD"),
    ("nul_in_str", "a\x00b", "a\x00b"),
    ("unicode", "caf\u00e9 \U0001f600", "caf\u00e9 \U0001f600"),
    ("order_kept", {"b": 1, "a": 2, "c": {"z": 0, "y": 1}}, {"b": 1, "a": 2, "c": {"z": 0, "y": 1}}),
]


@pytest.mark.parametrize("value, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_roundtrip_table(tk, value, expected):
    result = tk.roundtrip(value)
    assert result == expected
    assert type(result) is type(expected)
    if isinstance(expected, dict):
        assert list(result) == list(expected)


def test_nan_roundtrips(tk):
    assert math.isnan(tk.roundtrip(math.nan))


def test_true_is_boolean_in_engine(tk):
    assert tk.to_json_text([True, 1, IntColor.RED]) == "[true,1,1]"


@pytest.mark.parametrize("value, type_name", [
    (10**400, "<class 'int'>"),
    ("\ud800", "<class 'str'>"),
    ({"\ud800": 1}, "<class 'str'>"),
])
def test_cast_errors(tk, value, type_name):
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type " + type_name):
        tk.roundtrip(value)


def test_str_failure_propagates(tk):
    class Bad:
        def __str__(self):
            raise KeyError("nope")

    with pytest.raises(KeyError):
        tk.roundtrip([Bad()])
    with pytest.raises(KeyError):
        tk.roundtrip({Bad(): 1})


def test_iterator_failure_propagates(tk):
    class Broken(list):
        def __iter__(self):
            yield 1
            raise ZeroDivisionError

    with pytest.raises(ZeroDivisionError):
        tk.roundtrip(Broken())


def test_engine_side_values(tk):
    assert list(tk.from_json_text('{"b": 1, "a": 2, "c": 3}')) == ["b", "a", "c"]
    assert tk.unsigned_value(5) == 5
    assert tk.string_from_bytes(b"a\x00b") == "a\x00b"
    with pytest.raises(UnicodeDecodeError):
        tk.string_from_bytes(b"\xff")
    with pytest.raises(UnicodeDecodeError):
        tk.object_with_key_bytes(b"\xff")


@pytest.mark.asan
def test_self_containing_values_fail_cleanly(tk):
    loop = []
    loop.append(loop)
    with pytest.raises(ValueError, match="depth limit of 1000"):
        tk.roundtrip(loop)
    d = {}
    d["self"] = d
    with pytest.raises(ValueError, match="depth limit of 1000"):
        tk.roundtrip(d)


@pytest.mark.asan
def test_depth_limit_both_directions(tk):
    deep = current = []
    for _ in range(999):
        current.append([])
        current = current[0]
    out, levels = tk.roundtrip(deep), 1  # 1000 levels convert
    while out:
        out, levels = out[0], levels + 1
    assert levels == 1000
    current.append([])
    with pytest.raises(ValueError, match="depth limit"):
        tk.roundtrip(deep)
    text = "[" * 1001 + "]" * 1001
    with pytest.raises(ValueError, match="depth limit"):
        tk.from_json_text(text)


def test_large_dict_with_non_str_keys_keeps_order(tk):
    d = {i: i for i in range(5000)}
    d["7"] = "last"
    out = tk.roundtrip(d)
    assert len(out) == 5000
    assert out["7"] == "last"
    assert list(out)[:3] == ["0", "1", "2"]


# A value handed over whole (an MCP tool's answer) is converted letting go of
# the interpreter lock now and then. Another thread looking through every
# object then (gc.get_objects()) never meets a list whose slots are still
# empty: before, reading one crashed.
HALF_BUILT = textwrap.dedent("""
    import gc, json, sys, threading
    server = '''
    import json, sys
    result = b'{"content":[],"structuredContent":[' + b",".join([b"7"] * 600000) + b']}'
    for line in sys.stdin:
        msg = json.loads(line)
        if "id" not in msg:
            continue
        if msg["method"] == "initialize":
            answer = json.dumps({"jsonrpc": "2.0", "id": msg["id"], "result": {"protocolVersion": "2025-06-18",
                                 "capabilities": {"tools": {}}, "serverInfo": {"name": "h", "version": "1"}}}).encode()
        else:
            answer = b'{"jsonrpc":"2.0","id":%d,"result":%s}' % (msg["id"], result)
        sys.stdout.buffer.write(answer + b"\\\\n")
        sys.stdout.buffer.flush()
    '''
    import zelmarik_engine as zk
    client = zk.mcp.MCPClient([sys.executable, "-c", server])
    done = threading.Event()
    def watch():
        while not done.is_set():
            for o in gc.get_objects(0):
                if type(o) is list and len(o) == 600000:
                    o[-1]
    t = threading.Thread(target=watch); t.start()
    try:
        for _ in range(3):
            assert client.call_tool("t", {})["structuredContent"][-1] == 7
    finally:
        done.set(); t.join()
    print("ok")
""")


@pytest.mark.asan
def test_a_list_being_converted_is_out_of_other_threads_reach(run_py):
    from slowness import SLOW
    out = run_py(HALF_BUILT, timeout=120 * SLOW)
    assert out.returncode == 0 and out.stdout.strip() == "ok", (out.returncode, out.stderr[-2000:])
