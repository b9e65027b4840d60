import { describe, expect, it, vi } from 'vitest';
import {
  CommandError,
  type KestrovaHost,
  currentWindow,
  errorText,
  getCurrentWindowLabel,
  invoke,
  listen,
} from './bridge';
import { FakeHost, MOVE_EVENT, RESIZE_EVENT, installHost } from '../test/fakes';

/** A host whose invoke misbehaves in a given way; everything else comes from a fake. */
function hostWithInvoke(fn: KestrovaHost['invoke']): void {
  const base = new FakeHost().api;
  window.__KESTROVA__ = { ...base, invoke: fn };
}

describe('invoke', () => {
  it('passes the arguments as an object and resolves with the JSON value itself', async () => {
    const host = installHost()
      .on('search_symbol', (a) => ({ symbol: a.query, borrow_status: 'ETB' }))
      .on('get_version', () => '0.1.1374 (0636e354)')
      .on('refresh', () => undefined);
    await expect(invoke('search_symbol', { query: 'AAPL' })).resolves.toEqual({
      symbol: 'AAPL',
      borrow_status: 'ETB',
    });
    // A text result stays the text, not its JSON form.
    await expect(invoke('get_version')).resolves.toBe('0.1.1374 (0636e354)');
    await expect(invoke('refresh')).resolves.toBeNull();
    expect(host.calls).toEqual([
      { cmd: 'search_symbol', args: { query: 'AAPL' } },
      { cmd: 'get_version', args: {} },
      { cmd: 'refresh', args: {} },
    ]);
    expect(host.directPosts).toEqual([]);
  });

  it('drops undefined optionals and keeps nulls', async () => {
    const host = installHost().on('place_order', () => 'Order 7 submitted');
    await expect(
      invoke('place_order', { symbol: 'X', price: undefined, stopPrice: null, quantity: 5 }),
    ).resolves.toBe('Order 7 submitted');
    expect(host.calls[0].args).toEqual({ symbol: 'X', stopPrice: null, quantity: 5 });
    expect(Object.keys(host.calls[0].args)).not.toContain('price');
  });

  it.each([
    ['the core text', () => installHost().on('connect_broker', () => { throw 'Not connected'; })],
    ['a failing handler', () => installHost().on('connect_broker', () => { throw new Error('Not connected'); })],
    ['an async failure', () => installHost().on('connect_broker', async () => Promise.reject('Not connected'))],
    ['an Error from the host', () => hostWithInvoke(() => Promise.reject(new Error('Not connected')))],
    ['a synchronous throw', () => hostWithInvoke(() => { throw 'Not connected'; })],
  ])('turns %s into a CommandError with the plain text', async (_label, install) => {
    install();
    const err = await invoke('connect_broker').catch((e: unknown) => e);
    expect(err).toBeInstanceOf(CommandError);
    expect(String(err)).toBe('Not connected');
    expect(`Error: ${err}`).toBe('Error: Not connected');
  });

  it('reports the host text for an unknown command', async () => {
    installHost();
    await expect(invoke('Get_Version')).rejects.toThrow('Command Get_Version not found');
  });

  it('refuses arguments that are not JSON before reaching the host', async () => {
    const host = installHost().on('diag_log', () => null);
    const err = await invoke('diag_log', { msg: 1n }).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(CommandError);
    expect(String(err)).toMatch(/^invalid arguments: /);
    expect(host.calls).toEqual([]);
  });

  it('rejects when no host is present', async () => {
    await expect(invoke('get_version')).rejects.toThrow('window host unavailable');
    await expect(currentWindow.setTitle('t')).rejects.toThrow('window host unavailable');
    expect(getCurrentWindowLabel()).toBe('');
    expect(() => listen('x', () => {})()).not.toThrow();
    expect(() => currentWindow.onResized(() => {})()).not.toThrow();
  });
});

describe('events', () => {
  it.each([
    ['every window', (h: FakeHost) => h.emit('state-update', { connected: true })],
    ['another window', (h: FakeHost) => h.emitTo('main', 'state-update', { connected: true })],
    ['this window', (h: FakeHost) => h.emitTo('detached-panel', 'state-update', { connected: true })],
  ])('hears an event addressed to %s, payload only, by name only', (_label, send) => {
    const host = installHost('detached-panel');
    const a = vi.fn();
    const b = vi.fn();
    const other = vi.fn();
    listen('state-update', a);
    listen('state-update', b);
    listen('company-info', other);
    send(host);
    expect(a).toHaveBeenCalledExactlyOnceWith({ connected: true });
    expect(b).toHaveBeenCalledExactlyOnceWith({ connected: true });
    expect(other).not.toHaveBeenCalled();
  });

  it('stops after unlisten, also when a handler unlistens during delivery', () => {
    const host = installHost();
    const seen: string[] = [];
    const stopA = listen('x', () => {
      seen.push('a');
      stopA();
    });
    const stopB = listen('x', () => seen.push('b'));
    host.emit('x', null);
    host.emit('x', null);
    expect(seen).toEqual(['a', 'b', 'b']);
    stopB();
    stopB();
    stopA();
    expect(host.listenerCount('x')).toBe(0);
  });

  it('keeps delivering when one handler throws', () => {
    const host = installHost();
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    const good = vi.fn();
    listen('x', () => {
      throw new Error('view failed');
    });
    listen('x', good);
    host.emit('x', { n: 1 });
    expect(good).toHaveBeenCalledExactlyOnceWith({ n: 1 });
    expect(err).toHaveBeenCalled();
    err.mockRestore();
  });
});

describe('current window', () => {
  it('maps each operation to the host with its argument shapes', async () => {
    const host = installHost('detached-panel');
    expect(currentWindow.label()).toBe('detached-panel');
    expect(getCurrentWindowLabel()).toBe('detached-panel');
    await currentWindow.setTitle('Kestrova2 v1');
    await currentWindow.setAlwaysOnTop(true);
    await currentWindow.setSize({ width: 1600, height: 900 });
    await currentWindow.setPosition({ x: -5, y: 20 });
    await currentWindow.show();
    await currentWindow.hide();
    await currentWindow.close();
    await expect(currentWindow.innerSize()).resolves.toEqual({ width: 1600, height: 900 });
    await expect(currentWindow.outerPosition()).resolves.toEqual({ x: -5, y: 20 });
    expect(host.ops).toEqual([
      { cmd: 'set_title', args: { title: 'Kestrova2 v1' } },
      { cmd: 'set_always_on_top', args: { alwaysOnTop: true } },
      { cmd: 'set_size', args: { width: 1600, height: 900 } },
      { cmd: 'set_position', args: { x: -5, y: 20 } },
      { cmd: 'show', args: {} },
      { cmd: 'hide', args: {} },
      { cmd: 'close', args: {} },
      { cmd: 'inner_size', args: {} },
      { cmd: 'outer_position', args: {} },
    ]);
    expect(host.geometry).toMatchObject({ title: 'Kestrova2 v1', alwaysOnTop: true });
    expect(host.calls).toEqual([]);
    expect(host.directPosts).toEqual([]);
  });

  it('refuses a malformed size reply', async () => {
    installHost().onWindowOp('inner_size', () => ({ width: 'wide' }));
    await expect(currentWindow.innerSize()).rejects.toThrow('invalid reply from the window host');
  });

  it.each([
    [
      'an operation the window is not granted',
      (h: FakeHost) => h.grantedChanges.delete('set_always_on_top'),
      () => currentWindow.setAlwaysOnTop(true),
      'window.set_always_on_top not allowed on window main',
    ],
    [
      'a size the host refuses',
      () => {},
      () => currentWindow.setSize({ width: 0, height: 600 }),
      'invalid args for window.set_size: width and height must be positive numbers',
    ],
    [
      'a failing query',
      (h: FakeHost) =>
        h.onWindowOp('outer_position', () => {
          throw 'window not found: main';
        }),
      () => currentWindow.outerPosition(),
      'window not found: main',
    ],
  ])('passes %s through as the host text', async (_label, arrange, act, text) => {
    arrange(installHost());
    const err = await act().catch((e: unknown) => e);
    expect(err).toBeInstanceOf(CommandError);
    expect(String(err)).toBe(text);
  });

  it('hears its own resize and move notices only, until unlistened', () => {
    const host = installHost('main');
    const sizes: unknown[] = [];
    const moves: unknown[] = [];
    const stop = currentWindow.onResized((s) => sizes.push(s));
    currentWindow.onMoved((p) => moves.push(p));
    host.resized({ width: 10, height: 20 });
    host.moved({ x: 1, y: 2 });
    host.emitTo('detached-panel', RESIZE_EVENT, { width: 99, height: 99 });
    host.emitTo('detached-panel', MOVE_EVENT, { x: 99, y: 99 });
    stop();
    host.resized({ width: 30, height: 40 });
    expect(sizes).toEqual([{ width: 10, height: 20 }]);
    expect(moves).toEqual([{ x: 1, y: 2 }]);
    expect(host.listenerCount(RESIZE_EVENT)).toBe(0);
  });
});

describe('errorText', () => {
  it.each([
    [new CommandError('Not connected'), 'Not connected'],
    [new Error('boom'), 'boom'],
    ['plain', 'plain'],
  ])('%s -> %s', (e, text) => expect(errorText(e)).toBe(text));
});
