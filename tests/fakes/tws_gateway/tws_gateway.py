#!/usr/bin/env python3
"""A fake TWS / IB Gateway speaking the TWS API text protocol on 127.0.0.1.

Usage: tws_gateway.py --version N [--scenario scenario.json] [--log received.jsonl] [--port P]

Prints "PORT <n>" on standard output once it listens (port chosen by the system, or P: a
gateway restarted where the last one listened; a restarted gateway knows nothing of the
last one's orders and hands out the ids of its next_valid_id again, as a gateway whose
order id sequence was reset does), then
serves every connection on its own thread until killed. Everything it receives is
appended to the log as one JSON object per line:
  {"conn": 1, "msg_id": 3, "fields": [...], "parsed": {...}, "unread": 0}
PLACE_ORDER and CANCEL_ORDER are parsed field by field for the negotiated version, so a
test can assert each field by name and that nothing was left over or missing.

The scenario (JSON) scripts the answers; every key is optional:
  handshake: "normal" | "close" | "reset" | "silent" | "flood"   what to do after the "API\\0" prefix
                                     ("flood": empty frames as fast as they are read, never a version)
  flood_seconds: number              how long a flood lasts before the gateway hangs up (default 10)
  startup_flood: bool                after START_API, notices as fast as they are read and never the
                                     accounts or the next valid id
  server_version_override: int       version to announce (to test out-of-range answers)
  accounts: ["DU1", ...]             managed accounts sent after START_API
  next_valid_id: int                 the first order id of each client id; a client id that was
                                     shown or used order ids before is handed the id after its highest
  refuse_client_ids: [int, ...]      answered with error 326, then the socket is closed
  client_id_linger_ms: int           a client id stays taken this long after its connection ended (a
                                     gateway that has not let a dropped client go yet): a connect with it
                                     meanwhile is answered with error 326, then the socket is closed
  startup_notices: [[id, code, text], ...]   ERR_MSG sent after the next valid id
  positions: [{account, con_id, symbol, position, avg_cost, ...}]
  open_orders: [{"type": "open_order" | "order_status", ...}]
  account_summary: [{account, tag, value, currency}]
  pnl: [{daily, unrealized, realized}]
  symbols: {pattern: [{con_id, symbol, sec_type, primary_exchange, currency, derivatives, description, issuer_id}]}
  contracts: {symbol: [{...contract details...}]}
  place_replies: bool                answer PLACE_ORDER with OPEN_ORDER, ORDER_STATUS, execution, commission
  place_script: [{"type": "open_order" | "order_status" | "execution" | "commission" | "error", ...}]
                                     answer PLACE_ORDER with exactly these messages, in order; an item
                                     without "order_id" takes the placed order's id, an open order takes
                                     its other fields from the placed order unless the item names them;
                                     "error" items carry "code" and "text"; "raw" items send their "fields"
                                     as they are; a "hang_up" item closes
                                     the socket right after what was sent before it; a "pause"
                                     item ({"type": "pause", "ms": n}) sends the items after it n ms
                                     later, from a thread of its own, while the connection goes on
                                     reading and answering (a fill that comes a while after the order); a "hold"
                                     item ({"type": "hold"}) sends the items after it once the test has
                                     released them (the file "release" beside the scenario file exists),
                                     from a thread of its own, the connection answering all else
                                     meanwhile (a gateway that says nothing of that order for as long as
                                     the test needs)
  place_script_by_symbol: {"<symbol>": [...]}   as place_script, for orders of that symbol only
  cancel_replies: {"<order id>": "ApiCancelled" | "error" | "pending" | "none"}  default "Cancelled"
                                     ("pending": the acknowledgement and PendingCancel, never a final status)
  cancel_held_until: "<path>"        a gateway slow to answer cancels: each cancel is answered (as
                                     cancel_replies says) only once a file exists at that path, while
                                     the connection goes on reading and answering everything else

  completed_orders: [{...}]          answer REQ_COMPLETED_ORDERS (server version 150 on) with one
                                     COMPLETED_ORDER each (symbol, action, total_quantity, order_type,
                                     lmt_price, tif, account, perm_id, status, filled_quantity,
                                     completed_time, completed_status, ...), then COMPLETED_ORDERS_END;
                                     an item {"raw_fields": [...]} goes out as those fields exactly
  hang_on: [msg_id, ...]             after logging such a request, the connection stops reading and
                                     answering while its socket stays open (a hung gateway); logged
                                     as {"conn": n, "hung": true}
  answer_first: {"<msg_id>": n}      answer only the first n requests of that id on a connection;
                                     later ones go unanswered
  silent_first: {"<msg_id>": n}      leave the first n requests of that id on a connection
                                     unanswered (never answered, not even late); later ones are
                                     answered as usual
  answer_delay_ms: {"<msg_id>": ms}  wait this long before answering a request of that id (a slow
                                     gateway; the connection reads nothing meanwhile)
  listing_errors: {"<msg_id>": [[id, code, text], ...]}
                                     answer a request of that id with these ERR_MSG instead of its
                                     answer (e.g. REQ_ALL_OPEN_ORDERS answered with id -1 or 0)
  notices_before: {"<msg_id>": [[id, code, text], ...]}
                                     send these ERR_MSG (warnings, say) before the usual answer
  relisted: {"after": n, ...}         from a connection's (n+1)-th REQ_ALL_OPEN_ORDERS on, these keys
                                     replace the scenario's in the answers to REQ_ALL_OPEN_ORDERS and
                                     REQ_COMPLETED_ORDERS (e.g. another client's order that filled
                                     meanwhile without a word to this connection)
  connections: {"<n>": {...}}        keys that replace the scenario's own for the n-th connection
                                     (1 is the first), e.g. the orders a gateway lists after a
                                     reconnect
REQ_CURRENT_TIME is answered with CURRENT_TIME.

Orders are bound to the client id that placed them, as in TWS: an order is known by its
client id and order id (each client id counts its own order ids). The orders of the
scenario's open_orders (those of every connection's listing) belong to their "client_id"
(0, TWS itself, when not named); a placed order to the placing connection's client id.
A CANCEL_ORDER of an order id its connection's client id holds no order of is answered
with error 10147 and changes nothing. What a placed order's script and a cancel send of
an order (records, statuses, executions) goes to the connections of the order's client
id only ("client_id" of a script item, else the placing client's), with that client id in
the messages, and to the connections of the master client id:
  master_client_id: int              the gateway's "Master API client ID": its connections also
                                     hear every other client's orders (TWS itself counts as client
                                     0); they still cancel only their own
A client id that is still connected is refused with error 326.

Order ids, as the TWS API documents them: a new order's id must be above every order id its
client used or was shown: the next valid id (ids below it count as used), and the order id of
every order record and status sent to a connection of that client id, another client's
included (a listing of all open orders, a master client's stream). A PLACE_ORDER with any
other id is answered with error 103 "Duplicate order id" and places nothing, except the id
of the client's own order that still works (no final status sent for it), which modifies
that order (logged as {"conn": n, "modified": order_id}, answered as a placement).

A connection's end is logged as {"conn": n, "closed": true}.
  silent: [msg_id, ...]              requests that are never answered
  close_on: [msg_id, ...]            requests that make the gateway close the socket
  depth_rows: [{position, market_maker, operation, side, price, size}]
                                     answer REQ_MKT_DEPTH with MARKET_DEPTH_L2 rows; a row with
                                     "l1": true goes out as MARKET_DEPTH (no market maker)
  depth_repeat: int                  send the depth rows this many times over (default 1)
  depth_notices: [[code, text], ...] ERR_MSG for the depth request id, after the rows
  trades: [{time, price, size, exchange, special_conditions}]
                                     answer REQ_TICK_BY_TICK_DATA with TICK_BY_TICK prints of the
                                     requested type ("Last" 1, "AllLast" 2); time in epoch seconds
  tick_by_tick_error: [code, text]   answer REQ_TICK_BY_TICK_DATA with this error instead (10189:
                                     tick-by-tick data not available for the contract)
  market_data: [{"type": "size", "tick_type", "size"} | {"type": "string", "tick_type", "value"}
                | {"type": "error", "code", "text"}]
                                     answer REQ_MKT_DATA with TICK_SIZE, TICK_STRING and ERR_MSG
  market_data_interval_ms: int       send the market data again every so many milliseconds until
                                     the request is cancelled or the connection ends
  hang_up_client_ids: [int, ...]     close the socket right after START_API, without a word
REQ_MKT_DEPTH, REQ_MKT_DATA, REQ_TICK_BY_TICK_DATA and their cancels are parsed field by field
into "parsed" as well. SIGUSR1 makes the gateway hang up every open connection (logged as
{"hang_up": true}); SIGUSR2 resets every open connection instead (SO_LINGER 0: the peer gets
a TCP RST, not a FIN; logged as {"reset": true}).
"""

import argparse
import json
import os
import signal
import socket
import struct
import sys
import threading
import time

UNSET_DOUBLE = "1.7976931348623157E308"
FINAL_STATUSES = ("Filled", "Cancelled", "ApiCancelled", "Inactive")


class Conn:
    def __init__(self, sock, number, gw):
        self.sock = sock
        self.number = number
        self.gw = gw
        self.buf = b""
        self.version = gw.version
        self.client_id = None
        self.lock = threading.Lock()
        self.cancelled = set()  # request ids whose market data the client cancelled
        self.seen = {}  # requests received, by message id
        self.scenario = gw.scenario
        self.reset_requested = False  # end with a TCP RST once the reading stops

    # -- bytes -------------------------------------------------------------------------
    def recv_exact(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError()
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_frame(self):
        (size,) = struct.unpack(">I", self.recv_exact(4))
        if size > 0xFFFFFF:
            raise ValueError("frame too large")
        return self.recv_exact(size)

    def send_fields(self, fields):
        # Counted as shown before it goes: the client may answer it at once.
        self.gw.note_shown(self, fields)
        with self.lock:
            self.sock.sendall(frame(fields))

    def close(self, reset=False):
        try:
            if reset:
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.sock.close()
        except OSError:
            pass


def frame(fields):
    payload = b"".join(str_field(f).encode("utf-8") + b"\0" for f in fields)
    return struct.pack(">I", len(payload)) + payload


def str_field(value):
    if isinstance(value, bool):
        return "1" if value else "0"
    if value is None:
        return ""
    if isinstance(value, float):
        text = repr(value)
        return text[:-2] if text.endswith(".0") else text
    return str(value)


def split_fields(payload):
    parts = payload.split(b"\0")
    if parts and parts[-1] == b"":
        parts.pop()
    return [p.decode("utf-8", errors="replace") for p in parts]


class FieldCursor:
    def __init__(self, fields):
        self.fields = fields
        self.pos = 0

    def take(self):
        if self.pos >= len(self.fields):
            raise ValueError("message ends early at field %d" % self.pos)
        value = self.fields[self.pos]
        self.pos += 1
        return value

    def unread(self):
        return len(self.fields) - self.pos


# -- requests we parse field by field --------------------------------------------------

def parse_place_order(fields, v):
    c = FieldCursor(fields)
    out = {}
    c.take()  # message id 3
    if v < 145:
        out["version"] = c.take()
    out["orderId"] = c.take()
    for name in ["conId", "symbol", "secType", "lastTradeDateOrContractMonth", "strike", "right", "multiplier",
                 "exchange", "primaryExchange", "currency", "localSymbol", "tradingClass", "secIdType", "secId",
                 "action", "totalQuantity", "orderType", "lmtPrice", "auxPrice", "tif", "ocaGroup", "account",
                 "openClose", "origin", "orderRef", "transmit", "parentId", "blockOrder", "sweepToFill",
                 "displaySize", "triggerMethod", "outsideRth", "hidden"]:
        out[name] = c.take()
    if out["secType"] == "BAG":
        legs = int(c.take() or 0)
        for _ in range(legs):
            for _ in range(8):
                c.take()
        order_legs = int(c.take() or 0)
        for _ in range(order_legs):
            c.take()
        params = int(c.take() or 0)
        for _ in range(params):
            c.take()
            c.take()
    for name in ["sharesAllocation", "discretionaryAmt", "goodAfterTime", "goodTillDate", "faGroup", "faMethod",
                 "faPercentage", "faProfile"]:
        out[name] = c.take()
    if v >= 103:
        out["modelCode"] = c.take()
    for name in ["shortSaleSlot", "designatedLocation", "exemptCode", "ocaType", "rule80A", "settlingFirm",
                 "allOrNone", "minQty", "percentOffset", "eTradeOnly", "firmQuoteOnly", "nbboPriceCap",
                 "auctionStrategy", "startingPrice", "stockRefPrice", "delta", "stockRangeLower",
                 "stockRangeUpper", "overridePercentageConstraints", "volatility", "volatilityType",
                 "deltaNeutralOrderType", "deltaNeutralAuxPrice"]:
        out[name] = c.take()
    if out["deltaNeutralOrderType"]:
        for _ in range(8):
            c.take()
    for name in ["continuousUpdate", "referencePriceType", "trailStopPrice", "trailingPercent",
                 "scaleInitLevelSize", "scaleSubsLevelSize", "scalePriceIncrement"]:
        out[name] = c.take()
    inc = out["scalePriceIncrement"]
    if inc and float(inc) > 0 and inc != UNSET_DOUBLE:
        for _ in range(7):
            c.take()
    for name in ["scaleTable", "activeStartTime", "activeStopTime", "hedgeType"]:
        out[name] = c.take()
    if out["hedgeType"]:
        out["hedgeParam"] = c.take()
    for name in ["optOutSmartRouting", "clearingAccount", "clearingIntent", "notHeld", "deltaNeutralContract"]:
        out[name] = c.take()
    if out["deltaNeutralContract"] == "1":
        for _ in range(3):
            c.take()
    out["algoStrategy"] = c.take()
    if out["algoStrategy"]:
        count = int(c.take() or 0)
        for _ in range(count):
            c.take()
            c.take()
    for name in ["algoId", "whatIf", "orderMiscOptions", "solicited", "randomizeSize", "randomizePrice"]:
        out[name] = c.take()
    if v >= 102:
        if out["orderType"] in ("PEG BENCH", "PEGBENCH"):
            for _ in range(5):
                c.take()
        out["conditionCount"] = c.take()
        if int(out["conditionCount"] or 0) > 0:
            raise ValueError("conditions are not scripted in this fake")
        for name in ["adjustedOrderType", "triggerPrice", "lmtPriceOffset", "adjustedStopPrice",
                     "adjustedStopLimitPrice", "adjustedTrailingAmount", "adjustableTrailingUnit"]:
            out[name] = c.take()
    gated = [(105, ["extOperator"]), (106, ["softDollarTierName", "softDollarTierValue"]), (111, ["cashQty"]),
             (138, ["mifid2DecisionMaker", "mifid2DecisionAlgo"]),
             (139, ["mifid2ExecutionTrader", "mifid2ExecutionAlgo"]), (141, ["dontUseAutoPriceForHedge"]),
             (145, ["isOmsContainer"]), (148, ["discretionaryUpToLimitPrice"]), (151, ["usePriceMgmtAlgo"]),
             (158, ["duration"]), (160, ["postToAts"]), (162, ["autoCancelParent"]),
             (166, ["advancedErrorOverride"]), (169, ["manualOrderTime"])]
    for gate, names in gated:
        if v >= gate:
            for name in names:
                out[name] = c.take()
    if v >= 170:
        if out["exchange"] == "IBKRATS":
            out["minTradeQty"] = c.take()
        if out["orderType"] in ("PEG BEST", "PEGBEST"):
            out["minCompeteSize"] = c.take()
            out["competeAgainstBestOffset"] = c.take()
        elif out["orderType"] in ("PEG MID", "PEGMID"):
            out["midOffsetAtWhole"] = c.take()
            out["midOffsetAtHalf"] = c.take()
    return out, c.unread()


def take_contract(c, out, primary_exchange=True):
    """The contract block of market-data requests: id through trading class."""
    for name in ["conId", "symbol", "secType", "lastTradeDateOrContractMonth", "strike", "right", "multiplier",
                 "exchange"]:
        out[name] = c.take()
    if primary_exchange:
        out["primaryExchange"] = c.take()
    for name in ["currency", "localSymbol", "tradingClass"]:
        out[name] = c.take()


def parse_req_mkt_depth(fields, v):
    c = FieldCursor(fields)
    c.take()  # message id 10
    out = {"version": c.take(), "reqId": c.take()}
    take_contract(c, out, v >= 149)
    out["numRows"] = c.take()
    if v >= 146:
        out["isSmartDepth"] = c.take()
    out["mktDepthOptions"] = c.take()
    return out, c.unread()


def parse_cancel_mkt_depth(fields, v):
    c = FieldCursor(fields)
    c.take()  # message id 11
    out = {"version": c.take(), "reqId": c.take()}
    if v >= 146:
        out["isSmartDepth"] = c.take()
    return out, c.unread()


def parse_req_mkt_data(fields, v):
    c = FieldCursor(fields)
    c.take()  # message id 1
    out = {"version": c.take(), "reqId": c.take()}
    take_contract(c, out)
    if out["secType"] == "BAG":
        legs = int(c.take() or 0)
        for _ in range(legs):
            for _ in range(4):
                c.take()
    out["deltaNeutral"] = c.take()
    if out["deltaNeutral"] == "1":
        for _ in range(3):
            c.take()
    out["genericTickList"] = c.take()
    out["snapshot"] = c.take()
    if v >= 114:
        out["regulatorySnapshot"] = c.take()
    out["mktDataOptions"] = c.take()
    return out, c.unread()


def parse_req_tick_by_tick(fields, v):
    c = FieldCursor(fields)
    c.take()  # message id 97
    out = {"reqId": c.take()}
    take_contract(c, out)
    out["tickType"] = c.take()
    if v >= 140:
        out["numberOfTicks"] = c.take()
        out["ignoreSize"] = c.take()
    return out, c.unread()


def parse_req_id_only(fields, v, versioned):
    c = FieldCursor(fields)
    c.take()
    out = {}
    if versioned:
        out["version"] = c.take()
    out["reqId"] = c.take()
    return out, c.unread()


REQUEST_PARSERS = {
    3: parse_place_order,
    4: lambda f, v: parse_cancel_order(f, v),
    10: parse_req_mkt_depth,
    11: parse_cancel_mkt_depth,
    1: parse_req_mkt_data,
    2: lambda f, v: parse_req_id_only(f, v, True),
    97: parse_req_tick_by_tick,
    98: lambda f, v: parse_req_id_only(f, v, False),
}


def parse_cancel_order(fields, v):
    c = FieldCursor(fields)
    c.take()
    out = {"version": c.take(), "orderId": c.take()}
    if v >= 169:
        out["manualOrderCancelTime"] = c.take()
    return out, c.unread()


# -- messages we send ---------------------------------------------------------------------

def algo_fields(o):
    """The algo strategy and, when there is one, its parameters (open and completed orders)."""
    algo = o.get("algo_strategy", "")
    if not algo:
        return [""]
    params = o.get("algo_params", [])
    f = [algo, len(params)]
    for tag, value in params:
        f += [tag, value]
    return f


def open_order_fields(o, v):
    """OPEN_ORDER for server version v, from a dict of the fields a test cares about."""
    g = o.get
    f = [5]
    version = 34
    if v < 145:
        f.append(version)
    else:
        version = v
    f += [g("order_id", 1), g("con_id", 0), g("symbol", ""), g("sec_type", "STK"), g("last_trade_date", ""),
          g("strike", 0.0), g("right", "")]
    f.append(g("multiplier", ""))
    f += [g("exchange", "SMART"), g("currency", "USD"), g("local_symbol", g("symbol", ""))]
    f.append(g("trading_class", ""))
    f += [g("action", "BUY"), g("total_quantity", "0"), g("order_type", "LMT"), g("lmt_price", ""),
          g("aux_price", ""), g("tif", "DAY"), g("oca_group", ""), g("account", ""), g("open_close", ""),
          g("origin", 0), g("order_ref", ""), g("client_id", 0), g("perm_id", 0), g("outside_rth", False),
          g("hidden", False), g("discretionary_amt", 0), g("good_after_time", ""), "",  # shares allocation
          g("fa_group", ""), "", "", ""]  # FA method, percentage, profile
    if v >= 103:
        f.append(g("model_code", ""))
    f += [g("good_till_date", ""), "", "", "", 0, "", -1,  # rule80A, percentOffset, settlingFirm, slot, location, exempt
          0, "", "", "", "", "",  # auction strategy, box params x3, stock range x2
          "", False, False, False, "", 0, False, False, "",  # display size .. NBBO cap
          g("parent_id", 0), 0]  # parent id, trigger method
    dn_type = g("delta_neutral_order_type", "")
    f += ["", "", dn_type, ""]  # volatility, type, delta-neutral order type, aux price
    if dn_type:
        f += [12345, "", "", ""]
        f += ["", False, 0, ""]
    f += [False, ""]  # continuous update, reference price type
    f += ["", ""]  # trail stop price, trailing percent
    f += ["", ""]  # basis points, type
    f.append("")  # combo legs description
    combo_legs = g("combo_legs", [])
    f.append(len(combo_legs))
    for leg in combo_legs:
        f += [leg, 1, "BUY", "SMART", 0, 0, "", -1]
    f.append(0)  # order combo legs
    f.append(0)  # smart combo routing params
    f += ["", "", g("scale_price_increment", "")]
    inc = g("scale_price_increment", "")
    if inc and float(inc) > 0:
        f += ["", "", "", False, "", "", False]
    hedge = g("hedge_type", "")
    f.append(hedge)
    if hedge:
        f.append(g("hedge_param", ""))
    f.append(False)  # opt out smart routing
    f += ["", ""]  # clearing account / intent
    f.append(False)  # not held
    if g("delta_neutral_contract"):
        f += [True, 9, 0.5, 10.0]
    else:
        f.append(False)
    f += algo_fields(o)
    f.append(False)  # solicited
    f += [g("what_if", False), g("status", "Submitted")]
    if v >= 142:
        f += [g("init_margin_before", ""), "", "", "", "", ""]
    f += [g("init_margin_after", ""), "", ""]
    f += [g("commission", UNSET_DOUBLE), UNSET_DOUBLE, UNSET_DOUBLE, "", g("warning_text", "")]
    f += [False, False]  # randomize size / price
    if v >= 102:
        if g("order_type", "LMT") in ("PEG BENCH", "PEGBENCH"):
            f += [1, False, 0.0, 0.0, ""]
        conditions = g("conditions", [])
        f.append(len(conditions))
        for cond in conditions:
            kind = cond[0]
            f.append(kind)
            if kind == 1:  # price
                f += ["a", True, "100.5", 8314, "SMART", 0]
            elif kind in (3, 4):  # time, margin
                f += ["o", False, "20240101 10:00:00"]
            elif kind == 5:  # execution
                f += ["a", "STK", "SMART", "IBM"]
            else:  # volume, percent change
                f += ["a", True, "1000", 8314, "SMART"]
        if conditions:
            f += [False, False]
        f += ["", UNSET_DOUBLE, UNSET_DOUBLE, UNSET_DOUBLE, UNSET_DOUBLE, UNSET_DOUBLE, UNSET_DOUBLE, 0]
    if v >= 106:
        f += [g("soft_dollar_tier_name", ""), "", ""]
    if v >= 111:
        f.append(g("cash_qty", UNSET_DOUBLE))
    if v >= 141:
        f.append(g("dont_use_auto_price_for_hedge", False))
    if v >= 145:
        f.append(g("is_oms_container", False))
    if v >= 148:
        f.append(g("discretionary_up_to_limit_price", False))
    if v >= 151:
        f.append(g("use_price_mgmt_algo", ""))
    if v >= 158:
        f.append(g("duration", "2147483647"))
    if v >= 160:
        f.append(g("post_to_ats", "2147483647"))
    if v >= 162:
        f.append(g("auto_cancel_parent", False))
    if v >= 170:
        f += [g("min_trade_qty", "2147483647"), g("min_compete_size", "2147483647"),
              g("compete_against_best_offset", UNSET_DOUBLE), g("mid_offset_at_whole", UNSET_DOUBLE),
              g("mid_offset_at_half", UNSET_DOUBLE)]
    return f


def order_status_fields(s, v):
    g = s.get
    f = [3]
    if v < 131:
        f.append(6)
    f += [g("order_id", 1), g("status", "Submitted"), g("filled", "0"), g("remaining", "0"),
          g("avg_fill_price", 0.0), g("perm_id", 0), g("parent_id", 0), g("last_fill_price", 0.0),
          g("client_id", 0), g("why_held", "")]
    if v >= 131:
        f.append(g("mkt_cap_price", 0.0))
    return f


def completed_order_fields(o, v):
    """COMPLETED_ORDER for server version v: no version field and no order id; every
    message-version gate counts as passed."""
    g = o.get
    f = [101, g("con_id", 0), g("symbol", ""), g("sec_type", "STK"), g("last_trade_date", ""), g("strike", 0.0),
         g("right", ""), g("multiplier", ""), g("exchange", "SMART"), g("currency", "USD"),
         g("local_symbol", g("symbol", "")), g("trading_class", "")]
    f += [g("action", "BUY"), g("total_quantity", "0"), g("order_type", "LMT"), g("lmt_price", ""),
          g("aux_price", ""), g("tif", "DAY"), g("oca_group", ""), g("account", ""), g("open_close", ""),
          g("origin", 0), g("order_ref", ""), g("perm_id", 0), g("outside_rth", False), g("hidden", False),
          g("discretionary_amt", 0), g("good_after_time", ""),
          "", "", "", ""]  # FA group, method, percentage, profile
    if v >= 103:
        f.append(g("model_code", ""))
    f += [g("good_till_date", ""), "", "", "",  # rule 80A, percent offset, settling firm
          0, "", -1,  # short sale slot, designated location, exempt code
          "", "", "",  # starting price, stock reference price, delta
          "", "",  # stock range lower, upper
          "", False, False, "", 0, 0]  # display size, sweep, all or none, min qty, OCA type, trigger method
    dn_type = g("delta_neutral_order_type", "")
    f += ["", "", dn_type, ""]  # volatility, type, delta-neutral order type, aux price
    if dn_type:
        f += [12345]  # delta-neutral con id (no settling firm or clearing fields here)
        f += [False, 0, ""]  # short sale, slot, designated location (no open/close here)
    f += [False, ""]  # continuous update, reference price type
    f += ["", ""]  # trail stop price, trailing percent
    f.append("")  # combo legs description
    f.append(0)  # combo legs
    f.append(0)  # order combo legs
    f.append(0)  # smart combo routing params
    f += ["", "", ""]  # scale init level size, subsequent level size, price increment
    f.append("")  # hedge type
    f += ["", ""]  # clearing account / intent
    f.append(False)  # not held
    f.append(False)  # delta-neutral contract
    f += algo_fields(o)
    f.append(False)  # solicited
    f.append(g("status", "Filled"))
    f += [False, False]  # randomize size / price
    if v >= 102:
        f.append(0)  # conditions
    f += [UNSET_DOUBLE, UNSET_DOUBLE]  # trail stop price, limit price offset
    if v >= 111:
        f.append(g("cash_qty", UNSET_DOUBLE))
    if v >= 141:
        f.append(False)
    if v >= 145:
        f.append(False)
    f += ["", g("filled_quantity", ""), "2147483647", False, "", False, False,  # auto cancel date .. route to BBO
          g("parent_perm_id", 0), g("completed_time", "20240102 10:00:00 America/New_York"),
          g("completed_status", "")]
    if v >= 170:
        f += [g("min_trade_qty", "2147483647"), "2147483647", UNSET_DOUBLE, UNSET_DOUBLE,
              g("mid_offset_at_half", UNSET_DOUBLE)]
    return f


def error_fields(req_id, code, text, v, advanced=""):
    f = [4, 2, req_id, code, text]
    if v >= 166:
        f.append(advanced)
    return f


def execution_fields(order_id, symbol, v, client_id=0):
    f = [11]
    version = v
    if v < 136:
        version = 10
        f.append(version)
    f += [-1, order_id, 265598, symbol, "STK", "", 0.0, "", "", "SMART", "USD", symbol, "NMS",
          "0001f4e8.6571.01.01", "20240102  10:00:00", "DU1", "ISLAND", "BOT", "100", 10.5, 77, client_id, 0, "100",
          10.5, "", "", ""]
    if v >= 103:
        f.append("")
    if v >= 136:
        f.append(1)
    return f


def contract_data_fields(req_id, d, v):
    g = d.get
    f = [10]
    if v < 164:
        f.append(8)
    f += [req_id, g("symbol", ""), g("sec_type", "STK"), g("last_trade_date", ""), 0.0, "", g("exchange", "SMART"),
          g("currency", "USD"), g("local_symbol", g("symbol", "")), g("market_name", "NMS"),
          g("trading_class", "NMS"), g("con_id", 0), g("min_tick", 0.01)]
    if 110 <= v < 164:
        f.append(1)  # md size multiplier
    f += [g("multiplier", ""), "LMT,MKT", "SMART,ISLAND", 1, 0, g("long_name", ""), g("primary_exchange", "NASDAQ"),
          "", g("industry", ""), g("category", ""), g("subcategory", ""), "US/Eastern", g("trading_hours", ""),
          g("liquid_hours", ""), "", ""]  # ev rule, ev multiplier
    sec_ids = g("sec_ids", [])
    f.append(len(sec_ids))
    for tag, value in sec_ids:
        f += [tag, value]
    if v >= 121:
        f.append(1)
    if v >= 122:
        f += ["", ""]
    if v >= 126:
        f.append("26")
    if v >= 134:
        f.append("")
    if v >= 152:
        f.append(g("stock_type", "COMMON"))
    if v == 163:
        f.append("0.0001")  # size min tick, only at this version
    if v >= 164:
        f += ["0.0001", "0.0001", "100"]
    return f


class Gateway:
    def __init__(self, version, scenario, log_path):
        self.version = version
        self.scenario = scenario
        self.log_file = open(log_path, "a", buffering=1) if log_path else None
        self.log_lock = threading.Lock()
        self.active_ids = set()
        self.ids_lock = threading.Lock()
        self.released = {}  # client id -> when its last connection ended (monotonic seconds)
        self.orders_lock = threading.Lock()
        self.placed = set()  # (client id, order id) of every order placed
        # client id -> the highest order id the gateway has shown it (in a record, a status or
        # as next valid id - 1) or it has used: a new order of that client must be above it
        self.shown_ids = {}
        self.ended = set()  # (client id, order id) of orders a final status was sent for
        self.conn_count = 0
        self.open_conns = set()

    def log(self, record):
        if not self.log_file:
            return
        with self.log_lock:
            self.log_file.write(json.dumps(record) + "\n")
            self.log_file.flush()

    def hang_up_all(self, *_):
        self.log({"hang_up": True})
        with self.ids_lock:
            conns = list(self.open_conns)
        for conn in conns:
            try:
                conn.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def reset_all(self, *_):
        """Stops each connection's reading without a FIN (SHUT_RD sends nothing); its own
        thread then closes it with SO_LINGER 0, which sends the RST."""
        self.log({"reset": True})
        with self.ids_lock:
            conns = list(self.open_conns)
        for conn in conns:
            conn.reset_requested = True
            try:
                conn.sock.shutdown(socket.SHUT_RD)
            except OSError:
                pass

    def serve(self, port=0):
        signal.signal(signal.SIGUSR1, self.hang_up_all)
        signal.signal(signal.SIGUSR2, self.reset_all)
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", port))
        listener.listen(16)
        # Python runs a signal's handler only in the main thread, between bytecodes: a
        # signal the kernel hands to a connection's thread leaves an accept() without a time
        # limit asleep, and the hang-up or reset would wait for the next connection.
        listener.settimeout(0.1)
        print("PORT %d" % listener.getsockname()[1], flush=True)
        while True:
            try:
                sock, _ = listener.accept()
            except socket.timeout:
                continue
            sock.settimeout(None)
            self.conn_count += 1
            conn = Conn(sock, self.conn_count, self)
            threading.Thread(target=self.run_conn, args=(conn,), daemon=True).start()

    def run_conn(self, conn):
        with self.ids_lock:
            self.open_conns.add(conn)
        try:
            self.session(conn)
        except (EOFError, ConnectionError, OSError):
            pass
        except Exception as exc:  # a scripting error shows up in the log, not as a hang
            self.log({"conn": conn.number, "fake_error": repr(exc)})
        finally:
            with self.ids_lock:
                if conn.client_id is not None:
                    self.active_ids.discard(conn.client_id)
                    self.released[conn.client_id] = time.monotonic()
                self.open_conns.discard(conn)
            conn.close(reset=conn.reset_requested)
            self.log({"conn": conn.number, "closed": True})

    def scenario_for(self, number):
        sc = dict(self.scenario)
        sc.update(self.scenario.get("connections", {}).get(str(number), {}))
        return sc

    def session(self, conn):
        sc = conn.scenario = self.scenario_for(conn.number)
        prefix = conn.recv_exact(4)
        hello = conn.read_frame().decode("ascii", errors="replace")
        self.log({"conn": conn.number, "handshake": prefix.decode("latin-1"), "range": hello})
        mode = sc.get("handshake", "normal")
        if mode == "close":
            conn.close()
            return
        if mode == "reset":
            conn.close(reset=True)
            return
        if mode == "silent":
            while conn.sock.recv(4096):
                pass
            return
        if mode == "flood":
            self.flood(conn, [])
            return
        lo, hi = hello[1:].split(" ")[0].split("..")
        version = min(int(hi), self.version)
        if version < int(lo):
            conn.close()
            return
        version = sc.get("server_version_override", version)
        conn.version = version
        conn.send_fields([version, "20240102 09:30:00 EST"])

        start = split_fields(conn.read_frame())
        self.log({"conn": conn.number, "msg_id": int(start[0]), "fields": start})
        if start[0] != "71":
            raise ValueError("expected START_API, got %s" % start[0])
        client_id = int(start[2])
        with self.ids_lock:
            lingering = (client_id in self.released and
                         time.monotonic() - self.released[client_id] < sc.get("client_id_linger_ms", 0) / 1000.0)
            taken = (client_id in self.active_ids or client_id in sc.get("refuse_client_ids", []) or lingering)
            if not taken:
                self.active_ids.add(client_id)
                conn.client_id = client_id
        if client_id in sc.get("hang_up_client_ids", []):
            with self.ids_lock:
                self.active_ids.discard(client_id)
            conn.client_id = None
            conn.close()
            return
        if taken:
            conn.send_fields(error_fields(-1, 326, "Unable to connect as the client id is already in use. "
                                                   "Retry with a unique client id.", version))
            conn.close()
            return
        if sc.get("startup_flood"):
            self.flood(conn, error_fields(-1, 2104, "Market data farm connection is OK", version))
            return
        conn.send_fields([15, 1, ",".join(sc.get("accounts", ["DU1234567"]))])
        with self.orders_lock:
            next_id = max(sc.get("next_valid_id", 1), self.shown_ids.get(client_id, 0) + 1)
        conn.send_fields([9, 1, next_id])
        for req_id, code, text in sc.get("startup_notices", []):
            conn.send_fields(error_fields(req_id, code, text, version))

        while True:
            fields = split_fields(conn.read_frame())
            msg_id = int(fields[0])
            record = {"conn": conn.number, "msg_id": msg_id, "fields": fields}
            try:
                if msg_id in REQUEST_PARSERS:
                    record["parsed"], record["unread"] = REQUEST_PARSERS[msg_id](fields, version)
            except ValueError as exc:
                record["parse_error"] = str(exc)
            self.log(record)
            if msg_id in sc.get("close_on", []):
                conn.close()
                return
            if msg_id in sc.get("hang_on", []):
                self.log({"conn": conn.number, "hung": True})
                while True:  # reads nothing more, answers nothing, keeps the socket
                    time.sleep(3600)
            if msg_id in sc.get("silent", []):
                continue
            conn.seen[msg_id] = conn.seen.get(msg_id, 0) + 1
            limit = sc.get("answer_first", {}).get(str(msg_id))
            if limit is not None and conn.seen[msg_id] > limit:
                continue
            if conn.seen[msg_id] <= sc.get("silent_first", {}).get(str(msg_id), 0):
                continue
            delay = sc.get("answer_delay_ms", {}).get(str(msg_id))
            if delay:
                time.sleep(delay / 1000.0)
            for req_id, code, text in sc.get("notices_before", {}).get(str(msg_id), []):
                conn.send_fields(error_fields(req_id, code, text, version))
            errors = sc.get("listing_errors", {}).get(str(msg_id))
            if errors is not None:
                for req_id, code, text in errors:
                    conn.send_fields(error_fields(req_id, code, text, version))
                continue
            self.answer(conn, msg_id, fields, record)

    def flood(self, conn, fields):
        """Sends one message over and over, as fast as the peer reads, until the peer goes
        or the time is up: the peer's socket never runs dry meanwhile."""
        one = frame(fields)
        chunk = one * max(1, (1024 * 1024) // len(one))
        conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 * 1024 * 1024)
        deadline = time.monotonic() + float(self.scenario.get("flood_seconds", 10))
        while time.monotonic() < deadline:
            with conn.lock:
                conn.sock.sendall(chunk)
        conn.close()

    def send_place_script(self, conn, order_id, parsed):
        send_place_script_items(conn, order_id, parsed, conn.scenario["place_script"])

    # -- orders bound to client ids ---------------------------------------------------------
    def note_shown(self, conn, fields):
        """What a message tells the connection's client of order ids: the next valid id, and
        the order id of every order record and status (another client's too)."""
        if conn.client_id is None or not fields:
            return
        v = conn.version
        try:
            msg = int(fields[0])
            if msg == 9:  # next valid id: the ones below it count as used
                shown, ended = int(fields[2]) - 1, None
            elif msg == 5:
                shown, ended = int(fields[1 if v >= 145 else 2]), None
            elif msg == 3:
                at = 1 if v >= 131 else 2
                shown = int(fields[at])
                ended = (int(fields[at + 8]), shown) if fields[at + 1] in FINAL_STATUSES else None
            else:
                return
        except (ValueError, IndexError, TypeError):
            return  # a raw item the client cannot read either
        with self.orders_lock:
            self.shown_ids[conn.client_id] = max(self.shown_ids.get(conn.client_id, shown), shown)
            if ended:
                self.ended.add(ended)

    def take_order_id(self, client_id, order_id):
        """As the TWS API documents it: a new order's id must be above every order id the
        client used or was shown (by next valid id, in records and statuses, in a listing of all
        open orders); the id of the client's own order that still works modifies that order.
        Answers "new", "modify" or "duplicate"."""
        with self.orders_lock:
            if order_id > self.shown_ids.get(client_id, order_id - 1):
                self.placed.add((client_id, order_id))
                self.shown_ids[client_id] = order_id
                return "new"
            working = (client_id, order_id) not in self.ended
        return "modify" if working and self.holds(client_id, order_id) else "duplicate"

    def holds(self, client_id, order_id):
        """Whether client_id holds an order with this order id: one it placed, or one of the
        scenario's listings (of any connection) that names it as the order's client."""
        with self.orders_lock:
            if (client_id, order_id) in self.placed:
                return True
        listings = [self.scenario.get("open_orders", [])]
        listings += [c.get("open_orders", []) for c in self.scenario.get("connections", {}).values()]
        return any(item.get("order_id") == order_id and item.get("client_id", 0) == client_id
                   for listing in listings for item in listing)

    def send_to_client(self, client_id, fields):
        """A message of an order: to every open connection of the order's client id, and to
        those of the master client id."""
        master = self.scenario.get("master_client_id")
        with self.ids_lock:
            conns = [c for c in self.open_conns
                     if c.client_id is not None and c.client_id in (client_id, master)]
        for c in conns:
            try:
                c.send_fields(fields)
            except OSError:
                pass

    def answer(self, conn, msg_id, fields, record):
        sc = conn.scenario
        v = conn.version
        send = conn.send_fields
        if msg_id == 61:  # positions
            for p in sc.get("positions", []):
                send([61, 3, p["account"], p["con_id"], p["symbol"], "STK", "", 0.0, "", "", "NASDAQ", "USD",
                      p["symbol"], "NMS", p["position"], p["avg_cost"]])
            send([62, 1])
        elif msg_id == 16:  # all open orders
            for item in listing(conn).get("open_orders", []):
                if item["type"] == "open_order":
                    send(open_order_fields(item, v))
                else:
                    send(order_status_fields(item, v))
            send([53, 1])
        elif msg_id == 62:  # account summary
            req_id = fields[2]
            for row in sc.get("account_summary", []):
                send([63, 1, req_id, row["account"], row["tag"], row["value"], row.get("currency", "USD")])
            send([64, 1, req_id])
        elif msg_id == 92:  # P&L
            req_id = fields[1]
            for p in sc.get("pnl", []):
                f = [94, req_id, p["daily"]]
                if v >= 129:
                    f.append(p.get("unrealized", 0.0))
                if v >= 135:
                    f.append(p.get("realized", 0.0))
                send(f)
        elif msg_id == 3:  # place order
            parsed = record.get("parsed", {})
            order_id = int(parsed.get("orderId", fields[1]))
            verdict = self.take_order_id(conn.client_id, order_id)
            if verdict == "duplicate":
                send(error_fields(order_id, 103, "Duplicate order id", v))
                return
            if verdict == "modify":
                self.log({"conn": conn.number, "modified": order_id})
            by_symbol = sc.get("place_script_by_symbol", {})
            if parsed.get("symbol") in by_symbol:
                send_place_script_items(conn, order_id, parsed, by_symbol[parsed["symbol"]])
            elif "place_script" in sc:
                self.send_place_script(conn, order_id, parsed)
            elif sc.get("place_replies"):
                own = conn.client_id
                self.send_to_client(own, open_order_fields({"order_id": order_id, "symbol": parsed.get("symbol", ""),
                                                            "action": parsed.get("action", ""),
                                                            "total_quantity": parsed.get("totalQuantity", "0"),
                                                            "order_type": parsed.get("orderType", ""),
                                                            "lmt_price": parsed.get("lmtPrice", ""),
                                                            "tif": parsed.get("tif", ""),
                                                            "account": parsed.get("account", ""),
                                                            "client_id": own, "status": "PreSubmitted"}, v))
                self.send_to_client(own, order_status_fields({"order_id": order_id, "status": "Submitted",
                                                              "remaining": parsed.get("totalQuantity", "0"),
                                                              "client_id": own}, v))
                self.send_to_client(own, execution_fields(order_id, parsed.get("symbol", ""), v, own))
                self.send_to_client(own, [59, 1, "0001f4e8.6571.01.01", 1.0, "USD", UNSET_DOUBLE, UNSET_DOUBLE, ""])
        elif msg_id == 4:  # cancel order
            order_id = int(record.get("parsed", {}).get("orderId", fields[2]))
            own = conn.client_id
            reply = sc.get("cancel_replies", {}).get(str(order_id), "Cancelled")

            def answer_cancel():
                if reply == "error" or not self.holds(own, order_id):
                    # Another client's order, or none: TWS knows no such order of this client id.
                    send(error_fields(order_id, 10147, "OrderId %d that needs to be cancelled is not found." % order_id,
                                      v))
                    return
                statuses = {"pending": ["PendingCancel"], "none": []}.get(reply, ["PendingCancel", reply])
                if reply != "none":
                    send(error_fields(order_id, 202, "Order Canceled - reason:", v))
                for status in statuses:
                    self.send_to_client(own, order_status_fields({"order_id": order_id, "status": status,
                                                                  "client_id": own}, v))

            held = sc.get("cancel_held_until")
            if held:
                threading.Thread(target=answer_when_there, args=(held, answer_cancel), daemon=True).start()
            else:
                answer_cancel()
        elif msg_id == 81:  # matching symbols
            req_id, pattern = fields[1], fields[2]
            if pattern == "ERROR":
                send(error_fields(req_id, 162, "Historical Market Data Service error message", v))
                return
            matches = sc.get("symbols", {}).get(pattern, [])
            f = [79, req_id, len(matches)]
            for m in matches:
                derivs = m.get("derivatives", [])
                f += [m["con_id"], m["symbol"], m.get("sec_type", "STK"), m.get("primary_exchange", "NASDAQ"),
                      m.get("currency", "USD"), len(derivs)] + derivs
                if v >= 176:
                    f += [m.get("description", ""), m.get("issuer_id", "")]
            send(f)
        elif msg_id == 9:  # contract details
            req_id, symbol = fields[2], fields[4]
            details = sc.get("contracts", {}).get(symbol)
            if details is None:
                send(error_fields(req_id, 200, "No security definition has been found for the request", v))
                return
            for d in details:
                send(contract_data_fields(req_id, d, v))
            send([52, 1, req_id])
        elif msg_id == 17:
            send([15, 1, ",".join(sc.get("accounts", ["DU1234567"]))])
        elif msg_id == 49:  # current time
            send([49, 1, int(time.time())])
        elif msg_id == 99:  # completed orders
            for item in listing(conn).get("completed_orders", []):
                send(item["raw_fields"] if "raw_fields" in item else completed_order_fields(item, v))
            send([102])
        elif msg_id == 10:  # market depth
            req_id = fields[2]
            rows = []
            for row in sc.get("depth_rows", []):
                if row.get("l1"):
                    rows.append([12, 1, req_id, row["position"], row["operation"], row["side"], row["price"],
                                 row["size"]])
                    continue
                f = [13, 1, req_id, row["position"], row["market_maker"], row["operation"], row["side"],
                     row["price"], row["size"]]
                if v >= 146:
                    f.append(True)
                rows.append(f)
            if rows:
                blob = b"".join(frame(f) for f in rows)
                for _ in range(int(sc.get("depth_repeat", 1))):
                    with conn.lock:
                        conn.sock.sendall(blob)
            for code, text in sc.get("depth_notices", []):
                send(error_fields(req_id, code, text, v))
        elif msg_id == 2:  # cancel market data
            conn.cancelled.add(fields[2])
        elif msg_id == 97:  # tick-by-tick data
            req_id, tick_type = fields[1], fields[14]
            if "tick_by_tick_error" in sc:
                code, text = sc["tick_by_tick_error"]
                send(error_fields(req_id, code, text, v))
                return
            type_number = {"Last": 1, "AllLast": 2}.get(tick_type)
            if type_number is None:
                return
            for t in sc.get("trades", []):
                send([99, req_id, type_number, t["time"], t["price"], t["size"], t.get("attrib", 0),
                      t.get("exchange", ""), t.get("special_conditions", "")])
        elif msg_id == 1:  # market data
            req_id = fields[2]
            items = sc.get("market_data", [])
            self.send_market_data(conn, req_id, items)
            interval = sc.get("market_data_interval_ms")
            if interval:
                threading.Thread(target=self.repeat_market_data, args=(conn, req_id, items, interval / 1000.0),
                                 daemon=True).start()

    def send_market_data(self, conn, req_id, items):
        v = conn.version
        for item in items:
            kind = item["type"]
            if kind == "size":
                conn.send_fields([2, 6, req_id, item["tick_type"], item["size"]])
            elif kind == "string":
                conn.send_fields([46, 6, req_id, item["tick_type"], item["value"]])
            elif kind == "error":
                conn.send_fields(error_fields(req_id, item["code"], item["text"], v))
            else:
                raise ValueError("unknown market_data item %r" % kind)

    def repeat_market_data(self, conn, req_id, items, interval):
        try:
            while True:
                time.sleep(interval)
                if req_id in conn.cancelled:
                    return
                self.send_market_data(conn, req_id, items)
        except OSError:
            pass


def listing(conn):
    """The scenario a connection's listings answer from: "relisted" once it has been asked
    for the open orders more than its "after" times."""
    sc = conn.scenario
    later = sc.get("relisted")
    if later is None or conn.seen.get(16, 0) <= later.get("after", 0):
        return sc
    return dict(sc, **later)


def send_place_script_items(conn, order_id, parsed, items):
    v = conn.version
    for index, item in enumerate(items):
        item = dict(item)
        kind = item.pop("type")
        if kind == "pause":
            later = threading.Timer(item["ms"] / 1000.0, send_later, args=(conn, order_id, parsed, items[index + 1:]))
            later.daemon = True
            later.start()
            return
        if kind == "hold":
            held = threading.Thread(target=send_when_released, args=(conn, order_id, parsed, items[index + 1:]),
                                    daemon=True)
            held.start()
            return
        oid = item.get("order_id", order_id)
        owner = item.setdefault("client_id", conn.client_id)  # the order's client: its messages go there
        to_owner = lambda fields: conn.gw.send_to_client(owner, fields)
        if kind == "open_order":
            fields = {"order_id": oid, "symbol": parsed.get("symbol", ""), "action": parsed.get("action", ""),
                      "total_quantity": parsed.get("totalQuantity", "0"),
                      "order_type": parsed.get("orderType", ""), "lmt_price": parsed.get("lmtPrice", ""),
                      "tif": parsed.get("tif", ""), "account": parsed.get("account", ""),
                      "status": "PreSubmitted"}
            fields.update(item)
            to_owner(open_order_fields(fields, v))
        elif kind == "order_status":
            fields = {"order_id": oid}
            fields.update(item)
            to_owner(order_status_fields(fields, v))
        elif kind == "execution":
            to_owner(execution_fields(oid, parsed.get("symbol", ""), v, owner))
        elif kind == "commission":
            to_owner([59, 1, "0001f4e8.6571.01.01", 1.0, "USD", UNSET_DOUBLE, UNSET_DOUBLE, ""])
        elif kind == "error":
            conn.send_fields(error_fields(oid, item["code"], item["text"], v))
        elif kind == "raw":  # the fields exactly as given: a reply the client cannot read
            conn.send_fields(item["fields"])
        elif kind == "hang_up":
            conn.sock.shutdown(socket.SHUT_RDWR)
            return
        else:
            raise ValueError("unknown place_script item %r" % kind)


def answer_when_there(path, answer):
    """A held answer, sent once the file at `path` exists; a connection that went meanwhile gets nothing."""
    while not os.path.exists(path):
        time.sleep(0.01)
    try:
        answer()
    except OSError:
        pass


def send_later(conn, order_id, parsed, items):
    """The rest of a place script after a pause; a connection that went meanwhile gets nothing."""
    try:
        send_place_script_items(conn, order_id, parsed, items)
    except OSError:
        pass


# The file whose existence releases what "hold" items hold back: "release" beside the scenario.
RELEASE_PATH = None


def send_when_released(conn, order_id, parsed, items):
    """The rest of a place script after a hold, once the test has released it."""
    while RELEASE_PATH is None or not os.path.exists(RELEASE_PATH):
        time.sleep(0.01)
    send_later(conn, order_id, parsed, items)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--version", type=int, required=True)
    parser.add_argument("--scenario")
    parser.add_argument("--log")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    scenario = {}
    global RELEASE_PATH
    if args.scenario:
        RELEASE_PATH = os.path.join(os.path.dirname(os.path.abspath(args.scenario)), "release")
        with open(args.scenario) as fh:
            scenario = json.load(fh)
    Gateway(args.version, scenario, args.log).serve(args.port)


if __name__ == "__main__":
    sys.exit(main())
