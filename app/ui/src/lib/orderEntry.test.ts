import { describe, expect, it } from 'vitest';
import {
  BAD_QUANTITY,
  type MarketView,
  NO_PRICE_FOR_LIMIT,
  type OrderBarFields,
  detachedClosePrice,
  hotkeyOrderArgs,
  mainClosePrice,
  orderBarArgs,
} from './orderEntry';
import type { DepthUpdatePayload, TradingState } from './types';

function depth(bid: number | null, ask: number | null): DepthUpdatePayload {
  return { bids: [], asks: [], best_bid: bid, best_ask: ask };
}

function state(prices: Record<string, { bid?: number; ask?: number }>, ticks: Record<string, number> = {}): TradingState {
  return {
    prices,
    instruments: Object.entries(ticks).map(([symbol, priceIncrement]) => ({ symbol, priceIncrement })),
  };
}

const fields = (f: Partial<OrderBarFields>): OrderBarFields => ({
  side: 'BUY',
  orderType: 'LIMIT',
  quantity: 1,
  stop: null,
  price: null,
  tif: 'DAY',
  ...f,
});

describe('order bar arguments', () => {
  it.each([
    // fields, price sent, stop sent
    [{ orderType: 'LIMIT', price: 10.5 }, 10.5, null],
    [{ orderType: 'MARKET', price: 10.5, stop: 9 }, null, null],
    [{ orderType: 'STOP_MARKET', price: 10.5, stop: 9 }, null, 9],
    [{ orderType: 'STOP_LIMIT', price: 10.5, stop: 9 }, 10.5, 9],
    [{ orderType: 'LIMIT', price: 0 }, null, null],
    [{ orderType: 'STOP_LIMIT', price: 0, stop: 0 }, null, null],
    [{ orderType: 'LIMIT', price: null }, null, null],
    [{ orderType: 'STOP_LIMIT', price: undefined, stop: undefined }, null, null],
  ] as [Partial<OrderBarFields>, number | null, number | null][])('%j', (f, price, stop) => {
    const built = orderBarArgs('aapl', fields(f));
    expect(built).toEqual({
      ok: true,
      args: {
        symbol: 'AAPL',
        side: 'BUY',
        orderType: f.orderType,
        quantity: 1,
        price,
        stopPrice: stop,
        tif: 'DAY',
      },
    });
  });

  it.each([null, undefined, 0, -5, Number.NaN, Number.POSITIVE_INFINITY])('refuses the quantity %s', (q) => {
    expect(orderBarArgs('AAPL', fields({ quantity: q }))).toEqual({ ok: false, error: BAD_QUANTITY });
  });

  it('sends a fractional quantity and the chosen time in force as typed', () => {
    const built = orderBarArgs('AAPL', fields({ quantity: 2.5, side: 'SELL', tif: 'GTX' }));
    expect(built.ok && built.args).toMatchObject({ quantity: 2.5, side: 'SELL', tif: 'GTX' });
  });
});

describe('trading shortcut orders', () => {
  const view = (d: DepthUpdatePayload | undefined, s?: TradingState): MarketView => ({
    depth: d,
    state: s,
    l2Symbol: 'AAPL',
  });

  it.each([
    // action, quantity, offset, view, side, type, price
    ['limit_buy', undefined, 0.05, view(depth(10, 10.1)), 'BUY', 'LIMIT', 10.05],
    ['limit_sell', 1, 0.05, view(depth(10, 10.1)), 'SELL', 'LIMIT', 10.05],
    ['limit_buy', 100, undefined, view(depth(10.004, 10.1)), 'BUY', 'LIMIT', 10],
    ['limit_buy', 100, 0.02, view(depth(0.5123, 0.52)), 'BUY', 'LIMIT', 0.5323],
    // the instrument's tick size wins
    ['limit_buy', 100, 0.03, view(depth(10, 10.1), state({}, { AAPL: 0.05 })), 'BUY', 'LIMIT', 10.05],
    // no depth record: the trading state's quote of the symbol
    ['limit_sell', 5, 0, view(undefined, state({ AAPL: { bid: 9.9, ask: 10.2 } })), 'SELL', 'LIMIT', 10.2],
    // a depth record without a bid falls back to the quote's bid
    ['limit_buy', 5, 0, view(depth(null, 10.1), state({ AAPL: { bid: 9.95 } })), 'BUY', 'LIMIT', 9.95],
    ['market_buy', 3, 0.05, view(undefined), 'BUY', 'MARKET', null],
    ['market_sell', 3, undefined, view(depth(10, 10.1)), 'SELL', 'MARKET', null],
  ] as const)('%s qty %s offset %s', (action, quantity, offset, m, side, type, price) => {
    const built = hotkeyOrderArgs({ key: 'x', action, quantity, price_offset: offset }, 'AAPL', m);
    expect(built).toEqual({
      ok: true,
      args: {
        symbol: 'AAPL',
        side,
        orderType: type,
        quantity: quantity ?? 1,
        price,
        stopPrice: null,
        tif: 'DAY',
      },
    });
  });

  it.each([
    ['limit_buy', 1, view(undefined), NO_PRICE_FOR_LIMIT],
    ['limit_sell', 1, view(depth(10, null)), NO_PRICE_FOR_LIMIT],
    ['market_buy', 0, view(depth(10, 10.1)), BAD_QUANTITY],
    ['limit_buy', -1, view(depth(10, 10.1)), BAD_QUANTITY],
  ] as const)('%s qty %s is refused', (action, quantity, m, error) => {
    expect(hotkeyOrderArgs({ key: 'x', action, quantity }, 'AAPL', m)).toEqual({ ok: false, error });
  });
});

describe('close prices', () => {
  const limit = { type: 'limit', offset: 0.02 };
  const market = { type: 'market', offset: 0.02 };
  const m = (d: DepthUpdatePayload | undefined, s: TradingState | undefined, l2: string | undefined): MarketView => ({
    depth: d,
    state: s,
    l2Symbol: l2,
  });

  it.each([
    // rule, settings, side, symbol, view, outcome
    ['main', limit, 'BUY', 'aapl', m(depth(10, 10), undefined, 'AAPL'), { kind: 'limit', price: 10.02 }],
    ['main', limit, 'SELL', 'AAPL', m(depth(10, 10), undefined, 'AAPL'), { kind: 'limit', price: 9.98 }],
    ['main', market, 'SELL', 'AAPL', m(depth(10, 10), undefined, 'AAPL'), { kind: 'market' }],
    // another symbol: its own quote, never the depth of the shown symbol
    ['main', limit, 'SELL', 'MSFT', m(depth(10, 10), state({ MSFT: { bid: 400 } }), 'AAPL'), { kind: 'limit', price: 399.98 }],
    ['main', limit, 'SELL', 'MSFT', m(depth(10, 10), undefined, 'AAPL'), { kind: 'refused', reason: NO_PRICE_FOR_LIMIT }],
    ['main', limit, 'BUY', 'AAPL', m(undefined, undefined, 'AAPL'), { kind: 'refused', reason: NO_PRICE_FOR_LIMIT }],
    ['main', limit, 'BUY', 'AAPL', m(depth(10, null), state({ AAPL: { ask: 10.1 } }), 'AAPL'), { kind: 'limit', price: 10.12 }],
    ['main', { type: 'limit', offset: 0.03 }, 'BUY', 'AAPL', m(depth(10, 10), state({}, { AAPL: 0.05 }), 'AAPL'), { kind: 'limit', price: 10.05 }],
    // the positions-and-orders window: only its own depth record of the depth symbol
    ['detached', limit, 'BUY', 'AAPL', m(depth(10, 10), undefined, 'aapl'), { kind: 'limit', price: 10.02 }],
    ['detached', limit, 'SELL', 'MSFT', m(depth(10, 10), state({ MSFT: { bid: 400 } }), 'AAPL'), { kind: 'refused', reason: NO_PRICE_FOR_LIMIT }],
    ['detached', limit, 'SELL', 'AAPL', m(undefined, state({ AAPL: { bid: 9 } }), 'AAPL'), { kind: 'refused', reason: NO_PRICE_FOR_LIMIT }],
    ['detached', limit, 'SELL', 'AAPL', m(depth(10, 10), undefined, undefined), { kind: 'refused', reason: NO_PRICE_FOR_LIMIT }],
    ['detached', market, 'SELL', 'AAPL', m(undefined, undefined, undefined), { kind: 'market' }],
  ] as const)('%s %j %s %s', (rule, settings, side, symbol, view, outcome) => {
    const f = rule === 'main' ? mainClosePrice : detachedClosePrice;
    expect(f(side, symbol, settings, view)).toEqual(outcome);
  });
});
