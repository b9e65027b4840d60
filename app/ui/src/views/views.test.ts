import { render } from '@testing-library/svelte';
import { describe, expect, it } from 'vitest';
import { bridge } from '../lib/bridge';
import { rootViewName } from '../lib/root';
import { UiStore } from '../lib/store.svelte';
import { ManualFrames, installHost, settle } from '../test/fakes';
import DetachedView from './DetachedView.svelte';
import LocatorView from './LocatorView.svelte';
import MainView from './MainView.svelte';

function newStore(): UiStore {
  return new UiStore({ bridge, storage: localStorage, frames: new ManualFrames(), log: () => {} });
}

describe('root view', () => {
  it.each([
    ['', 'main'],
    ['?view=detached', 'detached'],
    ['?view=locator', 'locator'],
    ['?view=other', 'main'],
    ['?x=1&view=locator', 'locator'],
    ['?view=Detached', 'main'],
  ])('%j -> %s', (search, view) => expect(rootViewName(search)).toBe(view));
});

describe('MainView shell', () => {
  it('titles the window with the build text and starts the store listeners', async () => {
    document.title = 'kestrova2';
    const host = installHost().on('get_version', () => '0.1.1374 (0636e354)');
    const store = newStore();
    const { container } = render(MainView, { store });
    await settle();
    expect(document.title).toBe('Kestrova2 v0.1.1374 (0636e354)');
    expect(host.ops).toContainEqual({ cmd: 'set_title', args: { title: 'Kestrova2 v0.1.1374 (0636e354)' } });
    expect(store._listenersInitialized).toBe(true);

    host.emit('connection-status', { connected: false, account: null, status: 'Disconnected (server closed connection)' });
    await settle();
    expect(container.textContent).toContain('Disconnected (server closed connection)');
  });

  it('leaves the title when get_version fails', async () => {
    document.title = 'kestrova2';
    installHost().on('get_version', () => {
      throw 'boom';
    });
    render(MainView, { store: newStore() });
    await settle();
    expect(document.title).toBe('kestrova2');
  });
});

describe('panel views', () => {
  // The twelve events of the store's full set, each with what it changes in the store.
  const FULL_SET: [string, unknown, (s: UiStore) => unknown, unknown][] = [
    ['connection-status', { connected: true, account: 'DU1', status: 'IBKR: Connected' }, (s) => s.brokerStatus, 'IBKR: Connected'],
    ['state-update', { state: { positions: [], orders: [] } }, (s) => s.tradingState, { positions: [], orders: [] }],
    ['l2-connection-status', { connected: true, symbol: 'AAPL', protocol: 'ws', level: 'l1' }, (s) => s.l2Status, 'WS: L1 Connected'],
    ['depth-toggle', { level: 'l1' }, (s) => s.dataLevel, 'l1'],
    ['depth-update', { bids: [], asks: [], best_bid: 1, best_ask: 2 }, (s) => s.depthData?.best_ask, 2],
    ['trade-update', { time: 't1', price: 1, size: 2, exchange: 'Q' }, (s) => s.trades.map((t) => t.time), ['t1']],
    ['trades-batch', [{ time: 't2', price: 1, size: 2, exchange: 'Q' }], (s) => s.trades.map((t) => t.time), ['t2']],
    ['company-info', { long_name: 'Apple Inc.', industry: null, category: null }, (s) => s.companyInfo?.long_name, 'Apple Inc.'],
    ['depth-status', 'Feed delayed', (s) => s.depthStatus, 'Feed delayed'],
    ['luld-update', { symbol: 'AAPL', limit_up: 11, limit_down: 9, indicator: null }, (s) => s.luldData, { limitUp: 11, limitDown: 9 }],
    ['short-locate-update', { id: 'L1', symbol: 'GME' }, (s) => s.shortLocateRequests.map((r) => r.id), ['L1']],
    ['short-locate-destinations', ['D1'], (s) => s.shortLocateDestinations, ['D1']],
  ];

  it.each(FULL_SET)('the positions-and-orders view takes "%s"', (event, payload, read, want) => {
    const host = installHost('detached-panel')
      .on('get_trading_state', () => new Promise(() => {}))
      .on('diag_log', () => null)
      .on('get_short_locate_destinations', () => [])
      .on('get_short_locate_requests', () => []);
    const frames = new ManualFrames();
    const store = new UiStore({ bridge, storage: localStorage, frames, log: () => {} });
    render(DetachedView, { store });
    host.emit(event, payload);
    frames.run();
    expect(read(store)).toEqual(want);
  });

  it('the short-locate view takes only its three listeners', () => {
    const host = installHost('locator-panel').on('diag_log', () => null);
    const store = newStore();
    render(LocatorView, { store });
    store.initListeners();
    const locatorEvents = ['connection-status', 'short-locate-update', 'short-locate-destinations'];
    for (const [event, payload] of FULL_SET) host.emit(event, payload);
    expect(store.brokerStatus).toBe('IBKR: Connected');
    expect(store.shortLocateRequests.map((r) => r.id)).toEqual(['L1']);
    expect(store.shortLocateDestinations).toEqual(['D1']);
    // None of the other nine did anything.
    expect(FULL_SET.filter(([e]) => !locatorEvents.includes(e)).map(([, , read]) => read(store))).toEqual([
      undefined, 'Disconnected', undefined, undefined, [], [], undefined, undefined, undefined,
    ]);
  });
});
