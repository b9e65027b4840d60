import { beforeEach, describe, expect, it } from 'vitest';
import { bridge } from './bridge';
import { MAX_TRADES, UiStore } from './store.svelte';
import { type FakeHost, ManualFrames, installHost, settle } from '../test/fakes';
import type { DepthUpdatePayload, Order, OrderRecord, SessionOrder, TradeUpdatePayload } from './types';
import { buildOrderRows } from '../features/positions/orders';

let host: FakeHost;
let frames: ManualFrames;
let clock: number;
let logged: unknown[][];

function makeStore(): UiStore {
  return new UiStore({
    bridge,
    storage: localStorage,
    frames,
    now: () => clock,
    log: (...a) => logged.push(a),
  });
}

function depth(bestBid: number | null, bestAsk: number | null, n = 0): DepthUpdatePayload {
  return { bids: [], asks: [], best_bid: bestBid, best_ask: bestAsk, update_count: n };
}

function trade(price: number, time = 't', size = 100): TradeUpdatePayload {
  return { time, price, size, exchange: 'NSDQ' };
}

beforeEach(() => {
  host = installHost();
  host.on('diag_log', () => null);
  host.on('get_short_locate_destinations', () => []);
  host.on('get_short_locate_requests', () => []);
  frames = new ManualFrames();
  clock = 1_000;
  logged = [];
});

describe('creation', () => {
  it('starts with the documented values', () => {
    const s = makeStore();
    expect(s.brokerConnected).toBe(false);
    expect(s.brokerStatus).toBe('Disconnected');
    expect(s.l2Status).toBe('Disconnected');
    expect(s.trades).toEqual([]);
    expect(s.version).toBe('');
    expect(s.debugLogFile).toBe('');
    expect(s.sessionOrders.size).toBe(0);
    expect(s._listenersInitialized).toBe(false);
  });

  it.each([
    // stored exchanges, price colours, l2 stats -> switches
    [null, null, null, true, false, true],
    ['false', 'true', 'false', false, true, false],
    ['true', 'false', 'true', true, false, true],
    ['junk', 'junk', 'junk', true, false, true],
  ])('reads switches from storage (%s, %s, %s)', (ex, pc, st, showEx, showPc, showSt) => {
    if (ex !== null) localStorage.setItem('kestrova2-show-exchanges', ex);
    if (pc !== null) localStorage.setItem('kestrova2-show-price-colors', pc);
    if (st !== null) localStorage.setItem('kestrova2-l2-stats', st);
    const s = makeStore();
    expect([s.showExchanges, s.showPriceColors, s.showL2Stats]).toEqual([showEx, showPc, showSt]);
  });

  it('toggles store their new value as text', () => {
    const s = makeStore();
    s.toggleExchanges();
    s.togglePriceColors();
    expect(localStorage.getItem('kestrova2-show-exchanges')).toBe('false');
    expect(localStorage.getItem('kestrova2-show-price-colors')).toBe('true');
    s.toggleExchanges();
    expect(localStorage.getItem('kestrova2-show-exchanges')).toBe('true');
    s.setShowL2Stats(false);
    expect(localStorage.getItem('kestrova2-l2-stats')).toBe('false');
    expect(makeStore().showL2Stats).toBe(false);
  });
});

describe('mergeOrders', () => {
  it.each<[string, Order[], Record<string, Record<string, unknown>>]>([
    [
      'keys by chain id, else order id',
      [
        { orderChainId: 'C1', orderId: 'O1' },
        { orderId: 'O2' },
        { orderChainId: '', orderId: 'O3' },
        { orderChainId: 42 },
      ],
      { C1: { orderId: 'O1' }, O2: {}, O3: {}, '42': {} },
    ],
    ['skips an order without ids', [{ orderChainId: null, orderId: '' }, {}], {}],
    [
      'orders with permanent ids of their own stay apart though the gateway gave both the same order id',
      [
        { orderChainId: '1887001', orderId: '1887001', clientOrderId: '100', status: 'FILLED' },
        { orderChainId: '1887002', orderId: '1887002', clientOrderId: '100', status: 'WORKING' },
      ],
      { '1887001': { status: 'FILLED' }, '1887002': { status: 'WORKING' } },
    ],
    [
      'an end not known, stamped later, replaces the working version',
      [
        { orderChainId: 'C', status: 'WORKING', transactionTime: '2024-01-02T10:00:00Z' },
        { orderChainId: 'C', status: 'UNKNOWN', transactionTime: '2024-01-02T15:00:00Z' },
      ],
      { C: { status: 'UNKNOWN' } },
    ],
    [
      'an older time text does not replace',
      [
        { orderChainId: 'C', status: 'Filled', transactionTime: '2024-01-02T10:00:01Z' },
        { orderChainId: 'C', status: 'Working', transactionTime: '2024-01-02T10:00:00Z' },
      ],
      { C: { status: 'Filled' } },
    ],
    [
      'an equal time text replaces',
      [
        { orderChainId: 'C', status: 'Working', transactionTime: 'T1' },
        { orderChainId: 'C', status: 'Filled', transactionTime: 'T1' },
      ],
      { C: { status: 'Filled' } },
    ],
    [
      'issue time stands in for a missing transaction time',
      [
        { orderChainId: 'C', status: 'A', issueTime: 'T5' },
        { orderChainId: 'C', status: 'B', transactionTime: 'T4' },
        { orderChainId: 'C', status: 'C', issueTime: 'T6' },
      ],
      { C: { status: 'C' } },
    ],
    [
      'no time replaces only when the stored order has none',
      [
        { orderChainId: 'C', status: 'A' },
        { orderChainId: 'C', status: 'B' },
        { orderChainId: 'D', status: 'A', transactionTime: 'T' },
        { orderChainId: 'D', status: 'B' },
      ],
      { C: { status: 'B' }, D: { status: 'A' } },
    ],
  ])('%s', (_name, orders, expected) => {
    const s = makeStore();
    s.mergeOrders(orders);
    expect([...s.sessionOrders.keys()].sort()).toEqual(Object.keys(expected).sort());
    for (const [k, fields] of Object.entries(expected)) {
      expect(s.sessionOrders.get(k)).toMatchObject(fields);
    }
  });

  it('keeps the time the key first appeared', () => {
    const s = makeStore();
    s.mergeOrders([{ orderChainId: 'C', transactionTime: 'T1' }]);
    clock = 5_000;
    s.mergeOrders([{ orderChainId: 'C', transactionTime: 'T2' }, { orderChainId: 'D' }]);
    expect(s.sessionOrders.get('C')).toEqual({ orderChainId: 'C', transactionTime: 'T2', _addedAt: 1_000 });
    expect(s.sessionOrders.get('D')?._addedAt).toBe(5_000);
  });
});

describe('frame coalescing', () => {
  it('shows only the last depth record of a frame', () => {
    const s = makeStore();
    s.initListeners();
    for (let i = 1; i <= 5; i++) host.emit('depth-update', depth(10, 11, i));
    expect(s.depthData).toBeUndefined();
    expect(frames.pending).toBe(1);
    frames.run();
    expect(s.depthData?.update_count).toBe(5);
    expect(s._pendingDepth).toBeUndefined();
    expect(s._depthRaf).toBeUndefined();
    host.emit('depth-update', depth(10, 11, 6));
    expect(frames.pending).toBe(1);
    frames.run();
    expect(s.depthData?.update_count).toBe(6);
  });

  it('cuts a batch of 512 trades to 200, newest first', () => {
    const s = makeStore();
    s.initListeners();
    const batch = Array.from({ length: 512 }, (_, i) => trade(10, `t${i}`));
    host.emit('trades-batch', batch);
    expect(s._tradeBuf.length).toBeLessThanOrEqual(MAX_TRADES);
    frames.run();
    expect(s.trades).toHaveLength(200);
    expect(s.trades[0].time).toBe('t511');
    expect(s.trades[199].time).toBe('t312');
  });

  it('puts the trades of a frame above earlier ones, newest first', () => {
    const s = makeStore();
    s.initListeners();
    host.emit('trades-batch', [trade(1, 'a'), trade(1, 'b')]);
    frames.run();
    host.emit('trade-update', trade(1, 'c'));
    host.emit('trade-update', trade(1, 'd'));
    host.emit('trade-update', trade(1, 'e'));
    expect(frames.pending).toBe(1);
    frames.run();
    expect(s.trades.map((t) => t.time)).toEqual(['e', 'd', 'c', 'b', 'a']);
    expect(s._tradeBuf).toEqual([]);
    expect(s._tradeRaf).toBeUndefined();
  });

  it('keeps the list at 200 across frames', () => {
    const s = makeStore();
    s.initListeners();
    for (let f = 0; f < 3; f++) {
      host.emit('trades-batch', Array.from({ length: 150 }, (_, i) => trade(1, `${f}-${i}`)));
      frames.run();
    }
    expect(s.trades).toHaveLength(200);
    expect(s.trades[0].time).toBe('2-149');
    expect(s.trades[150].time).toBe('1-149');
  });

  it.each<[string, number | null, number | null, number, string]>([
    ['at the ask', 10, 11, 11, 'buy'],
    ['above the ask', 10, 11, 12, 'buy'],
    ['at the bid', 10, 11, 10, 'sell'],
    ['below the bid', 10, 11, 9, 'sell'],
    ['inside the spread', 10, 11, 10.5, 'neutral'],
    ['no ask, above the bid', 10, null, 50, 'neutral'],
    ['no bid, below the ask', null, 11, 1, 'neutral'],
  ])('classifies a trade %s as %s', (_n, bid, ask, price, side) => {
    const s = makeStore();
    s.initListeners();
    host.emit('depth-update', depth(bid, ask));
    frames.run();
    host.emit('trade-update', trade(price));
    frames.run();
    expect(s.trades[0].side).toBe(side);
  });

  it('classifies against the shown depth, not a pending one', () => {
    const s = makeStore();
    s.initListeners();
    host.emit('trade-update', trade(10));
    host.emit('depth-update', depth(9, 10));
    frames.run();
    expect(s.trades[0].side).toBe('neutral');
    host.emit('depth-update', depth(20, 21));
    host.emit('trade-update', trade(10));
    frames.run();
    expect(s.trades[0].side).toBe('buy');
  });

  it('sides prints only against a sure book', () => {
    const s = makeStore();
    s.initListeners();
    host.emit('depth-update', { ...depth(9, 10), sure: false, doubt: { what: '812 updates lost' } });
    frames.run();
    host.emit('trade-update', trade(10));
    frames.run();
    expect(s.trades[0].side).toBe('neutral');
    host.emit('depth-update', depth(9, 10));
    frames.run();
    host.emit('trade-update', trade(10));
    frames.run();
    expect(s.trades[0].side).toBe('buy');
  });

  it('cancelPendingFrames drops what waits for the next frame', () => {
    const s = makeStore();
    s.initListeners();
    host.emit('depth-update', depth(1, 2, 1));
    frames.run();
    host.emit('depth-update', depth(1, 2, 2));
    host.emit('trade-update', trade(1));
    s.cancelPendingFrames();
    expect(frames.pending).toBe(0);
    frames.run();
    expect(s.depthData?.update_count).toBe(1);
    expect(s.trades).toEqual([]);
    host.emit('trade-update', trade(1));
    expect(frames.pending).toBe(1);
  });
});

describe('connection-status', () => {
  const up = (account: string | null) => ({ connected: true, account, status: 'IBKR: Connected' });
  const down = { connected: false, account: null, status: 'Disconnected' };

  it('takes flag, account and status', () => {
    const s = makeStore();
    s.initListeners();
    host.emit('connection-status', up('DU1'));
    expect([s.brokerConnected, s.brokerAccount, s.brokerStatus]).toEqual([true, 'DU1', 'IBKR: Connected']);
    host.emit('connection-status', down);
    expect([s.brokerConnected, s.brokerAccount, s.brokerStatus]).toEqual([false, undefined, 'Disconnected']);
    expect(logged.some((l) => l[0] === '[DIAG] connection-status:')).toBe(true);
  });

  it('keeps a notice until the next connection-status', () => {
    const s = makeStore();
    s.initListeners();
    const notice = "Could not read the broker's order list: the open orders: no answer";
    host.emit('connection-status', { ...up('DU1'), notice });
    expect([s.brokerStatus, s.brokerNotice]).toEqual(['IBKR: Connected', notice]);
    host.emit('connection-status', down);
    expect(s.brokerNotice).toBeUndefined();
    host.emit('connection-status', { ...up('DU1'), notice: null });
    expect(s.brokerNotice).toBeUndefined();
  });

  it.each<[string, unknown[], boolean]>([
    ['same account kept', [up('A'), up('A')], false],
    ['other account', [up('A'), up('B')], true],
    ['same account after a disconnect', [up('A'), down, up('A')], false],
    ['other account after a disconnect', [up('A'), down, up('B')], true],
    ['account becomes null', [up('A'), up(null)], false],
  ])('session orders: %s', (_n, events, emptied) => {
    const s = makeStore();
    s.initListeners();
    host.emit('connection-status', events[0]);
    s.mergeOrders([{ orderChainId: 'C' }]);
    for (const e of events.slice(1)) host.emit('connection-status', e);
    expect(s.sessionOrders.size).toBe(emptied ? 0 : 1);
  });

  it('refetches short locates on a rising edge only', async () => {
    host.on('get_short_locate_destinations', () => ['LOCA', 'LOCB']);
    host.on('get_short_locate_requests', () => [{ id: 'r1', symbol: 'AAPL' }]);
    const s = makeStore();
    s.initListeners();
    s.shortLocateRequests = [{ id: 'old' }];
    host.emit('connection-status', up('A'));
    expect(s.shortLocateRequests).toEqual([]);
    await settle();
    expect(s.shortLocateDestinations).toEqual(['LOCA', 'LOCB']);
    expect(s.shortLocateRequests).toEqual([{ id: 'r1', symbol: 'AAPL' }]);
    host.emit('connection-status', up('B'));
    await settle();
    expect(host.callsOf('get_short_locate_requests')).toHaveLength(1);
  });
});

describe('fetchShortLocateState', () => {
  it('logs each step and leaves lists alone when the core has none', async () => {
    const s = makeStore();
    s.shortLocateDestinations = ['KEEP'];
    s.shortLocateRequests = [{ id: 'keep' }];
    await s.fetchShortLocateState();
    expect(s.shortLocateDestinations).toEqual(['KEEP']);
    expect(s.shortLocateRequests).toEqual([{ id: 'keep' }]);
    expect(host.callsOf('diag_log').map((a) => a.msg)).toEqual([
      'fetchShortLocateState() called',
      'get_short_locate_destinations resolved: []',
      'get_short_locate_requests resolved: 0 items',
    ]);
  });

  it('logs failures and survives a failing diag_log', async () => {
    host.on('get_short_locate_destinations', () => {
      throw 'Not connected';
    });
    host.on('get_short_locate_requests', () => {
      throw 'Short locate not supported';
    });
    const s = makeStore();
    await s.fetchShortLocateState();
    const msgs = host.callsOf('diag_log').map((a) => a.msg);
    expect(msgs).toContain('get_short_locate_destinations REJECTED: Not connected');
    expect(msgs).toContain('get_short_locate_requests REJECTED: Short locate not supported');
    host.on('diag_log', () => {
      throw 'down';
    });
    await expect(s.fetchShortLocateState()).resolves.toBeUndefined();
  });

  it('calls both reads without waiting for one another', async () => {
    let release!: () => void;
    host.on('get_short_locate_destinations', () => new Promise<string[]>((r) => (release = () => r(['X']))));
    host.on('get_short_locate_requests', () => [{ id: '1' }]);
    const s = makeStore();
    const done = s.fetchShortLocateState();
    await settle();
    expect(s.shortLocateRequests).toEqual([{ id: '1' }]);
    release();
    await done;
    expect(s.shortLocateDestinations).toEqual(['X']);
  });
});

describe('state-update', () => {
  const stateWith = (instruments: unknown[]) => ({ state: { instruments, orders: [] } });

  it.each<[string, string | undefined, unknown[], string | undefined]>([
    ['ETB', 'aapl', [{ symbol: 'AAPL', additionalFields: { EASY_TO_BORROW: 'true' } }], 'ETB'],
    ['HTB', 'AAPL', [{ symbol: 'AAPL', additionalFields: { IS_EASY_TO_BORROW: 'false' } }], 'HTB'],
    [
      'first matching field wins',
      'AAPL',
      [{ symbol: 'AAPL', additionalFields: { OTHER: 'x', A_EASY_TO_BORROW: 'no', B_EASY_TO_BORROW: 'true' } }],
      'HTB',
    ],
    [
      'first instrument with the symbol',
      'AAPL',
      [
        { symbol: 'MSFT', additionalFields: { EASY_TO_BORROW: 'true' } },
        { symbol: 'AAPL', additionalFields: { EASY_TO_BORROW: 'true' } },
        { symbol: 'AAPL', additionalFields: { EASY_TO_BORROW: 'false' } },
      ],
      'ETB',
    ],
    ['no field: unchanged', 'AAPL', [{ symbol: 'AAPL', additionalFields: { X: 'true' } }], 'PREV'],
    ['no instrument: unchanged', 'AAPL', [{ symbol: 'MSFT', additionalFields: { EASY_TO_BORROW: 'true' } }], 'PREV'],
    ['no symbol: unchanged', undefined, [{ symbol: 'AAPL', additionalFields: { EASY_TO_BORROW: 'true' } }], 'PREV'],
  ])('borrow badge: %s', (_n, l2Symbol, instruments, expected) => {
    const s = makeStore();
    s.initListeners();
    s.l2Symbol = l2Symbol;
    s.borrowStatus = 'PREV';
    const payload = stateWith(instruments);
    host.emit('state-update', payload);
    expect(s.tradingState).toEqual(payload.state);
    expect(s.borrowStatus).toBe(expected);
  });
});

describe('l2-connection-status and depth-toggle', () => {
  it.each<[string, Record<string, unknown>, Record<string, unknown>]>([
    [
      'quic l2',
      { connected: true, symbol: 'AAPL', protocol: 'quic', level: 'l2' },
      { l2Connected: true, l2Symbol: 'AAPL', l2Protocol: 'quic', dataLevel: 'l2', l2Status: 'QUIC: L2 Connected' },
    ],
    [
      'broker l1',
      { connected: true, symbol: 'MSFT', protocol: 'broker', level: 'l1' },
      { dataLevel: 'l1', l2Status: 'BROKER: L1 Connected' },
    ],
    [
      'no protocol, no level',
      { connected: true, symbol: 'AAPL', protocol: null, level: null },
      { l2Protocol: undefined, dataLevel: 'l2', l2Status: ': L2 Connected' },
    ],
    [
      'failed for a symbol',
      { connected: false, symbol: 'AAPL', protocol: null, level: null },
      { l2Connected: false, l2Symbol: 'AAPL', dataLevel: undefined, l2Status: 'L2 unavailable' },
    ],
    [
      'ended without symbol',
      { connected: false, symbol: null, protocol: null, level: null },
      { l2Symbol: undefined, dataLevel: undefined, l2Status: 'Disconnected' },
    ],
  ])('%s', (_n, payload, expected) => {
    const s = makeStore();
    s.initListeners();
    s.dataLevel = 'l1';
    host.emit('l2-connection-status', payload);
    expect(s).toMatchObject(expected);
  });

  it('resets depth and trades and remembers a named symbol', () => {
    localStorage.setItem('kestrova2-last-symbol', 'OLD');
    const s = makeStore();
    s.initListeners();
    host.emit('depth-update', depth(1, 2));
    host.emit('trade-update', trade(1));
    frames.run();
    host.emit('depth-update', depth(1, 2));
    host.emit('trade-update', trade(1));
    host.emit('l2-connection-status', { connected: false, symbol: null, protocol: null, level: null });
    expect(localStorage.getItem('kestrova2-last-symbol')).toBe('OLD');
    expect([s.depthData, s.trades, s._pendingDepth, s._tradeBuf]).toEqual([undefined, [], undefined, []]);
    expect(frames.pending).toBe(0);
    host.emit('l2-connection-status', { connected: true, symbol: 'TSLA', protocol: 'ws', level: 'l2' });
    expect(localStorage.getItem('kestrova2-last-symbol')).toBe('TSLA');
    host.emit('l2-connection-status', { connected: false, symbol: 'NVDA', protocol: null, level: null });
    expect(localStorage.getItem('kestrova2-last-symbol')).toBe('NVDA');
  });

  it('a relay link lost keeps the book and prints that came before it, also those still waiting for their frame', () => {
    const s = makeStore();
    s.initListeners();
    host.emit('l2-connection-status', { connected: true, symbol: 'AAPL', protocol: 'ws', level: 'l2' });
    host.emit('depth-update', depth(1, 2, 7));
    host.emit('trade-update', trade(1, 'a'));
    frames.run();
    host.emit('depth-update', { ...depth(1, 2, 8), sure: false, doubt: { what: '9 updates lost', last_sure: true } });
    host.emit('trade-update', trade(1, 'b'));
    host.emit('l2-connection-status', { connected: false, symbol: 'AAPL', protocol: null });
    expect(frames.pending).toBe(0);
    expect(s.depthData?.update_count).toBe(8);
    expect(s.trades.map((t) => t.time)).toEqual(['b', 'a']);
    // What the book was held as stays said of it.
    expect(s.shownDoubt).toEqual({ what: 'the link to the relay was lost', doing: 'reconnecting', nextTryAt: null, lastSure: true });
    host.emit('l2-connection-status', { connected: true, symbol: 'AAPL', protocol: 'ws', level: 'l2' });
    expect(s.shownDoubt).toEqual({ what: 'the link to the relay was lost', doing: "waiting for the relay's book", nextTryAt: null, lastSure: true });
    host.emit('depth-update', depth(1, 2, 9));
    frames.run();
    expect([s.depthData?.update_count, s.shownDoubt]).toEqual([9, undefined]);
  });

  it('depth-toggle to l1 drops buffered trades but keeps the shown depth', () => {
    const s = makeStore();
    s.initListeners();
    host.emit('l2-connection-status', { connected: true, symbol: 'AAPL', protocol: 'quic-tunnel', level: 'l2' });
    host.emit('depth-update', depth(1, 2, 7));
    frames.run();
    host.emit('trade-update', trade(1));
    host.emit('depth-toggle', { level: 'l1' });
    frames.run();
    expect(s.trades).toEqual([]);
    expect(s.depthData?.update_count).toBe(7);
    expect([s.dataLevel, s.l2Status]).toEqual(['l1', 'QUIC-TUNNEL: L1 Connected']);
    host.emit('trade-update', trade(1));
    host.emit('depth-toggle', { level: null });
    frames.run();
    expect(s.trades).toHaveLength(1);
    expect([s.dataLevel, s.l2Status]).toEqual(['l2', 'QUIC-TUNNEL: L2 Connected']);
  });
});

describe('other events', () => {
  it('depth-status: a text sets the warning, an empty text clears it', () => {
    const s = makeStore();
    s.initListeners();
    host.emit('depth-status', 'Maximum depth is 30 levels');
    expect(s.depthStatus).toBe('Maximum depth is 30 levels');
    host.emit('depth-status', '');
    expect(s.depthStatus).toBeUndefined();
  });

  it('company-info and luld-update replace their records', () => {
    const s = makeStore();
    s.initListeners();
    const info = { long_name: 'Apple Inc', industry: 'Technology', category: 'Computers' };
    host.emit('company-info', info);
    host.emit('luld-update', { symbol: 'OTHER', limit_up: 12.5, limit_down: 10.25, indicator: null });
    expect(s.companyInfo).toEqual(info);
    expect(s.luldData).toEqual({ limitUp: 12.5, limitDown: 10.25 });
  });

  it('short-locate-update replaces by id in place or puts the request first', () => {
    const s = makeStore();
    s.initListeners();
    host.emit('short-locate-update', { id: 'a', status: 'PENDING' });
    host.emit('short-locate-update', { id: 'b', status: 'PENDING' });
    const before = s.shortLocateRequests;
    host.emit('short-locate-update', { id: 'a', status: 'QUOTED' });
    expect(s.shortLocateRequests).toEqual([
      { id: 'b', status: 'PENDING' },
      { id: 'a', status: 'QUOTED' },
    ]);
    expect(s.shortLocateRequests).not.toBe(before);
    expect(logged.some((l) => l[0] === '[DIAG] shortLocateRequests now:' && l[1] === 2)).toBe(true);
  });

  it('short-locate-destinations replaces the list, also with an empty one', () => {
    const s = makeStore();
    s.initListeners();
    host.emit('short-locate-destinations', ['A', 'B']);
    expect(s.shortLocateDestinations).toEqual(['A', 'B']);
    host.emit('short-locate-destinations', []);
    expect(s.shortLocateDestinations).toEqual([]);
  });

  it('ignores the events no store listener takes', () => {
    const s = makeStore();
    s.initListeners();
    const members = () =>
      JSON.stringify([
        s.brokerConnected, s.brokerStatus, s.l2Connected, s.l2Status, s.depthStatus,
        s.luldData, s.companyInfo, s.dataLevel, s.trades, s.depthData,
      ]);
    const before = members();
    host.emit('hotkeys-updated', null);
    host.emit('luld-connection-status', { connected: true });
    expect(members()).toBe(before);
    expect(frames.pending).toBe(0);
  });
});

describe('listener sets', () => {
  it('registers once, whichever set comes first', () => {
    const s = makeStore();
    s.initLocatorListeners();
    s.initListeners();
    host.emit('depth-status', 'warn');
    host.emit('l2-connection-status', { connected: true, symbol: 'X', protocol: 'ws', level: 'l2' });
    expect(s.depthStatus).toBeUndefined();
    expect(s.l2Connected).toBe(false);
    host.emit('short-locate-update', { id: 'a' });
    expect(s.shortLocateRequests).toEqual([{ id: 'a' }]);
    expect(logged).toEqual([]);
  });

  it('does not register twice', () => {
    const s = makeStore();
    s.initListeners();
    s.initListeners();
    host.emit('short-locate-update', { id: 'a' });
    expect(s.shortLocateRequests).toHaveLength(1);
  });

  it('locator connection-status keeps session orders and refetches on a rising edge', async () => {
    host.on('get_short_locate_destinations', () => ['D']);
    const s = makeStore();
    s.initLocatorListeners();
    s.mergeOrders([{ orderChainId: 'C' }]);
    host.emit('connection-status', { connected: true, account: 'B', status: 'dxTrade: Connected' });
    await settle();
    expect([s.brokerConnected, s.brokerAccount, s.brokerStatus]).toEqual([true, 'B', 'dxTrade: Connected']);
    expect(s.sessionOrders.size).toBe(1);
    expect(s.shortLocateDestinations).toEqual(['D']);
  });
});

describe('applyTradingSnapshot', () => {
  it('takes connected, account and state', () => {
    const s = makeStore();
    s.applyTradingSnapshot({ connected: true, account: 'DU9', state: { orders: [] } });
    expect([s.brokerConnected, s.brokerAccount, s.tradingState]).toEqual([true, 'DU9', { orders: [] }]);
  });

  // A window that opens late reads the state and the log, while events keep coming; it
  // must then list what the main window, there from the start, lists. Each order keeps one
  // time through its statuses, so only the order of the words tells which is newest.
  const at = (id: string, status: string) => ({ orderChainId: id, status, issueTime: '2024-01-02T10:00:00Z' });
  const shown = (s: UiStore) =>
    buildOrderRows([...s.sessionOrders.values()] as (SessionOrder & OrderRecord)[]).map((r) => `${r.key} ${r.order.status}`);
  it.each([
    {
      name: 'the log not yet holding the latest state',
      before: [[at('11', 'WORKING'), at('12', 'WORKING')], [at('13', 'WORKING')], [at('11', 'FILLED')]],
      during: [],
      state: [at('11', 'FILLED')],
      logged: [at('13', 'WORKING'), at('12', 'WORKING'), at('11', 'WORKING')],
    },
    {
      name: 'an update arriving while the window reads',
      before: [[at('11', 'WORKING'), at('12', 'WORKING')]],
      during: [[at('12', 'CANCELLED')]],
      state: [at('11', 'WORKING'), at('12', 'WORKING')],
      logged: [at('12', 'WORKING'), at('11', 'WORKING')],
    },
    {
      name: 'two loggings of one order in the log',
      before: [[at('21', 'WORKING')], [at('21', 'PARTIAL')], [at('22', 'WORKING')]],
      during: [],
      state: [at('22', 'WORKING')],
      logged: [at('22', 'WORKING'), at('21', 'PARTIAL'), at('21', 'WORKING')],
    },
  ])('with $name it lists what the main window lists', ({ before, during, state, logged }) => {
    const main = makeStore();
    main.initListeners();
    const connected = { connected: true, account: 'A', status: 'IBKR: Connected' };
    host.emit('connection-status', connected);
    for (const orders of before) host.emit('state-update', { state: { orders } });
    const late = makeStore();
    late.initListeners();
    for (const orders of during) host.emit('state-update', { state: { orders } });
    late.applyTradingSnapshot({ connected: true, account: 'A', state: { orders: state } }, logged);
    expect(shown(late)).toEqual(shown(main));
    expect(late.tradingState).not.toBeUndefined();
  });
});

describe('trading states and the session orders', () => {
  // An order update may leave only the changed order in the state's list: the orders of
  // every state go into the session at once, whether or not a table shows them.
  it('merges the orders of every state as it arrives', () => {
    const s = makeStore();
    s.initListeners();
    host.emit('connection-status', { connected: true, account: 'A', status: 'IBKR: Connected' });
    host.emit('state-update', { state: { orders: [{ orderChainId: '11' }, { orderChainId: '12' }] } });
    host.emit('state-update', { state: { orders: [{ orderChainId: '100' }] } });
    host.emit('state-update', { state: null });
    expect([...s.sessionOrders.keys()]).toEqual(['11', '12', '100']);
    expect(s.tradingState).toBeNull();
  });

  it('a snapshot merges its orders and names the account they belong to', () => {
    const s = makeStore();
    s.initListeners();
    s.applyTradingSnapshot({ connected: true, account: 'A', state: { orders: [{ orderChainId: '11' }] } });
    host.emit('connection-status', { connected: true, account: 'A', status: 'IBKR: Connected' });
    expect([...s.sessionOrders.keys()]).toEqual(['11']);
  });
});

describe("the day's orders", () => {
  // The order log as get_session_orders reads it: the day's orders of the session's
  // account, newest logging first, or of every account before a session named one.
  const day: Record<string, Order[]> = {
    A: [
      { orderChainId: '3', status: 'WORKING', issueTime: '2024-01-02T15:00:00Z' }, // logged before its fill
      { orderChainId: '2', status: 'CANCELLED', issueTime: '2024-01-02T14:00:00Z' },
      { orderChainId: '1', status: 'FILLED', averagePrice: 190.2, issueTime: '2024-01-02T13:00:00Z' },
    ],
    B: [{ orderChainId: '9', status: 'FILLED', issueTime: '2024-01-02T13:30:00Z' }],
  };
  let account: string | undefined;
  const answer = () => (account ? day[account] : [...day.A, ...day.B]);
  const up = (a: string) => ({ connected: true, account: a, status: 'IBKR: Connected' });
  const shown = (s: UiStore) =>
    buildOrderRows([...s.sessionOrders.values()] as (SessionOrder & OrderRecord)[]).map(
      (r) => `${r.key} ${r.order.status}`,
    );

  beforeEach(() => {
    account = undefined;
    host.on('get_session_orders', () => answer());
  });

  // The core's connect: the session's account, its connection status and its state.
  function connectTo(a: string, orders: Order[]) {
    account = a;
    host.emit('connection-status', up(a));
    host.emit('state-update', { state: { orders } });
  }

  it('every window lists the morning, whichever opened first', async () => {
    const main = makeStore();
    main.initListeners();
    void main.loadDayOrders(); // the main window at start
    const first = makeStore(); // the positions-and-orders window, opened before the connect
    first.initListeners();
    first.applyTradingSnapshot({ connected: false, account: null, state: null }, answer());
    await settle();
    // The broker lists none of the morning's orders, and order 3, filled since the log took
    // its row in (the row is still to be written).
    const listed = [{ orderChainId: '3', status: 'FILLED', issueTime: '2024-01-02T15:00:00Z' }];
    connectTo('A', listed);
    await settle();
    const late = makeStore(); // opened after the connect
    late.initListeners();
    late.applyTradingSnapshot({ connected: true, account: 'A', state: { orders: listed } }, answer());
    const want = ['3 FILLED', '2 CANCELLED', '1 FILLED'];
    expect(shown(main)).toEqual(want);
    expect(shown(first)).toEqual(want);
    expect(shown(late)).toEqual(want);
    expect(main.sessionOrders.get('1')?.averagePrice).toBe(190.2);
  });

  it('reads them again after every connect and account switch, and not otherwise', async () => {
    const s = makeStore();
    s.initListeners();
    connectTo('A', []);
    host.emit('connection-status', { ...up('A'), notice: 'n' }); // still connected, same account
    connectTo('B', []);
    host.emit('connection-status', { connected: false, account: null, status: 'Disconnected' });
    connectTo('B', []);
    await settle();
    expect(host.callsOf('get_session_orders')).toHaveLength(3);
    expect(shown(s)).toEqual(['9 FILLED']);
  });

  it('a read answered for the account before a switch is dropped', async () => {
    const replies: ((orders: Order[]) => void)[] = [];
    host.on('get_session_orders', () => new Promise<Order[]>((resolve) => replies.push(resolve)));
    const s = makeStore();
    s.initListeners();
    connectTo('A', []);
    connectTo('B', []);
    expect(replies).toHaveLength(2);
    replies[1](day.B);
    replies[0](day.A);
    await settle();
    expect(shown(s)).toEqual(['9 FILLED']);
  });

  it('a failed read leaves what the events brought', async () => {
    host.on('get_session_orders', () => {
      throw 'Query failed: disk I/O error';
    });
    const s = makeStore();
    s.initListeners();
    connectTo('A', [{ orderChainId: '5', status: 'WORKING' }]);
    await settle();
    expect(shown(s)).toEqual(['5 WORKING']);
  });
});

describe('one row per order, from its send to its end', () => {
  // An order as the core shows it as it was sent (under the id it was sent under, its
  // broker not heard yet), and the broker's report of it under an id of its own.
  const SENT_AT = '2024-01-02T15:00:00.000Z';
  const sentAs = (id: string, at = SENT_AT): Order => ({
    orderId: id,
    orderChainId: id,
    clientOrderId: id,
    instrument: 'AAPL',
    side: 'BUY',
    status: 'UNKNOWN',
    rejectReason:
      'Sent to the broker, which has not reported it: its outcome is not known. Check it with the broker.',
    issueTime: at,
  });
  const reported = (id: string, sentUnder: string, status: string, at = SENT_AT): Order => ({
    orderId: id,
    orderChainId: id,
    clientOrderId: sentUnder,
    instrument: 'AAPL',
    side: 'BUY',
    status,
    issueTime: at,
    transactionTime: '2024-01-02T15:00:01.000Z',
  });
  const rows = (s: UiStore) =>
    buildOrderRows([...s.sessionOrders.values()] as (SessionOrder & OrderRecord)[]).map(
      (r) => `${r.key} ${r.order.status}`,
    );
  const up = { connected: true, account: 'A', status: 'dxTrade: Connected' };

  it.each([
    {
      name: 'the row as sent from an event, then the report',
      words: [[sentAs('gwt-uid-1')], [reported('900001', 'gwt-uid-1', 'WORKING')]],
      logged: [] as Order[],
      want: ['900001 WORKING'],
    },
    {
      name: 'the row as sent read from the log by a window opened meanwhile, then the report',
      words: [[reported('900001', 'gwt-uid-1', 'WORKING')]],
      logged: [sentAs('gwt-uid-1')],
      want: ['900001 WORKING'],
      readFirst: true,
    },
    {
      name: 'the report first, then a read of the log that still held the row as sent',
      words: [[reported('900001', 'gwt-uid-1', 'WORKING')]],
      logged: [sentAs('gwt-uid-1')],
      want: ['900001 WORKING'],
    },
    {
      name: 'an id a restarted gateway handed out again names another order',
      words: [[reported('880100', '1000', 'WORKING', '2024-01-02T16:00:00.000Z')]],
      logged: [sentAs('1000')],
      want: ['880100 WORKING', '1000 UNKNOWN'],
    },
    {
      name: 'a report of another instrument is not the order sent',
      words: [[{ ...reported('900002', 'gwt-uid-1', 'WORKING'), instrument: 'MSFT' }]],
      logged: [sentAs('gwt-uid-1')],
      want: ['900002 WORKING', 'gwt-uid-1 UNKNOWN'],
    },
  ])('$name', async ({ words, logged, want, readFirst }) => {
    host.on('get_session_orders', () => logged);
    const main = makeStore();
    main.initListeners();
    host.emit('connection-status', up);
    await settle();
    const late = makeStore(); // the positions-and-orders window
    late.initListeners();
    if (readFirst) late.applyTradingSnapshot({ connected: true, account: 'A', state: { orders: [] } }, logged);
    for (const orders of words) host.emit('state-update', { state: { orders } });
    if (!readFirst) late.applyTradingSnapshot({ connected: true, account: 'A', state: { orders: [] } }, logged);
    await settle();
    expect(rows(late)).toEqual(want);
    // The main window lists the same (it read the log at the connect).
    expect(rows(main)).toEqual(want);
  });
});
