// Rows of the depth book, built from one depth record.

import { formatPrice, formatSize } from '../../lib/formats';
import type { AggregatedLevel, DepthUpdatePayload } from '../../lib/types';

export const exchangeNames: Readonly<Record<string, string>> = {
  D: 'ADF',
  Y: 'BYX',
  Z: 'BZX',
  Q: 'NASDAQ',
  T: 'NASDAQ',
  N: 'NYSE',
  P: 'ARCA',
  K: 'EDGX',
  J: 'EDGA',
  M: 'CHX',
  X: 'PSX',
  V: 'IEX',
  B: 'BX',
  C: 'NSX',
  H: 'MIAX',
  I: 'ISE',
  L: 'LTSE',
  W: 'CBOE',
};

/** The name of a one-letter exchange code; any other text unchanged. */
export function exchangeName(code: string): string {
  return Object.hasOwn(exchangeNames, code) ? exchangeNames[code] : code;
}

export const LEVEL_COLOURS = 6;

export interface BookRow {
  bidSize: string;
  bidExch: string;
  bidPrice: string;
  askPrice: string;
  askExch: string;
  askSize: string;
  colorIdx: number;
}

function pairsOf(level: AggregatedLevel | undefined): [string, number][] {
  return level && Array.isArray(level.exchanges) ? level.exchanges : [];
}

function side(pair: [string, number] | undefined): { size: string; exch: string } {
  if (!pair) return { size: '', exch: '' };
  const [exchange, size] = pair;
  return { size: formatSize(size), exch: exchange === '' ? 'L1' : exchangeName(String(exchange)) };
}

/** One row per level, or with exchanges one row per exchange pair of the fuller side. */
export function buildBookRows(depth: DepthUpdatePayload | undefined, showExchanges: boolean): BookRow[] {
  if (!depth) return [];
  const bids = Array.isArray(depth.bids) ? depth.bids : [];
  const asks = Array.isArray(depth.asks) ? depth.asks : [];
  const levels = Math.max(bids.length, asks.length);
  const rows: BookRow[] = [];
  for (let i = 0; i < levels; i++) {
    const bid = bids[i];
    const ask = asks[i];
    const colorIdx = i % LEVEL_COLOURS;
    if (!showExchanges) {
      rows.push({
        bidSize: bid ? formatSize(bid.total_size) : '',
        bidExch: '',
        bidPrice: bid ? formatPrice(bid.price) : '',
        askPrice: ask ? formatPrice(ask.price) : '',
        askExch: '',
        askSize: ask ? formatSize(ask.total_size) : '',
        colorIdx,
      });
      continue;
    }
    const bidPairs = pairsOf(bid);
    const askPairs = pairsOf(ask);
    const n = Math.max(bidPairs.length, askPairs.length, 1);
    for (let j = 0; j < n; j++) {
      const b = side(bidPairs[j]);
      const a = side(askPairs[j]);
      rows.push({
        bidSize: b.size,
        bidExch: b.exch,
        bidPrice: j === 0 && bid ? formatPrice(bid.price) : '',
        askPrice: j === 0 && ask ? formatPrice(ask.price) : '',
        askExch: a.exch,
        askSize: a.size,
        colorIdx,
      });
    }
  }
  return rows;
}

/** A row of the ladder's table that no level fills now (kept hidden for the next tick). */
export const SPARE_ROW: Readonly<BookRow> = Object.freeze({
  bidSize: '',
  bidExch: '',
  bidPrice: '',
  askPrice: '',
  askExch: '',
  askSize: '',
  colorIdx: 0,
});

function sameRow(a: BookRow, b: BookRow): boolean {
  return (
    a.bidSize === b.bidSize &&
    a.bidExch === b.bidExch &&
    a.bidPrice === b.bidPrice &&
    a.askPrice === b.askPrice &&
    a.askExch === b.askExch &&
    a.askSize === b.askSize &&
    a.colorIdx === b.colorIdx
  );
}

/**
 * `next`, with every row that equals the row at its place in `previous` replaced by that
 * earlier object (and `previous` itself when nothing changed), so the ladder redraws only
 * the rows a depth update changed.
 */
export function keepUnchangedRows(previous: readonly BookRow[], next: BookRow[]): BookRow[] {
  let changed = next.length !== previous.length;
  for (let i = 0; i < next.length; i++) {
    if (i < previous.length && sameRow(previous[i], next[i])) next[i] = previous[i];
    else changed = true;
  }
  return changed ? next : (previous as BookRow[]);
}
