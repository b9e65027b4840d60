#!/usr/bin/env python3
"""A WebSocket server on 127.0.0.1 for the WebSocket client's tests, on python3-websockets.

Usage: ws_test_server.py --log events.jsonl [--tls CERT KEY]

Prints "PORT <n>" once it listens; ends when its standard input closes. Logs one JSON
object per line: {"event": "open", "path", "headers": [[name, value], ...], "sni"} for
every upgrade, {"event": "recv", "type": "text"|"binary", "data"} for every message.
Paths:
  /echo            sends every message back with its type
  /ping            pings with the payload "are-you-there"; once the pong came, sends "pong seen"
  /close/<code>    sends "bye", then closes with that code and the reason "going away now"
  /drop            sends "bye", then drops the TCP connection without a Close message
  /silent          sends nothing
  /headers         sends the upgrade request's path and headers as JSON text
  /big/<n>         sends a text message of n bytes
  /burst/<n>       sends the texts "0" .. "n-1" at once
  /fragments       sends the text "fragmented" as three fragments
  /raw/<hex>       writes these bytes to the stream as they are (frames of the test's making)
  /refuse          refuses the upgrade with HTTP 403
"""

import argparse
import asyncio
import http
import json
import ssl
import sys

import websockets

SNI = {"last": None}


def log(path, entry):
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    args = parser.parse_args()

    async def refuse(path, headers):
        if path.startswith("/refuse"):
            return http.HTTPStatus.FORBIDDEN, [("Content-Type", "text/plain")], b"not for you\n"
        return None

    async def handler(ws):
        path = ws.path
        log(args.log, {"event": "open", "path": path, "headers": [[k, v] for k, v in ws.request_headers.raw_items()],
                       "sni": SNI["last"]})
        parts = path.split("?")[0].strip("/").split("/")
        try:
            if parts[0] == "echo":
                async for message in ws:
                    binary = isinstance(message, bytes)
                    log(args.log, {"event": "recv", "type": "binary" if binary else "text",
                                   "data": message.hex() if binary else message})
                    await ws.send(message)
            elif parts[0] == "ping":
                waiter = await ws.ping(b"are-you-there")
                await waiter
                await ws.send("pong seen")
                await ws.wait_closed()
            elif parts[0] == "close":
                await ws.send("bye")
                await ws.close(int(parts[1]), "going away now")
            elif parts[0] == "drop":
                await ws.send("bye")
                await asyncio.sleep(0.05)
                ws.transport.abort()
            elif parts[0] == "silent":
                await ws.wait_closed()
            elif parts[0] == "headers":
                await ws.send(json.dumps({"path": path, "headers": [[k, v] for k, v in ws.request_headers.raw_items()]}))
                await ws.wait_closed()
            elif parts[0] == "big":
                await ws.send("x" * int(parts[1]))
                await ws.wait_closed()
            elif parts[0] == "fragments":
                await ws.send(["frag", "men", "ted"])
                await ws.wait_closed()
            elif parts[0] == "raw":
                ws.transport.write(bytes.fromhex(parts[1]))
                await ws.wait_closed()
            elif parts[0] == "burst":
                for i in range(int(parts[1])):
                    await ws.send(str(i))
                await ws.wait_closed()
        except websockets.ConnectionClosed:
            pass

    context = None
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])

        def remember_sni(_sock, name, _ctx):
            SNI["last"] = name

        context.sni_callback = remember_sni

    server = await websockets.serve(handler, "127.0.0.1", 0, ssl=context, process_request=refuse,
                                    max_size=None, ping_interval=None, compression=None)
    port = server.sockets[0].getsockname()[1]
    print("PORT %d" % port, flush=True)
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
