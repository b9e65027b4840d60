import { describe, expect, it } from 'vitest';
import { HANDLES, type HandleName, PANE_BOUNDS, PaneSizes } from './panes.svelte';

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

  it.each(Object.keys(HANDLES) as HandleName[])('%s stops at its bounds', (handle) => {
    const size = HANDLES[handle].size;
    const p = new PaneSizes();
    p.start(handle);
    p.resize(handle, 10_000);
    const a = p[size];
    p.resize(handle, -10_000);
    const b = p[size];
    expect([Math.min(a, b), Math.max(a, b)]).toEqual([PANE_BOUNDS[size].min, PANE_BOUNDS[size].max]);
  });
});
