import { describe, expect, it } from 'vitest';
import { countdown, creationTimeText, locateQuantity, sortRequests } from './locates';

const NOW = Date.parse('2024-03-01T12:00:00Z');
const at = (secondsFromNow: number) => new Date(NOW + secondsFromNow * 1000).toISOString().replace('.000', '');

describe('quote countdown', () => {
  it.each([
    [659, '10:59', false],
    [245, '4:05', false],
    [60, '1:00', false],
    [59, '59s', false],
    [11, '11s', false],
    [10, '10s', true],
    [1, '1s', true],
    [0.5, 'expired', false],
    [0, 'expired', false],
    [-30, 'expired', false],
  ])('%s s left -> %s (urgent %s)', (left, text, urgent) => {
    expect(countdown(at(left), NOW)).toEqual({ text, urgent });
  });

  it('shows nothing for an unreadable expiry', () => {
    expect(countdown('soon', NOW)).toEqual({ text: '', urgent: false });
    expect(countdown(null, NOW)).toEqual({ text: '', urgent: false });
  });
});

describe('requests and their times', () => {
  it('newest creation time first', () => {
    const reqs = [
      { id: 'a', createdAt: '2024-03-01T10:00:00Z' },
      { id: 'b', createdAt: '2024-03-01T11:00:00Z' },
      { id: 'c', createdAt: '2024-03-01T09:00:00Z' },
    ];
    expect(sortRequests(reqs).map((r) => r.id)).toEqual(['b', 'a', 'c']);
  });

  it('creation time as local time of day, empty when unreadable', () => {
    const d = new Date('2024-03-01T09:05:07Z');
    const two = (n: number) => String(n).padStart(2, '0');
    expect(creationTimeText('2024-03-01T09:05:07Z')).toBe(`${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`);
    expect(creationTimeText('nope')).toBe('');
    expect(creationTimeText(undefined)).toBe('');
  });

  it.each([
    [100, 100],
    [150.5, 151],
    [1.4, 1],
    [0.3, undefined],
    [0, undefined],
    [-5, undefined],
    [Number.NaN, undefined],
    [null, undefined],
  ])('quantity %s is sent as %s', (q, sent) => expect(locateQuantity(q)).toBe(sent));
});
