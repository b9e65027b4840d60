// Local storage is shared by every window of the application; values are texts.
// Reads and writes never throw: a webview may refuse storage, and the page then runs on
// its defaults.

export const StorageKeys = {
  showExchanges: 'kestrova2-show-exchanges',
  showPriceColors: 'kestrova2-show-price-colors',
  l2Stats: 'kestrova2-l2-stats',
  lastSymbol: 'kestrova2-last-symbol',
  layout: 'kestrova2-layout',
  compact: 'kestrova2-compact',
  aot: 'kestrova2-aot',
  windowGeo: 'kestrova2-window-geo',
} as const;

export type KeyValueStorage = Pick<Storage, 'getItem' | 'setItem'>;

export function defaultStorage(): KeyValueStorage | undefined {
  try {
    return typeof localStorage === 'undefined' ? undefined : localStorage;
  } catch {
    return undefined;
  }
}

export function readItem(storage: KeyValueStorage | undefined, key: string): string | null {
  try {
    return storage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeItem(storage: KeyValueStorage | undefined, key: string, value: string): void {
  try {
    storage?.setItem(key, value);
  } catch {
    // Full or refused storage: the setting just does not survive a restart.
  }
}

export function writeFlag(storage: KeyValueStorage | undefined, key: string, value: boolean): void {
  writeItem(storage, key, value ? 'true' : 'false');
}

/** A switch that is on unless "false" is stored. */
export function readFlagDefaultOn(storage: KeyValueStorage | undefined, key: string): boolean {
  return readItem(storage, key) !== 'false';
}

/** A switch that is off unless "true" is stored. */
export function readFlagDefaultOff(storage: KeyValueStorage | undefined, key: string): boolean {
  return readItem(storage, key) === 'true';
}

export type LayoutMode = 'compact' | 'standard' | 'wide';
export const LAYOUT_MODES: readonly LayoutMode[] = ['compact', 'standard', 'wide'];

/** The stored layout; the older compact switch counts only when no valid layout is stored. */
export function readLayout(storage: KeyValueStorage | undefined): LayoutMode {
  const stored = readItem(storage, StorageKeys.layout);
  if (stored !== null && (LAYOUT_MODES as readonly string[]).includes(stored)) {
    return stored as LayoutMode;
  }
  return readItem(storage, StorageKeys.compact) === 'true' ? 'compact' : 'standard';
}

export function nextLayout(mode: LayoutMode): LayoutMode {
  return LAYOUT_MODES[(LAYOUT_MODES.indexOf(mode) + 1) % LAYOUT_MODES.length];
}

export interface WindowGeometry {
  width?: number;
  height?: number;
  x?: number;
  y?: number;
}

/** The saved main-window geometry, or undefined when none is stored or it is unreadable. */
export function readWindowGeo(storage: KeyValueStorage | undefined): WindowGeometry | undefined {
  const text = readItem(storage, StorageKeys.windowGeo);
  if (text === null) return undefined;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return undefined;
  }
  if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) return undefined;
  const o = parsed as Record<string, unknown>;
  const geo: WindowGeometry = {};
  for (const k of ['width', 'height', 'x', 'y'] as const) {
    const v = o[k];
    if (typeof v === 'number' && Number.isFinite(v)) geo[k] = v;
  }
  return geo;
}

export function writeWindowGeo(
  storage: KeyValueStorage | undefined,
  geo: { width: number; height: number; x: number; y: number },
): void {
  writeItem(
    storage,
    StorageKeys.windowGeo,
    JSON.stringify({ width: geo.width, height: geo.height, x: geo.x, y: geo.y }),
  );
}
