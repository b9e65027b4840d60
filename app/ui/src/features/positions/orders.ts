// Rows of the orders table: the session's orders newest first, each with its realised
// profit and loss computed first in, first out from the filled opening and closing orders.

import { textOf } from '../../lib/formats';
import type { OrderRecord, SessionOrder } from '../../lib/types';

/** The core's status for an order the broker no longer listed: its end is not known. */
export const UNKNOWN_END = 'UNKNOWN';

export const FINAL_STATUSES: ReadonlySet<string> = new Set([
  'FILLED',
  'COMPLETED',
  'CANCELLED',
  'CANCELED',
  'REJECTED',
  'EXPIRED',
  UNKNOWN_END,
]);

export function isFinal(status: unknown): boolean {
  return typeof status === 'string' && FINAL_STATUSES.has(status);
}

/** The reason shown under an order's status: why it was rejected, or why its end is not known. */
export function statusReason(o: OrderRecord): string | undefined {
  if (o.status !== 'REJECTED' && o.status !== UNKNOWN_END) return undefined;
  return textOf(o.rejectReason);
}

export function orderKey(o: OrderRecord): string {
  return textOf(o.orderChainId) ?? textOf(o.orderId) ?? '';
}

export function orderTimeText(o: OrderRecord): string {
  return textOf(o.transactionTime) ?? textOf(o.issueTime) ?? '';
}

/**
 * Earlier first: by time, and orders of one time by key (numbers by value), never by the
 * order in which a window happened to see them, so every window lists them alike.
 */
function compareEarlier(a: OrderRecord, b: OrderRecord): number {
  return (
    orderTimeText(a).localeCompare(orderTimeText(b)) ||
    orderKey(a).localeCompare(orderKey(b), undefined, { numeric: true })
  );
}

/** Newest first; orders of one time by key, the highest first. */
export function sortNewestFirst<T extends OrderRecord>(orders: readonly T[]): T[] {
  return [...orders].sort((a, b) => compareEarlier(b, a));
}

function isNumber(v: unknown): v is number {
  return typeof v === 'number' && Number.isFinite(v);
}

/**
 * The order's direction. Brokers differ: one sends a positive quantity with the side, the
 * other may sign the quantity as well, so the side is read from the record and, only when
 * it has none, from a negative quantity.
 */
export function orderSide(o: OrderRecord): string | undefined {
  const side = textOf(o.side);
  if (side !== undefined) return side;
  const negative = (v: unknown) => isNumber(v) && v < 0;
  return negative(o.quantity) || negative(o.filledQuantity) ? 'SELL' : undefined;
}

/** The quantity as the table shows it: a size, with the side giving the direction. */
export function orderSize(o: OrderRecord): number | undefined {
  return isNumber(o.quantity) ? Math.abs(o.quantity) : undefined;
}

interface Lot {
  price: number;
  remaining: number;
}

interface Fill {
  instrument: string;
  effect: string | undefined;
  price: number;
  qty: number;
}

function fillOf(o: OrderRecord): Fill | undefined {
  const instrument = textOf(o.instrument);
  const effect = Array.isArray(o.legs) ? textOf(o.legs[0]?.positionEffect) : undefined;
  const qty = isNumber(o.filledQuantity) ? Math.abs(o.filledQuantity) : 0;
  if (instrument === undefined || !isNumber(o.averagePrice) || qty === 0 || !isFinal(o.status)) return undefined;
  return { instrument, effect, price: o.averagePrice, qty };
}

/** Realised profit and loss per order key. */
export function realisedPnl(orders: readonly OrderRecord[]): Map<string, number> {
  const ascending = [...orders].sort(compareEarlier);
  const lots = new Map<string, Lot[]>();
  for (const o of ascending) {
    const f = fillOf(o);
    if (!f || f.effect !== 'OPENING') continue;
    const list = lots.get(f.instrument) ?? [];
    list.push({ price: f.price, remaining: f.qty });
    lots.set(f.instrument, list);
  }
  const pnl = new Map<string, number>();
  for (const o of ascending) {
    const f = fillOf(o);
    if (!f || f.effect !== 'CLOSING') continue;
    const list = lots.get(f.instrument);
    if (!list || list.length === 0) continue;
    let left = f.qty;
    let total = 0;
    while (left > 0 && list.length > 0) {
      const lot = list[0];
      const m = Math.min(left, lot.remaining);
      total += orderSide(o) === 'BUY' ? (lot.price - f.price) * m : (f.price - lot.price) * m;
      lot.remaining -= m;
      left -= m;
      if (lot.remaining < 0.01) list.shift();
    }
    pnl.set(orderKey(o), total);
  }
  return pnl;
}

export interface OrderRow {
  order: SessionOrder & OrderRecord;
  key: string;
  side: string | undefined;
  quantity: number | undefined;
  pnl: number | undefined;
  final: boolean;
}

/** The table's rows from the session's orders (in the map's order). */
export function buildOrderRows(orders: readonly (SessionOrder & OrderRecord)[]): OrderRow[] {
  const sorted = sortNewestFirst(orders);
  const pnl = realisedPnl(sorted);
  return sorted.map((order) => {
    const key = orderKey(order);
    return {
      order,
      key,
      side: orderSide(order),
      quantity: orderSize(order),
      pnl: pnl.get(key),
      final: isFinal(order.status),
    };
  });
}

/**
 * The time cell: the local time of day of `transactionTime` when the order has one (even
 * an empty one), else of `issueTime`; "--" for an empty, missing or unreadable time.
 */
export function orderTimeCell(o: OrderRecord): string {
  const raw = o.transactionTime ?? o.issueTime;
  const t = raw === null || raw === undefined ? '' : String(raw);
  if (t === '') return '--';
  const d = new Date(t);
  if (Number.isNaN(d.getTime())) return '--';
  return d.toLocaleTimeString();
}
