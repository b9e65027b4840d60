#!/usr/bin/python3
"""Writes the seed corpus of the relay envelope fuzz target (corpus/): one relay envelope
per file, of every kind, in both snapshot entry forms, and the malformed shapes the reader
must refuse. Run with Debian's python3-msgpack: /usr/bin/python3 make_corpus.py"""
import os
import struct

import msgpack

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus")


def pack(value):
    return msgpack.packb(value, use_bin_type=True)


def pairs(*items):
    """A map with the entries in the given order (duplicates allowed)."""
    out = bytearray()
    n = len(items)
    out += bytes([0x80 | n]) if n < 16 else b"\xde" + struct.pack(">H", n)
    for k, v in items:
        out += k if isinstance(k, (bytes, bytearray)) else pack(k)
        out += v if isinstance(v, (bytes, bytearray)) else pack(v)
    return bytes(out)


SEEDS = {
    "depth": pack({"seq": 1, "type": "depth", "symbol": "AAPL", "position": 0, "operation": 1,
                   "side": "bid", "price": 190.25, "size": 300, "exchange": "ARCA"}),
    "depth_no_exchange": pack({"seq": 2, "type": "depth", "symbol": "AAPL", "position": 3,
                               "operation": 2, "side": "ask", "price": 190, "size": 0}),
    "trade": pack({"seq": 7, "type": "trade", "symbol": "AAPL", "time": "09:30:01.123",
                   "price": 190.25, "size": 100}),
    "rt_volume": pack({"seq": 8, "type": "rt_volume", "symbol": "AAPL", "total_volume": 1.5e6,
                       "vwap": 190.1}),
    "contract_info": pack({"seq": 9, "type": "contract_info", "symbol": "AAPL",
                           "long_name": "APPLE INC", "industry": "Technology",
                           "category": "Computers"}),
    "snapshot_maps": pack({"seq": 10, "type": "snapshot", "symbol": "AAPL",
                           "bids": [{"position": 0, "side": "bid", "price": 10.0, "size": 100,
                                     "exchange": "A"},
                                    {"position": 1, "side": "bid", "price": 9.99, "size": 50}],
                           "asks": [{"position": 0, "side": "ask", "price": 10.01, "size": 70,
                                     "extra": [1, 2]}]}),
    "snapshot_arrays": pack({"seq": 11, "type": "snapshot", "symbol": "AAPL",
                             "bids": [[0, "bid", 10.0, 100, "A"]], "asks": [[3, "ask", 10.5, 200]]}),
    "depth_status": pack({"seq": 12, "type": "depth_status", "symbol": "AAPL",
                          "message": "depth unavailable"}),
    "luld": pack({"seq": 13, "type": "luld", "symbol": "AAPL", "limit_up": 200.0,
                  "limit_down": 180.0, "indicator": "C"}),
    "luld_nil_indicator": pack({"seq": 14, "type": "luld", "symbol": "AAPL", "limit_up": 200,
                                "limit_down": 180, "indicator": None}),
    "type_number": pack({"seq": 15, "type": 5, "symbol": "AAPL", "message": "x"}),
    "binary_keys": pairs((b"\xc4\x03seq", 16), (b"\xc4\x04type", "trade"), ("symbol", pack(b"AAPL")),
                         ("time", "t"), ("price", 1.5), ("size", 1)),
    "float32_price": pairs(("seq", 17), ("type", "trade"), ("symbol", "A"), ("time", "t"),
                           ("price", b"\xca" + struct.pack(">f", 1.5)), ("size", 1)),
    "trailing_bytes": pack({"seq": 18, "type": "depth_status", "symbol": "A", "message": "m"})
    + b"\xff\xff\x00",
    "unknown_entries": pack({"seq": 19, "type": "depth_status", "symbol": "A", "message": "m",
                             "x": {"y": [1, 2.5, None, True, b"\x00"]}, 7: 8}),
    "ext_value": pairs(("seq", 20), ("type", "depth_status"), ("symbol", "A"), ("message", "m"),
                       ("ext", b"\xd4\x01\x02"), ("ext8", b"\xc7\x02\x05ab")),
    # refused
    "missing_seq": pack({"type": "depth_status", "symbol": "A", "message": "m"}),
    "duplicate_seq": pairs(("seq", 1), ("seq", 2), ("type", "depth_status"), ("symbol", "A"),
                           ("message", "m")),
    "duplicate_field": pairs(("seq", 1), ("type", "trade"), ("symbol", "A"), ("time", "t"),
                             ("price", 1.0), ("price", 2.0), ("size", 1)),
    "unknown_type": pack({"seq": 1, "type": "Depth", "symbol": "A"}),
    "type_number_7": pack({"seq": 1, "type": 7}),
    "position_too_big": pack({"seq": 1, "type": "depth", "symbol": "A", "position": 2147483648,
                              "operation": 0, "side": "bid", "price": 1.0, "size": 1}),
    "size_float": pack({"seq": 1, "type": "trade", "symbol": "A", "time": "t", "price": 1.0,
                        "size": 1.0}),
    "size_too_big": pack({"seq": 1, "type": "trade", "symbol": "A", "time": "t", "price": 1.0,
                          "size": 2 ** 63}),
    "price_text": pack({"seq": 1, "type": "trade", "symbol": "A", "time": "t", "price": "1.0",
                        "size": 1}),
    "bad_utf8": pairs(("seq", 1), ("type", "depth_status"), ("symbol", b"\xa2\xc3\x28"),
                      ("message", "m")),
    "entry_six": pack({"seq": 1, "type": "snapshot", "symbol": "A", "bids": [],
                       "asks": [[0, "ask", 1.0, 1, "X", 9]]}),
    "entry_three": pack({"seq": 1, "type": "snapshot", "symbol": "A", "bids": [],
                         "asks": [[0, "ask", 1.0]]}),
    "truncated": pack({"seq": 1, "type": "depth_status", "symbol": "A", "message": "mmmm"})[:-2],
    "not_a_map": pack([1, "depth"]),
    "deep": pairs(("seq", 1), ("type", "depth_status"), ("symbol", "A"), ("message", "m"),
                  ("deep", b"\x91" * 1100 + b"\x00")),
    "huge_count": b"\xdf\x7f\xff\xff\xff\xa3seq\x01",
    "reserved_byte": pairs(("seq", 1), ("type", "depth_status"), ("symbol", "A"),
                           ("message", "m"), ("x", b"\xc1")),
    "empty": b"",
}

os.makedirs(OUT, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
print(f"{len(SEEDS)} seeds in {OUT}")
