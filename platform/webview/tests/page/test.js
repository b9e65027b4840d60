// Test page for the window host: reports through commands, takes orders through events.
const K = window.__KESTROVA__;
const label = K.window.label;
const view = new URLSearchParams(location.search).get('view') || 'main';
const docId = Math.random().toString(36).slice(2);

function report(name, data) {
  return K.invoke('report', { name: name + '@' + label, data: data });
}

async function outcome(promise) {
  try {
    return { ok: true, value: await promise };
  } catch (e) {
    // invoke() rejects with the text itself; a direct post rejects with an Error.
    return { ok: false, error: typeof e === 'string' ? e : String(e && e.message), type: typeof e };
  }
}

const heard = { any: [], own: [] };
K.listen('note', (e) => { heard.own.push(e.payload); }, { target: label });
K.listen('note', (e) => {
  heard.any.push({ payload: e.payload, target: e.target });
  if (e.payload && e.payload.last) report('notes', heard);
});

// A burst from the core: every event heard, in each sender's order, whoever it was
// addressed to. Reported when the last one of the expected number arrived.
const burst = { count: 0, lastSeq: {}, outOfOrder: 0, targets: {}, samples: {} };
K.listen('burst', (e) => {
  const p = e.payload;
  if (p && typeof p === 'object' && !Array.isArray(p)) {
    const last = burst.lastSeq[p.sender];
    if (last !== undefined && p.seq !== last + 1) burst.outOfOrder += 1;
    burst.lastSeq[p.sender] = p.seq;
    if (p.sample) burst.samples[p.sample] = p.text;
  } else {
    burst.samples.bare = p;
  }
  const t = e.target === null ? 'every' : e.target;
  burst.targets[t] = (burst.targets[t] || 0) + 1;
  burst.count += 1;
  if (burst.count === burst.expect) report('burst', burst);
});

const scenarios = {
  async expectBurst(p) {
    burst.count = 0;
    burst.lastSeq = {};
    burst.outOfOrder = 0;
    burst.targets = {};
    burst.samples = {};
    burst.expect = p.count;
    return { docId };
  },
  async echo(p) {
    return { result: await K.invoke('echo', p.args), docId };
  },
  async failures() {
    const frame = document.createElement('iframe');
    document.body.appendChild(frame);
    const fw = frame.contentWindow;
    const frameHandler = fw.webkit && fw.webkit.messageHandlers && fw.webkit.messageHandlers.kestrova;
    return {
      fail: await outcome(K.invoke('fail', {})),
      unknown: await outcome(K.invoke('nope', {})),
      raw: await outcome(window.webkit.messageHandlers.kestrova.postMessage({ cmd: 'echo', args: {} })),
      frameHasHandler: !!frameHandler,
      frame: frameHandler
        ? await outcome(frameHandler.postMessage({ cmd: 'echo', args: {} }))
        : { ok: false, error: 'no handler in the frame' },
    };
  },
  async winops(p) {
    return {
      setTitle: await outcome(K.window.setTitle(p.title)),
      title: await outcome(K.window.title()),
      setSize: await outcome(K.window.setSize(p.width, p.height)),
      maximize: await outcome(K.invoke('plugin:window|maximize', {})),
      fullscreen: await outcome(K.invoke('plugin:window|set_fullscreen', { fullscreen: true })),
      badSize: await outcome(K.window.setSize('wide', 10)),
    };
  },
  async size() {
    return { inner: await K.window.innerSize(), position: await K.window.outerPosition() };
  },
  async geometry() {
    return {
      innerSize: await K.window.innerSize(),
      outerSize: await K.window.outerSize(),
      innerPosition: await K.window.innerPosition(),
      outerPosition: await K.window.outerPosition(),
    };
  },
  async order() {
    // Members in no sorted order, nested too: the page sees the core's order.
    const args = { zeta: 1, alpha: 2, mike: { yankee: 1, bravo: 2, xray: 3 }, delta: 4, kilo: 5, echo: 6 };
    const seen = [];
    for (let i = 0; i < 5; i += 1) {
      const r = await K.invoke('echo', args);
      seen.push({ top: Object.keys(r), args: Object.keys(r.args), nested: Object.keys(r.args.mike) });
    }
    return seen;
  },
  async unsendable() {
    // invoke never throws: what JSON cannot carry rejects, what JSON drops is dropped.
    const cycle = {};
    cycle.self = cycle;
    const calls = {
      cycle: () => K.invoke('echo', cycle),
      bigint: () => K.invoke('echo', { n: 10n }),
      dropped: () => K.invoke('echo', { f() {}, s: Symbol('s'), kept: 1 }),
    };
    const out = {};
    for (const [name, call] of Object.entries(calls)) {
      let promise;
      try {
        promise = call();
      } catch (e) {
        out[name] = { threw: String(e) };
        continue;
      }
      out[name] = await outcome(promise);
    }
    return out;
  },
  async navigate(p) {
    location.href = p.url;
    return { docId };
  },
  async open(p) {
    const w = window.open(p.url);
    return { opened: w !== null && w !== undefined, docId };
  },
  async link(p) {
    // A link over the whole page, for a real click that asks for a new window.
    const a = document.createElement('a');
    a.href = p.url;
    a.target = '_blank';
    a.textContent = 'open';
    a.style.cssText = 'position:fixed;inset:0;display:block;background:#ccc;z-index:10';
    document.body.appendChild(a);
    return { docId };
  },
  async ping() {
    return { docId };
  },
  async storage(p) {
    const old = localStorage.getItem('probe');
    localStorage.setItem('probe', p.value);
    return { old };
  },
};

K.listen('scenario', async (e) => {
  const name = e.payload.name;
  const run = scenarios[name];
  const data = run ? await outcome(run(e.payload)) : { ok: false, error: 'no scenario ' + name };
  await report(name, data);
}, { target: label });

K.window.onResized((size) => { K.invoke('resized_seen', size); });

K.invoke('page_ready', {
  moduleRan: true,
  inlineRan: window.inlineRan === true,
  label,
  view,
  docId,
});
