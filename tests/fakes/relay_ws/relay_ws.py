#!/usr/bin/env python3
"""A fake market-depth relay WebSocket server on 127.0.0.1, on python3-websockets and
python3-msgpack, for the tests of our relay WebSocket feed.

Usage: relay_ws.py --log events.jsonl [--tls CERT KEY] [--port N]

Prints "PORT <n>" once it listens; ends when its standard input closes. Every upgrade is
accepted on any path (unless refused, below); the relay sends nothing of its own: what it
sends is scripted by JSON commands, one per line on standard input, run in order:
  {"cmd":"binary","envelope":{...}}   the envelope as one MessagePack binary message to every
                                      open connection; "count": repeat, "seq_from": number the
                                      copies' "seq" from this value upwards
  {"cmd":"binary_hex","hex":"..."}    these bytes as one binary message
  {"cmd":"text","data":"..."}         one text message
  {"cmd":"ping","data":"..."}         a protocol-level ping; its pong is logged
  {"cmd":"close","code":N,"reason":"..."}  closing handshake on every connection
  {"cmd":"drop"}                      drops every TCP connection without a Close message
  {"cmd":"hang"}                      the open connections go silent with their TCP up: nothing
                                      more is read (pings go unanswered) or sent on them; later
                                      connections are served as usual
  {"cmd":"refuse","status":N}         answer later upgrades with HTTP N (null: accept again)
A command with an "id" is followed by {"event":"done","id":...} in the log once it has run.

Logged, one JSON object per line:
  {"event":"open","conn":n,"path":"/api/ws/l2?api_key=...","sni":name or null}
  {"event":"recv","conn":n,"type":"text","data":"..."} (binary: "type":"binary", hex data)
  {"event":"pong","conn":n,"data":"..."}
  {"event":"client_ping","conn":n,"data":"..."}  a protocol-level ping of the client, answered
  {"event":"closed","conn":n,"code":n,"reason":"..."}
  {"event":"refused","path":"...","status":n}
Envelope values are packed as python3-msgpack packs the JSON values: integers as integers,
other numbers as float64.
"""

import argparse
import asyncio
import http
import json
import ssl
import sys

import msgpack
import websockets

STATE = {"next_conn": 0, "conns": {}, "refuse": None, "sni": None}
LOG = {"path": None}


class Protocol(websockets.WebSocketServerProtocol):
    """The library's server protocol, with the client's pings logged as it answers them."""

    conn = None

    async def pong(self, data=b""):
        log(LOG["path"], {"event": "client_ping", "conn": self.conn, "data": bytes(data).decode(errors="replace")})
        await super().pong(data)


def log(path, entry):
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


async def broadcast(data):
    for ws in list(STATE["conns"].values()):
        try:
            await ws.send(data)
        except websockets.ConnectionClosed:
            pass


async def run_command(args, command):
    cmd = command.get("cmd")
    if cmd == "binary":
        envelope = dict(command["envelope"])
        count = int(command.get("count", 1))
        seq_from = command.get("seq_from")
        packed = msgpack.packb(envelope, use_bin_type=True)
        for i in range(count):
            if seq_from is not None:
                envelope["seq"] = seq_from + i
                packed = msgpack.packb(envelope, use_bin_type=True)
            await broadcast(packed)
    elif cmd == "binary_hex":
        await broadcast(bytes.fromhex(command["hex"]))
    elif cmd == "text":
        await broadcast(command["data"])
    elif cmd == "ping":
        data = command.get("data", "").encode()
        for conn, ws in list(STATE["conns"].items()):
            try:
                waiter = await ws.ping(data)
            except websockets.ConnectionClosed:
                continue

            async def logged(conn=conn, waiter=waiter):
                try:
                    await waiter
                    log(args.log, {"event": "pong", "conn": conn, "data": data.decode()})
                except (websockets.ConnectionClosed, asyncio.CancelledError):
                    pass

            asyncio.ensure_future(logged())
    elif cmd == "close":
        for ws in list(STATE["conns"].values()):
            await ws.close(int(command.get("code", 1000)), command.get("reason", ""))
    elif cmd == "drop":
        for ws in list(STATE["conns"].values()):
            ws.transport.abort()
    elif cmd == "hang":
        for conn in list(STATE["conns"]):
            ws = STATE["conns"].pop(conn)
            ws.transport.pause_reading()
    elif cmd == "refuse":
        STATE["refuse"] = command.get("status")
    if "id" in command:
        log(args.log, {"event": "done", "id": command["id"]})


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    LOG["path"] = args.log

    async def process_request(path, _headers):
        if STATE["refuse"] is not None:
            log(args.log, {"event": "refused", "path": path, "status": STATE["refuse"]})
            return http.HTTPStatus(STATE["refuse"]), [("Content-Type", "text/plain")], b"refused\n"
        return None

    async def handler(ws):
        STATE["next_conn"] += 1
        conn = STATE["next_conn"]
        ws.conn = conn
        STATE["conns"][conn] = ws
        log(args.log, {"event": "open", "conn": conn, "path": ws.path, "sni": STATE["sni"]})
        try:
            async for message in ws:
                binary = isinstance(message, bytes)
                log(args.log, {"event": "recv", "conn": conn, "type": "binary" if binary else "text",
                               "data": message.hex() if binary else message})
        except websockets.ConnectionClosed:
            pass
        finally:
            STATE["conns"].pop(conn, None)
            log(args.log, {"event": "closed", "conn": conn, "code": ws.close_code, "reason": ws.close_reason})

    context = None
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])

        def remember_sni(_sock, name, _ctx):
            STATE["sni"] = name

        context.sni_callback = remember_sni

    # A test peer: loopback only.
    server = await websockets.serve(handler, "127.0.0.1", args.port, ssl=context, process_request=process_request,
                                    max_size=None, ping_interval=None, compression=None,
                                    create_protocol=Protocol)
    print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)

    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            break
        line = line.strip()
        if line:
            await run_command(args, json.loads(line))
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
