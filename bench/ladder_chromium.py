"""The same live ladder in Chromium, for comparing the page's memory in two engines: the
built page in `chromium --app`, fed by the application core (the command harness) through a
loopback WebSocket that stands in for the window host, on the same scripted relay as the
program's window (ladder_session.py).

  with ChromiumLadder(chromium, harness, dist, "ladder_memory", ...) as ladder:
      ladder.processes()   # {"program": [harness], "web": [renderers], "network": [the rest of Chromium]}
      ladder.restart_relay()

The page gets a stand-in for the host's injected object (window.__KESTROVA__): invoke goes
to the harness as a command, the harness's events come back to every listener, the window
operations answer as a plain window would. Everything stays on 127.0.0.1.
"""

import asyncio
import http
import mimetypes
import os
import subprocess
import threading

from ladder_session import Ladder, descendants, end, stat_of

SHIM = r"""(() => {
  const socket = new WebSocket(`ws://${location.host}/host`);
  const waiting = [];
  const listeners = new Map();
  const pending = new Map();
  let next = 1;
  socket.onopen = () => { for (const text of waiting.splice(0)) socket.send(text); };
  socket.onmessage = (m) => {
    const line = JSON.parse(m.data);
    if (line.event !== undefined) {
      for (const cb of [...(listeners.get(line.event) ?? [])]) {
        try { cb({ event: line.event, target: line.target ?? null, payload: line.payload }); } catch (e) { console.error(e); }
      }
    } else if (line.reply !== undefined && pending.has(line.id)) {
      const p = pending.get(line.id);
      pending.delete(line.id);
      if (line.error !== undefined) p.reject(line.error); else p.resolve(line.ok ?? null);
    }
  };
  const send = (value) => {
    const text = JSON.stringify(value);
    if (socket.readyState === 1) socket.send(text); else waiting.push(text);
  };
  const listen = (event, cb) => {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(cb);
    return () => listeners.get(event).delete(cb);
  };
  const once = (event, cb) => { const off = listen(event, (e) => { off(); cb(e); }); return off; };
  const done = (value) => () => Promise.resolve(value);
  window.__KESTROVA__ = Object.freeze({
    invoke: (cmd, args) => new Promise((resolve, reject) => {
      const id = next++;
      pending.set(id, { resolve, reject });
      send({ cmd, args: args ?? {}, id, nowait: true });
    }),
    listen,
    once,
    window: Object.freeze({
      label: 'main',
      setTitle: (t) => { document.title = String(t); return Promise.resolve(null); },
      setAlwaysOnTop: done(null), setSize: done(null), setPosition: done(null),
      innerSize: () => Promise.resolve({ width: innerWidth, height: innerHeight }),
      outerSize: () => Promise.resolve({ width: outerWidth, height: outerHeight }),
      innerPosition: done({ x: 0, y: 0 }), outerPosition: done({ x: 0, y: 0 }),
      scaleFactor: () => Promise.resolve(devicePixelRatio), title: () => Promise.resolve(document.title),
      isVisible: done(true), close: done(null), hide: done(null), show: done(null),
      onResized: () => () => {}, onMoved: () => () => {},
    }),
  });
})();
"""


class HostBridge:
    """The page server and the host stand-in on one loopback port, on a thread of its own:
    static files from the built page (index.html with the stand-in first), and /host, a
    WebSocket whose messages go to the harness and which hears every harness line."""

    def __init__(self, dist, harness):
        self.dist = os.path.realpath(dist)
        self.harness = harness
        self.port = None
        self.loop = asyncio.new_event_loop()
        self.clients = set()
        self.ready = threading.Event()
        threading.Thread(target=self._run, daemon=True).start()
        threading.Thread(target=self._pump, daemon=True).start()
        if not self.ready.wait(30):
            raise RuntimeError("the page server did not start")

    def _file(self, path):
        name = "index.html" if path in ("", "/") else path.split("?")[0].lstrip("/")
        full = os.path.realpath(os.path.join(self.dist, name))
        if not full.startswith(self.dist + os.sep) or not os.path.isfile(full):
            return None
        with open(full, "rb") as f:
            body = f.read()
        if name == "index.html":
            body = body.replace(b"<head>", b'<head><script src="/__host.js"></script>', 1)
        return body, mimetypes.guess_type(full)[0] or "application/octet-stream"

    async def _process_request(self, path, headers):
        if path == "/host":
            return None
        if path == "/__host.js":
            found = (SHIM.encode(), "text/javascript")
        else:
            found = self._file(path)
        if found is None:
            return http.HTTPStatus.NOT_FOUND, [("Content-Type", "text/plain")], b"not found\n"
        body, kind = found
        return http.HTTPStatus.OK, [("Content-Type", kind), ("Cache-Control", "no-store")], body

    async def _client(self, ws, _path=None):
        self.clients.add(ws)
        try:
            async for text in ws:
                self.harness.stdin.write(text.strip() + "\n")
                self.harness.stdin.flush()
        except Exception:
            pass
        finally:
            self.clients.discard(ws)

    def _run(self):
        import websockets

        asyncio.set_event_loop(self.loop)

        async def serve():
            server = await websockets.serve(self._client, "127.0.0.1", 0, process_request=self._process_request,
                                            max_size=None, ping_interval=None)
            self.port = server.sockets[0].getsockname()[1]
            self.ready.set()
            await asyncio.Future()

        self.loop.run_until_complete(serve())

    async def _broadcast(self, text):
        for ws in list(self.clients):
            try:
                await ws.send(text)
            except Exception:
                pass

    def _pump(self):
        for text in self.harness.stdout:
            if text.startswith("{"):
                asyncio.run_coroutine_threadsafe(self._broadcast(text), self.loop)


class ChromiumLadder(Ladder):
    """Ladder's relay and restarts, with Chromium showing the page in place of the program."""

    def __init__(self, chromium, harness, dist, name, rows_per_sec=85, trades_per_sec=120, levels=20, log=None):
        super().__init__(harness, name, rows_per_sec, trades_per_sec, levels, log=log)
        self.chromium_path = chromium
        self.dist = dist

    def _start(self, home):
        openbox = subprocess.Popen(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.children.append(openbox)
        self._start_relay_and_settings(home)
        env = dict(os.environ, KESTROVA_HARNESS_API_KEY="bench-key")
        self.program = subprocess.Popen([self.program_path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self.log, text=True, bufsize=1, env=env)
        self.children.append(self.program)
        self.bridge = HostBridge(self.dist, self.program)

        profile = os.path.join(self.work, "chromium")
        extra = ["--no-sandbox"] if os.getuid() == 0 else []  # Chromium refuses to start as root otherwise
        self.browser = subprocess.Popen(
            [self.chromium_path, *extra, "--user-data-dir=" + profile, "--no-first-run", "--no-default-browser-check",
             "--disable-sync", "--window-size=1400,800", "--app=http://127.0.0.1:%d/" % self.bridge.port],
            stdout=self.log, stderr=subprocess.STDOUT)
        self.children.append(self.browser)

        self._open_symbol("^[Kk]estrova2", "the page")

    def alive(self):
        return self.program.poll() is None and self.browser.poll() is None

    def processes(self):
        """The harness as the program; Chromium's renderers as the web process; the rest of
        Chromium (browser, GPU, utilities) as the network column."""
        found = {"program": [self.program.pid], "web": [], "network": [self.browser.pid]}
        for pid in descendants(self.browser.pid):
            if stat_of(pid) is None:
                continue
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    line = f.read()  # Chromium rewrites its arguments into one string
            except OSError:
                continue
            found["web" if b"--type=renderer" in line else "network"].append(pid)
        return found

    def __exit__(self, kind, value, trace):
        if getattr(self, "program", None) is not None and self.program.stdin:
            try:
                self.program.stdin.close()
            except OSError:
                pass
        return super().__exit__(kind, value, trace)


__all__ = ["ChromiumLadder", "end"]
