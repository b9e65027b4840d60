#!/usr/bin/env python3
"""A fake DXtrade web-trading server on 127.0.0.1: the web API and the Atmosphere push
channel over WebSocket on one port, plain HTTP or TLS. Standard library only; HTTP/1.1
(keep-alive) and the WebSocket framing of RFC 6455 are spoken here directly.

Usage: dxtrade_server.py --scenario scenario.json --log records.jsonl [--tls CERT KEY]

Prints "PORT <n>" once it listens, then serves until its standard input closes. Each line
written to its standard input is one JSON command:
  {"push": [item, ...]}          sent to every open push channel
  {"close": code, "reason": ""}  closes every open push channel with that Close message
  {"drop": true}                 drops every push channel's TCP connection, no Close
  {"reset": true}                resets every push channel's TCP connection (an RST: the
                                 socket is closed with SO_LINGER 0), no Close
  {"silence": true}              every open push channel stops sending anything, its Pong
                                 answers included, and keeps its connection (a hung server)
  {"answer_cancels": true}       cancels held by the scenario's order_flow "hold_cancels" are
                                 answered, and later ones at once
  {"release_answers": true}      answers the orders held back by "hold_answers", and every
                                 later one at once

Everything received is logged before it is answered, one JSON object per line, each with
"t", the wall-clock time of its arrival in seconds:
  {"seq", "kind": "http", "method", "path", "query", "params": {k: [v, ...]},
   "headers": [[name, value], ...] (as received), "body"}
  {"seq", "kind": "ws_open", "conn", "path", "query", "params", "headers"}
  {"seq", "kind": "ws_recv", "conn", "type": "text" | "binary", "data"}
  {"seq", "kind": "ws_pong", "conn", "data"}                the client's Pong message
  {"seq", "kind": "ws_close", "conn", "code", "reason"}     the client's Close message
  {"seq", "kind": "ws_end", "conn"}                          the push connection is gone

The scenario (JSON), every key optional:
  username, password      the credentials the login accepts (any when absent)
  csrf                    the page token in the start page's <meta name="csrf"> (default
                          "csrf-fake-token"; null: a page without that tag)
  page                    the whole start page instead ("{csrf}" is replaced by the token)
  start_cookies           Set-Cookie values of the start page (default a JSESSIONID)
  login_cookies           further Set-Cookie values of a successful login
  login_reply             the JSON body of a successful login (default loginInfoTO.successful)
  require_session         /api/* (but the login) and the push upgrade need the login's
                          session cookie; else 401 (default true)
  check_csrf              /api/* (but the login) need X-CSRF-Token equal to the page token;
                          else 403 (default true)
  accounts                account objects of the ACCOUNTS message (default one paper account)
  current_account         the id of the current account (default the first one's)
  tracking_id             the push channel's tracking id (default a fresh UUID)
  protocol_frame          send "<len>|<tracking id>|<time>|<heartbeat>|X|" first (default true)
  push_on_open            items sent after the protocol frame (default: one ACCOUNTS message)
  push_on_reopen          the same for every push channel after the first (default: push_on_open)
  silent                  push channels send nothing at all after the upgrade, not even the
                          Pong answers to pings (default false)
  upgrade_reply           a reply (as in routes) that answers the push upgrade instead of 101
  switch_push             send ACCOUNT_SWITCHED and ACCOUNTS after an account switch (default true)
  settings                the user settings (GET /api/users/settings, USER_SETTINGS)
  refresh_cookies         Set-Cookie values of every GET /api/users/settings
  instruments             {symbol: instrument object} for /api/instruments/info
  suggests                suggestion objects for /api/suggest/multiasset (matched by prefix)
  order_flow              the server keeps the orders placed and reports them on the push
                          channels as a trading server does: a taken order is answered with its
                          order id and the request's id, then pushed WORKING (its clientOrderId the
                          request's "requestId"); a cancel of a working order is answered, then the
                          order is pushed CANCELED, its version one higher. Every push is the
                          account's whole list of orders as it stands at that change. Keys, all
                          optional: "answer_delay_ms" (an order's answer comes this late),
                          "hold_answers" (true: an order's answer waits until the test releases
                          it with the command "release_answers"),
                          "fill_after_ms" (a taken order fills this long after its answer: pushed
                          COMPLETED with its fill, the connection free meanwhile),
                          "push_jitter_ms" (each list goes out up to this long after the change
                          it shows, the wait drawn at random: lists of changes close together
                          cross on their way, as a server's do when it builds them on several
                          threads), "reject" ({"<symbol>": "reason"}: an order of that symbol is
                          refused as a server refuses one after taking it: pushed REJECTED with
                          that reason, before its answer goes out), "hold_cancels" (a server slow
                          to answer cancels: each is answered, and its order pushed CANCELED, only
                          once the command {"answer_cancels": true} came; from then on at once)
  routes                  {"METHOD /path": reply or [reply, ...]}: scripted replies that take
                          the place of the built-in ones (a list is used in order, its last
                          reply repeating). A reply: {"status": 200, "body": JSON value or
                          text, "headers": [[n, v]], "cookies": [Set-Cookie values],
                          "delay_ms": 0, "gzip": false, "push": [item, ...], "hang_up": false,
                          "body_hex": bytes in hex instead of "body"}
                          (with "hang_up" the connection is closed after the delay without
                          any reply; "push" still follows)

Push items: a text (sent as one text frame as it is); {"text": t}; {"message": envelope}
(sent as "<length>|<json>", the length in UTF-16 code units, as the server does);
{"messages": [envelope, ...]} (several in one frame); {"file": path} (every line of the
file one text frame, as the fixtures under core/tests/dxtrade/fixtures are written);
{"binary_hex": h}; {"ping": payload}; {"sleep_ms": n}; {"close": code, "reason": r, "cut": false}
(with "cut", the connection is dropped right after the Close, without a TLS close_notify, as
many servers and proxies do);
{"accounts": true} (the ACCOUNTS message for the current account at the time it is sent);
{"big_text": n} (one text frame of n bytes, "x" each).
"""

import argparse
import asyncio
import base64
import gzip
import hashlib
import itertools
import json
import os
import random
import socket
import ssl
import struct
import sys
import time
import urllib.parse
import uuid

WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
SESSION_COOKIE = "DXSESSION"
REASONS = {101: "Switching Protocols", 200: "OK", 204: "No Content", 302: "Found", 303: "See Other",
           307: "Temporary Redirect", 308: "Permanent Redirect", 400: "Bad Request",
           401: "Unauthorized", 403: "Forbidden", 404: "Not Found", 405: "Method Not Allowed",
           409: "Conflict", 500: "Internal Server Error", 502: "Bad Gateway", 503: "Service Unavailable",
           504: "Gateway Timeout"}

DEFAULT_PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8">
<meta name="csrf" content="{csrf}">
<title>Web Trader</title></head>
<body><div id="app"></div></body></html>
"""


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def utf16_units(text):
    return len(text.encode("utf-16-le")) // 2


def framed(text):
    return "%d|%s" % (utf16_units(text), text)


class Server:
    def __init__(self, scenario, log_path):
        self.s = scenario
        self.log_path = log_path
        self.seq = itertools.count(1)
        self.conn_ids = itertools.count(1)
        self.push_conns = {}
        self.session = "s-" + uuid.uuid4().hex
        self.csrf = scenario.get("csrf", "csrf-fake-token")
        self.tracking_id = scenario.get("tracking_id") or str(uuid.uuid4())
        self.accounts = scenario.get("accounts") or [
            {"id": "default:FAKE0001", "accountCode": "FAKE0001", "paperMoney": True, "cashType": "MARGIN",
             "tradeAssetTypes": ["STOCK"], "currency": "USD"}]
        self.current = scenario.get("current_account", self.accounts[0]["id"])
        self.settings = dict(scenario.get("settings") or {})
        self.route_use = {}
        self.order_ids = itertools.count(900001)
        self.orders = {}  # order id -> the order as last pushed (with "order_flow")
        self.answers_released = None  # made on first use, in the server's loop
        self.jitter = random.Random(7)
        self.cancels_released = asyncio.Event()

    # -- records ----------------------------------------------------------------------
    def log(self, entry):
        entry = dict(entry, seq=next(self.seq), t=time.time())
        with open(self.log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, ensure_ascii=False) + "\n")

    # -- HTTP ---------------------------------------------------------------------------
    async def serve(self, reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                lines = head.decode("latin-1").split("\r\n")
                method, target, _version = lines[0].split(" ", 2)
                headers = []
                for line in lines[1:]:
                    if not line:
                        continue
                    name, _, value = line.partition(":")
                    headers.append([name, value.strip(" \t")])
                length = int(self.header(headers, "content-length") or 0)
                body = await reader.readexactly(length) if length else b""
                url = urllib.parse.urlsplit(target)
                request = {"method": method, "path": url.path, "query": url.query,
                           "params": urllib.parse.parse_qs(url.query, keep_blank_values=True),
                           "headers": headers, "body": body.decode("utf-8", "replace")}
                if (self.header(headers, "upgrade") or "").lower() == "websocket":
                    await self.upgrade(request, reader, writer)
                    return
                self.log(dict(request, kind="http"))
                keep_open = await self.answer(request, writer)
                if not keep_open or (self.header(headers, "connection") or "").lower() == "close":
                    return
        except (asyncio.IncompleteReadError, ConnectionError, ssl.SSLError, asyncio.LimitOverrunError, ValueError):
            pass
        finally:
            try:
                writer.close()
            except Exception:
                pass

    @staticmethod
    def header(headers, name):
        for k, v in headers:
            if k.lower() == name:
                return v
        return None

    def cookies_of(self, request):
        jar = {}
        for k, v in request["headers"]:
            if k.lower() == "cookie":
                for part in v.split(";"):
                    name, eq, value = part.strip().partition("=")
                    if eq:
                        jar[name] = value
        return jar

    async def send(self, writer, status, body=b"", headers=(), cookies=(), gzip_body=False):
        if isinstance(body, (dict, list, bool, int, float)) or body is None:
            body = compact(body)
            headers = list(headers) + [["Content-Type", "application/json"]]
        data = body.encode("utf-8") if isinstance(body, str) else body
        extra = list(headers)
        if gzip_body:
            data = gzip.compress(data)
            extra.append(["Content-Encoding", "gzip"])
        out = ["HTTP/1.1 %d %s" % (status, REASONS.get(status, "Status"))]
        out += ["%s: %s" % (k, v) for k, v in extra]
        out += ["Set-Cookie: %s" % c for c in cookies]
        out += ["Content-Length: %d" % len(data), "", ""]
        writer.write("\r\n".join(out).encode("latin-1") + data)
        await writer.drain()

    async def answer(self, request, writer):
        if request["path"].startswith("/api/"):
            denied = self.check_access(request)
            if denied:
                await self.send(writer, *denied)
                return True
        scripted = self.scripted("%s %s" % (request["method"], request["path"]))
        if scripted is not None:
            return await self.reply_scripted(writer, scripted)
        elif request["method"] == "GET" and request["path"] in ("/", ""):
            await self.start_page(writer)
        elif request["path"] == "/api/auth/login" and request["method"] == "POST":
            await self.login(request, writer)
        elif request["path"].startswith("/api/"):
            await self.api(request, writer)
        else:
            await self.send(writer, 404, {"error": "Not Found", "message": "no such page"})
        return True

    def scripted(self, key):
        replies = (self.s.get("routes") or {}).get(key)
        if replies is None:
            return None
        if isinstance(replies, dict):
            return replies
        used = self.route_use.get(key, 0)
        self.route_use[key] = used + 1
        return replies[min(used, len(replies) - 1)]

    async def reply_scripted(self, writer, reply):
        """Answers as scripted; False when the connection is to be closed."""
        if reply.get("delay_ms"):
            await asyncio.sleep(reply["delay_ms"] / 1000.0)
        if reply.get("hang_up"):
            writer.close()
        else:
            body = bytes.fromhex(reply["body_hex"]) if "body_hex" in reply else reply.get("body", "")
            await self.send(writer, reply.get("status", 200), body, reply.get("headers", ()),
                            reply.get("cookies", ()), reply.get("gzip", False))
        if reply.get("push"):
            await self.push_all(reply["push"])
        return not reply.get("hang_up")

    def check_access(self, request):
        if request["path"] == "/api/auth/login":
            return None
        if self.s.get("require_session", True) and self.cookies_of(request).get(SESSION_COOKIE) != self.session:
            return (401, {"error": "Unauthorized", "message": "no valid session"})
        if self.s.get("check_csrf", True):
            token = self.header(request["headers"], "x-csrf-token")
            if token is None or token != (self.csrf or ""):
                return (403, {"error": "Forbidden", "message": "bad page token"})
        return None

    async def start_page(self, writer):
        if "page" in self.s:
            page = self.s["page"].replace("{csrf}", self.csrf or "")
        elif self.csrf is None:
            page = DEFAULT_PAGE.replace('<meta name="csrf" content="{csrf}">\n', "")
        else:
            page = DEFAULT_PAGE.replace("{csrf}", self.csrf)
        cookies = self.s.get("start_cookies", ["JSESSIONID=js-%s; Path=/; HttpOnly" % uuid.uuid4().hex[:12]])
        await self.send(writer, 200, page, [["Content-Type", "text/html; charset=UTF-8"]], cookies)

    async def login(self, request, writer):
        try:
            body = json.loads(request["body"])
        except ValueError:
            await self.send(writer, 400, {"error": "Bad Request", "message": "body is not JSON"})
            return
        want_user, want_pass = self.s.get("username"), self.s.get("password")
        if (want_user is not None and body.get("username") != want_user) or \
                (want_pass is not None and body.get("password") != want_pass):
            await self.send(writer, 200, {"loginInfoTO": {"successful": False, "message": "Invalid credentials"}})
            return
        reply = self.s.get("login_reply", {"loginInfoTO": {"successful": True, "userLogin": body.get("username")}})
        cookies = ["%s=%s; Path=/; HttpOnly; Secure" % (SESSION_COOKIE, self.session)]
        cookies += self.s.get("login_cookies", [])
        await self.send(writer, 200, reply, (), cookies)

    async def api(self, request, writer):
        path, method, params = request["path"], request["method"], request["params"]

        def param(name, default=""):
            return (params.get(name) or [default])[0]

        if path == "/api/accounts/switch" and method == "POST":
            account = param("accountId")
            if not any(str(a.get("id")) == account for a in self.accounts):
                await self.send(writer, 404, {"error": "Not Found", "message": "unknown account %s" % account})
                return
            self.current = account
            await self.send(writer, 200, "", (), ["%s=%s; Path=/; HttpOnly; Secure" % (SESSION_COOKIE, self.session)])
            if self.s.get("switch_push", True):
                await self.push_all([{"message": {"type": "ACCOUNT_SWITCHED", "body": {"accountId": account}}},
                                     {"message": self.accounts_message()}])
        elif path == "/api/users/settings" and method == "GET":
            await self.send(writer, 200, {"settings": self.settings}, (), self.s.get("refresh_cookies", []))
        elif path == "/api/users/settings" and method == "PUT":
            try:
                self.settings.update(json.loads(request["body"]).get("settings") or {})
            except (ValueError, AttributeError):
                await self.send(writer, 400, {"error": "Bad Request", "message": "body is not a settings object"})
                return
            await self.send(writer, 200, {"settings": self.settings})
        elif path == "/api/prospectiveMetrics/orders/single" and method == "POST":
            await self.send(writer, 200, {"resultingBP": 98500.0, "estimatedBPEffect": -1502.5,
                                          "metrics": {"potentialDayTrader": False}})
        elif path == "/api/orders/single" and method == "POST":
            try:
                order = json.loads(request["body"])
            except ValueError:
                await self.send(writer, 400, {"error": "Bad Request", "message": "body is not JSON"})
                return
            if "order_flow" in self.s:
                await self.take_order(order, writer)
                return
            await self.send(writer, 200, {"orderId": next(self.order_ids), "requestId": order.get("requestId")})
        elif path == "/api/orders/cancel" and method == "DELETE":
            if (self.s.get("order_flow") or {}).get("hold_cancels"):
                await self.cancels_released.wait()
            await self.send(writer, 200, {"status": "OK", "orderChainId": param("orderChainId")})
            if "order_flow" in self.s:
                await self.cancel_order(param("orderChainId"))
        elif path == "/api/positions/close" and method == "POST":
            await self.send(writer, 200, {"status": "OK"})
        elif path == "/api/suggest/multiasset" and method == "GET":
            text = param("text").upper()
            found = [s for s in self.s.get("suggests", []) if str(s.get("name", "")).upper().startswith(text)]
            await self.send(writer, 200, {"root": {"suggests": found}})
        elif path == "/api/instruments/info" and method == "GET":
            symbol = param("symbol")
            instrument = (self.s.get("instruments") or {}).get(symbol)
            if instrument is None:
                instrument = {"id": 1000 + sum(map(ord, symbol)), "symbol": symbol, "description": symbol,
                              "type": "STOCK", "currency": "USD", "precision": 2, "priceIncrement": 0.01,
                              "quantityIncrement": 1.0, "lotSize": 1.0, "open": True}
            await self.send(writer, 200, instrument)
        elif method == "PUT" and path in ("/api/instruments/subscribeInstrumentSymbols", "/api/marketdata",
                                          "/api/marketdepth", "/api/timeandsale"):
            await self.send(writer, 200, {"status": "OK"})
        elif path == "/api/orders/historyToOrders" and method == "POST":
            await self.send(writer, 200, "")
        elif path.startswith("/api/shortlocate/") and method == "POST":
            word = path.rsplit("/", 1)[1]
            status = {"issue": "PENDING", "accept": "ACCEPTED", "decline": "DECLINED"}.get(word)
            if status is None:
                await self.send(writer, 404, {"error": "Not Found", "message": "no such operation"})
            else:
                await self.send(writer, 200, {"status": status, "message": ""})
        else:
            await self.send(writer, 404, {"error": "Not Found", "message": "no such endpoint"})

    # -- orders kept and reported (order_flow) ----------------------------------------------
    async def take_order(self, order, writer):
        flow = self.s["order_flow"]
        if flow.get("answer_delay_ms"):
            await asyncio.sleep(flow["answer_delay_ms"] / 1000.0)
        if flow.get("hold_answers"):
            await self.released().wait()
        order_id = next(self.order_ids)
        leg = (order.get("legs") or [{}])[0]
        quantity = order.get("quantity") or 0
        record = {"account": order.get("accountId"), "orderId": order_id, "orderChainId": order_id,
                  "orderCode": "FK%d" % order_id, "clientOrderId": order.get("requestId"), "version": 1,
                  "type": order.get("orderType"), "status": "WORKING", "finalStatus": False,
                  "instrument": leg.get("symbol"), "quantity": quantity, "limitPrice": order.get("limitPrice"),
                  "timeInForce": order.get("timeInForce"), "filledQuantity": 0, "remainingQuantity": abs(quantity),
                  "createdTime": int(time.time() * 1000), "modifiedTime": int(time.time() * 1000)}
        reason = (flow.get("reject") or {}).get(leg.get("symbol"))
        if reason is not None:
            record.update({"status": "REJECTED", "finalStatus": True, "rejectReason": reason, "remainingQuantity": 0})
        self.orders[order_id] = record
        if reason is not None:
            await self.push_order(record)
        await self.send(writer, 200, {"orderId": order_id, "requestId": order.get("requestId")})
        if reason is None:
            await self.push_order(record)
        if flow.get("fill_after_ms") is not None:
            asyncio.ensure_future(self.fill_later(order_id, flow["fill_after_ms"] / 1000.0))

    def released(self):
        if self.answers_released is None:
            self.answers_released = asyncio.Event()
        return self.answers_released

    async def fill_later(self, order_id, seconds):
        await asyncio.sleep(seconds)
        record = self.orders.get(order_id)
        if record is None or record["status"] != "WORKING":
            return
        now = int(time.time() * 1000)
        record.update({"version": record["version"] + 1, "status": "COMPLETED", "finalStatus": True,
                       "filledQuantity": abs(record["quantity"]), "remainingQuantity": 0,
                       "averagePrice": record.get("limitPrice") or 100.0, "lastFillTime": now, "modifiedTime": now})
        await self.push_order(record)

    async def cancel_order(self, chain_id):
        try:
            record = self.orders.get(int(chain_id))
        except ValueError:
            return
        if record is None or record["status"] != "WORKING":
            return
        now = int(time.time() * 1000)
        record.update({"version": record["version"] + 1, "status": "CANCELED", "finalStatus": True,
                       "modifiedTime": now})
        await self.push_order(record)

    async def push_order(self, record):
        account = record["account"]
        # The account's whole list as it stands now, whenever it goes out.
        body = [dict(r) for r in self.orders.values() if r["account"] == account]
        item = {"message": {"type": "ORDERS", "accountId": account, "body": body}}
        jitter = self.s["order_flow"].get("push_jitter_ms")
        if not jitter:
            await self.push_all([item])
            return

        async def later(wait):
            await asyncio.sleep(wait)
            await self.push_all([item])

        asyncio.ensure_future(later(self.jitter.uniform(0, jitter / 1000.0)))

    def accounts_message(self):
        current = next((a for a in self.accounts if str(a.get("id")) == str(self.current)), None)
        return {"type": "ACCOUNTS", "body": {"currentAccount": current, "availableAccounts": self.accounts}}

    # -- WebSocket ------------------------------------------------------------------------
    async def upgrade(self, request, reader, writer):
        conn = next(self.conn_ids)
        self.log(dict(request, kind="ws_open", conn=conn))
        headers = request["headers"]
        key = self.header(headers, "sec-websocket-key")
        if request["method"] != "GET" or request["path"] != "/client/connector" or not key or \
                self.header(headers, "sec-websocket-version") != "13":
            await self.send(writer, 400, "bad upgrade request")
            return
        if self.s.get("require_session", True) and self.cookies_of(request).get(SESSION_COOKIE) != self.session:
            await self.send(writer, 401, "no valid session")
            return
        if self.s.get("upgrade_reply"):
            await self.reply_scripted(writer, self.s["upgrade_reply"])
            return
        accept = base64.b64encode(hashlib.sha1((key + WS_GUID).encode("ascii")).digest()).decode("ascii")
        writer.write(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: %s\r\n\r\n" % accept).encode("ascii"))
        await writer.drain()
        channel = PushChannel(self, conn, reader, writer)
        channel.silent = bool(self.s.get("silent"))
        self.push_conns[conn] = channel
        try:
            opening = []
            if self.s.get("protocol_frame", True):
                now = int(time.time() * 1000)
                opening.append(framed("%s|%d|%d|X|" % (self.tracking_id, now, self.s.get("heartbeat_ms", 60000))))
            items = self.s.get("push_on_open", [{"message": self.accounts_message()}])
            if conn > 1 and "push_on_reopen" in self.s:
                items = self.s["push_on_reopen"]
            opening += items
            sender = asyncio.ensure_future(channel.send_items(opening))
            await channel.read_loop()
            sender.cancel()
        finally:
            self.push_conns.pop(conn, None)
            self.log({"kind": "ws_end", "conn": conn})

    async def push_all(self, items):
        for channel in list(self.push_conns.values()):
            await channel.send_items(items)

    async def command(self, line):
        cmd = json.loads(line)
        if "push" in cmd:
            await self.push_all(cmd["push"])
        if "close" in cmd:
            for channel in list(self.push_conns.values()):
                await channel.send_close(cmd["close"], cmd.get("reason", ""))
        if cmd.get("drop"):
            for channel in list(self.push_conns.values()):
                channel.writer.transport.abort()
        if cmd.get("reset"):
            for channel in list(self.push_conns.values()):
                sock = channel.writer.get_extra_info("socket")
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                channel.writer.transport.abort()
        if cmd.get("answer_cancels"):
            self.cancels_released.set()
        if cmd.get("silence"):
            for channel in list(self.push_conns.values()):
                channel.silent = True
        if cmd.get("release_answers"):
            self.released().set()


class PushChannel:
    def __init__(self, server, conn, reader, writer):
        self.server = server
        self.conn = conn
        self.reader = reader
        self.writer = writer
        self.lock = asyncio.Lock()
        self.closed = False
        self.silent = False  # a hung server: nothing goes out, the connection stays

    async def send_frame(self, opcode, payload):
        if self.closed or self.silent:
            return
        head = bytes([0x80 | opcode])
        n = len(payload)
        if n < 126:
            head += bytes([n])
        elif n < 65536:
            head += bytes([126]) + struct.pack(">H", n)
        else:
            head += bytes([127]) + struct.pack(">Q", n)
        async with self.lock:
            self.writer.write(head + payload)
            await self.writer.drain()

    async def send_close(self, code, reason=""):
        payload = b"" if code is None else struct.pack(">H", code) + reason.encode("utf-8")
        await self.send_frame(0x8, payload)
        self.closed = True

    async def send_items(self, items):
        try:
            for item in items:
                await self.send_item(item)
        except (ConnectionError, RuntimeError):
            pass

    async def send_item(self, item):
        if isinstance(item, str):
            await self.send_frame(0x1, item.encode("utf-8"))
        elif "text" in item:
            await self.send_frame(0x1, item["text"].encode("utf-8"))
        elif "message" in item:
            await self.send_frame(0x1, framed(compact(item["message"])).encode("utf-8"))
        elif "accounts" in item:
            await self.send_frame(0x1, framed(compact(self.server.accounts_message())).encode("utf-8"))
        elif "messages" in item:
            await self.send_frame(0x1, "".join(framed(compact(m)) for m in item["messages"]).encode("utf-8"))
        elif "file" in item:
            with open(item["file"], "rb") as f:
                for line in f.read().split(b"\n"):
                    if line:
                        await self.send_frame(0x1, line)
        elif "big_text" in item:
            await self.send_frame(0x1, b"x" * item["big_text"])
        elif "binary_hex" in item:
            await self.send_frame(0x2, bytes.fromhex(item["binary_hex"]))
        elif "ping" in item:
            await self.send_frame(0x9, item["ping"].encode("utf-8"))
        elif "sleep_ms" in item:
            await asyncio.sleep(item["sleep_ms"] / 1000.0)
        elif "close" in item:
            await self.send_close(item["close"], item.get("reason", ""))
            if item.get("cut"):
                self.writer.transport.abort()

    async def read_frame(self):
        b1, b2 = await self.reader.readexactly(2)
        opcode, masked, n = b1 & 0x0F, b2 & 0x80, b2 & 0x7F
        if n == 126:
            (n,) = struct.unpack(">H", await self.reader.readexactly(2))
        elif n == 127:
            (n,) = struct.unpack(">Q", await self.reader.readexactly(8))
        if not masked:
            raise ValueError("client frame without mask")
        mask = await self.reader.readexactly(4)
        data = bytearray(await self.reader.readexactly(n))
        for i in range(n):
            data[i] ^= mask[i % 4]
        return bool(b1 & 0x80), opcode, bytes(data)

    async def read_loop(self):
        message, message_opcode = b"", None
        try:
            while True:
                fin, opcode, data = await self.read_frame()
                if opcode == 0x9:
                    await self.send_frame(0xA, data)
                    continue
                if opcode == 0xA:
                    self.server.log({"kind": "ws_pong", "conn": self.conn, "data": data.decode("utf-8", "replace")})
                    continue
                if opcode == 0x8:
                    code = struct.unpack(">H", data[:2])[0] if len(data) >= 2 else None
                    self.server.log({"kind": "ws_close", "conn": self.conn, "code": code,
                                     "reason": data[2:].decode("utf-8", "replace")})
                    if not self.closed:
                        await self.send_frame(0x8, data[:2])
                        self.closed = True
                    return
                if opcode in (0x1, 0x2):
                    message, message_opcode = data, opcode
                else:
                    message += data
                if fin:
                    text = message_opcode == 0x1
                    self.server.log({"kind": "ws_recv", "conn": self.conn, "type": "text" if text else "binary",
                                     "data": message.decode("utf-8", "replace") if text else message.hex()})
                    if text:
                        self.on_text(message.decode("utf-8", "replace"))
        except (asyncio.IncompleteReadError, ConnectionError, ValueError, ssl.SSLError):
            pass

    def on_text(self, text):
        # The page writes its user settings over the channel too.
        try:
            value = json.loads(text)
        except ValueError:
            return
        if isinstance(value, dict) and value.get("type") == "SAVE_USER_SETTINGS":
            settings = (value.get("body") or {}).get("settings") or {}
            if isinstance(settings, dict):
                self.server.settings.update(settings)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scenario")
    parser.add_argument("--log", required=True)
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    args = parser.parse_args()
    scenario = {}
    if args.scenario:
        with open(args.scenario, encoding="utf-8") as f:
            scenario = json.load(f)
    server = Server(scenario, args.log)
    context = None
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])
    listener = await asyncio.start_server(server.serve, "127.0.0.1", 0, ssl=context, limit=1 << 20)
    print("PORT %d" % listener.sockets[0].getsockname()[1], flush=True)

    loop = asyncio.get_running_loop()
    stdin = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(stdin), sys.stdin)
    while True:
        line = await stdin.readline()
        if not line:
            break
        if line.strip():
            await server.command(line)
    listener.close()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
    os._exit(0)
