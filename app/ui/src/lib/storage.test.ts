import { describe, expect, it } from 'vitest';
import {
  StorageKeys,
  nextLayout,
  readLayout,
  readWindowGeo,
  writeWindowGeo,
  type KeyValueStorage,
} from './storage';

describe('storage keys', () => {
  it('uses the page keys shared by every window', () => {
    expect(Object.values(StorageKeys).sort()).toEqual(
      [
        'kestrova2-show-exchanges',
        'kestrova2-show-price-colors',
        'kestrova2-l2-stats',
        'kestrova2-last-symbol',
        'kestrova2-layout',
        'kestrova2-compact',
        'kestrova2-aot',
        'kestrova2-window-geo',
      ].sort(),
    );
  });
});

describe('layout', () => {
  it.each([
    [null, null, 'standard'],
    [null, 'true', 'compact'],
    [null, 'false', 'standard'],
    ['wide', 'true', 'wide'],
    ['standard', 'true', 'standard'],
    ['compact', null, 'compact'],
    ['bogus', 'true', 'compact'],
    ['bogus', null, 'standard'],
  ])('layout %s, compact %s -> %s', (layout, compact, expected) => {
    if (layout !== null) localStorage.setItem('kestrova2-layout', layout);
    if (compact !== null) localStorage.setItem('kestrova2-compact', compact);
    expect(readLayout(localStorage)).toBe(expected);
  });

  it('cycles compact -> standard -> wide -> compact', () => {
    expect(nextLayout('compact')).toBe('standard');
    expect(nextLayout('standard')).toBe('wide');
    expect(nextLayout('wide')).toBe('compact');
  });
});

describe('window geometry', () => {
  it('round-trips through its key', () => {
    writeWindowGeo(localStorage, { width: 1600, height: 900, x: 10, y: -20 });
    expect(JSON.parse(localStorage.getItem('kestrova2-window-geo')!)).toEqual({
      width: 1600,
      height: 900,
      x: 10,
      y: -20,
    });
    expect(readWindowGeo(localStorage)).toEqual({ width: 1600, height: 900, x: 10, y: -20 });
  });

  it.each([
    ['not json', undefined],
    ['[1,2]', undefined],
    ['null', undefined],
    ['{"x":5,"y":6}', { x: 5, y: 6 }],
    ['{"width":"800","height":600,"x":1}', { height: 600, x: 1 }],
  ])('reads %s as %j', (text, geo) => {
    localStorage.setItem('kestrova2-window-geo', text);
    expect(readWindowGeo(localStorage)).toEqual(geo);
  });

  it('survives storage that throws', () => {
    const broken: KeyValueStorage = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('denied');
      },
    };
    expect(readLayout(broken)).toBe('standard');
    expect(readWindowGeo(broken)).toBeUndefined();
    expect(() => writeWindowGeo(broken, { width: 1, height: 1, x: 0, y: 0 })).not.toThrow();
  });
});
