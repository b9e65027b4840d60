import { describe, expect, it } from 'vitest';
import type { OrderRecord, SessionOrder } from '../../lib/types';
import { buildOrderRows, orderTimeCell, realisedPnl, sortNewestFirst } from './orders';

type O = SessionOrder & OrderRecord;
let seq = 0;

function order(
  side: 'BUY' | 'SELL',
  effect: 'OPENING' | 'CLOSING' | undefined,
  filled: number | null,
  avg: number | null,
  time: string,
  extra: Partial<O> = {},
): O {
  seq += 1;
  return {
    orderChainId: `c${seq}`,
    instrument: 'AAPL',
    side,
    status: 'FILLED',
    filledQuantity: filled,
    averagePrice: avg,
    transactionTime: time,
    legs: effect ? [{ positionEffect: effect }] : [],
    _addedAt: 0,
    ...extra,
  };
}

function pnlOf(orders: O[]): Record<string, number> {
  return Object.fromEntries(realisedPnl(orders));
}

describe('realised profit and loss, first in first out', () => {
  it('the worked example', () => {
    const open = order('BUY', 'OPENING', 100, 10, '2024-01-02T10:00:00Z');
    const c1 = order('SELL', 'CLOSING', 60, 10.5, '2024-01-02T10:05:00Z');
    const c2 = order('SELL', 'CLOSING', 40, 9.9, '2024-01-02T10:06:00Z');
    const rows = buildOrderRows([open, c1, c2]);
    const byKey = Object.fromEntries(rows.map((r) => [r.key, r.pnl]));
    expect(byKey[String(c1.orderChainId)]).toBeCloseTo(30, 9);
    expect(byKey[String(c2.orderChainId)]).toBeCloseTo(-4, 9);
    expect(byKey[String(open.orderChainId)]).toBeUndefined();
  });

  it.each([
    {
      name: 'a close of 150 against lots of 100 and 30 counts 130 shares',
      orders: () => [
        order('BUY', 'OPENING', 100, 10, 't1'),
        order('BUY', 'OPENING', 30, 11, 't2'),
        order('SELL', 'CLOSING', 150, 12, 't3'),
      ],
      expected: [2 * 100 + 1 * 30],
    },
    {
      name: 'covering a short: BUY closing at 9 against a lot at 10',
      orders: () => [order('SELL', 'OPENING', -10, 10, 't1'), order('BUY', 'CLOSING', 10, 9, 't2')],
      expected: [10],
    },
    {
      name: 'a lot left with 0.005 is removed; the next close starts at the following lot',
      orders: () => [
        order('BUY', 'OPENING', 10.005, 10, 't1'),
        order('BUY', 'OPENING', 10, 20, 't2'),
        order('SELL', 'CLOSING', 10, 30, 't3'),
        order('SELL', 'CLOSING', 1, 30, 't4'),
      ],
      expected: [200, 10],
    },
    {
      name: 'a close earlier than every opening still consumes the later lots',
      orders: () => [order('SELL', 'CLOSING', 5, 12, 't1'), order('BUY', 'OPENING', 5, 10, 't2')],
      expected: [10],
    },
    {
      name: 'a cancelled partial fill counts; a working order never does',
      orders: () => [
        order('BUY', 'OPENING', 50, 10, 't1', { status: 'CANCELLED' }),
        order('BUY', 'OPENING', 100, 1, 't2', { status: 'WORKING' }),
        order('SELL', 'CLOSING', 50, 11, 't3', { status: 'CANCELED' }),
        order('SELL', 'CLOSING', 10, 11, 't4', { status: 'PARTIALLY_FILLED' }),
      ],
      expected: [50],
    },
    {
      name: 'a close signed negative without a side sells',
      orders: () => [
        order('BUY', 'OPENING', 100, 10, 't1'),
        order('SELL', 'CLOSING', -100, 10.5, 't2', { side: null }),
      ],
      expected: [50],
    },
    {
      name: 'lots are kept per instrument',
      orders: () => [
        order('BUY', 'OPENING', 10, 100, 't1', { instrument: 'MSFT' }),
        order('SELL', 'CLOSING', 10, 11, 't2'),
      ],
      expected: [],
    },
  ])('$name', ({ orders, expected }) => {
    const list = orders();
    const values = Object.values(pnlOf(list));
    expect(values.length).toBe(expected.length);
    values.forEach((v, i) => expect(v).toBeCloseTo(expected[i], 6));
  });
});

describe('order rows', () => {
  it('newest first by time text; equal times by key, the highest first; final orders marked', () => {
    const a = order('BUY', undefined, null, null, '2024-01-02T10:00:00Z', { status: 'WORKING' });
    const b = order('BUY', undefined, null, null, '2024-01-02T11:00:00Z');
    const c = order('BUY', undefined, null, null, '2024-01-02T10:00:00Z', { status: 'REJECTED' });
    const d = order('BUY', undefined, null, null, '', { issueTime: '2024-01-02T12:00:00Z' });
    const rows = buildOrderRows([a, b, c, d]);
    expect(rows.map((r) => r.order)).toEqual([d, b, c, a]);
    expect(rows.map((r) => r.final)).toEqual([true, true, true, false]);
    expect(sortNewestFirst([c, a])).toEqual([c, a]);
  });

  // Windows see the orders of one time in different orders (a window that opens late
  // reads them from the log): each lists them, and matches their fills, alike.
  const T = '2024-01-02T10:00:00Z';
  it.each([
    {
      name: 'numbered keys by value',
      orders: () => [
        order('BUY', undefined, null, null, T, { orderChainId: '9' }),
        order('BUY', undefined, null, null, T, { orderChainId: '10' }),
        order('BUY', undefined, null, null, '2024-01-02T09:00:00Z', { orderChainId: '11' }),
        order('BUY', undefined, null, null, T, { orderChainId: '100' }),
      ],
      keys: ['100', '10', '9', '11'],
      pnl: {},
    },
    {
      name: 'orders without a time',
      orders: () => [
        order('BUY', undefined, null, null, '', { orderChainId: 'B' }),
        order('BUY', undefined, null, null, '', { orderChainId: 'A' }),
        order('BUY', undefined, null, null, '', { orderChainId: 'C' }),
      ],
      keys: ['C', 'B', 'A'],
      pnl: {},
    },
    {
      name: 'lots of one time used in key order',
      orders: () => [
        order('BUY', 'OPENING', 10, 11, T, { orderChainId: '2' }),
        order('BUY', 'OPENING', 10, 10, T, { orderChainId: '1' }),
        order('SELL', 'CLOSING', 10, 12, '2024-01-02T10:01:00Z', { orderChainId: '3' }),
      ],
      keys: ['3', '2', '1'],
      pnl: { '3': 20 },
    },
  ])('$name: the same rows whatever order they were seen in', ({ orders, keys, pnl }) => {
    const list = orders();
    const seen = [list, [...list].reverse(), [...list.slice(1), list[0]]];
    for (const order of seen) {
      const rows = buildOrderRows(order);
      expect(rows.map((r) => r.key)).toEqual(keys);
      expect(Object.fromEntries(rows.filter((r) => r.pnl !== undefined).map((r) => [r.key, r.pnl]))).toEqual(pnl);
    }
  });

  it.each([
    [{ transactionTime: '2024-01-02T15:31:05Z' }, new Date('2024-01-02T15:31:05Z').toLocaleTimeString()],
    [{ transactionTime: null, issueTime: '2024-01-02T15:31:05Z' }, new Date('2024-01-02T15:31:05Z').toLocaleTimeString()],
    [{ transactionTime: '', issueTime: '2024-01-02T15:31:05Z' }, '--'],
    [{ transactionTime: 'yesterday' }, '--'],
    [{}, '--'],
  ])('time cell of %j', (o, text) => expect(orderTimeCell(o)).toBe(text));
});
