#!/usr/bin/env python3
"""A fake market-depth relay WebSocket server on 127.0.0.1, on python3-websockets and
python3-msgpack, for the tests of our relay WebSocket feed.

Usage: relay_ws.py --log events.jsonl [--tls CERT KEY] [--port N]

Prints "PORT <n>" once it listens; ends when its standard input closes. Every upgrade is
accepted on any path (unless refused, below); the relay sends nothing of its own: what it
sends is scripted by JSON commands, one per line on standard input, run in order:
  {"cmd":"binary","envelope":{...}}   the envelope as one MessagePack binary message to every
                                      open connection ("conn": to that one only, if it is
                                      still open); "count": repeat, "seq_from": number the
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
  {"cmd":"slow_binary","envelope":{...},"chunk":N,"every":S,"as":"fragments"|"frame"}
                                      the envelope as one binary message to every open
                                      connection, sent slowly: in fragments of N bytes, one
                                      every S seconds, or as one frame whose bytes are written
                                      N at a time every S seconds; goes on in the background
                                      (send nothing else to those connections meanwhile) and
                                      logs {"event":"slow_sent","conn":n,"bytes":size} once
                                      it is out
  {"cmd":"empty_continuations","every":S}  a binary message begun with one byte, then an
                                      empty continuation every S seconds, never its last (in
                                      the background); with "count":N instead, N of them at once
  {"cmd":"zeros","bytes":N}           N zero bytes as one binary message (not an envelope)
  {"cmd":"greet","envelope":{...}}    the subscription's snapshot: every connection that sends a
                                      subscribe message from now on gets this envelope as its
                                      next binary message, as the real relay sends a new
                                      subscriber its book (logged {"event":"greeted","conn":n});
                                      without "envelope": none
  {"cmd":"live",...}                  the relay's own market, which then greets every subscriber
                                      with its book (a snapshot numbered as its next envelope,
                                      logged {"event":"greeted","conn":n,"seq":S}) and sends every
                                      subscriber "rate" envelopes a second (row size changes,
                                      mostly near the top, and trades), numbered one after the
                                      other; every size is new. Settings (null clears one):
                                      "rate" (500), "row_share" (0.7), "levels" (5 a side: bid n at
                                      base - n cents, ask n at base + 1 + n), "symbol" ("AAPL"),
                                      "paused" (nothing sent, the book stands still), and
                                      "restart_after_ms" T with "restart_by" N: T ms after each
                                      subscription the relay starts its numbering again at the
                                      greeting's number + N with a new book (every row a new
                                      size) and sends that run's snapshot to every subscriber
                                      (logged {"event":"restarted","conn":n,"greeting":S,
                                      "first":F}); a restart whose time comes after
                                      "restart_after_ms" was cleared does not happen
  {"cmd":"live_book"}                 logs the book as it stands: {"event":"live_book","seq":n,
                                      "run":r,"bids":[[price,size],...],"asks":[...]}, best first
  {"cmd":"drop_after","seconds":S}   every connection that sends a subscribe message from now on
                                      is dropped S seconds after it, without a Close message, as a
                                      relay that drops its subscribers does (logged
                                      {"event":"dropped","conn":n}); "seconds" null: none is
A command with an "id" is followed by {"event":"done","id":...} in the log once it has run
(a background one: once its first bytes are written).

Logged, one JSON object per line:
  {"event":"open","conn":n,"path":"/api/ws/l2?api_key=...","sni":name or null}
  {"event":"recv","conn":n,"type":"text","data":"..."} (binary: "type":"binary", hex data)
  {"event":"pong","conn":n,"data":"..."}
  {"event":"client_ping","conn":n,"data":"..."}  a protocol-level ping of the client, answered
  {"event":"closed","conn":n,"code":n,"reason":"...","close_frame":bool}  "close_frame": the client
                                      sent a Close message (else it dropped the connection)
  {"event":"refused","path":"...","status":n}
Envelope values are packed as python3-msgpack packs the JSON values: integers as integers,
other numbers as float64.
"""

import argparse
import asyncio
import http
import json
import random
import ssl
import sys

import msgpack
import websockets

STATE = {"next_conn": 0, "conns": {}, "refuse": None, "sni": None, "greeting": None, "drop_after": None}
LOG = {"path": None}
BACKGROUND = set()  # the sends that go on after their command


class Protocol(websockets.WebSocketServerProtocol):
    """The library's server protocol, with the client's pings logged as it answers them."""

    conn = None

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        # Held while a frame goes out piece by piece: a pong written meanwhile would land
        # inside its payload.
        self.frame_lock = asyncio.Lock()

    async def pong(self, data=b""):
        log(LOG["path"], {"event": "client_ping", "conn": self.conn, "data": bytes(data).decode(errors="replace")})
        async with self.frame_lock:
            await super().pong(data)


def log(path, entry):
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


def frame_header(fin, opcode, length):
    first = (0x80 if fin else 0) | opcode
    if length < 126:
        return bytes([first, length])
    if length < 1 << 16:
        return bytes([first, 126]) + length.to_bytes(2, "big")
    return bytes([first, 127]) + length.to_bytes(8, "big")


def ended(ws):
    return not ws.open or ws.transport.is_closing()


def in_background(coroutine):
    task = asyncio.ensure_future(coroutine)
    BACKGROUND.add(task)
    task.add_done_callback(BACKGROUND.discard)


async def send_slowly(conn, ws, payload, chunk, every, as_frame):
    """Writes the first piece at once, the rest every `every` seconds."""
    starts = list(range(0, len(payload), chunk)) or [0]
    if as_frame:
        await ws.frame_lock.acquire()
        ws.transport.write(frame_header(True, 2, len(payload)))
    try:
        for i, start in enumerate(starts):
            if i:
                await asyncio.sleep(every)
            if ended(ws):
                return
            piece = payload[start:start + chunk]
            if not as_frame:
                piece = frame_header(i == len(starts) - 1, 2 if i == 0 else 0, len(piece)) + piece
            ws.transport.write(piece)
        log(LOG["path"], {"event": "slow_sent", "conn": conn, "bytes": len(payload)})
    finally:
        if as_frame:
            ws.frame_lock.release()


async def continue_emptily(ws, every):
    while not ended(ws):
        await asyncio.sleep(every)
        if not ended(ws):
            ws.transport.write(frame_header(False, 0, 0))


class Market:
    """The relay's own book and numbering (the "live" command)."""

    def __init__(self):
        self.settings = {"rate": 500.0, "row_share": 0.7, "levels": 5, "symbol": "AAPL", "paused": False,
                         "restart_after_ms": None, "restart_by": 0}
        self.number = 1000000
        self.run = 0
        self.base = 10000  # the best bid, in cents
        self.next_size = 100
        self.rng = random.Random(7)
        self.subscribers = {}  # conn -> ws
        self.epoch = 0.0
        self.sent = 0
        self.fill()

    def configure(self, command):
        for key in ("rate", "row_share", "levels", "symbol", "paused", "restart_after_ms", "restart_by"):
            if key in command:
                self.settings[key] = command[key]
        if len(self.bids) != int(self.settings["levels"]):
            self.fill()
        self.epoch = asyncio.get_running_loop().time()
        self.sent = 0

    def size(self):
        self.next_size += 1
        return self.next_size

    def fill(self):
        levels = max(1, int(self.settings["levels"]))
        self.bids = [self.size() for _ in range(levels)]
        self.asks = [self.size() for _ in range(levels)]

    def price(self, bid, position):
        return (self.base - position if bid else self.base + 1 + position) / 100.0

    def book(self):
        return {"seq": self.number, "run": self.run,
                "bids": [[self.price(True, p), size] for p, size in enumerate(self.bids)],
                "asks": [[self.price(False, p), size] for p, size in enumerate(self.asks)]}

    def snapshot(self, seq):
        def side(bid, rows):
            return [{"position": p, "side": "bid" if bid else "ask", "price": self.price(bid, p), "size": size,
                     "exchange": "ARCA"} for p, size in enumerate(rows)]
        return {"seq": seq, "type": "snapshot", "symbol": self.settings["symbol"], "bids": side(True, self.bids),
                "asks": side(False, self.asks)}

    def next(self):
        self.number += 1
        if self.rng.random() < self.settings["row_share"]:
            bid = self.rng.random() < 0.5
            rows = self.bids if bid else self.asks
            u = self.rng.random()
            position = min(len(rows) - 1, int(len(rows) * u * u))
            rows[position] = self.size()
            return {"seq": self.number, "type": "depth", "symbol": self.settings["symbol"], "position": position,
                    "operation": 1, "side": "bid" if bid else "ask", "price": self.price(bid, position),
                    "size": rows[position], "exchange": "ARCA"}
        return {"seq": self.number, "type": "trade", "symbol": self.settings["symbol"], "time": "09:30:01.123",
                "price": self.base / 100.0, "size": 100, "exchange": "NSDQ"}


LIVE = {"market": None}


async def live_send(market, packed):
    for conn, ws in list(market.subscribers.items()):
        try:
            await ws.send(packed)
        except websockets.ConnectionClosed:
            market.subscribers.pop(conn, None)


async def live_loop():
    market = LIVE["market"]
    loop = asyncio.get_running_loop()
    while True:
        await asyncio.sleep(0.002)
        rate = float(market.settings["rate"] or 0)
        if market.settings["paused"] or rate <= 0:
            continue
        due = int((loop.time() - market.epoch) * rate)
        most = int(rate / 100) + 1  # after a stall, at most a hundredth of a second's worth
        if due > market.sent + most:
            market.sent = due - most
        while market.sent < due:
            market.sent += 1
            await live_send(market, msgpack.packb(market.next(), use_bin_type=True))


async def live_restart(conn, greeting, after_ms):
    await asyncio.sleep(after_ms / 1000.0)
    market = LIVE["market"]
    if market.settings["restart_after_ms"] is None:
        return
    first = max(1, greeting + int(market.settings["restart_by"]))
    market.run += 1
    market.number = first
    market.fill()
    await live_send(market, msgpack.packb(market.snapshot(first), use_bin_type=True))
    log(LOG["path"], {"event": "restarted", "conn": conn, "greeting": greeting, "first": first})


async def live_subscribe(conn, ws):
    market = LIVE["market"]
    market.number += 1
    seq = market.number
    # Its envelopes from the next number on go after the greeting: send() writes the message
    # before it first waits.
    market.subscribers[conn] = ws
    await ws.send(msgpack.packb(market.snapshot(seq), use_bin_type=True))
    log(LOG["path"], {"event": "greeted", "conn": conn, "seq": seq})
    after = market.settings["restart_after_ms"]
    if after is not None:
        in_background(live_restart(conn, seq, int(after)))


async def drop_later(conn, ws, seconds):
    await asyncio.sleep(seconds)
    if not ended(ws):
        log(LOG["path"], {"event": "dropped", "conn": conn})
        ws.transport.abort()


def is_subscribe(text):
    try:
        request = json.loads(text)
    except ValueError:
        return False
    return isinstance(request, dict) and request.get("action") in ("subscribe", "subscribe_l1")


async def broadcast(data, conn=None):
    targets = list(STATE["conns"].values()) if conn is None else [STATE["conns"][conn]] if conn in STATE["conns"] else []
    for ws in targets:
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
            await broadcast(packed, command.get("conn"))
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
    elif cmd == "slow_binary":
        payload = msgpack.packb(command["envelope"], use_bin_type=True)
        for conn, ws in list(STATE["conns"].items()):
            in_background(send_slowly(conn, ws, payload, int(command["chunk"]), float(command["every"]),
                                      command.get("as") == "frame"))
        await asyncio.sleep(0)  # each has written its first piece
    elif cmd == "empty_continuations":
        for ws in list(STATE["conns"].values()):
            ws.transport.write(frame_header(False, 2, 1) + b"\x00")
            if "count" in command:
                ws.transport.write(frame_header(False, 0, 0) * int(command["count"]))
            else:
                in_background(continue_emptily(ws, float(command["every"])))
    elif cmd == "zeros":
        await broadcast(bytes(int(command["bytes"])))
    elif cmd == "drop_after":
        STATE["drop_after"] = command.get("seconds")
    elif cmd == "greet":
        envelope = command.get("envelope")
        STATE["greeting"] = None if envelope is None else msgpack.packb(envelope, use_bin_type=True)
    elif cmd == "live":
        if LIVE["market"] is None:
            LIVE["market"] = Market()
            LIVE["market"].configure(command)
            in_background(live_loop())
        else:
            LIVE["market"].configure(command)
    elif cmd == "live_book":
        log(args.log, dict(LIVE["market"].book(), event="live_book"))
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
                if not binary and LIVE["market"] is not None and is_subscribe(message):
                    await live_subscribe(conn, ws)
                elif not binary and STATE["greeting"] is not None and is_subscribe(message):
                    await ws.send(STATE["greeting"])
                    log(args.log, {"event": "greeted", "conn": conn})
                if not binary and STATE["drop_after"] is not None and is_subscribe(message):
                    in_background(drop_later(conn, ws, float(STATE["drop_after"])))
        except websockets.ConnectionClosed:
            pass
        finally:
            STATE["conns"].pop(conn, None)
            if LIVE["market"] is not None:
                LIVE["market"].subscribers.pop(conn, None)
            log(args.log, {"event": "closed", "conn": conn, "code": ws.close_code, "reason": ws.close_reason,
                           "close_frame": ws.close_rcvd is not None})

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
    reader = asyncio.StreamReader(limit=1 << 24)  # a command may carry a large envelope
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
