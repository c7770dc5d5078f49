"""A loopback model server for many calls at once: one asyncio loop on a
daemon thread serves every connection (HTTP/1.1, kept alive). A request
whose body names the model "fast" is answered at once; any other after
``delay`` seconds (None: until the client goes). Counts the requests that
arrived."""
import asyncio
import json
import threading

ANSWER = json.dumps({"choices": [{"message": {"role": "assistant", "content": "fine"},
                                  "finish_reason": "stop"}],
                     "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2}}).encode()


class ModelServer:
    def __init__(self, delay=1.0, host="127.0.0.1"):
        self.delay = delay
        self.arrived = 0
        self._ready = threading.Event()
        self._thread = threading.Thread(target=asyncio.run, args=(self._main(host),), daemon=True)
        self._thread.start()
        assert self._ready.wait(10)
        self.url = "http://%s:%d" % (host, self.port)

    async def _main(self, host):
        self._loop = asyncio.get_running_loop()
        self._stop = asyncio.Event()
        server = await asyncio.start_server(self._serve, host, 0, backlog=4096)
        self.port = server.sockets[0].getsockname()[1]
        self._ready.set()
        async with server:
            await self._stop.wait()

    async def _serve(self, reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n"):
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":", 1)[1])
                body = await reader.readexactly(length)
                self.arrived += 1
                if b'"model":"fast"' not in body:
                    if self.delay is None:
                        # Held until the client closes: a task waiting on
                        # nothing else would be unreachable once the closed
                        # connection stops being read, and collected as
                        # "destroyed but pending".
                        await reader.read()
                        break
                    await asyncio.sleep(self.delay)
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                             % len(ANSWER) + ANSWER)
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError, asyncio.LimitOverrunError):
            pass
        finally:
            writer.close()

    def close(self):
        self._loop.call_soon_threadsafe(self._stop.set)
        self._thread.join(5)
