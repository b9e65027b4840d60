import { describe, expect, it } from 'vitest';
import type { AggregatedLevel, DepthUpdatePayload } from '../../lib/types';
import { buildBookRows, exchangeName, keepUnchangedRows } from './book';

function level(price: number, total: number, exchanges: [string, number][] = []): AggregatedLevel {
  return { price, total_size: total, exchanges };
}
function book(bids: AggregatedLevel[], asks: AggregatedLevel[]): DepthUpdatePayload {
  return { bids, asks, best_bid: bids[0]?.price ?? null, best_ask: asks[0]?.price ?? null };
}

describe('book rows', () => {
  it('three bids against five asks give five rows, the last two without a bid', () => {
    const rows = buildBookRows(
      book([level(10, 100), level(9.99, 200), level(9.98, 300)], [1, 2, 3, 4, 5].map((i) => level(10 + i / 100, 1500))),
      false,
    );
    expect(rows).toHaveLength(5);
    expect(rows[0]).toEqual({ bidSize: '100', bidExch: '', bidPrice: '10.00', askPrice: '10.01', askExch: '', askSize: '1.5K', colorIdx: 0 });
    expect(rows[3]).toMatchObject({ bidSize: '', bidPrice: '', askPrice: '10.04' });
    expect(rows[4].bidSize).toBe('');
  });

  it('with exchanges: one row per pair of the fuller side, prices on the first row only', () => {
    const rows = buildBookRows(
      book([level(10, 600, [['Q', 300], ['', 200], ['EDGX', 100]])], [level(10.01, 1234567, [['Z', 1234567]])]),
      true,
    );
    expect(rows).toEqual([
      { bidSize: '300', bidExch: 'NASDAQ', bidPrice: '10.00', askPrice: '10.01', askExch: 'BZX', askSize: '1.23M', colorIdx: 0 },
      { bidSize: '200', bidExch: 'L1', bidPrice: '', askPrice: '', askExch: '', askSize: '', colorIdx: 0 },
      { bidSize: '100', bidExch: 'EDGX', bidPrice: '', askPrice: '', askExch: '', askSize: '', colorIdx: 0 },
    ]);
  });

  it('a level without pairs still takes one row; colours repeat every six levels', () => {
    const bids = Array.from({ length: 7 }, (_, i) => level(10 - i / 100, 999));
    const rows = buildBookRows(book(bids, []), true);
    expect(rows).toHaveLength(7);
    expect(rows[0]).toMatchObject({ bidPrice: '10.00', bidSize: '', bidExch: '' });
    expect(rows[6].colorIdx).toBe(rows[0].colorIdx);
    expect(rows.map((r) => r.colorIdx)).toEqual([0, 1, 2, 3, 4, 5, 0]);
  });

  it.each([
    ['Q', 'NASDAQ'],
    ['T', 'NASDAQ'],
    ['V', 'IEX'],
    ['EDGX', 'EDGX'],
    ['', ''],
    ['q', 'q'],
  ])('exchange %j shows %j', (code, name) => expect(exchangeName(code)).toBe(name));
});

describe('rows kept across depth updates', () => {
  it('keeps the objects of rows that did not change, and the whole list when nothing did', () => {
    const first = buildBookRows(book([level(10, 100), level(9.99, 200), level(9.98, 300)], [level(10.01, 50)]), false);
    const same = keepUnchangedRows(first, buildBookRows(book([level(10, 100), level(9.99, 200), level(9.98, 300)], [level(10.01, 50)]), false));
    expect(same).toBe(first);

    const next = keepUnchangedRows(first, buildBookRows(book([level(10, 100), level(9.99, 250), level(9.98, 300)], [level(10.01, 50)]), false));
    expect(next).not.toBe(first);
    expect(next[0]).toBe(first[0]);
    expect(next[1]).not.toBe(first[1]);
    expect(next[1].bidSize).toBe('250');
    expect(next[2]).toBe(first[2]);

    // A shorter book drops the rows past its end; a longer one adds new rows.
    const shorter = keepUnchangedRows(next, buildBookRows(book([level(10, 100)], [level(10.01, 50)]), false));
    expect(shorter).toHaveLength(1);
    expect(shorter[0]).toBe(first[0]);
    const longer = keepUnchangedRows(first, buildBookRows(book([level(10, 100), level(9.99, 200), level(9.98, 300), level(9.97, 1)], [level(10.01, 50)]), false));
    expect(longer.slice(0, 3).every((row, i) => row === first[i])).toBe(true);
    expect(longer[3].bidPrice).toBe('9.97');
  });
});
