"""Value conversion at the boundary: json_to_python(python_to_json(x)) against
json.loads(json.dumps(x)) and copy.deepcopy(x), side by side in one run.

Goal: the round trip through the engine value costs at most 1.0x the json
round trip on each payload, and 10x the data costs at most 11x the time."""

import copy
import json
import sys
import timeit

from zelmarik_engine import _zelmarik_testkit as tk


def chat_history(n):
    msgs = []
    for i in range(n):
        msgs.append({
            "role": "user" if i % 2 == 0 else "assistant",
            "content": ("message %d " % i) + "lorem ipsum dolor sit amet " * 20,
            "tool_calls": [{"id": "call_%d" % i, "name": "search",
                            "arguments": {"q": "term %d" % i, "limit": 5}}] if i % 4 == 1 else [],
        })
    return {"messages": msgs}


def flat_dict(n):
    return {"key_%d" % i: i for i in range(n)}


def int_list(n):
    return list(range(n))


def nesting(depth):
    value = {"leaf": 1}
    for i in range(depth):
        value = {"level": i, "child": value} if i % 2 else [value]
    return value


def best(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=5)) / number


def measure(value, number):
    engine = best(lambda: tk.roundtrip(value), number)
    js = best(lambda: json.loads(json.dumps(value)), number)
    dc = best(lambda: copy.deepcopy(value), number)
    return engine, js, dc


def main():
    sys.setrecursionlimit(20_000)  # deepcopy of the deep payload
    payloads = [
        ("chat history, 200 messages", chat_history(200), chat_history(2000), 50),
        ("flat dict, 10,000 keys", flat_dict(10_000), flat_dict(100_000), 20),
        ("list of 100,000 ints", int_list(100_000), int_list(1_000_000), 5),
        ("500-deep nesting", nesting(500), None, 200),
    ]
    print(f"{'payload':32} {'engine':>10} {'json':>10} {'deepcopy':>10} {'eng/json':>9} {'10x data costs':>22}")
    for name, small, large, number in payloads:
        size = len(json.dumps(small))
        engine, js, dc = measure(small, number)
        scale = ""
        if large is not None:
            big_engine, big_js, _ = measure(large, max(1, number // 10))
            scale = f"{big_engine / engine:5.1f}x (json {big_js / js:4.1f}x)"
        print(f"{name + f' ({size // 1024} KB)':32} {engine * 1e3:8.3f}ms {js * 1e3:8.3f}ms "
              f"{dc * 1e3:8.3f}ms {engine / js:8.2f}x {scale:>22}")


if __name__ == "__main__":
    main()
