"""Credentials in an MCP or A2A URL (userinfo, query values) are sent as the
URL says, and masked like configured header values in every error text that
quotes the server: a server that echoes the request shows neither the
password, nor the Basic credentials made of it, nor a query token."""
import base64
import json

import pytest

PASSWORD = "s3cret-Pass-4711"
TOKEN = "T0ken-Value-0815"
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
    return peer.url.replace("http://", "http://agent:%s@" % PASSWORD) + path + "?token=" + TOKEN


def assert_masked(text):
    for secret in (PASSWORD, BASIC, TOKEN):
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
    assert headers["authorization"] == "Basic " + BASIC and TOKEN in path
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
