// The main window as a trader drives it: keys, the order bar, the tables, the layout and
// the settings dialog, against a stand-in for the window host.
import { fireEvent, render } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { bridge } from '../lib/bridge';
import { SENT_REASON } from '../lib/sentOrders';
import { UiStore } from '../lib/store.svelte';
import type { HotkeyBinding } from '../lib/types';
import { type FakeHost, ManualFrames, installHost, settle, until } from '../test/fakes';
import MainView from './MainView.svelte';

let host: FakeHost;
let frames: ManualFrames;
let hotkeys: HotkeyBinding[];
let orderSettings: Record<string, unknown>;

function mainHost(): FakeHost {
  const h = installHost();
  h.on('get_hotkeys', () => hotkeys)
    .on('get_version', () => '0.1.1374 (0636e354)')
    .on('get_ui_settings', () => ({ splash_timeout_secs: 60, theme: null, auto_connect_broker: false }))
    .on('get_order_settings', () => orderSettings)
    .on('get_config', () => ({ broker_type: 'ibkr', password: '', password_saved: true, client_id: 7 }))
    .on('get_l2_settings', () => ({ depth: 10, protocol: 'quic', api_key: '', api_key_saved: false }))
    .on('diag_log', () => null)
    .on('get_short_locate_destinations', () => [])
    .on('get_short_locate_requests', () => [])
    .on('place_order', () => 'Order 7 submitted')
    .on('close_symbol_position', () => 'Order 8 submitted')
    .on('cancel_order', () => 'cancelled')
    .on('close_window', () => null)
    .on('open_detached_panel', () => null)
    .on('close_detached_panel', () => null)
    .on('open_locator_panel', () => null);
  return h;
}

const up = (account: string) => ({ connected: true, account, status: 'IBKR: Connected' });
const down = { connected: false, account: null, status: 'Disconnected (server closed connection)' };

/** Lets a chain of command replies and view updates run to its end. */
async function drain(): Promise<void> {
  for (let i = 0; i < 200; i++) await Promise.resolve();
}

/** Timers the test moves by hand; promise reactions still run as they come. */
function handTimers(): void {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });
}

function newStore(): UiStore {
  return new UiStore({ bridge, storage: localStorage, frames, log: () => {} });
}

async function start(): Promise<{ store: UiStore; container: HTMLElement }> {
  const store = newStore();
  const { container } = render(MainView, { store });
  await settle();
  return { store, container };
}

function key(key: string, mods: { shift?: boolean; alt?: boolean; ctrl?: boolean } = {}, target: EventTarget = window) {
  target.dispatchEvent(
    new KeyboardEvent('keydown', {
      key,
      shiftKey: mods.shift ?? false,
      altKey: mods.alt ?? false,
      ctrlKey: mods.ctrl ?? false,
      bubbles: true,
      cancelable: true,
    }),
  );
}

async function dismissSplash(container: HTMLElement): Promise<void> {
  key('q');
  await until(() => expect(container.querySelector('.splash')).toBeNull());
}

/** A connected session showing AAPL with best bid 10.00 and best ask 10.10. */
async function trading(store: UiStore, positions: unknown[] = []): Promise<void> {
  host.emit('connection-status', { connected: true, account: 'DU1', status: 'IBKR: Connected' });
  host.emit('state-update', { state: { positions, orders: [], prices: {}, instruments: [] } });
  host.emit('l2-connection-status', { connected: true, symbol: 'AAPL', protocol: 'broker', level: 'l2' });
  host.emit('depth-update', { bids: [], asks: [], best_bid: 10, best_ask: 10.1, update_count: 0 });
  frames.run();
  await settle();
  expect(store.depthData?.best_bid).toBe(10);
}

beforeEach(() => {
  frames = new ManualFrames();
  hotkeys = [];
  orderSettings = { close_order_type: 'limit', close_price_offset: 0 };
  host = mainHost();
});

afterEach(() => {
  document.body.innerHTML = '';
});

describe('start', () => {
  it('shows the hotkey overview; the first key only dismisses it', async () => {
    hotkeys = [{ key: 'Shift+!', action: 'limit_buy', quantity: 100, price_offset: 0.05 }];
    const { container, store } = await start();
    await trading(store);
    const splash = container.querySelector('.splash');
    expect(splash?.textContent).toContain('Kestrova2 Hotkeys');
    expect(splash?.textContent).toContain('Shift+!');
    expect(splash?.textContent).toContain('Limit Buy (100, +0.05)');
    expect(splash?.textContent).toContain('Press any key to dismiss');
    // Every key is listed under a label a trader reads, the default keys' included.
    const rows = [...container.querySelectorAll('.splash .row:has(.cap)')].map((r) => [
      r.querySelector('.cap')?.textContent,
      r.querySelector('.label')?.textContent,
    ]);
    expect(rows).toContainEqual(['Shift+D', 'Toggle Debug Log']);
    expect(rows.filter(([, label]) => /^[a-z]+(_[a-z]+)+$/.test(label ?? ''))).toEqual([]);
    key('!', { shift: true });
    await until(() => expect(container.querySelector('.splash')).toBeNull());
    expect(host.callsOf('place_order')).toEqual([]);
  });

  it('a key typed while the dismissed overlay still fades is the trader\'s', async () => {
    hotkeys = [{ key: 'Shift+!', action: 'limit_buy', quantity: 100, price_offset: 0.05 }];
    const { container, store } = await start();
    await trading(store);
    key('q');
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(container.querySelector('.splash')).not.toBeNull(); // still fading
    key('!', { shift: true });
    await until(() => expect(host.callsOf('place_order').length).toBe(1));
  });

  it('a press on the overlay dismisses it; a field under it takes the press, a button does not', async () => {
    const { container } = await start();
    const splash = container.querySelector<HTMLElement>('.splash')!;
    const symbol = container.querySelector<HTMLInputElement>('.toolbar input.symbol')!;
    const connect = container.querySelector<HTMLButtonElement>('.toolbar .connect')!;
    // jsdom lays nothing out: what lies under the pointer, top first, as the engine tells it.
    let under: Element[] = [];
    document.elementsFromPoint = () => under;
    try {
      under = [splash.querySelector('.box')!, splash, symbol, symbol.parentElement!, document.body];
      await fireEvent.mouseDown(splash, { clientX: 20, clientY: 10 });
      expect(document.activeElement).toBe(symbol);
      await until(() => expect(container.querySelector('.splash')).toBeNull());
      // Letters typed now are the symbol's, not shortcuts.
      key('a', {}, symbol);
      key('l', {}, symbol);
      await settle();
      expect(host.geometry.alwaysOnTop).toBe(false);
      expect(host.callsOf('open_locator_panel')).toEqual([]);

      // Control: over a button the press only dismisses the overlay.
      symbol.blur();
      key('?');
      await until(() => expect(container.querySelector('.splash')).not.toBeNull());
      const again = container.querySelector<HTMLElement>('.splash')!;
      under = [again, connect, document.body];
      await fireEvent.mouseDown(again, { clientX: 20, clientY: 10 });
      await until(() => expect(container.querySelector('.splash')).toBeNull());
      expect(document.activeElement).not.toBe(connect);
      expect(host.callsOf('connect_broker')).toEqual([]);
    } finally {
      delete (document as { elementsFromPoint?: unknown }).elementsFromPoint;
    }
  });

  it('Escape at the overlay dismisses it and opens the settings dialog', async () => {
    const { container, store } = await start();
    key('Escape');
    expect(store.configModalOpen).toBe(true);
    await until(() => expect(container.querySelector('.splash')).toBeNull());
    expect(container.querySelector('.backdrop h2')?.textContent).toBe('Settings');
  });

  it('shows the toolbar, an empty book and the status bar', async () => {
    const { container } = await start();
    expect(container.querySelector('.toolbar .connect')?.textContent?.trim()).toBe('Connect IBKR');
    expect(container.querySelector('.l2-panel')?.textContent).toContain('Enter a symbol to view L2');
    const status = container.querySelector('.status-bar')?.textContent ?? '';
    expect(status).toContain('OFF');
    expect(status).toContain('L2: OFF');
    expect(status).toContain('Esc: Config');
    expect(status).toContain('v0.1.1374 (0636e354)');
  });

  it.each([
    ['quic', 'QUIC: ON'],
    ['quic-tunnel', 'QUIC: ON'],
    ['ws', 'WS: ON'],
    ['broker', null],
  ])('the status bar shows a %s depth link as %s', async (protocol, shown) => {
    const { container } = await start();
    host.emit('l2-connection-status', { connected: true, symbol: 'AAPL', protocol, level: 'l2' });
    await settle();
    expect(container.querySelector('.status-bar .link')?.textContent ?? null).toBe(shown);
    host.emit('l2-connection-status', { connected: false, symbol: null, protocol: null, level: null });
    await settle();
    expect(container.querySelector('.status-bar .link')).toBeNull();
  });
});

describe('trading keys', () => {
  beforeEach(() => {
    hotkeys = [
      { key: 'Shift+!', action: 'limit_buy', quantity: 100, price_offset: 0.05 },
      { key: 'Alt+1', action: 'limit_sell', quantity: 50, price_offset: 0.05 },
      { key: 'x', action: 'close_position' },
      { key: 'Shift+X', action: 'close_half' },
      { key: 'z', action: 'market_buy', quantity: 0 },
    ];
  });

  it('Shift+1 and Alt+1 send LIMIT orders at the rounded best quote plus or minus the offset', async () => {
    const { container, store } = await start();
    await trading(store);
    await dismissSplash(container);
    key('!', { shift: true });
    key('1', { alt: true });
    await settle();
    expect(host.callsOf('place_order')).toEqual([
      { symbol: 'AAPL', side: 'BUY', orderType: 'LIMIT', quantity: 100, price: 10.05, stopPrice: null, tif: 'DAY' },
      { symbol: 'AAPL', side: 'SELL', orderType: 'LIMIT', quantity: 50, price: 10.05, stopPrice: null, tif: 'DAY' },
    ]);
  });

  it('keys typed into a field, or while the dialog is open, send nothing; Escape and Ctrl+w work everywhere', async () => {
    const { container, store } = await start();
    await trading(store);
    await dismissSplash(container);
    const entry = container.querySelector<HTMLInputElement>('.toolbar .symbol')!;
    key('!', { shift: true }, entry);
    key('Escape', {}, entry);
    expect(store.configModalOpen).toBe(true);
    key('1', { alt: true });
    key('Escape');
    expect(store.configModalOpen).toBe(false);
    await settle();
    expect(host.callsOf('place_order')).toEqual([]);
    key('w', { ctrl: true }, entry);
    await settle();
    expect(host.callsOf('close_window')).toHaveLength(1);
  });

  it('refuses a LIMIT without a quote and a quantity of 0, showing why', async () => {
    const { container, store } = await start();
    await trading(store);
    await dismissSplash(container);
    host.emit('l2-connection-status', { connected: true, symbol: 'AAPL', protocol: 'broker', level: 'l2' });
    await settle();
    key('!', { shift: true });
    await settle();
    expect(container.querySelector('.status-bar .order-error')?.textContent).toBe(
      'No price data available for LIMIT order',
    );
    key('z');
    await settle();
    expect(container.querySelector('.status-bar .order-error')?.textContent).toBe('Quantity must be a number above 0');
    expect(host.callsOf('place_order')).toEqual([]);
  });

  it('X closes the whole position at the best bid, Shift+X half; a failure shows the core text', async () => {
    const { container, store } = await start();
    await trading(store, [{ symbol: 'AAPL', quantity: 100 }]);
    await dismissSplash(container);
    key('x');
    key('X', { shift: true });
    await settle();
    expect(host.callsOf('close_symbol_position')).toEqual([
      { symbol: 'AAPL', fraction: 1, price: 10 },
      { symbol: 'AAPL', fraction: 0.5, price: 10 },
    ]);
    host.on('close_symbol_position', () => {
      throw 'No position found for AAPL';
    });
    key('x');
    await until(() =>
      expect(container.querySelector('.status-bar .order-error')?.textContent).toBe('No position found for AAPL'),
    );
  });

  it.each<[string, (store: UiStore) => Promise<void>]>([
    [
      'after the broker went away',
      async (store) => {
        await trading(store, [{ symbol: 'AAPL', quantity: 100 }]);
        host.emit('connection-status', down);
      },
    ],
    ['before any session, without a symbol', async () => {}],
  ])('an order key %s says "Not connected" and sends nothing', async (_name, setUp) => {
    const { container, store } = await start();
    await setUp(store);
    await dismissSplash(container);
    await settle();
    expect(store.brokerConnected).toBe(false);
    expect(container.querySelector('.order-bar')).toBeNull();
    const presses: [string, { shift?: boolean; alt?: boolean }][] = [
      ['!', { shift: true }],
      ['1', { alt: true }],
      ['x', {}],
      ['X', { shift: true }],
    ];
    for (const [k, mods] of presses) {
      store.orderError = undefined;
      await settle();
      key(k, mods);
      await settle();
      expect(container.querySelector('.status-bar .order-error')?.textContent).toBe('Not connected');
    }
    expect(host.calls.filter((c) => c.cmd === 'place_order' || c.cmd === 'close_symbol_position')).toEqual([]);
  });

  it("a book not sure prices no order: the broker's quote takes its place, else the key is refused", async () => {
    const { container, store } = await start();
    const positions = [{ symbol: 'AAPL', quantity: 100 }];
    await trading(store, positions);
    await dismissSplash(container);
    const book = { bids: [], asks: [], best_bid: 10, best_ask: 10.1 };
    host.emit('depth-update', { ...book, sure: false, doubt: { what: '812 updates lost', next_try_ms: 2000 } });
    frames.run();
    await settle();
    key('!', { shift: true });
    key('x');
    await settle();
    expect(host.calls.filter((c) => c.cmd === 'place_order' || c.cmd === 'close_symbol_position')).toEqual([]);
    expect(container.querySelector('.status-bar .order-error')?.textContent).toBe(
      'No price data available for LIMIT order',
    );

    host.emit('state-update', { state: { positions, orders: [], prices: { AAPL: { bid: 9.5, ask: 9.6 } }, instruments: [] } });
    await settle();
    key('!', { shift: true });
    key('x');
    await settle();
    expect(host.callsOf('place_order')).toEqual([
      { symbol: 'AAPL', side: 'BUY', orderType: 'LIMIT', quantity: 100, price: 9.55, stopPrice: null, tif: 'DAY' },
    ]);
    expect(host.callsOf('close_symbol_position')).toEqual([{ symbol: 'AAPL', fraction: 1, price: 9.5 }]);

    // Sure again: the book prices.
    host.emit('depth-update', book);
    frames.run();
    await settle();
    key('!', { shift: true });
    await settle();
    expect(host.callsOf('place_order')[1]).toMatchObject({ side: 'BUY', price: 10.05 });
  });

  it('a limit close without any price is refused, never sent at market', async () => {
    const { container, store } = await start();
    await trading(store, [{ symbol: 'AAPL', quantity: -100 }]);
    await dismissSplash(container);
    host.emit('l2-connection-status', { connected: true, symbol: 'AAPL', protocol: 'broker', level: 'l2' });
    await settle();
    key('x');
    await settle();
    expect(host.callsOf('close_symbol_position')).toEqual([]);
    expect(container.querySelector('.status-bar .order-error')?.textContent).toBe(
      'No price data available for LIMIT order',
    );
  });
});

describe('layout', () => {
  it('m cycles standard, wide, compact and remembers it; a toggles always-on-top', async () => {
    const { container } = await start();
    await dismissSplash(container);
    const layout = () => container.querySelector('.main-view')?.getAttribute('data-layout');
    expect(layout()).toBe('standard');
    key('m');
    await settle();
    expect(layout()).toBe('wide');
    expect(localStorage.getItem('kestrova2-layout')).toBe('wide');
    key('m');
    await settle();
    expect(layout()).toBe('compact');
    expect(container.querySelector('.toolbar .tool[title="Compact · m to cycle"]')).not.toBeNull();
    key('m');
    await settle();
    expect(layout()).toBe('standard');

    key('a');
    await settle();
    expect(localStorage.getItem('kestrova2-aot')).toBe('true');
    expect(host.geometry.alwaysOnTop).toBe(true);
    expect(container.querySelector('.toolbar .tool.active')).not.toBeNull();
  });

  it('starts in the stored layout and with always-on-top on; restores and saves the geometry', async () => {
    localStorage.setItem('kestrova2-layout', 'wide');
    localStorage.setItem('kestrova2-compact', 'true');
    localStorage.setItem('kestrova2-aot', 'true');
    localStorage.setItem('kestrova2-window-geo', JSON.stringify({ width: 1000, height: 700, x: 30, y: 40 }));
    const { container } = await start();
    await until(() => expect(host.geometry.alwaysOnTop).toBe(true));
    expect(container.querySelector('.main-view')?.getAttribute('data-layout')).toBe('wide');
    expect(host.ops.filter((o) => o.cmd === 'set_size' || o.cmd === 'set_position')).toEqual([
      { cmd: 'set_size', args: { width: 1000, height: 700 } },
      { cmd: 'set_position', args: { x: 30, y: 40 } },
    ]);

    vi.useFakeTimers();
    try {
      host.resized({ width: 900, height: 600 });
      vi.advanceTimersByTime(200);
      host.moved({ x: 5, y: 6 });
      vi.advanceTimersByTime(499);
      expect(host.ops.filter((o) => o.cmd === 'inner_size')).toHaveLength(0);
      vi.advanceTimersByTime(1);
    } finally {
      vi.useRealTimers();
    }
    await until(() =>
      expect(JSON.parse(localStorage.getItem('kestrova2-window-geo') ?? '{}')).toEqual({ width: 900, height: 600, x: 5, y: 6 }),
    );
    expect(host.ops.filter((o) => o.cmd === 'inner_size')).toHaveLength(1);
  });

  it('without a depth view the tape has no pane: the book takes its room, below it and beside it', async () => {
    const { container } = await start();
    await dismissSplash(container);
    const panes = () => [...container.querySelectorAll('.pane-area .pane')].map((p) => p.classList[1]);
    const live = { connected: true, symbol: 'AAPL', protocol: 'ws', level: 'l2' };
    const gone = { connected: false, symbol: null, protocol: null, level: null };
    expect(panes()).toEqual(['book-pane']);
    expect(container.querySelector('.pane-area .split-handle')).toBeNull();
    // The book stays the same while the tape comes and goes below it.
    const book = container.querySelector('.book-pane');
    host.emit('l2-connection-status', live);
    await settle();
    expect(panes()).toEqual(['book-pane', 'ts-pane']);
    expect(container.querySelector('.book-pane')).toBe(book);
    host.emit('l2-connection-status', gone);
    await settle();
    expect(panes()).toEqual(['book-pane']);
    expect(container.querySelector('.book-pane')).toBe(book);
    key('t');
    await settle();
    expect(container.querySelector('.main-view')?.classList.contains('wide')).toBe(true);
    expect(panes()).toEqual(['book-pane']);
    expect(container.querySelector('.pane-area .split-handle')).toBeNull();
    // A depth view brings the tape back beside the book, and its end takes it away again.
    host.emit('l2-connection-status', live);
    await settle();
    expect(panes()).toEqual(['book-pane', 'ts-pane']);
    host.emit('l2-connection-status', gone);
    await settle();
    expect(panes()).toEqual(['book-pane']);
  });

  it('o shows positions and orders; the detached window moves them out and shows book and tape side by side', async () => {
    const { container, store } = await start();
    await trading(store, [{ symbol: 'AAPL', quantity: 100, costBasis: 10, cost: 1000 }]);
    await dismissSplash(container);
    expect(container.querySelector('.positions-panel')).toBeNull();
    key('o');
    await settle();
    expect(container.querySelector('.positions-panel tbody')?.textContent).toContain('AAPL');
    key('t');
    await settle();
    expect(host.callsOf('open_detached_panel')).toEqual([{ alwaysOnTop: false }]);
    expect(container.querySelector('.main-view')?.classList.contains('wide')).toBe(true);
    expect(container.querySelector('.positions-panel')).toBeNull();
    host.emit('detached-panel-closed', null);
    await settle();
    expect(container.querySelector('.main-view')?.classList.contains('wide')).toBe(false);
    expect(container.querySelector('.positions-panel')).not.toBeNull();
  });
});

describe('order bar', () => {
  it.each<[string, () => Promise<void>]>([
    [
      'a disconnect and a reconnect',
      async () => {
        host.emit('connection-status', down);
        await settle();
        host.emit('connection-status', up('DU1'));
      },
    ],
    [
      'a trip through the compact layout',
      async () => {
        for (const _ of ['wide', 'compact', 'standard']) {
          key('m');
          await settle();
        }
      },
    ],
  ])('comes back after %s as BUY, LMT, 1 with empty prices', async (_name, hideAndShow) => {
    const { container, store } = await start();
    await trading(store);
    await dismissSplash(container);
    const bar = () => container.querySelector('.order-bar')!;
    await fireEvent.click(bar().querySelector('.side.sell')!);
    await fireEvent.change(bar().querySelector('.type')!, { target: { value: 'STOP_LIMIT' } });
    await fireEvent.input(bar().querySelector('.qty')!, { target: { value: '500' } });
    await fireEvent.input(bar().querySelector('.price')!, { target: { value: '10.5' } });
    await fireEvent.input(bar().querySelector('.stop')!, { target: { value: '9.5' } });
    await fireEvent.change(bar().querySelector('.tif')!, { target: { value: 'GTC' } });

    await hideAndShow();
    await settle();
    expect(container.querySelector('.main-view')?.getAttribute('data-layout')).toBe('standard');
    const fields = {
      active: [...bar().querySelectorAll('.side.active')].map((b) => b.textContent),
      type: bar().querySelector<HTMLSelectElement>('.type')?.value,
      qty: bar().querySelector<HTMLInputElement>('.qty')?.value,
      price: bar().querySelector<HTMLInputElement>('.price')?.value,
      stop: bar().querySelector('.stop'),
      tif: bar().querySelector<HTMLSelectElement>('.tif')?.value,
    };
    expect(fields).toEqual({ active: ['BUY'], type: 'LIMIT', qty: '1', price: '', stop: null, tif: 'DAY' });
    await fireEvent.click(bar().querySelector('.send')!);
    await settle();
    expect(host.callsOf('place_order')).toEqual([
      { symbol: 'AAPL', side: 'BUY', orderType: 'LIMIT', quantity: 1, price: null, stopPrice: null, tif: 'DAY' },
    ]);
  });

  const barFields = (container: HTMLElement) => {
    const bar = container.querySelector('.order-bar')!;
    return {
      type: bar.querySelector<HTMLSelectElement>('.type')?.value,
      qty: bar.querySelector<HTMLInputElement>('.qty')?.value,
      tif: bar.querySelector<HTMLSelectElement>('.tif')?.value,
    };
  };

  it.each([
    [
      'market, 200, GTC',
      { default_order_type: 'market', default_quantity: 200, default_tif: 'GTC' },
      { type: 'MARKET', qty: '200', tif: 'GTC' },
    ],
    [
      'a time in force the bar does not offer',
      { default_order_type: 'limit', default_quantity: 2.5, default_tif: 'IOC' },
      { type: 'LIMIT', qty: '2.5', tif: 'DAY' },
    ],
    [
      'values no order could carry',
      { default_order_type: 'bracket', default_quantity: 0, default_tif: '' },
      { type: 'LIMIT', qty: '1', tif: 'DAY' },
    ],
  ])('starts from the saved defaults (%s) at start and after a reconnect', async (_name, saved, shown) => {
    orderSettings = { ...saved, default_price_offset: 0, close_order_type: 'limit', close_price_offset: 0 };
    const { container, store } = await start();
    await trading(store);
    await dismissSplash(container);
    expect(barFields(container)).toEqual(shown);
    await fireEvent.click(container.querySelector('.order-bar .send')!);
    await settle();
    expect(host.callsOf('place_order')[0]).toMatchObject({
      orderType: shown.type,
      quantity: Number(shown.qty),
      tif: shown.tif,
    });

    await fireEvent.change(container.querySelector('.order-bar .tif')!, { target: { value: 'GTX' } });
    host.emit('connection-status', down);
    await settle();
    host.emit('connection-status', up('DU1'));
    await settle();
    expect(barFields(container)).toEqual(shown);
  });

  it('takes defaults saved in the settings dialog, keeping what the trader is typing; the dialog offers what the bar sends', async () => {
    host.on('save_order_settings', (args) => {
      orderSettings = args.settings as Record<string, unknown>;
      return null;
    });
    const { container, store } = await start();
    await trading(store);
    await dismissSplash(container);
    expect(barFields(container)).toEqual({ type: 'LIMIT', qty: '1', tif: 'DAY' });
    // Mid-entry: a size typed, type and time in force untouched.
    await fireEvent.input(container.querySelector('.order-bar .qty')!, { target: { value: '40' } });

    key('Escape');
    await settle();
    const box = container.querySelector('.backdrop .box')!;
    await fireEvent.click(box.querySelectorAll<HTMLButtonElement>('.tab')[1]);
    await until(() => expect(box.querySelector<HTMLButtonElement>('.save')?.disabled).toBe(false));
    const [type, tif] = box.querySelectorAll<HTMLSelectElement>('fieldset:first-of-type select');
    const barTypes = [...container.querySelectorAll<HTMLOptionElement>('.order-bar .type option')].map((o) => o.value);
    const barTifs = [...container.querySelectorAll<HTMLOptionElement>('.order-bar .tif option')].map((o) => o.value);
    expect([...type.options].every((o) => barTypes.includes(o.value.toUpperCase()))).toBe(true);
    expect([...tif.options].map((o) => o.value)).toEqual(barTifs);

    await fireEvent.change(type, { target: { value: 'market' } });
    await fireEvent.input(box.querySelector('fieldset:first-of-type input[type="number"]')!, { target: { value: '300' } });
    await fireEvent.change(tif, { target: { value: 'GTX' } });
    await fireEvent.click(box.querySelector('.save')!);
    await until(() => expect(box.querySelector('.status')?.textContent).toBe('Saved'));
    expect(barFields(container)).toEqual({ type: 'MARKET', qty: '40', tif: 'GTX' });
    key('Escape');
    await drain();
    expect(barFields(container)).toEqual({ type: 'MARKET', qty: '40', tif: 'GTX' });

    // A bar shown afresh starts from the saved defaults.
    host.emit('connection-status', down);
    await settle();
    host.emit('connection-status', up('DU1'));
    await settle();
    expect(barFields(container)).toEqual({ type: 'MARKET', qty: '300', tif: 'GTX' });
  });

  it('sends the arguments its order type allows and refuses an empty quantity', async () => {
    const { container, store } = await start();
    await trading(store);
    await dismissSplash(container);
    const bar = container.querySelector('.order-bar')!;
    expect(bar.querySelector('.symbol')?.textContent).toBe('AAPL');
    await fireEvent.input(bar.querySelector('.price')!, { target: { value: '10.5' } });
    await fireEvent.change(bar.querySelector('.type')!, { target: { value: 'MARKET' } });
    await fireEvent.click(bar.querySelector('.side.sell')!);
    await fireEvent.click(bar.querySelector('.send')!);
    await settle();
    expect(host.callsOf('place_order')).toEqual([
      { symbol: 'AAPL', side: 'SELL', orderType: 'MARKET', quantity: 1, price: null, stopPrice: null, tif: 'DAY' },
    ]);
    expect(bar.querySelector('.status')?.textContent).toBe('Sent');

    await fireEvent.change(bar.querySelector('.type')!, { target: { value: 'STOP_LIMIT' } });
    await fireEvent.input(bar.querySelector('.stop')!, { target: { value: '9.5' } });
    await fireEvent.click(bar.querySelector('.send')!);
    await settle();
    expect(host.callsOf('place_order')[1]).toMatchObject({ orderType: 'STOP_LIMIT', price: 10.5, stopPrice: 9.5 });

    await fireEvent.input(bar.querySelector('.qty')!, { target: { value: '' } });
    await fireEvent.click(bar.querySelector('.send')!);
    await settle();
    expect(host.callsOf('place_order')).toHaveLength(2);
    expect(bar.querySelector('.status')?.textContent).toBe('Error: Quantity must be a number above 0');

    host.on('place_order', () => {
      throw 'Not connected';
    });
    await fireEvent.input(bar.querySelector('.qty')!, { target: { value: '3' } });
    await fireEvent.click(bar.querySelector('.send')!);
    await until(() => expect(bar.querySelector('.status')?.textContent).toBe('Error: Not connected'));
  });
});

describe("the order bar's word on the order it sent", () => {
  // The core shows an order as it goes out, before the command answers (Interactive Brokers
  // under its order id, DXtrade under its request id), and the broker's word takes its place.
  const sentAt = '2024-01-02T15:00:00.000Z';
  const asSent = (id: string, symbol = 'AAPL') => ({
    orderId: id, orderChainId: id, clientOrderId: id, instrument: symbol, side: 'BUY', type: 'LIMIT',
    quantity: 1, status: 'UNKNOWN', rejectReason: SENT_REASON, issueTime: sentAt,
  });
  const refused = (o: ReturnType<typeof asSent>, reason: string, id = o.orderId) => ({
    ...o, orderId: id, orderChainId: id, status: 'REJECTED', rejectReason: reason,
    transactionTime: '2024-01-02T15:00:00.003Z',
  });
  const working = (o: ReturnType<typeof asSent>, id: string) => ({ ...o, orderId: id, orderChainId: id, status: 'WORKING', rejectReason: null });
  const orders = (...list: unknown[]) => host.emit('state-update', { state: { positions: [], orders: list, prices: {}, instruments: [] } });
  const dxPush = refused(asSent('gwt-uid-1-t'), 'Insufficient buying power', '900001');
  const ibError = refused(asSent('7'), 'Order rejected - reason:Insufficient buying power');
  const httpRefusal = 'HTTP error: order refused (HTTP 400): Insufficient buying power';

  interface Case {
    name: string;
    /** What the core shows and answers while the command runs: the order lists of its
     *  "state-update"s, then the command's reply (a text to fail with, or its result). */
    during: unknown[][];
    fails?: string;
    /** Order lists that come after the answer, while the bar still says "Sent". */
    after?: unknown[][];
    shows: string;
    /** What it shows 2 s on: "Sent" goes then, unless its broker has not said a word yet. */
    twoSecondsOn: string;
    /** Order lists that come after that, and what the bar shows then. */
    late?: unknown[][];
    later: string;
  }
  it.each<Case>([
    { name: 'DXtrade pushes the refusal before the web call answers', during: [[asSent('gwt-uid-1-t')], [dxPush]],
      shows: 'Rejected: Insufficient buying power', twoSecondsOn: 'Rejected: Insufficient buying power',
      later: 'Rejected: Insufficient buying power' },
    { name: 'the gateway refuses it on the stream after the answer', during: [[asSent('7')]],
      after: [[refused(asSent('7'), '')], [ibError]],
      shows: 'Rejected: Order rejected - reason:Insufficient buying power',
      twoSecondsOn: 'Rejected: Order rejected - reason:Insufficient buying power',
      later: 'Rejected: Order rejected - reason:Insufficient buying power' },
    { name: "the web call's answer is a refusal", during: [[asSent('gwt-uid-1-t')], [refused(asSent('gwt-uid-1-t'), httpRefusal)]],
      fails: httpRefusal, shows: `Rejected: ${httpRefusal}`, twoSecondsOn: `Rejected: ${httpRefusal}`,
      later: `Rejected: ${httpRefusal}` },
    { name: 'a busy stream brings the refusal more than 2 s after the answer', during: [[asSent('7')]],
      shows: 'Sent', twoSecondsOn: 'Sent', late: [[ibError]],
      later: 'Rejected: Order rejected - reason:Insufficient buying power' },
    // Controls: a word on another order, one that is no refusal, a failure before anything went out.
    { name: 'the broker takes it more than 2 s after the answer', during: [[asSent('7')]],
      shows: 'Sent', twoSecondsOn: 'Sent', late: [[working(asSent('7'), '9001')]], later: '' },
    // Once the bar no longer speaks of the order, a late refusal of it is not shown there.
    { name: 'another order of the symbol is refused', during: [[asSent('7')]],
      after: [[refused({ ...asSent('8'), quantity: 100 }, 'no')], [working(asSent('7'), '9001')]],
      shows: 'Sent', twoSecondsOn: '', late: [[refused(asSent('7'), 'too late', '9001')]], later: '' },
    { name: 'nothing went out', during: [], fails: 'Not connected', shows: 'Error: Not connected',
      twoSecondsOn: 'Error: Not connected', later: 'Error: Not connected' },
  ])('$name', async (c) => {
    handTimers();
    try {
      host.on('place_order', () => {
        for (const list of c.during) orders(...list);
        if (c.fails !== undefined) throw c.fails;
        return 'Order 7 submitted';
      });
      const { container, store } = await start();
      await trading(store);
      await dismissSplash(container);
      const status = () => container.querySelector('.order-bar .status')?.textContent ?? '';
      await fireEvent.click(container.querySelector('.order-bar .send')!);
      await drain();
      for (const list of c.after ?? []) orders(...list);
      await drain();
      expect(status()).toBe(c.shows);
      vi.advanceTimersByTime(2000);
      await drain();
      expect(status()).toBe(c.twoSecondsOn);
      for (const list of c.late ?? []) orders(...list);
      await drain();
      expect(status()).toBe(c.later);
      expect(container.querySelector('.order-bar .status')?.classList.contains('error') ?? false).toBe(c.later !== '');
      // The next Send speaks of its own order.
      host.on('place_order', () => 'Order 8 submitted');
      await fireEvent.click(container.querySelector('.order-bar .send')!);
      await drain();
      expect(status()).toBe('Sent');
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('orders table', () => {
  const working = (id: string, symbol: string) => ({
    orderChainId: id,
    orderId: id,
    instrument: symbol,
    side: 'BUY',
    type: 'LIMIT',
    quantity: 10,
    limitPrice: 9.5,
    status: 'WORKING',
  });
  const state = (...orders: unknown[]) => ({ state: { positions: [], orders, prices: {}, instruments: [] } });
  const shownOrders = (container: HTMLElement) =>
    [...container.querySelectorAll('.orders-panel tbody tr .sym')].map((c) => c.textContent).sort();
  const header = (container: HTMLElement) =>
    container.querySelector('.orders-panel .panel-header')?.textContent?.trim().replace(/\s+/g, ' ');

  it('shows every order the core reported, also while hidden, and keeps them across a reconnect', async () => {
    const { container, store } = await start();
    await trading(store);
    await dismissSplash(container);
    // Two working orders at connect, then an order update: the state's list then holds
    // only the changed order, while the table is still hidden.
    host.emit('state-update', state(working('11', 'AAPL'), working('12', 'MSFT')));
    host.emit('state-update', state(working('100', 'TSLA')));
    await settle();
    key('o');
    await settle();
    expect(shownOrders(container)).toEqual(['AAPL', 'MSFT', 'TSLA']);

    expect(header(container)).toBe('Orders 3');

    // The gateway is lost: the panel shows no table, and its header counts nothing
    // either. The trader reconnects to the same account, and all three come back.
    host.emit('connection-status', down);
    await settle();
    expect(container.querySelector('.orders-panel')?.textContent).toContain('Connect to view orders');
    expect(container.querySelector('.orders-panel tbody')).toBeNull();
    expect(header(container)).toBe('Orders');
    expect(container.querySelector('.positions-panel .panel-header')?.textContent).toBe('Positions');
    host.emit('connection-status', up('DU1'));
    host.emit('state-update', state(working('11', 'AAPL'), working('12', 'MSFT')));
    await settle();
    expect(shownOrders(container)).toEqual(['AAPL', 'MSFT', 'TSLA']);
    expect(header(container)).toBe('Orders 3');

    // Another account's session starts afresh.
    host.emit('connection-status', down);
    host.emit('connection-status', up('DU2'));
    host.emit('state-update', state(working('7', 'NVDA')));
    await settle();
    expect(shownOrders(container)).toEqual(['NVDA']);
  });

  it('shows every quantity as a size with the side giving the direction, whatever the broker signs', async () => {
    const { container, store } = await start();
    await trading(store);
    await dismissSplash(container);
    key('o');
    const filled = (id: string, side: string, qty: number, avg: number, effect: string, time: string) => ({
      orderChainId: id, instrument: 'EURUSD', side, type: 'MARKET', quantity: qty, filledQuantity: qty,
      averagePrice: avg, status: 'FILLED', legs: [{ positionEffect: effect }], transactionTime: time,
    });
    host.emit('state-update', state(
      filled('D1', 'BUY', 100, 10, 'OPENING', '2024-01-02T15:00:00Z'),
      // A close as one broker reports it: the quantity signed as well.
      filled('D2', 'SELL', -100, 10.5, 'CLOSING', '2024-01-02T15:01:00Z'),
      // The other broker's SELL: a positive quantity.
      { ...working('7', 'AAPL'), side: 'SELL', quantity: 100, transactionTime: '2024-01-02T15:02:00Z' },
      // Signed, without a side.
      { ...working('D3', 'EURUSD'), side: null, quantity: -20, transactionTime: '2024-01-02T15:03:00Z' },
    ));
    await settle();
    const rows = [...container.querySelectorAll('.orders-panel tbody tr')].map((r) => {
      const c = r.querySelectorAll('td');
      const tone = ['bid', 'ask'].find((t) => c[1].classList.contains(t));
      return [c[0].textContent, c[1].textContent, tone, c[3].textContent, c[6].textContent];
    });
    expect(rows).toEqual([
      ['EURUSD', 'SELL', 'ask', '20', '--'],
      ['AAPL', 'SELL', 'ask', '100', '--'],
      ['EURUSD', 'SELL', 'ask', '100', '+50.00'],
      ['EURUSD', 'BUY', 'bid', '100', '--'],
    ]);
  });

  it('shows a rejected order with its reason, cancels a working one, and faded final rows', async () => {
    const { container, store } = await start();
    await trading(store);
    await dismissSplash(container);
    key('o');
    host.emit('state-update', {
      state: {
        positions: [],
        orders: [
          { orderChainId: '5', instrument: 'AAPL', side: 'BUY', type: 'LIMIT', quantity: 10, limitPrice: 150.25,
            status: 'WORKING', transactionTime: '2024-01-02T15:00:00Z' },
          { orderChainId: '6', instrument: 'MSFT', side: 'SELL', type: 'LIMIT', quantity: 1, status: 'REJECTED',
            rejectReason: 'Order rejected - reason: insufficient margin', transactionTime: '2024-01-02T15:01:00Z' },
        ],
      },
    });
    await settle();
    const rows = container.querySelectorAll('.orders-panel tbody tr');
    expect(container.querySelector('.orders-panel .count')?.textContent).toBe('2');
    expect(rows[0].textContent).toContain('MSFT');
    expect(rows[0].classList.contains('final')).toBe(true);
    expect(rows[0].querySelector('.reason')?.textContent?.trim()).toBe('Order rejected - reason: insufficient margin');
    expect(rows[0].querySelector('.row-btn')).toBeNull();
    expect(rows[1].textContent).toContain('150.25');
    await fireEvent.click(rows[1].querySelector('.row-btn')!);
    expect(host.callsOf('cancel_order')).toEqual([{ orderChainId: '5' }]);
  });
  it('shows an order whose end is not known with why, without a cancel button', async () => {
    const { container, store } = await start();
    await trading(store);
    await dismissSplash(container);
    key('o');
    host.emit('state-update', state(working('11', 'AAPL'), working('100', 'TSLA')));
    await settle();
    // The reconnect: the broker no longer lists order 100.
    host.emit('state-update', {
      state: {
        positions: [],
        orders: [
          working('11', 'AAPL'),
          {
            ...working('100', 'TSLA'),
            status: 'UNKNOWN',
            finalStatus: true,
            rejectReason: 'No longer listed by the broker: its end is not known. Check it with the broker.',
            transactionTime: '2024-01-02T15:00:00Z',
          },
        ],
      },
    });
    await settle();
    const rows = [...container.querySelectorAll('.orders-panel tbody tr')];
    const row = (symbol: string) => rows.find((r) => r.querySelector('.sym')?.textContent === symbol)!;
    expect(row('TSLA').querySelector('.status')?.firstChild?.textContent?.trim()).toBe('UNKNOWN');
    expect(row('TSLA').querySelector('.reason')?.textContent?.trim()).toBe(
      'No longer listed by the broker: its end is not known. Check it with the broker.',
    );
    expect(row('TSLA').classList.contains('final')).toBe(true);
    expect(row('TSLA').querySelector('.row-btn')).toBeNull();
    expect(row('AAPL').querySelector('.row-btn')?.textContent).toBe('Cancel');
    expect(row('AAPL').querySelector('.reason')).toBeNull();
  });

  it('shows why a close from the positions table failed, an outcome not known included', async () => {
    const why = 'outcome not known: PLACE_ORDER for AAPL. Check your orders before sending again.';
    host.on('close_symbol_position', () => Promise.reject(why));
    const { container, store } = await start();
    await trading(store, [{ symbol: 'AAPL', quantity: 100 }]);
    await dismissSplash(container);
    key('o');
    await settle();
    await fireEvent.click(container.querySelector('.positions-panel .row-btn')!);
    await drain();
    expect(host.callsOf('close_symbol_position')).toEqual([{ symbol: 'AAPL', fraction: 1, price: 10 }]);
    expect(container.querySelector('.status-bar .order-error')?.textContent).toBe(why);
  });

  it('says in the status bar when the broker\'s order list at connect was not whole', async () => {
    const notice = "Could not read the broker's order list: the open orders: TWS/Gateway did not finish the answer";
    const { container } = await start();
    await dismissSplash(container);
    host.emit('connection-status', { connected: true, account: 'DU1', status: 'IBKR: Connected', notice });
    await settle();
    expect(container.querySelector('.status-bar .broker-notice')?.textContent).toBe(notice);
    host.emit('connection-status', { connected: false, account: null, status: 'Disconnected' });
    await settle();
    expect(container.querySelector('.status-bar .broker-notice')).toBeNull();
  });

  // From the press until the broker's word, the order is shown being cancelled and its Cancel
  // is not sent again; the broker's word ends that: the order cancelled or filled, or the
  // cancel refused (the core gives the order back as it was, and its Cancel works again).
  it.each([
    { ending: 'the broker cancels it', status: 'CANCELLED', refusal: undefined },
    { ending: 'the broker fills it', status: 'FILLED', refusal: undefined },
    { ending: 'the broker refuses the cancel', status: 'WORKING', refusal: 'Failed to cancel order: TWS error 10148' },
  ])('a cancel on its way until $ending', async ({ status, refusal }) => {
    let answer: { ok: () => void; fail: (why: string) => void } | undefined;
    host.on('cancel_order', () => new Promise<string>((ok, fail) => (answer = { ok: () => ok('cancelled'), fail })));
    const { container, store } = await start();
    await trading(store);
    await dismissSplash(container);
    key('o');
    const at = { transactionTime: '2024-01-02T15:00:00Z' };
    host.emit('state-update', state({ ...working('11', 'AAPL'), ...at }, { ...working('12', 'MSFT'), ...at }));
    await settle();
    const row = (symbol: string) =>
      [...container.querySelectorAll('.orders-panel tbody tr')].find((r) => r.querySelector('.sym')?.textContent === symbol)!;
    const button = (symbol: string) => row(symbol).querySelector<HTMLButtonElement>('.row-btn');
    const shown = (symbol: string) => [
      row(symbol).querySelector('.status')?.firstChild?.textContent?.trim(),
      button(symbol) === null ? 'no button' : button(symbol)!.disabled ? 'Cancel marked' : 'Cancel',
    ];

    await fireEvent.click(button('AAPL')!);
    expect(shown('AAPL')).toEqual(['WORKING', 'Cancel marked']);
    expect(shown('MSFT')).toEqual(['WORKING', 'Cancel']);
    expect(button('AAPL')!.title).toBe("Cancel sent: waiting for the broker's answer");
    store.sendCancel(store.sessionOrders.get('11')!); // a second press, however it comes
    // The core's mark as the cancel goes out, the same in every window.
    host.emit('state-update', state({ ...working('11', 'AAPL'), ...at, status: 'PENDINGCANCEL' }));
    await settle();
    expect(shown('AAPL')).toEqual(['PENDINGCANCEL', 'Cancel marked']);
    await fireEvent.click(button('AAPL')!);
    expect(host.callsOf('cancel_order')).toEqual([{ orderChainId: '11' }]);

    if (refusal === undefined) {
      answer!.ok();
      await drain();
      // The broker has taken the cancel; its word on the order is still to come.
      expect(shown('AAPL')).toEqual(['PENDINGCANCEL', 'Cancel marked']);
      host.emit('state-update', state({ ...working('11', 'AAPL'), status, transactionTime: '2024-01-02T15:00:04Z' }));
      await settle();
      expect(shown('AAPL')).toEqual([status, 'no button']);
    } else {
      host.emit('state-update', state({ ...working('11', 'AAPL'), ...at }));
      answer!.fail(refusal);
      await drain();
      expect(shown('AAPL')).toEqual(['WORKING', 'Cancel']);
      expect(container.querySelector('.status-bar .order-error')?.textContent).toBe(refusal);
      await fireEvent.click(button('AAPL')!);
      expect(host.callsOf('cancel_order')).toEqual([{ orderChainId: '11' }, { orderChainId: '11' }]);
    }
    expect(shown('MSFT')).toEqual(['WORKING', 'Cancel']);
  });

  it('shows the broker\'s reason when it refuses a cancel, and leaves the row as it was', async () => {
    const refusal =
      'HTTP error: HTTP 404 from http://127.0.0.1:1/api/orders/cancel?accountId=D1&orderChainId=11: ' +
      '{"error":"Not Found","message":"order chain 11 not found"}';
    host.on('cancel_order', () => Promise.reject(refusal));
    const { container, store } = await start();
    await trading(store);
    await dismissSplash(container);
    key('o');
    host.emit('state-update', state(working('11', 'AAPL')));
    await settle();
    expect(container.querySelector('.status-bar .order-error')).toBeNull();
    await fireEvent.click(container.querySelector('.orders-panel .row-btn')!);
    await drain();
    expect(host.callsOf('cancel_order')).toEqual([{ orderChainId: '11' }]);
    expect(container.querySelector('.status-bar .order-error')?.textContent).toBe(refusal);
    expect(container.querySelector('.orders-panel .status')?.textContent?.trim()).toBe('WORKING');
    expect(container.querySelector('.orders-panel .row-btn')?.textContent).toBe('Cancel');
  });
});

describe('depth and time-and-sales panels', () => {
  it('draw the book, the statistics and the trades from the events', async () => {
    const { container } = await start();
    await dismissSplash(container);
    expect(container.querySelector('.tas')).toBeNull();
    host.emit('l2-connection-status', { connected: true, symbol: 'AAPL', protocol: 'quic', level: 'l2' });
    await settle();
    expect(container.querySelector('.l2-panel')?.textContent).toContain('Waiting for data...');
    host.emit('depth-update', {
      bids: [{ price: 10, total_size: 1500, exchanges: [['Q', 1000], ['', 500]] }],
      asks: [{ price: 10.01, total_size: 200, exchanges: [['Z', 200]] }],
      spread: 0.01, best_bid: 10, best_ask: 10.01, update_count: 42, pressure: 1.5, pressure_z: 2.04,
      cum100: -3, cum20: 0, cum5: 0, upticks: 4, downticks: 2, total_volume: 1234567, vwap: 0,
    });
    // Trades are classified against the depth record shown when they arrive.
    frames.run();
    host.emit('trades-batch', [
      { time: '10:00:00.001', price: 10.01, size: 100, exchange: 'Q' },
      { time: '10:00:00.002', price: 10, size: 50, exchange: '' },
    ]);
    frames.run();
    await settle();
    const panel = container.querySelector('.l2-panel')!;
    expect(panel.querySelector('.spread')?.textContent).toBe('Sprd 0.0100');
    expect(panel.querySelector('.best-bid')?.textContent).toBe('10.00');
    const rows = [...panel.querySelectorAll('tbody tr:not(.spare)')].map((r) => [...r.children].map((c) => c.textContent));
    expect(rows).toEqual([
      ['1.0K', 'NASDAQ', '10.00', '10.01', 'BZX', '200'],
      ['500', 'L1', '', '', '', ''],
    ]);
    const stats = container.querySelector('.l2-stats')!.textContent!.replace(/\s+/g, '');
    expect(stats).toBe('Pressure1.50(z=2.0)c100-3.00c5+0.00Tks4↑2↓Volume1.23MVWAP--');
    expect(container.querySelector('.l2-stats .value.pos')?.textContent).toContain('1.50');
    expect(container.querySelector('.l2-stats .value.neg')?.textContent).toBe('-3.00');
    expect(container.querySelector('.status-bar')?.textContent).toContain('42 updates');
    const trades = [...container.querySelectorAll('.tas tbody tr.print')];
    expect(trades.map((t) => ['buy', 'sell', 'neutral'].find((c) => t.classList.contains(c)))).toEqual(['sell', 'buy']);
    expect([...trades[0].children].map((c) => c.textContent)).toEqual(['10:00:00.002', '10.00', '50', '']);
    expect([...trades[1].children].map((c) => c.textContent)).toEqual(['10:00:00.001', '10.01', '100', 'NASDAQ']);
    expect(container.querySelector('.tas .clock')?.textContent).toMatch(/^\d\d:\d\d:\d\d$/);
  });

  /** Every text a list's mutations touched, by the row they happened in. */
  function watchRows(tbody: Element): { changedRows: () => Set<Element>; added: () => Node[]; stop: () => void } {
    const records: MutationRecord[] = [];
    const observer = new MutationObserver((list) => records.push(...list));
    observer.observe(tbody, { subtree: true, childList: true, characterData: true, attributes: true });
    const flush = () => records.push(...observer.takeRecords());
    return {
      changedRows: () => {
        flush();
        const rows = new Set<Element>();
        for (const r of records) {
          const el = r.target instanceof Element ? r.target : r.target.parentElement;
          const row = el?.closest('tr');
          if (row && row.parentElement === tbody) rows.add(row);
        }
        return rows;
      },
      added: () => {
        flush();
        return records.filter((r) => r.target === tbody).flatMap((r) => [...r.addedNodes]);
      },
      stop: () => observer.disconnect(),
    };
  }

  const cells = (row: Element) => [...row.children].map((c) => c.textContent);

  /** The main window with a relay depth session for AAPL, nothing received yet. */
  async function depthSession(): Promise<HTMLElement> {
    const { container } = await start();
    await dismissSplash(container);
    host.emit('l2-connection-status', { connected: true, symbol: 'AAPL', protocol: 'ws', level: 'l2' });
    await settle();
    return container;
  }

  it('show the right book after a series of partial updates, redrawing only the rows that changed', async () => {
    const container = await depthSession();
    type Level = { price: number; total_size: number; exchanges: [string, number][] };
    const lv = (price: number, ...exchanges: [string, number][]): Level => ({
      price,
      total_size: exchanges.reduce((n, [, size]) => n + size, 0),
      exchanges,
    });
    let bids = [lv(10, ['Q', 300]), lv(9.99, ['N', 200], ['Z', 100]), lv(9.98, ['P', 400]), lv(9.97, ['K', 500])];
    let asks = [lv(10.01, ['Z', 100]), lv(10.02, ['Q', 700]), lv(10.03, ['N', 900]), lv(10.04, ['V', 1200])];
    let count = 0;
    const publish = async () => {
      count += 1;
      host.emit('depth-update', {
        bids, asks, spread: asks[0].price - bids[0].price, best_bid: bids[0].price, best_ask: asks[0].price,
        update_count: count,
      });
      frames.run();
      await settle();
    };
    await publish();
    const tbody = container.querySelector('.l2-panel tbody')!;
    const shown = () => [...tbody.querySelectorAll('tr:not(.spare)')].map(cells);
    expect(shown()).toEqual([
      ['300', 'NASDAQ', '10.00', '10.01', 'BZX', '100'],
      ['200', 'NYSE', '9.99', '10.02', 'NASDAQ', '700'],
      ['100', 'BZX', '', '', '', ''],
      ['400', 'ARCA', '9.98', '10.03', 'NYSE', '900'],
      ['500', 'EDGX', '9.97', '10.04', 'IEX', '1.2K'],
    ]);
    const before = [...tbody.querySelectorAll('tr')];

    // One size at the third bid level: its row alone is touched, the others keep their nodes.
    let watch = watchRows(tbody);
    bids = [bids[0], bids[1], lv(9.98, ['P', 450]), bids[3]];
    await publish();
    expect(shown()[3]).toEqual(['450', 'ARCA', '9.98', '10.03', 'NYSE', '900']);
    expect(watch.changedRows()).toEqual(new Set([before[3]]));
    expect([...tbody.querySelectorAll('tr')]).toEqual(before);
    watch.stop();

    // An exchange leaves the second bid level and the best ask is taken: the rows below
    // the change move up, nothing stale stays behind.
    bids = [bids[0], lv(9.99, ['N', 200]), bids[2], bids[3]];
    asks = asks.slice(1);
    await publish();
    expect(shown()).toEqual([
      ['300', 'NASDAQ', '10.00', '10.02', 'NASDAQ', '700'],
      ['200', 'NYSE', '9.99', '10.03', 'NYSE', '900'],
      ['450', 'ARCA', '9.98', '10.04', 'IEX', '1.2K'],
      ['500', 'EDGX', '9.97', '', '', ''],
    ]);

    // A better bid comes in on top; a repeated picture changes nothing at all.
    bids = [lv(10.01, ['V', 100]), ...bids];
    asks = [lv(10.02, ['Q', 650]), asks[1], asks[2]];
    await publish();
    expect(shown()).toEqual([
      ['100', 'IEX', '10.01', '10.02', 'NASDAQ', '650'],
      ['300', 'NASDAQ', '10.00', '10.03', 'NYSE', '900'],
      ['200', 'NYSE', '9.99', '10.04', 'IEX', '1.2K'],
      ['450', 'ARCA', '9.98', '', '', ''],
      ['500', 'EDGX', '9.97', '', '', ''],
    ]);
    expect(container.querySelector('.best-bid')?.textContent).toBe('10.01');
    // The book went down a row and up again: the table kept its rows throughout.
    expect([...tbody.querySelectorAll('tr')]).toEqual(before);
    watch = watchRows(tbody);
    await publish();
    expect(watch.changedRows()).toEqual(new Set());
    watch.stop();
  });

  it('put new prints on top of the tape in rows it keeps, changing only their text', async () => {
    const container = await depthSession();
    const batch = (from: number, n: number) =>
      Array.from({ length: n }, (_, i) => ({ time: `10:00:00.${from + i}`, price: 10, size: 100, exchange: 'Q' }));
    host.emit('trades-batch', batch(0, 150));
    frames.run();
    await settle();
    const tbody = container.querySelector('.tas tbody')!;
    const prints = () => [...tbody.querySelectorAll('tr.print')];
    expect(prints()).toHaveLength(150);
    const all = [...tbody.querySelectorAll('tr')];

    const watch = watchRows(tbody);
    host.emit('trades-batch', batch(150, 3));
    frames.run();
    await settle();
    expect(prints().slice(0, 4).map((r) => cells(r)[0])).toEqual([
      '10:00:00.152', '10:00:00.151', '10:00:00.150', '10:00:00.149',
    ]);
    expect(prints()).toHaveLength(153);
    // The stripes stay with the place on the tape.
    expect(prints().slice(0, 4).map((r) => r.classList.contains('alt'))).toEqual([false, true, false, true]);

    // Past 200 the oldest go.
    host.emit('trades-batch', batch(153, 60));
    frames.run();
    await settle();
    const last = prints();
    expect(last).toHaveLength(200);
    expect(cells(last[0])[0]).toBe('10:00:00.212');
    expect(cells(last[199])[0]).toBe('10:00:00.13');
    // Not a row was added or dropped for any of it.
    expect(watch.added()).toEqual([]);
    expect([...tbody.querySelectorAll('tr')]).toEqual(all);
    watch.stop();
  });

  it('draw only the prints in view of a measured list, and start a list made again at its top', async () => {
    // jsdom lays nothing out: the list is given a height and a scroll position by hand.
    const observed: (() => void)[] = [];
    vi.stubGlobal(
      'ResizeObserver',
      class {
        constructor(private readonly cb: () => void) {}
        observe(): void {
          observed.push(this.cb);
        }
        disconnect(): void {}
      },
    );
    const height = vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(20 * 13);
    try {
      const container = await depthSession();
      const times = (from: number, n: number) =>
        Array.from({ length: n }, (_, i) => ({ time: `10:00:00.${from + i}`, price: 10, size: 100, exchange: 'Q' }));
      host.emit('trades-batch', times(0, 100));
      frames.run();
      await settle();
      const prints = () => [...container.querySelectorAll('.tas tbody tr.print')].map((r) => cells(r)[0]);
      // Twenty rows in view and two beyond each edge.
      expect(prints()).toHaveLength(24);
      expect(prints()[0]).toBe('10:00:00.99');

      const list = container.querySelector<HTMLElement>('.tas .list')!;
      Object.defineProperty(list, 'scrollTop', { value: 30 * 13, configurable: true });
      await fireEvent.scroll(list);
      await settle();
      expect(prints().slice(0, 3)).toEqual(['10:00:00.71', '10:00:00.70', '10:00:00.69']);
      const gaps = [...container.querySelectorAll<HTMLElement>('.tas tr.gap td')].map((g) => g.style.height);
      expect(gaps).toEqual([`${28 * 13}px`, `${(100 - 28 - 24) * 13}px`]);

      // The feed goes and comes back: the new list shows the newest prints, not the old place.
      host.emit('l2-connection-status', { connected: false, symbol: 'AAPL', protocol: null });
      await settle();
      host.emit('l2-connection-status', { connected: true, symbol: 'AAPL', protocol: 'ws', level: 'l2' });
      await settle();
      host.emit('trades-batch', times(100, 40));
      frames.run();
      await settle();
      expect(prints()[0]).toBe('10:00:00.139');
      expect(observed.length).toBeGreaterThan(1);
    } finally {
      height.mockRestore();
      vi.unstubAllGlobals();
    }
  });
});

describe('toolbar', () => {
  async function enterSymbol(container: HTMLElement, text: string): Promise<void> {
    const entry = container.querySelector<HTMLInputElement>('.toolbar .symbol')!;
    await fireEvent.input(entry, { target: { value: text } });
    await fireEvent.keyDown(entry, { key: 'Enter' });
    await drain();
  }

  it.each<[string, boolean, () => unknown, { status: string; entry: string; borrow: string | null; searched: boolean }]>([
    ['opens the symbol and shows its borrow badge', true, () => null, { status: '', entry: '', borrow: 'HTB', searched: true }],
    ['asks for no badge while the broker is away', false, () => null, { status: '', entry: '', borrow: null, searched: false }],
    [
      'shows why the symbol could not be opened',
      true,
      () => {
        throw 'No market data source for AAPL';
      },
      { status: 'Error: No market data source for AAPL', entry: ' aapl ', borrow: null, searched: false },
    ],
  ])('symbol entry: %s', async (_name, connected, connectSymbol, want) => {
    host.on('connect_symbol', connectSymbol).on('search_symbol', () => ({ symbol: 'AAPL', borrow_status: 'HTB' }));
    const { container, store } = await start();
    await dismissSplash(container);
    if (connected) host.emit('connection-status', up('DU1'));
    // What the previous symbol left: all of it goes when a new symbol is entered.
    host.emit('company-info', { long_name: 'Old Corp', industry: null, category: null });
    host.emit('trades-batch', [{ time: '10:00:00', price: 5, size: 1, exchange: 'Q' }]);
    host.emit('depth-update', { bids: [], asks: [], best_bid: 5, best_ask: 5.1 });
    frames.run();
    store.borrowStatus = 'ETB';
    await settle();

    await enterSymbol(container, ' aapl ');
    expect(host.callsOf('connect_symbol')).toEqual([{ symbol: 'AAPL' }]);
    expect(host.callsOf('search_symbol')).toEqual(want.searched ? [{ query: 'AAPL' }] : []);
    expect(container.querySelector<HTMLInputElement>('.toolbar .symbol')?.value).toBe(want.entry);
    expect(container.querySelector('.toolbar .borrow')?.textContent?.trim() ?? null).toBe(want.borrow);
    expect([store.companyInfo, store.depthData, store.trades]).toEqual([undefined, undefined, []]);
    expect(container.querySelector('.toolbar .company')).toBeNull();
    if (want.status) {
      const dot = container.querySelector('.toolbar .depth-dot')!;
      expect(dot.getAttribute('title')).toBe(want.status);
      expect(dot.classList.contains('error')).toBe(true);
    }
    // A blank entry does nothing.
    await enterSymbol(container, '   ');
    expect(host.callsOf('connect_symbol')).toHaveLength(1);
  });

  it('the connect button shows "..." while connecting, then the core\'s refusal; pressed while connected it disconnects', async () => {
    let refuse: (why: string) => void = () => {};
    host
      .on('connect_broker', () => new Promise((_ok, fail) => (refuse = fail)))
      .on('disconnect_broker', () => null);
    const { container } = await start();
    await dismissSplash(container);
    const button = () => container.querySelector<HTMLButtonElement>('.toolbar .connect')!;
    const status = () => container.querySelector('.toolbar .broker-status')!;
    await fireEvent.click(button());
    expect([button().textContent?.trim(), button().disabled, status().textContent]).toEqual(['...', true, 'Connecting...']);
    refuse('Connection failed: Failed to connect to TWS/Gateway at 127.0.0.1:4001');
    await drain();
    expect([button().textContent?.trim(), button().disabled]).toEqual(['Connect IBKR', false]);
    expect(status().textContent).toBe('Error: Connection failed: Failed to connect to TWS/Gateway at 127.0.0.1:4001');
    expect(status().classList.contains('error')).toBe(true);

    host.emit('connection-status', up('DU1'));
    await settle();
    expect(button().textContent?.trim()).toBe('Disconnect');
    await fireEvent.click(button());
    expect(host.callsOf('disconnect_broker')).toEqual([{}]);
    expect(host.callsOf('connect_broker')).toHaveLength(1);
  });

  it.each([
    ['switches and reloads the short locates', () => null, 1, null],
    [
      'puts the list back and says why when the switch is refused',
      () => Promise.reject('Blocked: U2 is a live account (turn on Allow Live in Settings → Broker)'),
      0,
      'Blocked: U2 is a live account (turn on Allow Live in Settings → Broker)',
    ],
  ])('account list: %s', async (_name, switchAccount, reloads, refusal) => {
    host.on('switch_account', switchAccount);
    const { container, store } = await start();
    await dismissSplash(container);
    const accounts = [
      { id: 'DU1', accountCode: 'DU1', paperMoney: true },
      { id: 'U2', accountCode: null, paperMoney: false },
    ];
    host.emit('connection-status', up('DU1'));
    host.emit('state-update', { state: { accounts: accounts.slice(0, 1), positions: [], orders: [] } });
    await drain();
    expect(container.querySelector('.toolbar .accounts')).toBeNull();
    host.emit('state-update', { state: { accounts, positions: [], orders: [] } });
    await settle();
    const list = container.querySelector<HTMLSelectElement>('.toolbar .accounts')!;
    expect([...list.options].map((o) => [o.value, o.textContent])).toEqual([
      ['DU1', 'DU1 (paper)'],
      ['U2', 'U2'],
    ]);
    expect(list.value).toBe('DU1');
    const before = host.callsOf('get_short_locate_requests').length;
    await fireEvent.change(list, { target: { value: 'U2' } });
    await drain();
    expect(host.callsOf('switch_account')).toEqual([{ accountId: 'U2' }]);
    expect(host.callsOf('get_short_locate_requests').length - before).toBe(reloads);
    expect(store.brokerAccount).toBe('DU1');
    if (refusal === null) {
      // The core names the new account once it switched.
      host.emit('connection-status', up('U2'));
      await settle();
      expect(list.value).toBe('U2');
    } else {
      // Orders still go to DU1, and the list says so.
      expect(list.value).toBe('DU1');
    }
    expect(container.querySelector('.status-bar .order-error')?.textContent ?? null).toBe(refusal);
  });
});

describe('application keys', () => {
  const WATCHED = ['connect_l1', 'connect_broker', 'disconnect_broker', 'refresh', 'toggle_depth_on', 'toggle_depth_off'];
  const depthAt = (level: string) => () =>
    host.emit('l2-connection-status', { connected: true, symbol: 'AAPL', protocol: 'quic', level });

  it.each<[string, string, () => void, [string, Record<string, unknown>][]]>([
    ['c connects, first opening the last symbol at level 1', 'c', () => {}, [['connect_l1', { symbol: 'MSFT' }], ['connect_broker', {}]]],
    ['c while connected', 'c', () => host.emit('connection-status', up('DU1')), []],
    ['c with the depth view open connects the broker only', 'c', depthAt('l2'), [['connect_broker', {}]]],
    ['d disconnects', 'd', () => host.emit('connection-status', up('DU1')), [['disconnect_broker', {}]]],
    ['d while disconnected', 'd', () => {}, []],
    ['r refreshes', 'r', () => host.emit('connection-status', up('DU1')), [['refresh', {}]]],
    ['r while disconnected', 'r', () => {}, []],
    ['b at level 2 turns depth off', 'b', depthAt('l2'), [['toggle_depth_off', {}]]],
    ['b at level 1 turns depth on', 'b', depthAt('l1'), [['toggle_depth_on', {}]]],
    ['b without a depth view', 'b', () => {}, []],
  ])('%s', async (_name, pressed, before, calls) => {
    localStorage.setItem('kestrova2-last-symbol', 'MSFT');
    for (const c of WATCHED) host.on(c, () => null);
    const { container } = await start();
    await dismissSplash(container);
    before();
    await settle();
    key(pressed);
    await drain();
    expect(host.calls.filter((c) => WATCHED.includes(c.cmd)).map((c) => [c.cmd, c.args])).toEqual(calls);
  });

  it('c shows the core\'s refusal in the broker status and reloads short locates after a success', async () => {
    let answer: () => unknown = () => {
      throw 'Connection failed: No managed accounts returned by TWS';
    };
    host.on('connect_broker', () => answer()).on('connect_l1', () => null);
    const { container } = await start();
    await dismissSplash(container);
    key('c');
    await drain();
    expect(container.querySelector('.toolbar .broker-status')?.textContent).toBe(
      'Error: Connection failed: No managed accounts returned by TWS',
    );
    answer = () => null;
    const before = host.callsOf('get_short_locate_destinations').length;
    key('c');
    await drain();
    expect(host.callsOf('get_short_locate_destinations').length - before).toBe(1);
  });

  it.each([
    [true, '/home/t/.config/kestrova2/debug.log', 'Debug ON → /home/t/.config/kestrova2/debug.log'],
    [false, '', 'Debug OFF'],
  ])('Shift+D switches debug logging (enabled %s) and shows it for 3 s', async (enabled, path, notice) => {
    handTimers();
    try {
      host.on('toggle_debug', () => ({ enabled, log_file: path }));
      const { container, store } = await start();
      await drain();
      await dismissSplash(container);
      key('D', { shift: true });
      await drain();
      expect(host.callsOf('toggle_debug')).toEqual([{}]);
      expect([store.debugEnabled, store.debugLogFile]).toEqual([enabled, path]);
      const shown = () => container.querySelector('.status-bar .depth-status')?.textContent ?? null;
      expect(shown()).toBe(notice);
      vi.advanceTimersByTime(2999);
      await settle();
      expect(shown()).toBe(notice);
      vi.advanceTimersByTime(1);
      await settle();
      expect(shown()).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it('a second Shift+D within 3 s shows its own notice for its own 3 s', async () => {
    handTimers();
    try {
      let enabled = false;
      host.on('toggle_debug', () => ({ enabled: (enabled = !enabled), log_file: '/tmp/d.log' }));
      const { container } = await start();
      await drain();
      await dismissSplash(container);
      const shown = () => container.querySelector('.status-bar .depth-status')?.textContent ?? null;
      key('D', { shift: true });
      await drain();
      expect(shown()).toBe('Debug ON → /tmp/d.log');
      vi.advanceTimersByTime(2000);
      key('D', { shift: true });
      await drain();
      expect(shown()).toBe('Debug OFF');
      // The first notice's time runs out here; the second one stays.
      vi.advanceTimersByTime(1500);
      await settle();
      expect(shown()).toBe('Debug OFF');
      vi.advanceTimersByTime(1500);
      await settle();
      expect(shown()).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it('? shows the hotkey overview again', async () => {
    const { container } = await start();
    await dismissSplash(container);
    key('?');
    await settle();
    expect(container.querySelector('.splash')?.textContent).toContain('Kestrova2 Hotkeys');
  });
});

describe('start', () => {
  it.each([
    [5, false],
    [0, true],
  ])('the start overlay with a time-out of %s s stays up: %s', async (secs, stays) => {
    handTimers();
    try {
      host.on('get_ui_settings', () => ({ splash_timeout_secs: secs, auto_connect_broker: false }));
      const { container } = await start();
      await drain();
      // The time-out runs from the end of reading the interface settings.
      expect(host.callsOf('get_order_settings')).toHaveLength(1);
      vi.advanceTimersByTime(Math.max(0, secs * 1000 - 1));
      await settle();
      expect(container.querySelector('.splash')).not.toBeNull();
      vi.advanceTimersByTime(stays ? 3_600_000 : 1 + 250);
      await drain();
      expect(container.querySelector('.splash') !== null).toBe(stays);
      // Up until a key dismisses it.
      key('q');
      vi.advanceTimersByTime(250);
      await drain();
      expect(container.querySelector('.splash')).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it.each<[string, string | null]>([
    [
      'shows why the settings file was not used until another notice takes its place',
      'Settings file /home/t/.config/kestrova2/config.toml not used: missing field `base_url`. Default settings are ' +
        'in use; the next save of the settings keeps that file as /home/t/.config/kestrova2/config.toml.bad and ' +
        'writes the settings in use in its place.',
    ],
    ['shows no notice when the settings file was used', null],
  ])('%s', async (_name, notice) => {
    handTimers();
    try {
      host.on('get_ui_settings', () => ({ splash_timeout_secs: 5, auto_connect_broker: false, settings_notice: notice }));
      const { container } = await start();
      await drain();
      const shown = () => container.querySelector('.status-bar .depth-status')?.textContent ?? null;
      expect(shown()).toBe(notice);
      // The overview covers the window for its time; the notice outlasts it.
      vi.advanceTimersByTime(600_000);
      await drain();
      expect(container.querySelector('.splash')).toBeNull();
      expect(shown()).toBe(notice);
      host.emit('depth-status', 'Feed delayed');
      await settle();
      expect(shown()).toBe('Feed delayed');
    } finally {
      vi.useRealTimers();
    }
  });

  // The symbol box, the ladder and the trading keys name one symbol or none: the last
  // symbol comes back only with a depth view of it (the connect key opens one).
  it.each<[string, () => unknown, boolean]>([
    ['interface settings readable, connecting at start', () => ({ splash_timeout_secs: 60, auto_connect_broker: true }), true],
    ['interface settings unreadable', () => Promise.reject('unreadable'), false],
  ])('with a last symbol stored and %s, no symbol is shown or traded until one is open', async (_name, uiSettings, auto) => {
    localStorage.setItem('kestrova2-last-symbol', 'MSFT');
    hotkeys = [{ key: 'Shift+!', action: 'limit_buy', quantity: 1, price_offset: 0 }];
    host.on('get_ui_settings', uiSettings).on('connect_broker', () => null).on('connect_l1', () => null);
    const { container, store } = await start();
    await dismissSplash(container);
    await drain();
    const box = () => container.querySelector<HTMLInputElement>('.toolbar .symbol')!;
    expect(store.l2Symbol).toBeUndefined();
    expect(box().placeholder).toBe('Symbol...');
    expect(box().classList.contains('has-symbol')).toBe(false);
    expect(container.querySelector('.toolbar .depth-dot')).toBeNull();
    expect(container.querySelector('.l2-panel .body')?.textContent?.trim()).toBe('Enter a symbol to view L2');
    expect(host.callsOf('connect_broker')).toHaveLength(auto ? 1 : 0);
    expect(host.calls.filter((c) => ['connect_symbol', 'connect_l1'].includes(c.cmd))).toEqual([]);
    // Connected, with MSFT quoted in the trading state: the trading keys still send nothing.
    host.emit('connection-status', up('DU1'));
    host.emit('state-update', { state: { positions: [], orders: [], prices: { MSFT: { bid: 400, ask: 401 } } } });
    await settle();
    key('!', { shift: true });
    await drain();
    expect(host.callsOf('place_order')).toEqual([]);
    // The depth view of the stored symbol, once open, names it everywhere.
    host.emit('l2-connection-status', { connected: true, symbol: 'MSFT', protocol: 'broker', level: 'l1' });
    await settle();
    expect(box().placeholder).toBe('MSFT');
    expect(box().classList.contains('has-symbol')).toBe(true);
    expect(container.querySelector('.l2-panel .body')?.textContent?.trim()).toBe('Waiting for data...');
    key('!', { shift: true });
    await drain();
    expect(host.callsOf('place_order')).toEqual([
      expect.objectContaining({ symbol: 'MSFT', side: 'BUY', orderType: 'LIMIT', price: 400 }),
    ]);
  });
});

describe('depth select and close settings', () => {
  it.each([
    ['sets the depth', () => null, false],
    ['keeps the choice and logs a refusal', () => Promise.reject('Not connected'), true],
  ])('choosing 20 %s', async (_name, setDepth, logged) => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    try {
      host.on('set_l2_depth', setDepth);
      const { container } = await start();
      await dismissSplash(container);
      host.emit('l2-connection-status', { connected: true, symbol: 'AAPL', protocol: 'quic', level: 'l2' });
      await settle();
      const select = container.querySelector<HTMLSelectElement>('.l2-panel .depth-select')!;
      expect(select.value).toBe('10');
      await fireEvent.change(select, { target: { value: '20' } });
      await drain();
      expect(host.callsOf('set_l2_depth')).toEqual([{ depth: 20 }]);
      expect(select.value).toBe('20');
      expect(errors.mock.calls.some((c) => c[0] === 'Failed to set depth:')).toBe(logged);
    } finally {
      errors.mockRestore();
    }
  });

  it('reloads the close settings when the settings dialog closes', async () => {
    const { container, store } = await start();
    await trading(store, [{ symbol: 'AAPL', quantity: 100 }]);
    await dismissSplash(container);
    key('o');
    await settle();
    const close = () => fireEvent.click(container.querySelector('.positions-panel .row-btn')!);
    await close();
    orderSettings = { close_order_type: 'limit', close_price_offset: 0.05 };
    key('Escape');
    await settle();
    await close(); // the dialog is still open: the old settings hold
    key('Escape');
    await drain();
    await close();
    expect(host.callsOf('close_symbol_position').map((a) => a.price)).toEqual([10, 10, 9.95]);
  });
});
