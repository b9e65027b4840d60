// The main window's key map: the default application keys joined with the stored
// bindings, replaced whole by every successful load.

import type { Bridge } from './bridge';
import { Commands } from './events';
import { buildKeyMap, defaultKeyMap } from './keys';
import type { HotkeyBinding } from './types';

export class HotkeyMap {
  map = $state.raw<Map<string, HotkeyBinding>>(defaultKeyMap());

  readonly #bridge: Bridge;

  constructor(bridge: Bridge) {
    this.#bridge = bridge;
  }

  /** Rebuilds the map from `get_hotkeys`; a failure leaves it as it was. */
  async load(): Promise<void> {
    let bindings: unknown;
    try {
      bindings = await this.#bridge.invoke<HotkeyBinding[]>(Commands.getHotkeys);
    } catch {
      return;
    }
    if (!Array.isArray(bindings)) return;
    const valid = bindings.filter(
      (b): b is HotkeyBinding =>
        b !== null && typeof b === 'object' && typeof b.key === 'string' && typeof b.action === 'string',
    );
    this.map = buildKeyMap(valid);
  }

  lookup(key: string): HotkeyBinding | undefined {
    return this.map.get(key);
  }
}
