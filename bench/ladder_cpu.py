#!/usr/bin/env python3
"""Processor time of a live ladder: the real program in a real window, its depth session on
a relay WebSocket (bench/ladder_relay.py on 127.0.0.1) that sends book rows and trade prints
at fixed rates, and the CPU each process of the program used over a fixed span, from
/proc/<pid>/stat.

Run it through bench/ladder_cpu.sh, which gives it an X server, a private HOME and a
Secret Service (for the relay's API key). Prints one line per process and the sum of the
program and its web process as a share of one core.

  ladder_cpu.py PROGRAM [SECONDS] [--rows-per-sec N] [--trades-per-sec N] [--levels N]
                [--shot FILE]
"""

import argparse
import os
import time

from ladder_session import Ladder, stat_of

TICKS = os.sysconf("SC_CLK_TCK")


def ticks(pids):
    total = 0
    for pid in pids:
        s = stat_of(pid)
        if s is not None:
            total += s[2]
    return total


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("seconds", nargs="?", type=float, default=60)
    parser.add_argument("--rows-per-sec", type=float, default=85)
    parser.add_argument("--trades-per-sec", type=float, default=120)
    parser.add_argument("--levels", type=int, default=20)
    parser.add_argument("--warmup", type=float, default=10)
    parser.add_argument("--shot", help="a screenshot of the screen at the end")
    args = parser.parse_args()

    with Ladder(args.program, "ladder_cpu", args.rows_per_sec, args.trades_per_sec, args.levels,
                args.shot) as ladder:
        time.sleep(args.warmup)
        roles = ladder.processes()
        if not roles["web"]:
            ladder.fail("no web process found under the program")
        before = {role: ticks(pids) for role, pids in roles.items()}
        began = time.monotonic()
        time.sleep(args.seconds)
        after = {role: ticks(pids) for role, pids in roles.items()}
        span = time.monotonic() - began
        ladder.screenshot()
        if not ladder.alive():
            ladder.fail("the program ended during the run (see its log: %s)" % ladder.log.name)

        counts = ladder.stop_relay()
        share = {role: 100.0 * (after[role] - before[role]) / TICKS / span for role in before}
        print("live ladder over %.1f s (%d levels a side, load average %s):" %
              (span, args.levels, open("/proc/loadavg").read().split()[0]))
        if counts["seconds"] > 0:
            print("  feed: %.1f book rows/s, %.1f trades/s" %
                  (counts["rows"] / counts["seconds"], counts["trades"] / counts["seconds"]))
        print("  program          %5.1f %% of a core" % share["program"])
        print("  web process      %5.1f %%" % share["web"])
        print("  network process  %5.1f %%" % share["network"])
        print("  program + web    %5.1f %%" % (share["program"] + share["web"]))


if __name__ == "__main__":
    main()
