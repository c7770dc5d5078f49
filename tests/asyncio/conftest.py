import asyncio
import os
import sys

import pytest

_HERE = os.path.dirname(__file__)
for _dir in ("engine", "providers"):
    _path = os.path.join(_HERE, "..", _dir)
    if _path not in sys.path:
        sys.path.insert(0, _path)

# Every awaited run of these tests is bounded by this many seconds.
TIMEOUT = 30


def run_async_test(make_coro, timeout=TIMEOUT):
    """Runs make_coro() in a fresh event loop, failing after `timeout` s."""
    async def guarded():
        return await asyncio.wait_for(make_coro(), timeout)
    return asyncio.run(guarded())


@pytest.fixture
def arun():
    return run_async_test


@pytest.fixture
def hanging():
    from async_helpers import HangingServer
    s = HangingServer()
    yield s
    s.close()
