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
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TICKS = os.sysconf("SC_CLK_TCK")


def fail(text):
    print("ladder_cpu: " + text, file=sys.stderr, flush=True)
    sys.exit(1)


def wait_until(check, limit, step=0.1):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(step)
    return None


def stat_of(pid):
    """(name, parent pid, user+system ticks) of a process, or None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            text = f.read()
    except OSError:
        return None
    name = text[text.index("(") + 1:text.rindex(")")]
    fields = text[text.rindex(")") + 2:].split()
    # After the name: state, ppid, ... utime is field 14 and stime 15 of the whole line.
    return name, int(fields[1]), int(fields[11]) + int(fields[12])


def descendants(root):
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            s = stat_of(int(entry))
            if s is not None:
                parents[int(entry)] = s[1]
    out, frontier = [], [root]
    while frontier:
        parent = frontier.pop()
        for pid, ppid in parents.items():
            if ppid == parent:
                out.append(pid)
                frontier.append(pid)
    return out


def processes(program_pid):
    """The program and its WebKit helpers by role: program, web, network."""
    found = {"program": [program_pid], "web": [], "network": []}
    for pid in descendants(program_pid):
        s = stat_of(pid)
        if s is None:
            continue
        if s[0].startswith("WebKitWebProces"):
            found["web"].append(pid)
        elif s[0].startswith("WebKitNetworkPr"):
            found["network"].append(pid)
    return found


def ticks(pids):
    total = 0
    for pid in pids:
        s = stat_of(pid)
        if s is not None:
            total += s[2]
    return total


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True)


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

    home = os.environ.get("HOME", "")
    if not home.startswith(tempfile.gettempdir()):
        fail("run me through bench/ladder_cpu.sh (a private HOME, X server and Secret Service)")
    work = tempfile.mkdtemp(prefix="ladder-cpu.")
    children = []

    def start(argv, **kw):
        p = subprocess.Popen(argv, **kw)
        children.append(p)
        return p

    try:
        start(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        stored = subprocess.run(["secret-tool", "store", "--label=kestrova2 depth key", "service", "kestrova2-l2",
                                 "username", "api-key", "target", "default"], input="bench-key", text=True)
        if stored.returncode != 0:
            fail("could not store the relay key in the Secret Service")

        relay = start([sys.executable, os.path.join(HERE, "ladder_relay.py"), "--rows-per-sec", str(args.rows_per_sec),
                       "--trades-per-sec", str(args.trades_per_sec), "--levels", str(args.levels)],
                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        said = queue.Queue()  # the relay's lines, read on a thread of their own

        def read_relay():
            for text in relay.stdout:
                said.put(text.split())
            said.put(None)

        threading.Thread(target=read_relay, daemon=True).start()

        def relay_line(limit):
            try:
                return said.get(timeout=limit)
            except queue.Empty:
                return None

        line = relay_line(30)
        if not line or len(line) != 2 or line[0] != "PORT":
            fail("the relay did not start")
        port = int(line[1])

        config_dir = os.path.join(home, ".config", "kestrova2")
        os.makedirs(config_dir, exist_ok=True)
        with open(os.path.join(config_dir, "config.toml"), "w") as f:
            # The broker is never connected; its table only has to be there for the file to load.
            f.write('[broker]\nbroker_type = "dxtrade"\nbase_url = "https://127.0.0.1:9/"\n\n'
                    '[l2]\ndepth = %d\nprotocol = "ws"\nremote = "ws://127.0.0.1:%d/api/ws/l2"\n'
                    'luld_enabled = false\nmarket_data_source = "relay"\n' % (args.levels, port))

        log = open(os.path.join(work, "program.log"), "w")
        program = start([args.program], stdout=log, stderr=subprocess.STDOUT)

        def main_window():
            r = xdotool("search", "--onlyvisible", "--name", "^Kestrova2 v")
            ids = r.stdout.split()
            return ids[0] if r.returncode == 0 and ids else None

        window = wait_until(main_window, 60)
        if window is None:
            fail("the main window did not appear")
        time.sleep(2)  # the page's start-up calls

        def foreign():
            # The program names the address it connects to; anything but ours ends the run.
            with open(log.name) as f:
                return any("connecting via" in text and "127.0.0.1:%d" % port not in text for text in f)

        # Any key closes the splash; two tabs reach the symbol field (after the connect
        # button); the symbol goes in with Enter. Retried until the relay hears it.
        subscribed = None
        for _ in range(5):
            xdotool("windowactivate", "--sync", window)
            xdotool("key", "--delay", "100", "q")
            time.sleep(0.5)
            xdotool("key", "--delay", "100", "Tab", "Tab")
            xdotool("type", "--delay", "50", "aapl")
            xdotool("key", "Return")
            deadline = time.monotonic() + 10
            while subscribed is None and time.monotonic() < deadline:
                if foreign():
                    program.kill()
                    fail("the program was about to reach a relay other than ours; settings not loaded?")
                line = relay_line(0.2)
                if line and line[0] == "SUBSCRIBED":
                    subscribed = line
            if subscribed:
                break
        if not subscribed:
            if args.shot:
                subprocess.run(["import", "-window", "root", args.shot], capture_output=True)
            fail("the program never subscribed (its log: %s)" % log.name)

        time.sleep(args.warmup)
        roles = processes(program.pid)
        if not roles["web"]:
            fail("no web process found under the program")
        before = {role: ticks(pids) for role, pids in roles.items()}
        began = time.monotonic()
        time.sleep(args.seconds)
        after = {role: ticks(pids) for role, pids in roles.items()}
        span = time.monotonic() - began
        if args.shot:
            subprocess.run(["import", "-window", "root", args.shot], capture_output=True)
        if program.poll() is not None:
            fail("the program ended during the run (see its log: %s)" % log.name)

        relay.stdin.close()
        sent = relay_line(30)
        counts = dict(item.split("=") for item in sent[1:]) if sent and sent[0] == "SENT" else {}
        feed_seconds = float(counts.get("seconds", "0") or 0)
        share = {role: 100.0 * (after[role] - before[role]) / TICKS / span for role in before}
        print("live ladder over %.1f s (%d levels a side, load average %s):" %
              (span, args.levels, open("/proc/loadavg").read().split()[0]))
        if feed_seconds > 0:
            print("  feed: %.1f book rows/s, %.1f trades/s" %
                  (int(counts["rows"]) / feed_seconds, int(counts["trades"]) / feed_seconds))
        print("  program          %5.1f %% of a core" % share["program"])
        print("  web process      %5.1f %%" % share["web"])
        print("  network process  %5.1f %%" % share["network"])
        print("  program + web    %5.1f %%" % (share["program"] + share["web"]))
        shutil.rmtree(work, ignore_errors=True)
    finally:
        for p in reversed(children):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


if __name__ == "__main__":
    main()
