import { describe, expect, it } from 'vitest';
import { bindingLabel, buildKeyMap, displayKey, keyString, normalizeKey } from './keys';

const press = (key: string, mods: Partial<{ ctrl: boolean; alt: boolean; shift: boolean }> = {}) => ({
  key,
  ctrlKey: mods.ctrl ?? false,
  altKey: mods.alt ?? false,
  shiftKey: mods.shift ?? false,
});

describe('keyString', () => {
  it.each([
    [press('c'), 'c'],
    [press('!', { shift: true }), '!'],
    [press('D', { shift: true }), 'Shift+D'],
    [press('C', { shift: true }), 'Shift+C'],
    [press('1', { alt: true }), 'Alt+1'],
    [press('!', { ctrl: true, shift: true }), 'Ctrl+!'],
    [press('w', { ctrl: true }), 'Ctrl+w'],
    [press('x', { ctrl: true, alt: true }), 'Ctrl+Alt+x'],
    [press('Escape'), 'Escape'],
    [press('F5', { shift: true }), 'F5'],
  ])('%j -> %s', (e, text) => expect(keyString(e)).toBe(text));
});

describe('normalizeKey and displayKey', () => {
  it.each([
    // stored or typed, normalised, shown
    ['Shift+1', '!', 'Shift+!'],
    ['Shift+!', '!', 'Shift+!'],
    ['Shift+@', '@', 'Shift+@'],
    ['Ctrl+Shift+1', 'Ctrl+!', 'Ctrl+Shift+!'],
    ['Ctrl+@', 'Ctrl+@', 'Ctrl+Shift+@'],
    ['Shift+D', 'Shift+D', 'Shift+D'],
    ['Shift+C', 'Shift+C', 'Shift+C'],
    ['Alt+1', 'Alt+1', 'Alt+1'],
    ['Shift+=', '+', 'Shift++'],
    ['Ctrl++', 'Ctrl++', 'Ctrl+Shift++'],
    ['?', '?', 'Shift+?'],
    ['Alt+Ctrl+x', 'Alt+Ctrl+x', 'Alt+Ctrl+x'],
  ])('%s -> %s, shown %s', (typed, stored, shown) => {
    expect(normalizeKey(typed)).toBe(stored);
    expect(displayKey(stored)).toBe(shown);
  });
});

describe('bindingLabel', () => {
  it.each([
    [{ key: '!', action: 'limit_sell', quantity: 1, price_offset: 0.05 }, 'Limit Sell (1, +0.05)'],
    [{ key: '@', action: 'limit_buy', quantity: 2 }, 'Limit Buy (2)'],
    [{ key: 'x', action: 'close_half', price_offset: 0 }, 'Close Half'],
    [{ key: 'y', action: 'market_buy', price_offset: 0.1 }, 'Market Buy (+0.1)'],
    [{ key: 'z', action: 'something_else' }, 'something_else'],
  ])('%j -> %s', (b, text) => expect(bindingLabel(b)).toBe(text));
});

describe('key map precedence', () => {
  it('starts with the eleven default keys in their order', () => {
    const map = buildKeyMap([]);
    expect([...map.keys()]).toEqual(['c', 'd', 'o', 'r', 'b', '?', 'l', 'm', 't', 'a', 'Shift+D']);
  });

  it('a stored binding for an action replaces its default key; stored keys are normalised', () => {
    const map = buildKeyMap([
      { key: 'k', action: 'connect' },
      { key: 'Shift+!', action: 'limit_buy', quantity: 100, price_offset: 0.05 },
      { key: 'Shift+1', action: 'limit_sell' },
      { key: 'Alt+1', action: 'market_buy' },
    ]);
    expect(map.has('c')).toBe(false);
    expect(map.get('k')?.action).toBe('connect');
    // The later binding under "!" replaces the earlier one in its place.
    expect(map.get('!')).toEqual({ key: '!', action: 'limit_sell' });
    expect(map.get('Alt+1')?.action).toBe('market_buy');
    expect(map.get('Shift+D')?.action).toBe('toggle_debug');
    const keys = [...map.keys()];
    expect(keys.indexOf('!')).toBeLessThan(keys.indexOf('Alt+1'));
  });

  it('a binding that takes a default key wins over the default', () => {
    const map = buildKeyMap([{ key: 'c', action: 'market_sell' }]);
    expect(map.get('c')?.action).toBe('market_sell');
  });
});
