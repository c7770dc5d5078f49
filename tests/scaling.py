"""How a piece of work's cost grows with its size, measured inside the test
that bounds it: the ratio of the processor time it takes at two sizes. A
busy or slow host stretches both alike, so a bound on the ratio tells
quadratic work from linear where a bound on seconds would not."""
import time


def cpu_seconds(work, repeat):
    """The least processor time (this process's, all its threads) that
    work() took in `repeat` runs: time spent waiting for a core counts in
    none, and a run slowed by a neighbour in the cache is outdone by another."""
    best = float("inf")
    for _ in range(repeat):
        started = time.process_time()
        work()
        best = min(best, time.process_time() - started)
    return best


def growth(work, small, large, repeat=3):
    """How many times more processor time work(large) takes than
    work(small), each the least of `repeat` runs. For work linear in its
    size this is about large / small; for quadratic work, its square."""
    return cpu_seconds(lambda: work(large), repeat) / max(cpu_seconds(lambda: work(small), repeat), 1e-4)


def against(work, reference, repeat=3):
    """How many times more processor time work() takes than reference() (the
    same input handled by plain Python, say), each the least of `repeat` runs."""
    return cpu_seconds(work, repeat) / max(cpu_seconds(reference, repeat), 1e-4)


def python_json_read(size):
    """A plain-Python reference for reading about `size` bytes of JSON: a
    callable that parses a list of small objects that long with Python's
    own reader (work linear in the bytes, whatever the text under test is)."""
    import json
    item = '{"k":"abcdefgh","n":[0,1.5]},'
    text = "[" + item * max(1, size // len(item)) + "0]"
    return lambda: json.loads(text)
