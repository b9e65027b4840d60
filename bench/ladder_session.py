"""The program's window on a live ladder, for the ladder benchmarks (ladder_cpu.py,
ladder_memory.py): openbox, the relay's API key in the Secret Service, a scripted relay
(ladder_relay.py on 127.0.0.1), a settings file that points the depth session at it, the
program, and the symbol typed into its window until the relay hears the subscription.

Run under scripts/with-xvfb and scripts/with-keyring (a private HOME, X server and Secret
Service); the benchmark scripts' .sh wrappers do that.

  with Ladder(args.program, rows_per_sec=85, trades_per_sec=120, levels=20) as ladder:
      ladder.processes()        # {"program": [pid], "web": [...], "network": [...]}
      ladder.restart_relay()    # a new relay process on the same port; waits for the resubscription
      ladder.stop_relay()       # {"rows": n, "trades": n, "seconds": s} sent since the first subscription

The program and its web process inherit the environment (JSC_logGC=1, for one, has the
web process log its garbage collections to the program's output).
"""

import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def fail(name, text):
    print("%s: %s" % (name, text), file=sys.stderr, flush=True)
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


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True)


class Relay:
    """One ladder_relay.py process and the lines it prints, read on a thread of their own."""

    def __init__(self, options, port=0):
        self.process = subprocess.Popen([sys.executable, os.path.join(HERE, "ladder_relay.py"), "--port", str(port)]
                                        + options, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.said = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for text in self.process.stdout:
            self.said.put(text.split())
        self.said.put(None)

    def line(self, limit):
        try:
            return self.said.get(timeout=limit)
        except queue.Empty:
            return None

    def stop(self):
        """Ends the relay (its connections close with it); what it sent, or {} when it did not say."""
        counts = {}
        if self.process.poll() is None:
            self.process.stdin.close()
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                sent = self.line(max(0.1, deadline - time.monotonic()))
                if sent is None:
                    break
                if sent[0] == "SENT":
                    counts = {k: float(v) for k, v in (item.split("=") for item in sent[1:])}
                    break
        end(self.process)
        return counts


def end(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class Ladder:
    def __init__(self, program, name, rows_per_sec=85, trades_per_sec=120, levels=20, shot=None, log=None):
        self.program_path = program
        self.log_path = log  # the program's output; by default in a folder removed after a good run
        self.name = name
        self.levels = levels
        self.shot = shot
        self.relay_options = ["--rows-per-sec", str(rows_per_sec), "--trades-per-sec", str(trades_per_sec),
                              "--levels", str(levels)]
        self.children = []
        self.relay = None
        self.port = 0
        self.sent = {"rows": 0.0, "trades": 0.0, "seconds": 0.0}
        self.work = None

    def fail(self, text):
        fail(self.name, text)

    def screenshot(self):
        if self.shot:
            subprocess.run(["import", "-window", "root", self.shot], capture_output=True)

    def __enter__(self):
        home = os.environ.get("HOME", "")
        if not home.startswith(tempfile.gettempdir()):
            self.fail("run me through my .sh wrapper (a private HOME, X server and Secret Service)")
        self.work = tempfile.mkdtemp(prefix=self.name + ".")
        try:
            self._start(home)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _start(self, home):
        openbox = subprocess.Popen(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.children.append(openbox)
        stored = subprocess.run(["secret-tool", "store", "--label=kestrova2 depth key", "service", "kestrova2-l2",
                                 "username", "api-key", "target", "default"], input="bench-key", text=True)
        if stored.returncode != 0:
            self.fail("could not store the relay key in the Secret Service")

        self._start_relay_and_settings(home)
        self.program = subprocess.Popen([self.program_path], stdout=self.log, stderr=subprocess.STDOUT)
        self.children.append(self.program)
        self._open_symbol("^Kestrova2 v", "the program")

    def _start_relay_and_settings(self, home):
        """The relay, a settings file that points the depth session at it, and the log."""
        self._start_relay()
        config_dir = os.path.join(home, ".config", "kestrova2")
        os.makedirs(config_dir, exist_ok=True)
        with open(os.path.join(config_dir, "config.toml"), "w") as f:
            # The broker is never connected; its table only has to be there for the file to load.
            f.write('[broker]\nbroker_type = "dxtrade"\nbase_url = "https://127.0.0.1:9/"\n\n'
                    '[l2]\ndepth = %d\nprotocol = "ws"\nremote = "ws://127.0.0.1:%d/api/ws/l2"\n'
                    'luld_enabled = false\nmarket_data_source = "relay"\n' % (self.levels, self.port))
        self.log = open(self.log_path or os.path.join(self.work, "program.log"), "w")

    def _open_symbol(self, title, who):
        """Types the symbol into the page's window (its title matching `title`) until the
        relay hears the subscription."""

        def main_window():
            r = xdotool("search", "--onlyvisible", "--name", title)
            ids = r.stdout.split()
            return ids[0] if r.returncode == 0 and ids else None

        window = wait_until(main_window, 60)
        if window is None:
            r = xdotool("search", "--onlyvisible", "--name", ".")
            names = [xdotool("getwindowname", w).stdout.strip() for w in r.stdout.split()]
            self.fail("the main window did not appear (windows: %s)" % names)
        time.sleep(2)  # the page's start-up calls

        # Any key closes the splash; two tabs reach the symbol field (after the connect
        # button); the symbol goes in with Enter. Retried until the relay hears it.
        for _ in range(5):
            xdotool("windowactivate", "--sync", window)
            xdotool("key", "--delay", "100", "q")
            time.sleep(0.5)
            xdotool("key", "--delay", "100", "Tab", "Tab")
            xdotool("type", "--delay", "50", "aapl")
            xdotool("key", "Return")
            if self._subscribed(10):
                return
        self.screenshot()
        self.fail("%s never subscribed (the log: %s)" % (who, self.log.name))

    def _start_relay(self):
        self.relay = Relay(self.relay_options, self.port)
        self.children.append(self.relay.process)
        line = self.relay.line(30)
        if not line or len(line) != 2 or line[0] != "PORT":
            self.fail("the relay did not start")
        self.port = int(line[1])

    def _foreign(self):
        # The program names the address it connects to; anything but ours ends the run.
        with open(self.log.name) as f:
            return any("connecting via" in text and "127.0.0.1:%d" % self.port not in text for text in f)

    def _subscribed(self, limit):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if self._foreign():
                self.program.kill()
                self.fail("the program was about to reach a relay other than ours; settings not loaded?")
            line = self.relay.line(0.2)
            if line and line[0] == "SUBSCRIBED":
                return True
        return False

    def stop_relay(self):
        """Ends the relay; what it sent since the first subscription, summed over its restarts."""
        counts = self.relay.stop()
        self.children.remove(self.relay.process)
        for key in self.sent:
            self.sent[key] += counts.get(key, 0.0)
        return dict(self.sent)

    def restart_relay(self, limit=60):
        """A relay restart: the relay process ends (closing its connections) and a new one
        listens on the same port; returns once the program has subscribed to it again."""
        self.stop_relay()
        self._start_relay()
        if not self._subscribed(limit):
            self.fail("the program did not subscribe again within %d s of a relay restart (its log: %s)"
                      % (limit, self.log.name))

    def alive(self):
        return self.program.poll() is None

    def processes(self):
        """The program and its WebKit helpers by role: program, web, network."""
        found = {"program": [self.program.pid], "web": [], "network": []}
        for pid in descendants(self.program.pid):
            s = stat_of(pid)
            if s is None:
                continue
            if s[0].startswith("WebKitWebProces"):
                found["web"].append(pid)
            elif s[0].startswith("WebKitNetworkPr"):
                found["network"].append(pid)
        return found

    def __exit__(self, kind, value, trace):
        for p in reversed(self.children):
            end(p)
        self.children = []
        if kind is None and self.work:
            shutil.rmtree(self.work, ignore_errors=True)
        return False
