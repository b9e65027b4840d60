#!/usr/bin/env python3
"""A relay WebSocket server on 127.0.0.1 that plays a live book at a fixed rate, for the
ladder benchmarks (bench/ladder_cpu.sh, bench/ladder_memory.sh).

Usage: ladder_relay.py [--rows-per-sec 85] [--trades-per-sec 120] [--levels 20] [--port N]

Prints "PORT <n>" once it listens (on N, or on a port the system chooses when N is 0; a
restarted relay takes its predecessor's port so the program finds it again). When a client
subscribes ({"action":"subscribe",...}) it sends that client a full book (two exchanges at
each of `levels` prices a side, so 4 x levels rows), then book-row updates and trade
prints, each as one MessagePack envelope per binary message, at the given rates, spread
evenly over each second. Prints "SUBSCRIBED <symbol>" when the first subscription arrives
and, when its standard input closes, "SENT rows=<n> trades=<n> seconds=<s>" (counted from
the subscription) and ends.
"""

import argparse
import asyncio
import json
import random
import sys
import time

import msgpack
import websockets

EXCHANGES = ["NSDQ", "ARCA", "BATS", "NYSE", "EDGX", "IEX"]


class Book:
    """Rows keyed by side and position; a price level holds two rows of two exchanges."""

    def __init__(self, levels, rng):
        self.levels = levels
        self.rng = rng
        self.mid = 100.00
        self.tick = 0.01

    def price(self, side, position):
        level = position // 2
        if side == "bid":
            return round(self.mid - self.tick * (level + 1), 2)
        return round(self.mid + self.tick * level, 2)

    def row(self, side, position, operation):
        return {
            "type": "depth",
            "symbol": "AAPL",
            "position": position,
            "operation": operation,
            "side": side,
            "price": self.price(side, position),
            "size": 100 * self.rng.randint(1, 50),
            "exchange": EXCHANGES[(position + (0 if side == "bid" else 3)) % len(EXCHANGES)],
        }

    def initial(self):
        for side in ("bid", "ask"):
            for position in range(2 * self.levels):
                yield self.row(side, position, 0)

    def change(self):
        # Most changes touch the top of the book, as a live feed does.
        side = self.rng.choice(("bid", "ask"))
        position = min(int(self.rng.expovariate(1 / 6)), 2 * self.levels - 1)
        return self.row(side, position, 1)

    def trade(self, now):
        side = self.rng.choice(("bid", "ask"))
        stamp = time.strftime("%H:%M:%S", time.localtime(now)) + ".%03d" % int((now % 1) * 1000)
        return {
            "type": "trade",
            "symbol": "AAPL",
            "time": stamp,
            "price": self.price(side, 0),
            "size": self.rng.choice((100, 100, 100, 200, 300, 500, 1000, 37)),
            "exchange": self.rng.choice(EXCHANGES),
        }


class Feed:
    def __init__(self, args):
        self.args = args
        self.seq = 0
        self.rows = 0
        self.trades = 0
        self.started = None
        self.subscribed = asyncio.Event()

    def pack(self, message):
        self.seq += 1
        envelope = {"seq": self.seq}
        envelope.update(message)
        return msgpack.packb(envelope, use_bin_type=True)

    async def play(self, ws, symbol):
        book = Book(self.args.levels, random.Random(25))
        for message in book.initial():
            await ws.send(self.pack(message))
        if self.started is None:
            self.started = time.monotonic()
            print("SUBSCRIBED %s" % symbol, flush=True)
            self.subscribed.set()
        begin = time.monotonic()
        rows = trades = 0
        while True:
            # Sends what is due by now, then sleeps a little: an even spread at the set rates.
            elapsed = time.monotonic() - begin
            while rows < elapsed * self.args.rows_per_sec:
                await ws.send(self.pack(book.change()))
                rows += 1
                self.rows += 1
            while trades < elapsed * self.args.trades_per_sec:
                await ws.send(self.pack(book.trade(time.time())))
                trades += 1
                self.trades += 1
            await asyncio.sleep(0.005)

    async def handler(self, ws):
        player = None
        try:
            async for message in ws:
                if isinstance(message, bytes):
                    continue
                try:
                    request = json.loads(message)
                except ValueError:
                    continue
                if request.get("action") == "subscribe" and player is None:
                    player = asyncio.ensure_future(self.play(ws, request.get("symbol")))
        except websockets.ConnectionClosed:
            pass
        finally:
            if player is not None:
                player.cancel()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows-per-sec", type=float, default=85)
    parser.add_argument("--trades-per-sec", type=float, default=120)
    parser.add_argument("--levels", type=int, default=20)
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    feed = Feed(args)
    # A benchmark peer: loopback only.
    server = await websockets.serve(feed.handler, "127.0.0.1", args.port, max_size=None, ping_interval=None,
                                    compression=None)
    print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)

    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while await reader.readline():
        pass
    seconds = time.monotonic() - feed.started if feed.started is not None else 0.0
    print("SENT rows=%d trades=%d seconds=%.1f" % (feed.rows, feed.trades, seconds), flush=True)
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
