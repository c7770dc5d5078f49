"""Record lists at the boundary: the cost of appending through a live view,
of edits that move elements while Python holds views into them, and of a
model call made from Python through a Python provider.

Goals: appending through `params.messages` costs the same at 1,000 and at
100,000 messages (within 2x); keeping 1,000 live element views sound while
the front of a 10,000-message list changes costs at most 2x the same edit
without views."""

import sys
import timeit

import zelmarik_engine as zk


def best(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=5)) / number


def history(n):
    return [zk.ChatMessage(role="user", content="message %d" % i) for i in range(n)]


def append_cost(n):
    params = zk.CompletionParams(messages=history(n))
    msg = zk.ChatMessage(role="user", content="next")
    view = params.messages
    return best(lambda: view.append(msg), 2000)


def front_insert_cost(n, live_views):
    lst = zk.ChatMessageList(history(n))
    views = [lst[i] for i in range(0, n, max(1, n // live_views))] if live_views else []
    msg = zk.ChatMessage(content="front")

    def op():
        lst.insert(0, msg)
        del lst[0]

    cost = best(op, 50)
    assert all(isinstance(v.content, str) for v in views)
    return cost


def python_front_insert_cost(n):
    lst = list(range(n))

    def op():
        lst.insert(0, -1)
        del lst[0]

    return best(op, 50)


class Echo(zk.Provider):
    def complete(self, params):
        c = zk.ChatCompletion()
        c.message.content = params.messages[-1].content
        return c


def main():
    ok = True
    small, large = append_cost(1_000), append_cost(100_000)
    print(f"append through view: {small * 1e9:8.0f} ns at 1k, {large * 1e9:8.0f} ns at 100k")
    ok &= large <= 2 * small
    n = 10_000
    print(f"insert+delete at front, Python list of {n} ints: {python_front_insert_cost(n) * 1e6:8.1f} us")
    costs = {}
    for views in (0, 100, 1000):
        costs[views] = front_insert_cost(n, views)
        print(f"insert+delete at front, {n} messages, {views:4d} live views: {costs[views] * 1e6:8.1f} us")
    ok &= costs[1000] <= 2 * costs[0]
    params = zk.CompletionParams(messages=history(200))
    p = Echo()
    call = best(lambda: zk.Provider.complete(p, params), 200)
    direct = best(lambda: p.complete(params), 200)
    print(f"Provider.complete with 200 messages: {call * 1e6:7.1f} us (direct Python call {direct * 1e6:7.1f} us)")
    print("OK" if ok else "GOAL MISSED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
