// The rows the time-and-sales list draws as it fills and scrolls, and the split of a
// print's time.
import { describe, expect, it } from 'vitest';
import { TAPE_ROW_PX, splitTime, tapeWindow } from './tape';

describe('tapeWindow', () => {
  const h = 20 * TAPE_ROW_PX; // a list twenty rows tall: 24 rows drawn
  it.each<[string, number, number, number, { first: number; slots: number; above: number; below: number }]>([
    ['a list not measured draws a row for every print', 150, 0, 0, { first: 0, slots: 200, above: 0, below: 0 }],
    ['a short tape leaves the rest of the rows spare', 5, h, 0, { first: 0, slots: 24, above: 0, below: 0 }],
    ['at the top the newest prints are drawn', 200, h, 0, { first: 0, slots: 24, above: 0, below: 176 }],
    ['a row or two down still draws from the top', 200, h, 2 * TAPE_ROW_PX, { first: 0, slots: 24, above: 0, below: 176 }],
    ['scrolled down it draws from two rows above the edge', 200, h, 50 * TAPE_ROW_PX + 5, { first: 48, slots: 24, above: 48, below: 128 }],
    ['scrolled to the end the last rows are drawn', 200, h, 200 * TAPE_ROW_PX, { first: 176, slots: 24, above: 176, below: 0 }],
    ['a tape that shrank under a scrolled list draws its end', 30, h, 150 * TAPE_ROW_PX, { first: 6, slots: 24, above: 6, below: 0 }],
  ])('%s', (_name, count, height, scrollTop, want) => {
    expect(tapeWindow(count, height, scrollTop, 200)).toEqual(want);
  });

  it('draws the same number of rows however many prints there are', () => {
    const slots = new Set([0, 1, 24, 25, 199, 200].map((n) => tapeWindow(n, h, 0, 200).slots));
    expect(slots).toEqual(new Set([24]));
  });
});

describe('splitTime', () => {
  it.each([
    ['10:00:00.123', '10:00:00', '.123'],
    ['10:00:00', '10:00:00', ''],
    ['', '', ''],
    ['1.2.3', '1.2', '.3'],
  ])('%s', (time, seconds, fraction) => {
    expect(splitTime(time)).toEqual({ seconds, fraction });
    expect(seconds + fraction).toBe(time);
  });
});
