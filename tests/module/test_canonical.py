"""The engine's one canonical JSON form (records' canonical texts build on it)."""
import hashlib
import json
import time

import pytest

from scaling import against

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

    def parse():
        if sorted_keys:
            assert len(tk.canonical_parse(text)) == len(names)
        else:
            with pytest.raises(ValueError):
                tk.canonical_parse(text)
    # A small multiple of Python's own reader on the same text.
    ratio = against(parse, lambda: json.loads(text))
    assert ratio < 20, ratio


# --- numbers -------------------------------------------------------------------

def documented_float(value):
    """The canonical text of a float, written from docs/runtime-context.md on
    top of Python's repr (the shortest digits that read back as the value)."""
    sign = "-" if str(value).startswith("-") else ""
    mantissa, _, exponent = ("%r" % abs(value)).partition("e")
    if exponent:
        point = int(exponent) + (mantissa.index(".") if "." in mantissa else len(mantissa))
    else:
        point = mantissa.index(".") if "." in mantissa else len(mantissa)
    digits = mantissa.replace(".", "")
    stripped = digits.lstrip("0")
    point -= len(digits) - len(stripped)
    digits = stripped.rstrip("0") or "0"
    if digits == "0":
        point = 1
    k, n = len(digits), point
    if k <= n <= 15:
        body = digits + "0" * (n - k) + ".0"
    elif 0 < n <= 15:
        body = digits[:n] + "." + digits[n:]
    elif -4 < n <= 0:
        body = "0." + "0" * -n + digits
    else:
        e = n - 1
        body = digits[0] + ("." + digits[1:] if k > 1 else "") + "e" + ("-" if e < 0 else "+") + "%02d" % abs(e)
    return sign + body


@pytest.mark.parametrize("value, text", [
    (201723.3110342, "201723.3110342"),  # 17 digits before
    (0.0, "0.0"),
    (-0.0, "-0.0"),
    (1500.0, "1500.0"),
    (123456789012345.6, "123456789012345.6"),
    (999999999999999.0, "999999999999999.0"),
    (1e15, "1e+15"),
    (1.5e15, "1.5e+15"),
    (9999999999999998.0, "9.999999999999998e+15"),
    (1e16, "1e+16"),
    (0.0001, "0.0001"),
    (0.00012, "0.00012"),
    (1e-05, "1e-05"),
    (5e-324, "5e-324"),
    (1e100, "1e+100"),
    (1.7976931348623157e308, "1.7976931348623157e+308"),
    (-2.5e-300, "-2.5e-300"),
])
def test_floats_take_the_documented_layout(value, text):
    assert documented_float(value) == text
    assert tk.canonical_dump(value) == text
    assert tk.canonical_parse(text) == value


def test_floats_are_the_shortest_round_trip_form_of_random_doubles():
    # Differential: the engine against the layout written from the docs over
    # Python's shortest digits, for doubles drawn from every exponent and for
    # short decimals (where a writer that is not shortest shows most).
    import random
    import struct
    rng = random.Random(20261215)
    values = []
    while len(values) < 40_000:
        (d,) = struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))
        if d == d and d not in (float("inf"), float("-inf")):
            values.append(d)
    values += [round(rng.uniform(-1e6, 1e6), rng.randint(0, 9)) for _ in range(40_000)]
    values += [rng.randint(1, 10**16) / 10 ** rng.randint(0, 20) for _ in range(20_000)]
    texts = tk.canonical_dump(values)
    expected = "[" + ",".join(documented_float(v) for v in values) + "]"
    if texts != expected:
        got = texts[1:-1].split(",")
        bad = [(v, g) for v, g in zip(values, got) if g != documented_float(v)][:5]
        pytest.fail("not the shortest form: %r" % bad)
    assert tk.canonical_parse(texts) == values


@pytest.mark.parametrize("earlier, value", [
    ("201723.31103420001", 201723.3110342),
    ('{"a":[201723.31103420001,1.5]}', {"a": [201723.3110342, 1.5]}),
])
def test_texts_stored_in_the_earlier_number_form_still_read(earlier, value):
    assert tk.canonical_parse(earlier) == value
    assert tk.canonical_dump(value) != earlier  # written in the shortest form now


@pytest.mark.parametrize("text", [
    "[201723.31103420001,201723.3110342]",  # the two forms mixed
    "201723.3110342000",  # neither form
    "201723.311034200010",
])
def test_number_forms_other_than_the_two_are_refused(text):
    with pytest.raises(ValueError, match="canonical form"):
        tk.canonical_parse(text)


@pytest.mark.parametrize("text", [
    "9223372036854775808",
    "18446744073709551615",
    '{"a":[18446744073709551615]}',
    "-9223372036854775809",
    "99999999999999999999999",
])
def test_integers_beyond_signed_64_bits_are_refused(text):
    with pytest.raises(ValueError, match="(signed 64-bit range|canonical form)"):
        tk.canonical_parse(text)


# --- the one reader of outside text ------------------------------------------------

DEEP = 100_000


@pytest.mark.parametrize("text, error", [
    (b"[" * DEEP + b"]" * DEEP, "too_deep at byte 513: nested deeper than 512 levels"),
    (b'{"a":' * DEEP + b"1" + b"}" * DEEP, "too_deep at byte 2561: nested deeper than 512 levels"),
    (b"[" * DEEP, "too_deep"),
    (b'[{"a":[' * 200 + b"]}]" * 200, "too_deep"),
    (b"1e400", "invalid at byte 1: a number is beyond the double range"),
    (b"[-1e400]", "invalid at byte 2: a number is beyond the double range"),
    (b'"\xff"', "invalid at byte 2: not valid UTF-8"),
    (b'{"a":"\xed\xa0\x80"}', "invalid at byte 7: not valid UTF-8"),  # an encoded surrogate
    (b'"\\ud800"', "invalid at byte 8"),  # a lone surrogate
    (b'"\\udc00"', "invalid at byte 2"),
    (b'"a\x00b"', "invalid at byte 3: not valid JSON"),
    (b"\x00", "invalid at byte 1"),
    (b"{not json", "invalid at byte 2"),
    (b"", "invalid at byte 1"),
    (b"[1,2", "invalid at byte 5"),
    (b'{"a":1,}', "invalid at byte 8"),
    (b"01", "invalid at byte 2"),
    (b"[1] x", "invalid at byte 5"),
    (b'"\\x"', "invalid at byte 3"),
])
def test_reader_refuses_damaged_text_naming_where(text, error):
    start = time.monotonic()
    with pytest.raises(ValueError) as info:
        tk.read_json(text, 512)
    assert str(info.value).startswith(error)
    assert time.monotonic() - start < 5


@pytest.mark.parametrize("text, value", [
    (b' { "a" : [ 1 , 2.5e3 , -0 , true ] ,\n"b":null }\t', {"a": [1, 2500.0, 0, True], "b": None}),
    (b'{"a":1,"b":2,"a":3}', {"a": 3, "b": 2}),  # a repeated name: first place, last value
    (b"18446744073709551615", 2**64 - 1),  # a peer's unsigned count
    (b"1e-400", 0.0),
    (b'"\\ud83d\\ude00\\u00e9\\/"', "\U0001f600é/"),
    (b"[" * 512 + b"]" * 512, [[]] if False else None),
])
def test_reader_reads_any_json(text, value):
    got = tk.read_json(text, 512)
    if value is not None:
        assert got == value


def test_reader_is_linear_in_a_large_object():
    text = ("{" + ",".join('"k%07d":[0,1.5,"x"]' % i for i in range(200_000)) + "}").encode()
    assert len(tk.read_json(text, 8)) == 200_000
    # A small multiple of Python's own reader on the same text (quadratic
    # lookups of the members took tens of seconds).
    ratio = against(lambda: tk.read_json(text, 8), lambda: json.loads(text))
    assert ratio < 20, ratio


MAX_VALUES = 2**21  # what the reader takes unless its caller bounds it lower


@pytest.mark.parametrize("item, extra, error", [
    (b"0", 0, None),  # the array and 2**21 - 1 items: the bound itself
    (b"0", 1, "too_many at byte %d: more than 2097152 values"),
    (b"[]", 1, "too_many at byte %d: more than 2097152 values"),
    (b"{}", 1, "too_many at byte %d: more than 2097152 values"),
    (b'"x"', 1, "too_many at byte %d: more than 2097152 values"),
])
def test_reader_bounds_the_number_of_values(item, extra, error):
    """A text's memory is a small multiple of its size only while its
    values are not too many: past the bound the read stops at the value
    that passes it, without building the rest."""
    n = MAX_VALUES - 1 + extra
    text = b"[" + b",".join([item] * n) + b"]"
    if error is None:
        assert len(tk.read_json(text, 8)) == n
        return
    with pytest.raises(ValueError) as info:
        tk.read_json(text, 8)
    assert str(info.value) == error % ((len(item) + 1) * (MAX_VALUES - 1) + 2)
