// Key strings of the main window's shortcuts: how a key press is written, how a stored
// key description is normalised, and how the overview shows it.

import type { HotkeyBinding } from './types';

/** The default application keys, in this order. */
export const defaultAppKeys: readonly HotkeyBinding[] = [
  { key: 'c', action: 'connect' },
  { key: 'd', action: 'disconnect' },
  { key: 'o', action: 'toggle_orders' },
  { key: 'r', action: 'refresh' },
  { key: 'b', action: 'toggle_depth' },
  { key: '?', action: 'help' },
  { key: 'l', action: 'toggle_locates' },
  { key: 'm', action: 'toggle_compact' },
  { key: 't', action: 'toggle_detached' },
  { key: 'a', action: 'toggle_aot' },
  { key: 'Shift+D', action: 'toggle_debug' },
];

/** Each unshifted character of a US keyboard with its shifted character. */
export const shiftedChars: Readonly<Record<string, string>> = {
  '1': '!',
  '2': '@',
  '3': '#',
  '4': '$',
  '5': '%',
  '6': '^',
  '7': '&',
  '8': '*',
  '9': '(',
  '0': ')',
  '-': '_',
  '=': '+',
  '[': '{',
  ']': '}',
  '\\': '|',
  ';': ':',
  "'": '"',
  ',': '<',
  '.': '>',
  '/': '?',
  '`': '~',
};

const shiftedSet = new Set(Object.values(shiftedChars));

const appActions = new Set([
  'connect',
  'disconnect',
  'toggle_orders',
  'toggle_depth',
  'refresh',
  'help',
  'config',
  'close',
  'toggle_locates',
  'toggle_compact',
  'toggle_aot',
  'toggle_detached',
]);

export function isAppAction(action: string): boolean {
  return appActions.has(action);
}

export const actionLabels: Readonly<Record<string, string>> = {
  connect: 'Connect broker',
  disconnect: 'Disconnect broker',
  toggle_orders: 'Toggle positions/orders',
  refresh: 'Refresh',
  help: 'Show hotkeys',
  config: 'Settings',
  close: 'Close window',
  toggle_depth: 'Toggle Depth (L1/L2)',
  toggle_locates: 'Toggle Short Locates',
  toggle_compact: 'Cycle Layout',
  toggle_aot: 'Always On Top',
  toggle_detached: 'Detached Pos/Orders',
  toggle_debug: 'Toggle Debug Log',
  limit_buy: 'Limit Buy',
  limit_sell: 'Limit Sell',
  market_buy: 'Market Buy',
  market_sell: 'Market Sell',
  close_position: 'Close Position',
  close_half: 'Close Half',
  fill_half_bp: '50% BP Fill',
  fill_full_bp: '100% BP Fill',
};

/** What the page needs of a key press. */
export interface KeyPress {
  key: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

/** The key string of a press: Ctrl, Alt, Shift (only before a capital letter), the key. */
export function keyString(e: KeyPress): string {
  const parts: string[] = [];
  if (e.ctrlKey) parts.push('Ctrl');
  if (e.altKey) parts.push('Alt');
  if (e.shiftKey && /^[A-Z]$/.test(e.key)) parts.push('Shift');
  parts.push(e.key);
  return parts.join('+');
}

/**
 * Splits a key description at "+"; a "+" that is the key itself ("Ctrl++", "+") stays
 * the last part.
 */
function splitKey(text: string): string[] {
  if (text === '+') return ['+'];
  if (text.endsWith('++')) return [...text.slice(0, -2).split('+'), '+'];
  return text.split('+');
}

/** The stored form of a key description: "Shift+1" -> "!", "Shift+!" -> "!". */
export function normalizeKey(text: string): string {
  const parts = splitKey(text);
  if (!parts.includes('Shift')) return text;
  const last = parts[parts.length - 1];
  const rest = parts.slice(0, -1).filter((p) => p !== 'Shift');
  if (Object.hasOwn(shiftedChars, last)) return [...rest, shiftedChars[last]].join('+');
  if (shiftedSet.has(last)) return [...rest, last].join('+');
  return text;
}

/** How the overview shows a key: "!" -> "Shift+!". */
export function displayKey(text: string): string {
  const parts = splitKey(text);
  const last = parts[parts.length - 1];
  if (shiftedSet.has(last) && !parts.includes('Shift')) {
    return [...parts.slice(0, -1), 'Shift', last].join('+');
  }
  return text;
}

/** The overview's text for a binding: "Limit Sell (1, +0.05)". */
export function bindingLabel(b: HotkeyBinding): string {
  const label = actionLabels[b.action] ?? b.action;
  const extra: string[] = [];
  if (b.quantity !== null && b.quantity !== undefined) extra.push(String(b.quantity));
  if (b.price_offset !== null && b.price_offset !== undefined && b.price_offset !== 0) {
    extra.push(`+${b.price_offset}`);
  }
  return extra.length > 0 ? `${label} (${extra.join(', ')})` : label;
}

/**
 * The key map from the stored bindings: the default application keys whose action no
 * binding names, then every binding under its normalised key. A later binding under the
 * same key replaces the earlier one in its place.
 */
export function buildKeyMap(bindings: readonly HotkeyBinding[]): Map<string, HotkeyBinding> {
  const map = new Map<string, HotkeyBinding>();
  const bound = new Set(bindings.map((b) => b.action));
  for (const d of defaultAppKeys) {
    if (!bound.has(d.action)) map.set(d.key, { ...d });
  }
  for (const b of bindings) {
    const key = normalizeKey(b.key);
    map.set(key, { ...b, key });
  }
  return map;
}

export function defaultKeyMap(): Map<string, HotkeyBinding> {
  return buildKeyMap([]);
}
