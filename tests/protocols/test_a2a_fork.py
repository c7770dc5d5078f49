"""An A2A client in processes forked while the parent's threads send through
it (to an agent of the A2A SDK): each child sends through the client it
inherited from three threads at once, and none hangs on a lock one of the
parent's threads held at the fork. Not in the sanitizer jobs
(tests/fork_storm.py)."""
import textwrap
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent

STORM = textwrap.dedent("""
    import sys
    sys.path[:0] = [{tests!r}]
    import zelmarik_engine as zk
    from fork_storm import storm

    client = zk.a2a.A2AClient({url!r})
    client.set_timeout(15)
    {card}

    def send(text):
        assert client.send_message("finish " + text).state == zk.a2a.TaskState.Completed

    send("first")
    codes = storm(lambda k: send("parent %d" % k), lambda k, j: [send("child %d %d %d" % (k, j, n)) for n in range(2)])
    send("last")  # the parent's goes on
    print("codes", codes)
""")

CASES = {
    "before its card is fetched": "",
    "with its card": "client.fetch_agent_card()",
}


@pytest.fixture
def agent(peer_python, start_peer):
    return start_peer([peer_python, str(HERE / "peers" / "a2a_server.py"), "/"])


@pytest.mark.parametrize("card", list(CASES.values()), ids=list(CASES))
def test_children_forked_while_threads_send_use_the_client_at_once(run_py, forking_env, agent, card):
    script = STORM.format(tests=str(HERE.parent), url=agent.url, card=card)
    out = run_py(script, env=forking_env, timeout=180)
    assert out.returncode == 0, out.stdout + out.stderr
    assert "codes " + str([0] * 12) in out.stdout, out.stdout + out.stderr[-3000:]
