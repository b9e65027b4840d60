// Which prints the time-and-sales list draws, and how their time is written.

/** The height of one print row in pixels (the cells' 11px line and 1px above and below). */
export const TAPE_ROW_PX = 13;

/** Rows drawn beyond each edge of the list: a row cut by an edge and the header's height. */
const SPARE_ROWS = 2;

export interface TapeWindow {
  /** The place on the tape (0 = newest) of the first drawn row. */
  first: number;
  /** How many rows are drawn; it changes only with the list's height. */
  slots: number;
  /** Prints above and below the drawn rows, given room but not drawn. */
  above: number;
  below: number;
}

/**
 * The rows to draw for `count` prints in a list `height` pixels tall scrolled to
 * `scrollTop`. A list not measured yet (height 0) draws a row for each of up to `all`
 * prints.
 */
export function tapeWindow(count: number, height: number, scrollTop: number, all: number): TapeWindow {
  if (!(height > 0)) return { first: 0, slots: all, above: 0, below: 0 };
  const slots = Math.ceil(height / TAPE_ROW_PX) + 2 * SPARE_ROWS;
  const top = Math.floor(Math.max(0, scrollTop) / TAPE_ROW_PX) - SPARE_ROWS;
  const first = Math.max(0, Math.min(top, count - slots));
  return { first, slots, above: first, below: Math.max(0, count - first - slots) };
}

/** A print's time as its whole seconds and the fraction after them (".123", or ""). */
export function splitTime(time: string): { seconds: string; fraction: string } {
  const dot = time.lastIndexOf('.');
  return dot < 0 ? { seconds: time, fraction: '' } : { seconds: time.slice(0, dot), fraction: time.slice(dot) };
}
