"""The engine's one canonical JSON form (records' canonical texts build on it)."""
import hashlib
import json
import time

import pytest

tk = pytest.importorskip("zelmarik_engine._zelmarik_testkit")


@pytest.mark.parametrize(
    "value, text",
    [
        ({"b": 1, "a": [True, None, "x"]}, '{"a":[true,null,"x"],"b":1}'),
        ({"é": 1, "z": 2, "Z": 3}, '{"Z":3,"z":2,"é":1}'),
        ("tab\there \"q\" \\ \x01 é", '"tab\\there \\"q\\" \\\\ \\u0001 é"'),
        (1.0, "1.0"),
        (-0.5, "-0.5"),
        (2**63 - 1, "9223372036854775807"),
        (-(2**63), "-9223372036854775808"),
        (0.1, "0.1"),
        ({}, "{}"),
        ([], "[]"),
        (1e-07, "1e-07"),
        ({"k": [{"x": [[]]}, "\U0001f600"]}, '{"k":[{"x":[[]]},"\U0001f600"]}'),
    ],
)
def test_dump_and_parse_round_trip(value, text):
    assert tk.canonical_dump(value) == text
    assert tk.canonical_parse(text) == value
    assert tk.canonical_dump(tk.canonical_parse(text)) == text


@pytest.mark.parametrize(
    "text",
    [
        '{"b":1,"a":2}',  # unsorted
        '{"a": 1}',  # white space
        '{"a":1,"a":2}',  # duplicate key
        '"\\u0041"',  # needless escape
        "1e400",  # overflows to infinity
        "1.50",  # not the shortest form
        "nul",
        "",
        b'"\xff"',  # not UTF-8
        "[" * 100_000 + "]" * 100_000,
        "[" * 1001 + "]" * 1001,
        '"\\ud83d\\ude00"',  # an escaped pair for what is written as itself
        '"\\ud83d"',  # a lone surrogate
        '"\\u00e9"',
        '"a\x01"',  # a raw control character
        "01",
        "-0",
        "1E5",
        "[1,]",
        '{"a":1}x',
        '{"a"1}',
        '"open',
        "-",
    ],
)
def test_parse_refuses_text_that_is_not_canonical(text):
    with pytest.raises(ValueError, match="canonical text"):
        tk.canonical_parse(text)


def test_depth_limit_is_exact():
    ok = "[" * 1000 + "]" * 1000
    assert tk.canonical_dump(tk.canonical_parse(ok)) == ok


@pytest.mark.parametrize("value", [float("nan"), float("inf"), [float("-inf")], {"a": {"b": float("nan")}}])
def test_dump_refuses_non_finite_numbers(value):
    with pytest.raises(ValueError, match="finite"):
        tk.canonical_dump(value)


def test_ids_are_prefix_and_sha256_of_the_canonical_body():
    body = {"z": [1, 2.5, "é"], "a": None}
    text = json.dumps(body, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    assert tk.canonical_dump(body) == text
    expected = hashlib.sha256(text.encode()).hexdigest()
    assert tk.canonical_id("hist", body) == "hist_" + expected
    assert tk.sha256_hex(b"") == hashlib.sha256(b"").hexdigest()


@pytest.mark.parametrize("sorted_keys", [True, False], ids=["canonical order", "unsorted"])
def test_an_object_of_many_members_reads_in_linear_time(sorted_keys):
    # Members are looked up by name as they are read: a stored text or a
    # bundle with one huge object must not cost time quadratic in its size
    # (200,000 members took about 40 s that way, holding the interpreter lock).
    names = ["k%07d" % i for i in range(200_000)]
    if not sorted_keys:
        names.reverse()
    text = "{" + ",".join('"%s":0' % n for n in names) + "}"
    start = time.monotonic()
    if sorted_keys:
        assert len(tk.canonical_parse(text)) == len(names)
    else:
        with pytest.raises(ValueError):
            tk.canonical_parse(text)
    assert time.monotonic() - start < 10
