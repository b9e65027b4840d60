// Number texts shared by every view, and rounding for prices the page computes itself.
//
// Doubles do not hold most decimal prices exactly: 10.1 - 0.05 is 10.049999999999999 and
// 2.675 is stored as 2.67499999...; toFixed rounds the stored binary value. We round on
// the shortest decimal text of the number instead, which is what a trader reads.

type MaybeNumber = number | null | undefined;

function isAbsent(v: MaybeNumber): v is null | undefined {
  return v === null || v === undefined;
}

/** `v` rounded half away from zero to `decimals` places, decided on its decimal text. */
export function roundTo(v: number, decimals: number): number {
  if (!Number.isFinite(v) || Math.abs(v) >= 1e15) return v;
  const sign = v < 0 ? -1 : 1;
  const text = String(Math.abs(v));
  if (text.includes('e')) {
    // Only tiny magnitudes (below 1e-6) print with an exponent; they round to zero
    // or to their first places without any midpoint question.
    const f = 10 ** decimals;
    return (sign * Math.round(Math.abs(v) * f)) / f;
  }
  const shifted = Number(`${text}e${decimals}`);
  const rounded = Number(`${Math.round(shifted)}e-${decimals}`);
  return sign * rounded;
}

/** Decimal places of a step as written: 0.01 -> 2, 0.005 -> 3, 0.25 -> 2, 1 -> 0. */
function decimalsOf(step: number): number {
  const text = String(step);
  const exp = text.indexOf('e-');
  if (exp >= 0) {
    const mantissa = text.slice(0, exp);
    const dot = mantissa.indexOf('.');
    return Number(text.slice(exp + 2)) + (dot >= 0 ? mantissa.length - dot - 1 : 0);
  }
  const dot = text.indexOf('.');
  return dot >= 0 ? text.length - dot - 1 : 0;
}

/**
 * A price the page computed itself (a quote plus or minus an offset) brought onto the
 * instrument's price grid before it is sent: the tick size when one is known, else whole
 * cents at or above 1.00 and hundredths of a cent below.
 */
export function roundPrice(v: number, tickSize?: number | null): number {
  if (!Number.isFinite(v)) return v;
  if (typeof tickSize === 'number' && Number.isFinite(tickSize) && tickSize > 0) {
    // The quotient is cleaned first: 10.05 / 0.01 is 1004.9999999999999.
    const steps = Math.round(roundTo(v / tickSize, 6));
    return roundTo(steps * tickSize, decimalsOf(tickSize));
  }
  return roundTo(v, Math.abs(v) >= 1 ? 2 : 4);
}

/** `decimals` places, rounded as `roundTo` does; never "-0.00". */
export function toFixedDecimal(v: number, decimals: number): string {
  const r = roundTo(v, decimals);
  return (r === 0 ? 0 : r).toFixed(decimals);
}

export function formatPrice(v: MaybeNumber): string {
  return isAbsent(v) ? '--' : toFixedDecimal(v, 2);
}

export function formatSize(v: MaybeNumber): string {
  if (isAbsent(v) || v === 0) return '--';
  if (v >= 1_000_000) return `${toFixedDecimal(v / 1_000_000, 2)}M`;
  if (v >= 1_000) return `${toFixedDecimal(v / 1_000, 1)}K`;
  return String(roundTo(v, 0) || 0);
}

export function formatSignedValue(v: number): string {
  return `${v >= 0 ? '+' : ''}${toFixedDecimal(v, 2)}`;
}

export function formatSigned(v: MaybeNumber): string {
  return isAbsent(v) ? '--' : formatSignedValue(v);
}

export function formatQuantity(v: MaybeNumber): string {
  if (isAbsent(v)) return '--';
  return Number.isInteger(v) ? String(v) : toFixedDecimal(v, 2);
}

/** A field's text as the core sent it; none when it is absent or empty. */
export function textOf(v: unknown): string | undefined {
  if (v === null || v === undefined) return undefined;
  const s = String(v);
  return s === '' ? undefined : s;
}
