#!/usr/bin/env python3
"""A WebSocket server on 127.0.0.1 for the WebSocket client's tests, on python3-websockets.

Usage: ws_test_server.py --log events.jsonl [--tls CERT KEY]

Prints "PORT <n>" once it listens; ends when its standard input closes. Logs one JSON
object per line: {"event": "open", "path", "headers": [[name, value], ...], "sni"} for
every upgrade, {"event": "recv", "type": "text"|"binary", "data"} for every message,
{"event": "ping", "path", "data"} for every ping of the client (answered), and
{"event": "closed", "path", "code", "reason"} once a connection has ended (the client's
Close code; 1005: a Close without one, 1006: none), and {"event": "sent", "path"} once the
bytes of /burst, /raw or /hang are written (on loopback: in the client's socket).
The path's query only tells connections apart.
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
  /hang/<n>        sends the texts "0" .. "n-1" at once, then reads nothing more (pings go
                   unanswered) and sends nothing, with the connection up
  /flood/<n>       a text message begun with the fragment "a", then n empty continuations
  /dribble         a text message begun with the fragment "a", then an empty continuation
                   every 20 ms, never its last
  /slow/<how>/<n>/<chunk>/<ms>
                   a binary message of n bytes (byte i is i % 251) sent slowly: how
                   "fragments": in fragments of <chunk> bytes, one every <ms> ms; how "frame":
                   as one frame whose bytes are written <chunk> at a time every <ms> ms
                   (the pongs of the library wait until the frame is out)
  /straddle/<n>/<size>/<ms>
                   n binary messages of <size> bytes, every <ms> ms the end of one with the
                   start of the next: no write but the last ends between two messages
"""

import argparse
import asyncio
import http
import json
import ssl
import sys

import websockets

SNI = {"last": None}
LOG = {"path": None}


class Protocol(websockets.WebSocketServerProtocol):
    """The library's server protocol, with the client's pings logged as it answers them."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        # Held while a frame goes out piece by piece: a pong written meanwhile would land
        # inside its payload.
        self.frame_lock = asyncio.Lock()

    async def pong(self, data=b""):
        log(LOG["path"], {"event": "ping", "path": self.path, "data": bytes(data).hex()})
        async with self.frame_lock:
            await super().pong(data)


def frame_header(fin, opcode, length):
    first = (0x80 if fin else 0) | opcode
    if length < 126:
        return bytes([first, length])
    if length < 1 << 16:
        return bytes([first, 126]) + length.to_bytes(2, "big")
    return bytes([first, 127]) + length.to_bytes(8, "big")


def ended(ws):
    return not ws.open or ws.transport.is_closing()


async def send_slowly(ws, how, size, chunk, every):
    """True once the whole message is out; False when the connection ended first."""
    payload = bytes(i % 251 for i in range(size))
    if how == "fragments":
        starts = list(range(0, size, chunk)) or [0]
        for i, start in enumerate(starts):
            if i:
                await asyncio.sleep(every)
            if ended(ws):
                return False
            piece = payload[start:start + chunk]
            ws.transport.write(frame_header(i == len(starts) - 1, 2 if i == 0 else 0, len(piece)) + piece)
        return True
    async with ws.frame_lock:
        ws.transport.write(frame_header(True, 2, size))
        for start in range(0, size, chunk):
            if start:
                await asyncio.sleep(every)
            if ended(ws):
                return False
            ws.transport.write(payload[start:start + chunk])
    return True


def log(path, entry):
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    args = parser.parse_args()
    LOG["path"] = args.log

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
                log(args.log, {"event": "sent", "path": path})
                await ws.wait_closed()
            elif parts[0] == "burst":
                for i in range(int(parts[1])):
                    await ws.send(str(i))
                log(args.log, {"event": "sent", "path": path})
                await ws.wait_closed()
            elif parts[0] == "hang":
                for i in range(int(parts[1])):
                    await ws.send(str(i))
                log(args.log, {"event": "sent", "path": path})
                ws.transport.pause_reading()
                await asyncio.Event().wait()
            elif parts[0] == "flood":
                ws.transport.write(b"\x01\x01a" + b"\x00\x00" * int(parts[1]))
                await ws.wait_closed()
            elif parts[0] == "slow":
                if await send_slowly(ws, parts[1], int(parts[2]), int(parts[3]), int(parts[4]) / 1000):
                    log(args.log, {"event": "sent", "path": path})
                await ws.wait_closed()
            elif parts[0] == "straddle":
                count, size, every = int(parts[1]), int(parts[2]), int(parts[3]) / 1000
                frames = b"".join(frame_header(True, 2, size) + bytes([i % 256]) * size for i in range(count))
                step = size + 4  # a frame of 126 to 65535 bytes has a 4-byte header
                cuts = [0] + [k * step + step // 2 for k in range(1, count)] + [len(frames)]
                for k in range(len(cuts) - 1):
                    if k:
                        await asyncio.sleep(every)
                    ws.transport.write(frames[cuts[k]:cuts[k + 1]])
                log(args.log, {"event": "sent", "path": path})
                await ws.wait_closed()
            elif parts[0] == "dribble":
                ws.transport.write(b"\x01\x01a")
                while True:
                    await asyncio.sleep(0.02)
                    if not ws.open or ws.transport.is_closing():
                        break
                    ws.transport.write(b"\x00\x00")
        except websockets.ConnectionClosed:
            pass
        await ws.wait_closed()
        log(args.log, {"event": "closed", "path": path, "code": ws.close_code, "reason": ws.close_reason})

    context = None
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])

        def remember_sni(_sock, name, _ctx):
            SNI["last"] = name

        context.sni_callback = remember_sni

    server = await websockets.serve(handler, "127.0.0.1", 0, ssl=context, process_request=refuse,
                                    max_size=None, ping_interval=None, compression=None,
                                    create_protocol=Protocol)
    port = server.sockets[0].getsockname()[1]
    print("PORT %d" % port, flush=True)
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
