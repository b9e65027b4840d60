// An order the core logged as it was sent, before its broker said a word of it, and the
// broker's first report of that order under an id of its own: one order, shown once. What
// the order entry finds of the order it sent, and the mark of a cancel on its way.

import { textOf } from './formats';
import type { OrderRecord } from './types';

/** The status and reason the core shows an order with as it was sent. */
export const SENT_STATUS = 'UNKNOWN';
export const SENT_REASON =
  'Sent to the broker, which has not reported it: its outcome is not known. Check it with the broker.';

/** Whether the order is shown as it was sent: its broker has not reported it yet. */
export function isAsSent(o: OrderRecord): boolean {
  return o.status === SENT_STATUS && o.rejectReason === SENT_REASON;
}

/**
 * Whether `report` is the broker's word on `sent`, an order shown as it was sent: it carries
 * the id the order was sent under as its client order id, with the time it was sent (an id
 * a restarted gateway hands out again names another order, sent at another time), and
 * nothing it says of the instrument, the side or the client id is otherwise.
 */
export function reportsSent(report: OrderRecord, sent: OrderRecord): boolean {
  if (!isAsSent(sent) || isAsSent(report)) return false;
  const client = textOf(report.clientOrderId);
  if (client === undefined || client !== textOf(sent.clientOrderId)) return false;
  const time = textOf(report.issueTime);
  if (time === undefined || time !== textOf(sent.issueTime)) return false;
  const differ = (a: unknown, b: unknown, fold: (s: string) => string = (s) => s) => {
    const x = textOf(a);
    const y = textOf(b);
    return x !== undefined && y !== undefined && fold(x) !== fold(y);
  };
  return (
    !differ(report.instrument, sent.instrument, (s) => s.toUpperCase()) &&
    !differ(report.side, sent.side) &&
    !differ(report.clientId, sent.clientId)
  );
}

/**
 * The status the core shows an order with from the moment a cancel of it goes out until the
 * broker's word on it (the word of the TWS API's own PendingCancel).
 */
export const CANCEL_SENT_STATUS = 'PENDINGCANCEL';

/** What the order entry sent, as the order as sent is matched to it. */
export interface SentArgs {
  symbol: string;
  side: string;
  quantity: number;
}

/**
 * Whether `o` is shown as it was sent for the order of `args`: the same instrument, side and
 * size (a broker may sign the size of a sell).
 */
export function isSendOf(o: OrderRecord, args: SentArgs): boolean {
  return (
    isAsSent(o) &&
    textOf(o.instrument)?.toUpperCase() === args.symbol.toUpperCase() &&
    textOf(o.side) === args.side &&
    typeof o.quantity === 'number' &&
    Math.abs(o.quantity) === Math.abs(args.quantity)
  );
}

/**
 * The latest word held of `sent`, an order shown as it was sent: the broker's report that took
 * its place, else the row under its own key (which a refusal of its request ends as rejected).
 */
export function wordOn(held: Iterable<OrderRecord>, sent: OrderRecord): OrderRecord | undefined {
  const key = textOf(sent.orderChainId) ?? textOf(sent.orderId);
  let own: OrderRecord | undefined;
  for (const o of held) {
    if (reportsSent(o, sent)) return o;
    if (key !== undefined && (textOf(o.orderChainId) ?? textOf(o.orderId)) === key) own = o;
  }
  return own;
}

/** What the order entry says of an order its broker refused: "Rejected" and the broker's reason. */
export function refusalOf(o: OrderRecord | undefined): string | undefined {
  if (o?.status !== 'REJECTED') return undefined;
  const reason = textOf(o.rejectReason);
  return reason === undefined ? 'Rejected' : `Rejected: ${reason}`;
}
