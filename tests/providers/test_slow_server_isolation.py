"""A slow model server holds up no call to another: the model calls that
runs make through the native providers start at once whatever else is in
flight, and each ends by its own limit, counted from when it was made."""
import threading

import pytest

import zelmarik_engine as zk
from _native_http import LoopbackServer
from concurrent_runs import GRAPH, Runs, run_graph
from slowness import SLOW

pytestmark = pytest.mark.tsan

# More calls to the slow server than a fixed pool of threads would hold.
SLOW_CALLS = 40
LIMIT_S = 4 * SLOW


class ModelServer:
    """An OpenAI-shaped server; with `hold` its answers wait for the test's end."""

    def __init__(self, hold):
        self.server = LoopbackServer()
        self.release = threading.Event()
        self.arrived = threading.Semaphore(0)

        def answer(request):
            self.arrived.release()
            if hold:
                self.release.wait(10 * LIMIT_S)  # a call its limit did not end would wait this long
            return {"json": {"choices": [{"message": {"role": "assistant", "content": "fine"},
                                          "finish_reason": "stop"}]}}
        self.server.reply(answer)

    def provider(self):
        return zk.OpenAIProvider(base_url=self.server.url, timeout_seconds=LIMIT_S, allow_insecure_loopback=True)

    def close(self):
        self.release.set()
        self.server.close()


def test_a_slow_model_server_holds_up_no_call_to_another():
    slow, healthy = ModelServer(hold=True), ModelServer(hold=False)
    try:
        slow_provider = slow.provider()
        runs = Runs([lambda: run_graph(zk.GraphEngine.compile(GRAPH, zk.NodeContext(provider=slow_provider,
                                                                                      model="m")))
                     for _ in range(SLOW_CALLS)])
        # every call reaches the slow server, none waits for a thread
        for _ in range(SLOW_CALLS):
            assert slow.arrived.acquire(timeout=LIMIT_S)
        result = run_graph(zk.GraphEngine.compile(GRAPH, zk.NodeContext(provider=healthy.provider(), model="m")))
        # the healthy server's call ended while every slow call still waited
        assert runs.finished() == 0
        assert result.output["messages"][-1]["content"] == "fine"
        runs.join(3 * LIMIT_S)
        for outcome, took in runs.outcomes:
            # each slow call fails at its own limit, and says so: well before
            # a second limit's worth, and far before the server's answer
            assert "timed out after %d s" % LIMIT_S in str(outcome), outcome
            assert took < 2 * LIMIT_S, took
    finally:
        slow.close()
        healthy.close()

