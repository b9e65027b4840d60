// An order the core logged as it was sent, before its broker said a word of it, and the
// broker's first report of that order under an id of its own: one order, shown once.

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
