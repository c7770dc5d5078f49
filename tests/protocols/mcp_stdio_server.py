"""An MCP server over stdio for the tests. Options (argv[1:]):
  --concurrent     answer each request on its own thread
  --noise          print a line that is not JSON before the first answer
  --ping           send the client a ping and a sampling request before answering initialize
  --exit-after N   exit with status 3 after answering N requests
  --long-line      answer tools/call with one line longer than 16 MiB
  --bad-answer K   answer tools/call with a line that is not JSON: K is "utf8"
                   (a byte outside UTF-8), "surrogate" (a lone \\ud800), "nul"
                   (a raw NUL) or "cut" (the line ends inside the object)
  --mark FILE      create FILE when a tools/call arrives
  --stubborn       ignore SIGTERM, and stay (up to a minute) after the input ends
  --lingering      stay (up to a minute) after the input ends; SIGTERM ends it
Any other arguments are ignored; the tool "argv" returns all of them, the
tool "replies" the client's answers to the server's own requests.
"""
import json
import os
import sys
import signal
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mcp_peer import TOOLS, McpLogic  # noqa: E402

out_lock = threading.Lock()


def send(msg):
    with out_lock:
        sys.stdout.write(json.dumps(msg) + "\n")
        sys.stdout.flush()


def main():
    args = sys.argv[1:]
    tools = TOOLS + [{"name": "argv", "inputSchema": {"type": "object"}},
                     {"name": "replies", "inputSchema": {"type": "object"}}]
    replies = []
    logic = McpLogic(tools=tools)
    real_call = logic._call

    def call(name, arguments):
        if name == "argv":
            return {"content": [{"type": "text", "text": json.dumps(sys.argv[1:])}]}
        if name == "replies":
            return {"content": [], "structuredContent": {"replies": replies}}
        return real_call(name, arguments)

    logic._call = call
    if "--stubborn" in args:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    exit_after = int(args[args.index("--exit-after") + 1]) if "--exit-after" in args else None
    answered = 0
    noise = "--noise" in args

    mark = args[args.index("--mark") + 1] if "--mark" in args else None

    def answer(msg):
        if mark and msg.get("method") == "tools/call":
            open(mark, "w").close()
        if "--bad-answer" in args and msg.get("method") == "tools/call":
            kind = args[args.index("--bad-answer") + 1]
            text = {"utf8": b'"\xff"', "surrogate": b'"\\ud800"', "nul": b'"\x00"', "cut": b'"x'}[kind]
            line = b'{"jsonrpc":"2.0","id":%d,"result":{"content":[{"type":"text","text":%s}]}}' % (msg["id"], text)
            if kind == "cut":
                line = line[:-3]
            with out_lock:
                sys.stdout.flush()
                sys.stdout.buffer.write(line + b"\n")
                sys.stdout.buffer.flush()
            return
        if "--long-line" in args and msg.get("method") == "tools/call":
            send({"jsonrpc": "2.0", "id": msg["id"], "result": {"content": [{"type": "text", "text": "x" * (17 << 20)}]}})
            return
        reply = logic.handle(msg)
        if reply is not None:
            send(reply)

    for line in sys.stdin:
        msg = json.loads(line)
        if "method" not in msg:
            replies.append(msg)  # the client's answer to our ping / sampling request
            continue
        if noise:
            with out_lock:
                sys.stdout.write("this is not json\n\n")
            noise = False
        if "--ping" in args and msg.get("method") == "initialize":
            send({"jsonrpc": "2.0", "id": "s1", "method": "ping"})
            send({"jsonrpc": "2.0", "id": "s2", "method": "sampling/createMessage", "params": {}})
            send({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info"}})
        if "--concurrent" in args:
            threading.Thread(target=answer, args=(msg,), daemon=True).start()
        else:
            answer(msg)
        if "id" in msg:
            answered += 1
            if exit_after is not None and answered >= exit_after:
                sys.stdout.flush()
                os._exit(3)
    if "--stubborn" in args or "--lingering" in args:
        time.sleep(60)


if __name__ == "__main__":
    main()
