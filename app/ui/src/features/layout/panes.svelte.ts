// Pane sizes of the main window, kept while the page lives, and the rule of every drag
// handle: which size it moves and in which direction.

export interface Bounds {
  initial: number;
  min: number;
  max: number;
}

export const PANE_BOUNDS = {
  rightPanelWidth: { initial: 380, min: 280, max: 800 },
  positionsHeight: { initial: 160, min: 60, max: 500 },
  tsHeight: { initial: 400, min: 100, max: 800 },
  innerPositionsHeight: { initial: 80, min: 40, max: 300 },
  wideBottomHeight: { initial: 180, min: 80, max: 400 },
  wideTsWidth: { initial: 380, min: 200, max: 600 },
} as const satisfies Record<string, Bounds>;

export type PaneName = keyof typeof PANE_BOUNDS;

/** Every handle of the three arrangements, named for the boundary it sits on. */
export const HANDLES = {
  // standard
  leftRight: { size: 'rightPanelWidth', sign: -1 },
  positionsOrders: { size: 'positionsHeight', sign: 1 },
  // compact
  aboveBlock: { size: 'positionsHeight', sign: -1 },
  // depth block divider
  tsBelow: { size: 'tsHeight', sign: -1 },
  tsAbove: { size: 'tsHeight', sign: 1 },
  // compact and wide blocks
  innerPositions: { size: 'innerPositionsHeight', sign: 1 },
  // wide
  aboveWideBlock: { size: 'wideBottomHeight', sign: -1 },
  bookTs: { size: 'wideTsWidth', sign: -1 },
} as const satisfies Record<string, { size: PaneName; sign: 1 | -1 }>;

export type HandleName = keyof typeof HANDLES;

export function clampPane(name: PaneName, value: number): number {
  const b = PANE_BOUNDS[name];
  return Math.min(b.max, Math.max(b.min, value));
}

export class PaneSizes {
  rightPanelWidth = $state<number>(PANE_BOUNDS.rightPanelWidth.initial);
  positionsHeight = $state<number>(PANE_BOUNDS.positionsHeight.initial);
  tsHeight = $state<number>(PANE_BOUNDS.tsHeight.initial);
  innerPositionsHeight = $state<number>(PANE_BOUNDS.innerPositionsHeight.initial);
  wideBottomHeight = $state<number>(PANE_BOUNDS.wideBottomHeight.initial);
  wideTsWidth = $state<number>(PANE_BOUNDS.wideTsWidth.initial);

  #start = 0;

  /** The drag of `handle` began: remember the size it governs. */
  start(handle: HandleName): void {
    this.#start = this[HANDLES[handle].size];
  }

  /** The pointer has travelled `delta` pixels since the drag began. */
  resize(handle: HandleName, delta: number): void {
    const { size, sign } = HANDLES[handle];
    this[size] = clampPane(size, this.#start + sign * delta);
  }
}
