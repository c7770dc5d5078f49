"""Credentials in an MCP or A2A URL, or in a native provider's base URL
(userinfo, long path segments, query values) are sent as the URL says, and
masked like configured header values and keys in every error text that
quotes the server: a server that echoes the request shows neither the
password, nor the Basic credentials made of it, nor a token in the path or
the query."""
import base64
import json

import pytest

PASSWORD = "s3cret-Pass-4711"
TOKEN = "T0ken-Value-0815"
PATH_TOKEN = "PathKey-9d1c27"
API_KEY = "sk-ApiKey-4242-zz"
BASIC = base64.b64encode(b"agent:" + PASSWORD.encode()).decode()


def echo(handler, body):
    """Everything the request carried, as the peer's own words."""
    return "you sent %s %s %s" % (handler.path, dict(handler.headers.items()), body.decode() if body else "")


def rpc_error(handler, body):
    msg = json.loads(body) if body else {}
    handler.reply(200, {"jsonrpc": "2.0", "id": msg.get("id"), "error": {"code": -32000, "message": echo(handler, body)}})


def status_500(handler, body):
    handler.reply(500, {"jsonrpc": "2.0", "id": None, "error": {"code": -32000, "message": echo(handler, body)}})


def url_of(peer, path):
    return peer.url.replace("http://", "http://agent:%s@" % PASSWORD) + path + "/" + PATH_TOKEN + "?token=" + TOKEN


def assert_masked(text):
    for secret in (PASSWORD, BASIC, TOKEN, PATH_TOKEN, API_KEY):
        assert secret not in text, text
    assert "you sent" in text and "***" in text, text


@pytest.mark.parametrize("answer", [rpc_error, status_500], ids=["JSON-RPC error", "HTTP 500"])
def test_mcp_errors_mask_the_urls_credentials(mcp, http_peer, answer):
    peer = http_peer(answer)
    client = mcp.MCPClient(url_of(peer, "/mcp"))
    with pytest.raises(mcp.MCPError) as e:
        client.initialize()
    # the credentials were sent, as the URL asked
    method, path, headers, body = peer.requests[0]
    assert headers["authorization"] == "Basic " + BASIC and TOKEN in path and PATH_TOKEN in path
    assert_masked(str(e.value))


@pytest.mark.parametrize("answer", [rpc_error, status_500], ids=["JSON-RPC error", "HTTP 500"])
def test_a2a_errors_mask_the_urls_credentials(a2a, http_peer, answer):
    peer = http_peer(answer)
    client = a2a.A2AClient(url_of(peer, "/agent"))
    with pytest.raises(RuntimeError) as e:
        client.send_message("hi")
    method, path, headers, body = peer.requests[0]
    assert headers["authorization"] == "Basic " + BASIC and TOKEN in path
    assert_masked(str(e.value))


def test_a2a_card_errors_mask_the_urls_credentials(a2a, http_peer):
    peer = http_peer(status_500)
    with pytest.raises(RuntimeError) as e:
        a2a.A2AClient(url_of(peer, "/agent")).fetch_agent_card()
    assert peer.requests[0][2]["authorization"] == "Basic " + BASIC
    assert_masked(str(e.value))


def model_error(status):
    def answer(handler, body):
        handler.reply(status, {"error": {"message": echo(handler, body), "type": "invalid_request_error"}})
    return answer


def not_a_completion(handler, body):
    handler.reply(200, {"echo": echo(handler, body)})


def openai_with_the_url_only(zk, url):  # a gateway behind Basic auth: no key
    return zk.OpenAIProvider(base_url=url, allow_insecure_loopback=True, timeout_seconds=10)


def openai_with_a_key(zk, url):
    return zk.OpenAIProvider(api_key=API_KEY, base_url=url, allow_insecure_loopback=True, timeout_seconds=10)


def claude_with_a_key(zk, url):  # the key goes in x-api-key: libcurl adds the Basic header
    return zk.SchemaProvider("claude", api_key=API_KEY, base_url_override=url, allow_insecure_loopback=True,
                             timeout_seconds=10)


@pytest.mark.parametrize("make", [openai_with_the_url_only, openai_with_a_key, claude_with_a_key])
@pytest.mark.parametrize("answer", [model_error(500), model_error(400), not_a_completion],
                         ids=["HTTP 500", "HTTP 400", "not a completion"])
@pytest.mark.parametrize("stream", [False, True], ids=["whole", "streamed"])
def test_provider_errors_mask_the_base_urls_credentials(zk, http_peer, make, answer, stream):
    peer = http_peer(answer)
    base = peer.url.replace("http://", "http://agent:%s@" % PASSWORD) + "/gw/" + PATH_TOKEN
    provider = make(zk, base)
    params = zk.CompletionParams()
    params.model = "m"
    params.messages = [zk.ChatMessage(role="user", content="hi")]
    with pytest.raises(Exception) as e:
        if stream:
            provider.complete_stream(params, lambda chunk: None)
        else:
            provider.complete(params)
    method, path, headers, body = peer.requests[0]
    # the credentials were sent, as the URL asked (a Bearer key takes the header's place)
    assert headers["authorization"] in ("Basic " + BASIC, "Bearer " + API_KEY) and PATH_TOKEN in path
    assert_masked(str(e.value))
