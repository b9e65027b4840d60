#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_depth_book: streams of 12-byte depth items.

Byte 0: kind (% 4: row, snapshot begin, snapshot end, numbers of envelopes without rows),
side (bit 2), operation (>> 3, % 3); byte 1: position (signed); byte 2: size (for numbers:
their count less one); bytes 3..11: the sequence number, by its mode in
byte 3 (% 4): 0 the last number plus byte 4 (signed), 1 byte 4, 2 the top of the range
minus byte 4, 3 bytes 4..11 little-endian.
"""
import os
import struct
import sys


def item(kind, side=0, op=1, pos=0, size=5, mode=3, seq=0, rel=0):
    b0 = kind | (side << 2) | (op << 3)
    if mode == 3:
        tail = bytes([3]) + struct.pack('<Q', seq)
    elif mode == 0:
        tail = bytes([0, rel & 0xff]) + bytes(7)
    else:
        tail = bytes([mode, seq]) + bytes(7)
    return bytes([b0, pos & 0xff, size]) + tail


def snap(seq, rows=2):
    out = item(1, seq=seq)
    for p in range(rows):
        out += item(0, pos=p, seq=seq, op=0)
    return out + item(2, seq=seq)


def main(folder):
    os.makedirs(folder, exist_ok=True)
    # A restart, with the old run's last row late.
    s = snap(1000)
    for n in range(1001, 1101):
        s += item(0, pos=n % 5, seq=n)
    s += snap(1) + item(0, pos=1, seq=2) + item(0, pos=2, seq=1100) + item(0, pos=3, seq=3)
    open(os.path.join(folder, 'restart_with_late_rows'), 'wb').write(s)
    # A snapshot far below the rows already in.
    s = snap(1)
    for n in range(2, 600):
        s += item(0, pos=n % 7, seq=n)
    s += snap(300) + item(0, pos=1, seq=301) + item(0, pos=1, seq=600)
    open(os.path.join(folder, 'late_snapshot'), 'wb').write(s)
    # At the top of the range, then a restart from 1.
    s = item(1, mode=2, seq=200) + item(0, mode=2, seq=200, op=0) + item(2, mode=2, seq=200)
    for n in range(199, 0, -1):
        s += item(0, pos=n % 4, mode=2, seq=n)
    s += snap(1) + item(0, pos=2, seq=2) + item(0, pos=2, seq=3)
    open(os.path.join(folder, 'top_of_range'), 'wb').write(s)
    # Unnumbered items among numbered ones, and small steps both ways.
    s = snap(50) + item(0, mode=1, seq=0) + item(1, mode=1, seq=0) + item(2, mode=1, seq=0)
    for k in range(50):
        s += item(0, pos=k % 3, mode=0, rel=(-3 if k % 5 == 0 else 2))
    open(os.path.join(folder, 'unnumbered_and_steps'), 'wb').write(s)
    # A restart on a tape busy with trades: bursts of other numbers between the rows, then
    # the new run's first row ahead of its snapshot.
    s = snap(1000)
    n = 1001
    for k in range(40):
        s += item(0, pos=k % 5, seq=n) + item(3, size=29, seq=n + 1)
        n += 31
    s += item(0, pos=1, seq=3) + snap(1) + item(3, size=199, seq=4) + item(0, pos=2, seq=204)
    s += item(3, size=9, seq=n) + item(0, pos=3, seq=205)
    open(os.path.join(folder, 'restart_among_trades'), 'wb').write(s)


if __name__ == '__main__':
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), 'book_corpus'))
