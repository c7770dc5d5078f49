"""A2AClient against an agent written with the A2A Python SDK (0.3) and
served by its own HTTP server."""
import threading

import pytest

from conftest import PEERS, PeerServer


@pytest.fixture(scope="session")
def sdk_agents(peer_python):
    """SDK agents by JSON-RPC path: "/" (the SDK's default) and "/a2a", whose
    card names that path as the endpoint."""
    agents = {}

    def get(path="/"):
        if path not in agents:
            agents[path] = PeerServer([peer_python, str(PEERS / "a2a_server.py"), path])
        return agents[path]

    yield get
    for agent in agents.values():
        agent.close()


@pytest.fixture(params=["/", "/a2a"], ids=["root", "card-path"])
def agent(request, sdk_agents):
    return sdk_agents(request.param)


@pytest.fixture
def client(a2a, agent):
    c = a2a.A2AClient(agent.url)
    c.set_timeout(15)
    c.fetch_agent_card()  # discovery first: the card names the endpoint
    return c


def texts(task):
    return [(m.role, m.parts[0].text) for m in task.history]


def test_agent_card(a2a, agent, client):
    card = client.fetch_agent_card()
    assert (card.name, card.description, card.version) == ("SDK Echo", "An agent of the A2A SDK.", "0.3-test")
    assert card.url in (agent.url + "/", agent.url + "/a2a")
    assert (card.protocol_version, card.preferred_transport) == ("0.3.0", "JSONRPC")
    assert (card.default_input_modes, card.default_output_modes) == (["text/plain"], ["text/plain"])
    assert (card.streaming, card.push_notifications, card.skills) == (False, False, ["Echo"])


def test_message_task_get_and_cancel(a2a, client):
    """Works whether the agent takes its requests at the base URL or at the
    other path its card names."""
    task = client.send_message("hello there")
    assert task.state == a2a.TaskState.InputRequired and task.id and task.context_id
    assert texts(task) == [(a2a.Role.User, "hello there")]
    more = client.send_message("more", task.id, task.context_id)
    assert (more.id, more.context_id) == (task.id, task.context_id)
    assert texts(more) == [(a2a.Role.User, "hello there"), (a2a.Role.Agent, "echo: hello there"),
                           (a2a.Role.User, "more")]
    got = client.get_task(task.id)
    assert got.state == a2a.TaskState.InputRequired and len(got.history) == 3
    assert texts(client.get_task(task.id, history_length=1)) == [(a2a.Role.User, "more")]
    cancelled = client.cancel_task(task.id)
    assert cancelled.id == task.id and cancelled.state == a2a.TaskState.Canceled
    assert client.get_task(task.id).state == a2a.TaskState.Canceled


def test_completed_task_and_direct_answer(a2a, client):
    done = client.send_message("finish the job")
    assert done.state == a2a.TaskState.Completed and texts(done) == [(a2a.Role.User, "finish the job")]
    direct = client.send_message("direct hi")
    assert (direct.id, direct.state) == ("", a2a.TaskState.Completed)
    assert texts(direct) == [(a2a.Role.User, "direct hi"), (a2a.Role.Agent, "direct: hi")]


@pytest.mark.parametrize("call, text", [
    (lambda c: c.get_task("no-such-task"), "A2A tasks/get failed: error -32001: Task not found"),
    (lambda c: c.cancel_task("no-such-task"), "A2A tasks/cancel failed: error -32001: Task not found"),
    (lambda c: c.cancel_task(c.send_message("finish it").id),
     "A2A tasks/cancel failed: error -32002: Task cannot be canceled"),
    (lambda c: c.send_message("crash"), "A2A message/send failed: error -32603: the agent broke down"),
], ids=["get-unknown", "cancel-unknown", "cancel-completed", "agent-failure"])
def test_error_mapping(client, call, text):
    with pytest.raises(RuntimeError) as e:
        call(client)
    assert str(e.value).startswith(text)


@pytest.mark.asan
def test_concurrent_messages_from_threads(a2a, sdk_agents):
    client = a2a.A2AClient(sdk_agents("/").url)
    out = [None] * 4

    def send(i):
        out[i] = client.send_message("finish %d" % i)

    threads = [threading.Thread(target=send, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert [t.state for t in out] == [a2a.TaskState.Completed] * 4
    assert len({t.id for t in out}) == 4


def test_before_the_card_is_fetched_requests_go_to_the_base_url(a2a, sdk_agents):
    client = a2a.A2AClient(sdk_agents("/a2a").url)
    with pytest.raises(RuntimeError, match=r"^A2A message/send failed: 127\.0\.0\.1:\d+ answered HTTP 40[45]"):
        client.send_message("hello")  # the SDK takes it at /a2a only
    client.fetch_agent_card()
    assert client.send_message("hello").state == a2a.TaskState.InputRequired


def test_a_card_naming_another_origin_is_refused(a2a, peer_python, start_peer):
    agent = start_peer([peer_python, str(PEERS / "a2a_server.py"), "/a2a", "https://agent.example.com"])
    client = a2a.A2AClient(agent.url)
    assert client.fetch_agent_card().url == "https://agent.example.com/a2a"  # the card itself is data
    with pytest.raises(RuntimeError) as e:
        client.send_message("hello")
    assert str(e.value) == (
        "A2A message/send failed: the agent card names an endpoint on another origin (https://agent.example.com); "
        "this client sends requests only to http://127.0.0.1:%d" % agent.port)
