"""A2AClient against a loopback A2A agent."""
import re
import threading

import pytest

from a2a_peer import A2AAgent
from mcp_peer import wait_until


@pytest.fixture
def agent(http_peer):
    a = A2AAgent()
    a.peer = http_peer(a.respond)
    return a


@pytest.fixture
def client(a2a, agent):
    return a2a.A2AClient(agent.peer.url)


def test_agent_card(a2a, agent, client):
    card = client.fetch_agent_card()
    assert (card.name, card.description, card.url, card.version) == (
        "Echo Agent", "Repeats what it is told.", agent.peer.url + "/", "1.2")
    assert (card.protocol_version, card.preferred_transport) == ("0.3.0", "JSONRPC")
    assert card.default_input_modes == ["text/plain"]
    assert card.default_output_modes == ["text/plain", "application/json"]
    assert (card.streaming, card.push_notifications) == (True, False)
    assert card.skills == ["Echo", "shout", "Count"]
    assert repr(card) == "<a2a.AgentCard name=Echo Agent url=%s/ skills=[3]>" % agent.peer.url
    again = client.fetch_agent_card()
    assert again is not card and again.name == card.name
    assert len(agent.card_gets) == 1
    client.fetch_agent_card(force=True)
    client.fetch_agent_card(None)
    assert agent.card_gets == ["/.well-known/agent-card.json"] * 2


@pytest.mark.parametrize("suffix", ["/agents/a", "/agents/a/", "/agents/a/?q=1"])
def test_card_path_is_below_the_base_url(a2a, agent, suffix):
    a2a.A2AClient(agent.peer.url + suffix).fetch_agent_card()
    assert agent.card_gets == ["/agents/a/.well-known/agent-card.json"]


def test_send_message(a2a, agent, client):
    task = client.send_message("hello")
    method, params = agent.calls[0]
    assert method == "message/send"
    m = params["message"]
    assert m["role"] == "user" and m["kind"] == "message"
    assert m["parts"] == [{"kind": "text", "text": "hello"}]
    assert "taskId" not in m and "contextId" not in m
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", m["messageId"])
    assert (task.id, task.context_id, task.state) == ("task-1", "ctx-1", a2a.TaskState.InputRequired)
    assert repr(task) == "<a2a.Task id=task-1 state=input-required>"
    sent, answer = task.history
    assert (sent.role, answer.role) == (a2a.Role.User, a2a.Role.Agent)
    assert (answer.parts[0].kind, answer.parts[0].text) == ("text", "echo: hello")
    assert (answer.task_id, answer.context_id) == ("task-1", "ctx-1")
    client.send_message("more", context_id="ctx-1")
    assert agent.calls[1][1]["message"]["contextId"] == "ctx-1" and "taskId" not in agent.calls[1][1]["message"]
    client.send_message("again", "task-1", "ctx-1")
    assert (agent.calls[2][1]["message"]["taskId"], agent.calls[2][1]["message"]["contextId"]) == ("task-1", "ctx-1")


@pytest.mark.parametrize("card_url, path", [
    (None, "/"),                      # the card names the agent's root
    ("{url}/rpc/v1?x=1#frag", "/rpc/v1?x=1"),  # another path of the same origin
    ("{url_upper}/rpc", "/rpc"),      # host names compare without case
    ("", "/base"),                    # a card without an endpoint: the base URL
])
def test_requests_go_where_the_fetched_card_says(a2a, agent, card_url, path):
    url = agent.peer.url
    agent.card_url = card_url and card_url.format(url=url, url_upper=url.replace("http://", "HTTP://"))
    c = a2a.A2AClient(url + "/base")
    c.send_message("hello")  # no card read behind the caller's back: the base URL
    assert agent.card_gets == [] and agent.paths == ["/base"]
    c.fetch_agent_card()
    c.send_message("hello")
    c.get_task("task-1")
    assert agent.paths == ["/base", path, path]
    assert len(agent.card_gets) == 1


@pytest.mark.parametrize("card_url, text", [
    ("http://agent.test/", "names an endpoint this client refuses (plain http:// is refused for agent.test"),
    ("http://127.0.0.1:1/", "names an endpoint on another origin (http://127.0.0.1:1); this client sends requests "
                            "only to http://127.0.0.1:"),
    ("https://{host}/", "names an endpoint on another origin (https://127.0.0.1:"),
    ("not a url", "names an endpoint this client refuses (not a valid absolute URL"),
])
def test_a_hostile_card_sends_nothing_elsewhere(a2a, agent, card_url, text):
    agent.card_url = card_url.format(host=agent.peer.url[len("http://"):])
    c = a2a.A2AClient(agent.peer.url)
    assert c.fetch_agent_card().url == agent.card_url  # the card itself is data
    for call in (lambda: c.send_message("hello"), lambda: c.get_task("t"), lambda: c.cancel_task("t")):
        with pytest.raises(RuntimeError) as e:
            call()
        assert text in str(e.value)
    assert agent.calls == []


def test_message_answer_becomes_a_completed_task(a2a, client):
    task = client.send_message("reply with a message")
    assert (task.id, task.context_id, task.state) == ("", "ctx-direct", a2a.TaskState.Completed)
    assert [m.role for m in task.history] == [a2a.Role.User, a2a.Role.Agent]
    assert task.history[1].parts[0].text == "echo: reply with a message"


def test_get_and_cancel_task(a2a, agent, client):
    client.send_message("hello")
    full = client.get_task("task-1")
    assert len(full.history) == 2 and agent.calls[-1] == ("tasks/get", {"id": "task-1"})
    short = client.get_task("task-1", history_length=1)
    assert len(short.history) == 1 and agent.calls[-1] == ("tasks/get", {"id": "task-1", "historyLength": 1})
    cancelled = client.cancel_task(task_id="task-1")
    assert cancelled.state == a2a.TaskState.Canceled
    assert agent.calls[-1] == ("tasks/cancel", {"id": "task-1"})


@pytest.mark.parametrize("history_length", [2147483648, 1.0, "1"])
def test_get_task_refuses_history_length(a2a, agent, client, history_length):
    with pytest.raises(TypeError):
        client.get_task("task-1", history_length)
    assert agent.calls == []


@pytest.mark.parametrize("call, text", [
    (lambda c: c.get_task(""), "task_id must not be empty"),
    (lambda c: c.cancel_task(""), "task_id must not be empty"),
    (lambda c: c.get_task("t", -1), "history_length must not be negative"),
])
def test_bad_arguments(client, call, text):
    with pytest.raises(ValueError, match=text):
        call(client)


def test_agent_errors(a2a, agent, client):
    with pytest.raises(RuntimeError) as e:
        client.get_task("missing")
    assert str(e.value) == "A2A tasks/get failed: error -32001: Task not found"
    agent.override = lambda h, m: h.reply(503, b"down SECRET", "text/plain") or True
    with pytest.raises(RuntimeError) as e:
        a2a.A2AClient(agent.peer.url + "/path?token=SECRET").cancel_task("t")
    assert str(e.value) == "A2A tasks/cancel failed: %s answered HTTP 503" % agent.peer.url[len("http://"):]
    agent.override = lambda h, m: h.reply(200, {"jsonrpc": "2.0", "id": m["id"], "result": {"status": {}}}) or True
    with pytest.raises(RuntimeError, match=r"^A2A agent sent a malformed task \(no id\)$"):
        client.get_task("t")


OTHER_TASK = {"kind": "task", "id": "t2-OTHER", "contextId": "c", "status": {"state": "completed"}}


@pytest.mark.parametrize("call, method, result", [
    (lambda c: c.get_task("t1"), "tasks/get", OTHER_TASK),
    (lambda c: c.get_task("t1", history_length=3), "tasks/get", OTHER_TASK),
    (lambda c: c.cancel_task("t1"), "tasks/cancel", OTHER_TASK),
    (lambda c: c.send_message("hi", task_id="t1"), "message/send", OTHER_TASK),
    (lambda c: c.send_message("hi", task_id="t1"), "message/send",
     {"kind": "message", "messageId": "m", "role": "agent", "taskId": "t2-OTHER", "parts": []}),
])
def test_an_answer_about_another_task_is_refused(a2a, agent, client, call, method, result):
    agent.override = lambda h, m: h.reply(200, {"jsonrpc": "2.0", "id": m["id"], "result": result}) or True
    with pytest.raises(RuntimeError) as e:
        call(client)
    assert str(e.value) == ('A2A %s failed: the agent answered about task "t2-OTHER", not about task "t1" '
                            "that was asked for" % method)


def test_an_answer_about_the_task_asked_for_is_taken(a2a, agent, client):
    agent.override = lambda h, m: h.reply(200, {"jsonrpc": "2.0", "id": m["id"], "result": dict(
        OTHER_TASK, id="t1")}) or True
    assert client.get_task("t1").id == "t1" and client.cancel_task("t1").id == "t1"
    assert client.send_message("hi", task_id="t1").id == "t1"
    # Without a task id, any task (a new one) is the answer; a message
    # without one is taken as about the task asked for.
    assert client.send_message("hi").id == "t1"
    agent.override = lambda h, m: h.reply(200, {"jsonrpc": "2.0", "id": m["id"], "result": {
        "kind": "message", "messageId": "m", "role": "agent", "parts": []}}) or True
    assert client.send_message("hi", task_id="t1").id == "t1"


def test_a_hostile_task_id_is_quoted_cut_and_on_one_line(a2a, agent, client):
    agent.override = lambda h, m: h.reply(200, {"jsonrpc": "2.0", "id": m["id"], "result": dict(
        OTHER_TASK, id="x\n" * 100000)}) or True
    with pytest.raises(RuntimeError) as e:
        client.get_task("t1")
    text = str(e.value)
    assert "\n" not in text and len(text) < 400 and text.endswith('not about task "t1" that was asked for')


@pytest.mark.parametrize("url, text", [
    ("http://agent.example.com", "plain http:// is refused for agent.example.com"),
    ("gopher://127.0.0.1", 'unsupported URL scheme "gopher"'),
])
def test_refused_urls(a2a, url, text):
    with pytest.raises(ValueError, match=re.escape(text)):
        a2a.A2AClient(url)


def test_base_url(a2a):
    c = a2a.A2AClient("https://agent.example.com/x")
    assert c.base_url == "https://agent.example.com/x"
    assert c.base_url is not c.base_url
    with pytest.raises(AttributeError):
        c.base_url = "https://other"


@pytest.mark.parametrize("seconds, got", [(0.5, 0), (-1.5, -1), (-1e10, -2147483648), (float("nan"), 0)])
def test_set_timeout_refuses_less_than_a_second(a2a, seconds, got):
    with pytest.raises(ValueError) as e:
        a2a.A2AClient("https://agent.example.com").set_timeout(seconds)
    assert str(e.value) == "A2AClient timeout must be at least 1 second (got %d)" % got


@pytest.mark.parametrize("seconds", [2.9, 5, 1e10, True])
def test_set_timeout_accepts(a2a, seconds):
    a2a.A2AClient("https://agent.example.com").set_timeout(seconds)


def test_set_timeout_refuses_text(a2a):
    with pytest.raises(TypeError):
        a2a.A2AClient("https://agent.example.com").set_timeout("5")


def test_timeout_drops_the_fraction(a2a, agent, client):
    agent.override = lambda h, m: agent.peer.release.wait(30) and False
    client.set_timeout(1.9)
    with pytest.raises(RuntimeError, match=r"^A2A message/send failed: request to 127\.0\.0\.1:\d+ timed out after 1 s$"):
        client.send_message("slow")


@pytest.mark.asan
def test_other_threads_run_while_a_request_waits(a2a, agent, client):
    out = {}
    t = threading.Thread(target=lambda: out.setdefault("task", client.send_message("wait")))
    t.start()
    assert wait_until(lambda: agent.calls)
    agent.gate.set()  # only reachable while the waiting call has released the lock
    t.join(30)
    assert out["task"].history[1].parts[0].text == "echo: wait"
