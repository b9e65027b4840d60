#!/usr/bin/env python3
"""Writes the TWS frame files the decode benchmarks read, as a gateway at server version
176 sends them on the socket: 4-byte big-endian length, then NUL-terminated text fields.

  open_orders_v176.frames   the answer to "all open orders": each OPEN_ORDER followed by
                            its ORDER_STATUS (limit, stop, market, trailing, bracket child,
                            adaptive algo, conditional, option, future, fractional)
  order_status_v176.frames  ORDER_STATUS only (fills and state changes of a busy session)

Unset values are spelled the way the gateway spells them: Double.MAX_VALUE as
"1.7976931348623157E308", Integer.MAX_VALUE as "2147483647", margins of an order that is
not a what-if as the double sentinel too. Run it again after changing it; the output is
the same byte for byte.
"""
import pathlib
import struct

HERE = pathlib.Path(__file__).resolve().parent
DMAX = "1.7976931348623157E308"
IMAX = "2147483647"


def frame(fields):
    payload = b"".join(str(f).encode() + b"\0" for f in fields)
    return struct.pack(">I", len(payload)) + payload


def open_order(order_id, perm_id, contract, action, qty, order_type, lmt=DMAX, aux=DMAX, tif="DAY",
               account="DU1234567", parent_id=0, outside_rth=0, order_ref="", trailing_percent=DMAX,
               trail_stop=DMAX, algo=None, conditions=None, status="Submitted", model_code="",
               good_till_date="", oca_group=""):
    con_id, symbol, sec_type, expiry, strike, right, multiplier, exchange, currency, local, tclass = contract
    f = [5, order_id,
         con_id, symbol, sec_type, expiry, strike, right, multiplier, exchange, currency, local, tclass,
         action, qty, order_type, lmt, aux, tif, oca_group, account, "", 0, order_ref, 0, perm_id,
         outside_rth, 0, 0, "", "", "", "", "", "", model_code, good_till_date, "", DMAX, "", 0, "", -1, 0,
         DMAX, DMAX, DMAX, DMAX, DMAX,          # starting price, stock ref, delta, stock range low/high
         IMAX, 0, 0, 0, IMAX, 0, 0, 0, DMAX,    # display size .. NBBO price cap
         parent_id, 0,                          # parent id, trigger method
         DMAX, IMAX, "", DMAX, 0, IMAX,         # volatility block, no delta-neutral order
         trail_stop, trailing_percent, DMAX, IMAX,
         "", 0, 0, 0,                           # combo legs, order combo legs, smart combo params
         IMAX, IMAX, DMAX,                      # scale orders
         "",                                    # hedge type
         0, "", "", 0, 0]                       # opt out SMART, clearing, not held, no dn contract
    if algo:
        strategy, params = algo
        f += [strategy, len(params)]
        for tag, value in params:
            f += [tag, value]
    else:
        f += [""]
    f += [0,                                     # solicited
          0, status,                             # what-if, order state
          DMAX, DMAX, DMAX, DMAX, DMAX, DMAX,    # margins before and changes
          DMAX, DMAX, DMAX,                      # margins after
          DMAX, DMAX, DMAX, "", "",              # commission, min, max, currency, warning
          0, 0]                                  # randomize size, price
    conditions = conditions or []
    f.append(len(conditions))
    if conditions:
        for c in conditions:
            f += c
        f += [0, 0]                              # ignore RTH, cancel order
    f += ["", DMAX, DMAX, DMAX, DMAX, DMAX, DMAX, 0,  # adjusted order
          "", "", "",                            # soft dollar tier
          DMAX,                                  # cash quantity
          0, 0, 0, "", IMAX, IMAX, 0,            # hedge price, OMS container, DPEG, price mgmt, duration, ATS, auto cancel
          IMAX, IMAX, DMAX, DMAX, DMAX]          # min trade qty, compete size, offsets
    return frame(f)


def order_status(order_id, status, filled, remaining, avg, perm_id, last, parent_id=0, client_id=0, why=""):
    return frame([3, order_id, status, filled, remaining, avg, perm_id, parent_id, last, client_id, why, 0.0])


AAPL = (265598, "AAPL", "STK", "", 0.0, "", "", "SMART", "USD", "AAPL", "NMS")
MSFT = (272093, "MSFT", "STK", "", 0.0, "", "", "SMART", "USD", "MSFT", "NMS")
SPY = (756733, "SPY", "STK", "", 0.0, "", "", "SMART", "USD", "SPY", "SPY")
TSLA = (76792991, "TSLA", "STK", "", 0.0, "", "", "SMART", "USD", "TSLA", "NMS")
NVDA_OPT = (687349212, "NVDA", "OPT", "20241220", 120.0, "C", "100", "SMART", "USD",
            "NVDA  241220C00120000", "NVDA")
ES_FUT = (551601561, "ES", "FUT", "20241220", 0.0, "", "50", "CME", "USD", "ESZ4", "ES")
SAP_DE = (14204, "SAP", "STK", "", 0.0, "", "", "SMART", "EUR", "SAP", "XETRA")


def open_orders():
    out = []
    perm = 1_930_000_000
    cases = [
        dict(contract=AAPL, action="BUY", qty=100, order_type="LMT", lmt=150.25, aux=0.0, order_ref="swing-1"),
        dict(contract=MSFT, action="SELL", qty=50, order_type="STP", aux=401.5, tif="GTC"),
        dict(contract=SPY, action="BUY", qty=10, order_type="MKT", lmt=0.0, aux=0.0, status="PreSubmitted",
             outside_rth=1),
        dict(contract=TSLA, action="SELL", qty=25, order_type="TRAIL", aux=DMAX, trailing_percent=1.5,
             trail_stop=238.76, tif="GTC"),
        dict(contract=AAPL, action="SELL", qty=100, order_type="LMT", lmt=155.8, aux=0.0, parent_id=1001,
             oca_group="bracket-1001", tif="GTC"),
        dict(contract=AAPL, action="SELL", qty=100, order_type="STP", aux=147.1, parent_id=1001,
             oca_group="bracket-1001", tif="GTC", status="PreSubmitted"),
        dict(contract=MSFT, action="BUY", qty=300, order_type="LMT", lmt=399.99, aux=0.0,
             algo=("Adaptive", [("adaptivePriority", "Normal")])),
        dict(contract=SPY, action="BUY", qty=20, order_type="LMT", lmt=441.05, aux=0.0,
             conditions=[[1, "a", 1, 442.5, 756733, "SMART", 0]]),
        dict(contract=NVDA_OPT, action="BUY", qty=2, order_type="LMT", lmt=3.45, aux=0.0, tif="GTD",
             good_till_date="20241220 16:00:00 US/Eastern"),
        dict(contract=ES_FUT, action="SELL", qty=1, order_type="LMT", lmt=5321.25, aux=0.0, account="U7654321"),
        dict(contract=TSLA, action="BUY", qty=0.5, order_type="LMT", lmt=231.07, aux=0.0),
        dict(contract=SAP_DE, action="BUY", qty=40, order_type="LMT", lmt=187.62, aux=0.0, model_code="core"),
    ]
    statuses = [("Submitted", 0, None), ("Submitted", 0, None), ("PreSubmitted", 0, None),
                ("Submitted", 0, None), ("PreSubmitted", 0, None), ("PreSubmitted", 0, None),
                ("Submitted", 100, 399.97), ("Submitted", 0, None), ("Submitted", 1, 3.44),
                ("Submitted", 0, None), ("Submitted", 0, None), ("Submitted", 0, None)]
    for i, (case, (status, filled, avg)) in enumerate(zip(cases, statuses)):
        order_id = 1000 + i
        perm += 17
        out.append(open_order(order_id, perm, **case))
        remaining = case["qty"] - filled
        out.append(order_status(order_id, status, filled, remaining, float(avg or 0), perm, float(avg or 0),
                                parent_id=case.get("parent_id", 0)))
    return out


def order_statuses():
    out = []
    perm = 1_930_100_000
    for i in range(24):
        order_id = 2000 + i // 3
        qty = 300
        step = i % 3
        filled = 100 * step
        if step == 0:
            out.append(order_status(order_id, "PreSubmitted", 0, qty, 0.0, perm + i // 3, 0.0))
        else:
            price = round(101.25 + 0.01 * i, 2)
            out.append(order_status(order_id, "Filled" if filled == qty else "Submitted", filled, qty - filled,
                                    round(price - 0.005, 4), perm + i // 3, price))
    out.append(order_status(2100, "Cancelled", 0, 300, 0.0, perm + 100, 0.0))
    out.append(order_status(2101, "Inactive", 0, 10, 0.0, perm + 101, 0.0, why="child,trigger"))
    return out


def main():
    for name, frames in (("open_orders_v176.frames", open_orders()), ("order_status_v176.frames", order_statuses())):
        (HERE / name).write_bytes(b"".join(frames))


if __name__ == "__main__":
    main()
