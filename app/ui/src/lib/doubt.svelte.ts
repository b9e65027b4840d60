// What the page says of a book that is not sure to be the relay's: read from a
// "depth-update" (its "sure" and "doubt" keys) or from a lost relay link, and the texts the
// ladder, the toolbar's depth dot and the status bar show of it.

import type { DepthUpdatePayload } from './types';

/** Why the book shown may not be the relay's, and what the program does about it. */
export interface BookDoubt {
  /** What happened ("812 updates lost"). */
  what: string;
  /** What the program is doing about it ("fetching the relay's book again"); empty when not said. */
  doing: string;
  /** When the program next fetches the relay's book (this page's clock, ms); null: now, or none planned. */
  nextTryAt: number | null;
  /** The levels shown are the last book that was sure, held. */
  lastSure: boolean;
}

/** Said when a "depth-update" is not sure and gives no reason of its own. */
export const DOUBT_UNSAID = 'the book is in doubt';
/** What a lost relay link does to the book shown, while the feed connects again. */
export const LINK_LOST = 'the link to the relay was lost';
export const RECONNECTING = 'reconnecting';
/** The link is back; the relay's book comes with the new subscription. */
export const AWAITING_BOOK = "waiting for the relay's book";
export const LAST_SURE = 'showing the last sure book';

function text(v: unknown): string {
  return typeof v === 'string' ? v.trim() : '';
}

/**
 * The doubt a "depth-update" carries, received at `receivedAt`; none when the book is sure.
 * Only a "sure" of false makes it not sure: a payload without the key (an older producer,
 * the broker's own depth) is sure, and so is a "doubt" beside a "sure" of true.
 */
export function doubtOf(payload: DepthUpdatePayload, receivedAt: number): BookDoubt | undefined {
  if (payload.sure !== false) return undefined;
  const raw = payload.doubt;
  const d = raw !== null && typeof raw === 'object' ? (raw as Record<string, unknown>) : {};
  const ms = d.next_try_ms;
  const next = typeof ms === 'number' && Number.isFinite(ms) && ms >= 0 ? receivedAt + ms : null;
  return { what: text(d.what) || DOUBT_UNSAID, doing: text(d.doing), nextTryAt: next, lastSure: d.last_sure === true };
}

/**
 * The book kept on screen while its relay link is lost; whether it was the last sure book, held, stays said,
 * and so does when the core said it connects again, if its word came first.
 */
export function linkLost(before: BookDoubt | undefined): BookDoubt {
  if (before?.what === LINK_LOST && before.doing === RECONNECTING) return before;
  return { what: LINK_LOST, doing: RECONNECTING, nextTryAt: null, lastSure: before?.lastSure ?? false };
}

/** The link is back: the book stays marked until a "depth-update" says otherwise. */
export function linkBack(before: BookDoubt): BookDoubt {
  return before.doing === RECONNECTING ? { ...before, doing: AWAITING_BOOK, nextTryAt: null } : before;
}

/** When the next try is, at `now`: "in 3 s" (whole seconds, rounded up), or "now". */
export function whenText(nextTryAt: number | null, now: number): string {
  if (nextTryAt === null || nextTryAt <= now) return 'now';
  return `in ${Math.ceil((nextTryAt - now) / 1000)} s`;
}

/** The three parts of the doubt as the ladder's mark shows them, at `now`. */
export function doubtParts(d: BookDoubt, now: number): { what: string; doing: string; held: string | undefined } {
  const when = whenText(d.nextTryAt, now);
  return {
    what: `Not sure: ${d.what}`,
    doing: d.doing !== '' ? `${d.doing} ${when}` : d.nextTryAt !== null ? `next try ${when}` : '',
    held: d.lastSure ? LAST_SURE : undefined,
  };
}

/** The doubt in one line, as the tooltips give it. */
export function doubtText(d: BookDoubt, now: number): string {
  const p = doubtParts(d, now);
  const line = p.doing !== '' ? `${p.what} — ${p.doing}` : p.what;
  return p.held ? `${line} · ${p.held}` : line;
}

/** How long from `now` until the whole seconds shown change; none once the countdown is over. */
export function countdownDelay(nextTryAt: number | null, now: number): number | undefined {
  if (nextTryAt === null || nextTryAt <= now) return undefined;
  return (nextTryAt - now) % 1000 || 1000;
}

/** Whether two doubts say the same, so a repeated one does not restart the countdowns. */
export function sameDoubt(a: BookDoubt | undefined, b: BookDoubt | undefined): boolean {
  if (a === undefined || b === undefined) return a === b;
  return a.what === b.what && a.doing === b.doing && a.nextTryAt === b.nextTryAt && a.lastSure === b.lastSure;
}

/**
 * The doubt of the book on screen and the time its countdown is drawn at, which moves each
 * time the whole seconds shown change, for as long as the view that calls this lives.
 * `read`: the doubt shown; `clock`: the store's clock, which received times are on.
 */
export function doubtClock(read: () => BookDoubt | undefined, clock: () => number): {
  readonly doubt: BookDoubt | undefined;
  readonly now: number;
} {
  let now = $state(clock());
  $effect(() => {
    const at = read()?.nextTryAt ?? null;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const tick = () => {
      now = clock();
      const wait = countdownDelay(at, now);
      timer = wait === undefined ? undefined : setTimeout(tick, wait);
    };
    tick();
    return () => clearTimeout(timer);
  });
  return {
    get doubt() {
      return read();
    },
    get now() {
      return now;
    },
  };
}
