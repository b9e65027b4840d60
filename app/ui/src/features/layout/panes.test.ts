import { describe, expect, it } from 'vitest';
import { HANDLES, PaneSizes } from './panes.svelte';

describe('pane handles', () => {
  // Dragging down or right moves every boundary down or right: the size above or left of
  // the handle grows, the one below or right shrinks.
  it.each([
    ['leftRight', 'rightPanelWidth', 380, 50, 330],
    ['positionsOrders', 'positionsHeight', 160, 50, 210],
    ['aboveBlock', 'positionsHeight', 160, 50, 110],
    ['tsBelow', 'tsHeight', 400, 50, 350],
    ['tsAbove', 'tsHeight', 400, 50, 450],
    ['innerPositions', 'innerPositionsHeight', 80, 50, 130],
    ['aboveWideBlock', 'wideBottomHeight', 180, 50, 130],
    ['bookTs', 'wideTsWidth', 380, 50, 330],
  ] as const)('%s moves %s from %s by %s to %s', (handle, size, start, delta, end) => {
    const p = new PaneSizes();
    expect(p[size]).toBe(start);
    p.start(handle);
    p.resize(handle, delta / 2);
    p.resize(handle, delta); // the travel is counted from where the drag began
    expect(p[size]).toBe(end);
  });

  // Each handle stops at the bounds of the size it moves, as the layout's table gives them.
  it.each([
    ['leftRight', 'rightPanelWidth', 280, 800],
    ['positionsOrders', 'positionsHeight', 60, 500],
    ['aboveBlock', 'positionsHeight', 60, 500],
    ['tsBelow', 'tsHeight', 100, 800],
    ['tsAbove', 'tsHeight', 100, 800],
    ['innerPositions', 'innerPositionsHeight', 40, 300],
    ['aboveWideBlock', 'wideBottomHeight', 80, 400],
    ['bookTs', 'wideTsWidth', 200, 600],
  ] as const)('%s keeps %s within %s..%s', (handle, size, min, max) => {
    const p = new PaneSizes();
    p.start(handle);
    p.resize(handle, 10_000);
    const a = p[size];
    p.resize(handle, -10_000);
    const b = p[size];
    expect([Math.min(a, b), Math.max(a, b)]).toEqual([min, max]);
  });

  it('covers every handle of the layout', () => {
    expect(Object.keys(HANDLES).sort()).toEqual(
      ['aboveBlock', 'aboveWideBlock', 'bookTs', 'innerPositions', 'leftRight', 'positionsOrders', 'tsAbove', 'tsBelow'],
    );
  });
});
