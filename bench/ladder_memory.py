#!/usr/bin/env python3
"""Memory of a live ladder over a long run: the real program in a real window on the
scripted relay (bench/ladder_relay.py on 127.0.0.1, 85 book rows and 120 trades a second,
20 levels a side), the relay restarted every so often, and the memory of the program, its
web process and its network process sampled from /proc/<pid>/smaps_rollup into a CSV.
At the end it prints the lowest figure of each per window (15 minutes): a page that keeps
what it is sent shows as low points that rise window after window.

Run it through bench/ladder_memory.sh, which gives it an X server, a private HOME and a
Secret Service (for the relay's API key).

  ladder_memory.py PROGRAM [SECONDS] [--csv FILE] [--every S] [--restart-every S]
                   [--window S] [--rows-per-sec N] [--trades-per-sec N] [--levels N]
                   [--program-log FILE]
  ladder_memory.py --report FILE [--window S]     the table again from a CSV (also mid-run)
  ladder_memory.py HARNESS [SECONDS] --chromium PATH [--dist DIR] ...
                   the same page in Chromium, fed by the command harness (ladder_chromium.py)

CSV columns: seconds since the subscription, relay restarts so far, then for each of
program, web and network the sums over its processes of Rss, Pss and Anonymous in KiB.
"""

import argparse
import csv
import os
import sys
import time

ROLES = ("program", "web", "network")
FIELDS = (("rss", "Rss:"), ("pss", "Pss:"), ("anon", "Anonymous:"))
COLUMNS = ["seconds", "restarts"] + ["%s_%s" % (role, name) for role in ROLES for name, _ in FIELDS]


def rollup(pid):
    """{rss, pss, anon} of a process in KiB, or None when it is gone."""
    out = {}
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for text in f:
                for name, key in FIELDS:
                    if text.startswith(key):
                        out[name] = int(text.split()[1])
    except OSError:
        return None
    return out if len(out) == len(FIELDS) else None


def sample(roles):
    row = {}
    for role in ROLES:
        sums = {name: 0 for name, _ in FIELDS}
        for pid in roles.get(role, []):
            figures = rollup(pid) or {}
            for name in sums:
                sums[name] += figures.get(name, 0)
        for name, value in sums.items():
            row["%s_%s" % (role, name)] = value
    return row


def report(rows, window, out=sys.stdout):
    """The lowest figure of each column per window, in MiB; then the spread of the web
    process's low points over the last hour."""
    if not rows:
        print("no samples", file=out)
        return
    shown = [("program_anon", "prog anon"), ("program_rss", "prog rss"), ("web_anon", "web anon"),
             ("web_pss", "web pss"), ("web_rss", "web rss"), ("network_pss", "net pss")]
    print("lowest figure per %g min (MiB):" % (window / 60), file=out)
    print("  %-11s %8s " % ("minutes", "restarts") + " ".join("%9s" % title for _, title in shown), file=out)
    windows = {}
    for row in rows:
        windows.setdefault(int(float(row["seconds"]) // window), []).append(row)
    lows = []
    for index in sorted(windows):
        part = windows[index]
        low = {key: min(int(r[key]) for r in part) / 1024.0 for key, _ in shown}
        lows.append((index, len(part), low))
        span = "%g-%g" % (index * window / 60, (index + 1) * window / 60)
        print("  %-11s %8s " % (span, part[-1]["restarts"]) + " ".join("%9.1f" % low[key] for key, _ in shown),
              file=out)
    last = float(rows[-1]["seconds"])
    print("  (%d samples over %.1f min; a window with fewer samples than the others is partial)" %
          (len(rows), last / 60), file=out)
    # Whole windows that began in the last hour (a sampling step of slack at either end).
    slack = window * 0.05
    hour = [low for i, n, low in lows if (i + 1) * window <= last + slack and i * window >= last - 3600 - slack]
    if len(hour) >= 2:
        for key, title in (("web_pss", "web pss"), ("web_anon", "web anon"), ("program_anon", "prog anon")):
            values = [low[key] for low in hour]
            print("  last hour, %-9s low points: %.1f to %.1f MiB (spread %.1f, last minus first %+.1f)" %
                  (title, min(values), max(values), max(values) - min(values), values[-1] - values[0]), file=out)


def read_rows(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program", nargs="?")
    parser.add_argument("seconds", nargs="?", type=float, default=7200)
    parser.add_argument("--csv", default=os.path.join(os.environ.get("LADDER_BUILD", "."), "bench",
                                                      "ladder_memory.csv"))
    parser.add_argument("--every", type=float, default=15, help="seconds between samples")
    parser.add_argument("--restart-every", type=float, default=720, help="seconds between relay restarts (0: none)")
    parser.add_argument("--window", type=int, default=900, help="seconds per line of the report")
    parser.add_argument("--rows-per-sec", type=float, default=85)
    parser.add_argument("--trades-per-sec", type=float, default=120)
    parser.add_argument("--levels", type=int, default=20)
    parser.add_argument("--program-log", help="keep the program's output (and its web process's) in this file")
    parser.add_argument("--report", metavar="CSV", help="print the table of an earlier (or running) run and end")
    parser.add_argument("--chromium", metavar="PATH",
                        help="show the page in this Chromium instead: PROGRAM is then the command harness, "
                             "which feeds it (its columns: harness, renderers, the rest of Chromium)")
    parser.add_argument("--dist", metavar="DIR", help="the built page for --chromium (default: LADDER_BUILD/app/ui/dist)")
    args = parser.parse_args()
    if args.report:
        report(read_rows(args.report), args.window)
        return
    if not args.program:
        parser.error("the program is needed")

    os.makedirs(os.path.dirname(os.path.abspath(args.csv)), exist_ok=True)
    if args.chromium:
        from ladder_chromium import ChromiumLadder

        dist = args.dist or os.path.join(os.environ.get("LADDER_BUILD", "."), "app", "ui", "dist")
        session = ChromiumLadder(args.chromium, args.program, dist, "ladder_memory", args.rows_per_sec,
                                 args.trades_per_sec, args.levels, log=args.program_log)
    else:
        from ladder_session import Ladder  # only a run needs the window tools

        session = Ladder(args.program, "ladder_memory", args.rows_per_sec, args.trades_per_sec, args.levels,
                         log=args.program_log)
    with session as ladder, open(args.csv, "w", newline="") as f:
        print("ladder_memory: sampling every %g s for %g s into %s" % (args.every, args.seconds, args.csv), flush=True)
        writer = csv.DictWriter(f, fieldnames=COLUMNS)
        writer.writeheader()
        rows = []
        began = time.monotonic()
        restarts = 0
        next_sample = began
        next_restart = began + args.restart_every if args.restart_every > 0 else None
        while True:
            now = time.monotonic()
            if now - began >= args.seconds:
                break
            if not ladder.alive():
                ladder.fail("the program ended during the run (see its log: %s)" % ladder.log.name)
            if next_restart is not None and now >= next_restart:
                ladder.restart_relay()
                restarts += 1
                next_restart += args.restart_every
                continue
            if now >= next_sample:
                roles = ladder.processes()
                if not roles["web"]:
                    ladder.fail("no web process found under the program")
                row = {"seconds": "%.1f" % (now - began), "restarts": restarts}
                row.update(sample(roles))
                writer.writerow(row)
                f.flush()
                rows.append({k: str(v) for k, v in row.items()})
                next_sample += args.every
            time.sleep(max(0.05, min(next_sample, next_restart or next_sample) - time.monotonic()))
        counts = ladder.stop_relay()

    if counts["seconds"] > 0:
        print("feed: %.1f book rows/s, %.1f trades/s over %.0f s, %d relay restarts" %
              (counts["rows"] / counts["seconds"], counts["trades"] / counts["seconds"], counts["seconds"], restarts))
    report(rows, args.window)


if __name__ == "__main__":
    main()
