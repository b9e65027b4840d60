// The main window's size and place, saved after it settles and restored at start.

import type { WindowApi } from '../../lib/bridge';
import { type KeyValueStorage, readWindowGeo, writeWindowGeo } from '../../lib/storage';

/** Size first (when both sides are positive), then position (when both are given). */
export async function restoreGeometry(win: WindowApi, storage: KeyValueStorage | undefined): Promise<void> {
  const geo = readWindowGeo(storage);
  if (!geo) return;
  try {
    if (geo.width !== undefined && geo.height !== undefined && geo.width > 0 && geo.height > 0) {
      await win.setSize({ width: geo.width, height: geo.height });
    }
    if (geo.x !== undefined && geo.y !== undefined) {
      await win.setPosition({ x: geo.x, y: geo.y });
    }
  } catch {
    // The window stays where the desktop put it.
  }
}

export const GEOMETRY_SAVE_DELAY_MS = 500;

/** Saves the geometry once the resize and move notices have stopped for a while. */
export class GeometrySaver {
  #timer: ReturnType<typeof setTimeout> | undefined;
  readonly #win: WindowApi;
  readonly #storage: KeyValueStorage | undefined;
  readonly #delay: number;

  constructor(win: WindowApi, storage: KeyValueStorage | undefined, delayMs = GEOMETRY_SAVE_DELAY_MS) {
    this.#win = win;
    this.#storage = storage;
    this.#delay = delayMs;
  }

  notice(): void {
    clearTimeout(this.#timer);
    this.#timer = setTimeout(() => void this.#save(), this.#delay);
  }

  stop(): void {
    clearTimeout(this.#timer);
  }

  async #save(): Promise<void> {
    try {
      const [size, position] = await Promise.all([this.#win.innerSize(), this.#win.outerPosition()]);
      writeWindowGeo(this.#storage, { ...size, ...position });
    } catch {
      // Nothing saved this time.
    }
  }
}
