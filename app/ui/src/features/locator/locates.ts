// The short-locate window's texts: creation times, quote countdowns and the row order.

import type { ShortLocateRequest } from '../../lib/types';

function two(n: number): string {
  return String(n).padStart(2, '0');
}

/** The local time of day of a creation time; empty when it cannot be read. */
export function creationTimeText(createdAt: unknown): string {
  if (typeof createdAt !== 'string' || createdAt === '') return '';
  const d = new Date(createdAt);
  if (Number.isNaN(d.getTime())) return '';
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

export interface Countdown {
  text: string;
  urgent: boolean;
}

/** Time left on a quote: "4:05", "42s" or "expired"; urgent from 10 s down. */
export function countdown(expiresAt: unknown, nowMs: number): Countdown {
  const end = typeof expiresAt === 'string' ? new Date(expiresAt).getTime() : Number.NaN;
  if (Number.isNaN(end)) return { text: '', urgent: false };
  const remaining = Math.floor((end - nowMs) / 1000);
  if (remaining <= 0) return { text: 'expired', urgent: false };
  const minutes = Math.floor(remaining / 60);
  const seconds = remaining % 60;
  const text = minutes > 0 ? `${minutes}:${two(seconds)}` : `${seconds}s`;
  return { text, urgent: remaining <= 10 };
}

/** Newest first by creation time; requests without one count as equal to any other. */
export function sortRequests(requests: readonly ShortLocateRequest[]): ShortLocateRequest[] {
  return [...requests].sort((a, b) => {
    if (!a.createdAt || !b.createdAt) return 0;
    return b.createdAt.localeCompare(a.createdAt);
  });
}

export const STATUS_CLASSES: Readonly<Record<string, string>> = {
  QUOTED: 'status-quoted',
  ACCEPTED: 'status-accepted',
  PENDING: 'status-pending',
  DECLINED: 'status-failed',
  EXPIRED: 'status-failed',
  FAILED: 'status-failed',
};

/** The quantity sent with a request: whole shares, at least one. */
export function locateQuantity(q: unknown): number | undefined {
  if (typeof q !== 'number' || !Number.isFinite(q)) return undefined;
  const whole = Math.round(q);
  return whole >= 1 ? whole : undefined;
}
