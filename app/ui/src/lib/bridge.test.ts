import { describe, expect, it, vi } from 'vitest';
import {
  CommandError,
  MOVED_EVENT,
  RESIZED_EVENT,
  currentWindow,
  errorText,
  getCurrentWindowLabel,
  invoke,
  listen,
} from './bridge';
import { installHost } from '../test/fakes';

describe('invoke', () => {
  it('sends the arguments as JSON text and parses the JSON result', async () => {
    const host = installHost().on('search_symbol', (a) => ({ symbol: a.query, borrow_status: 'ETB' }));
    await expect(invoke('search_symbol', { query: 'AAPL' })).resolves.toEqual({
      symbol: 'AAPL',
      borrow_status: 'ETB',
    });
    expect(host.calls).toEqual([{ cmd: 'search_symbol', args: { query: 'AAPL' } }]);
  });

  it('sends an empty object without arguments and drops undefined optionals', async () => {
    const host = installHost().on('refresh', () => null).on('place_order', () => 'Order 7 submitted');
    await expect(invoke('refresh')).resolves.toBeNull();
    await expect(
      invoke('place_order', { symbol: 'X', price: undefined, stopPrice: null, quantity: 5 }),
    ).resolves.toBe('Order 7 submitted');
    expect(host.calls[0].args).toEqual({});
    expect(host.calls[1].args).toEqual({ symbol: 'X', stopPrice: null, quantity: 5 });
  });

  it.each([
    ['a plain text', 'Not connected'],
    ['an Error', new Error('Not connected')],
  ])('turns a rejection with %s into the core text', async (_label, reason) => {
    window.__KESTROVA__ = {
      label: 'main',
      invoke: () => Promise.reject(reason),
      windowOp: () => Promise.resolve('null'),
    };
    const err = await invoke('connect_broker').catch((e: unknown) => e);
    expect(err).toBeInstanceOf(CommandError);
    expect(String(err)).toBe('Not connected');
    expect(`Error: ${err}`).toBe('Error: Not connected');
  });

  it('rejects a reply that is not JSON text', async () => {
    window.__KESTROVA__ = {
      label: 'main',
      invoke: () => Promise.resolve('{oops'),
      windowOp: () => Promise.resolve('null'),
    };
    await expect(invoke('get_version')).rejects.toThrow('invalid reply from the window host');
  });

  it('rejects when no host is present', async () => {
    await expect(invoke('get_version')).rejects.toThrow('window host unavailable');
    expect(getCurrentWindowLabel()).toBe('');
  });

  it('reports the host text for an unknown command', async () => {
    installHost();
    await expect(invoke('Get_Version')).rejects.toThrow('Command Get_Version not found');
  });
});

describe('events', () => {
  it('delivers a parsed payload to every listener of that name only', () => {
    const host = installHost();
    const a = vi.fn();
    const b = vi.fn();
    const other = vi.fn();
    listen('depth-status', a);
    listen('depth-status', b);
    listen('company-info', other);
    host.emit('depth-status', 'Maximum depth is 30 levels');
    expect(a).toHaveBeenCalledWith('Maximum depth is 30 levels');
    expect(b).toHaveBeenCalledWith('Maximum depth is 30 levels');
    expect(other).not.toHaveBeenCalled();
  });

  it('stops after unlisten, also when a handler unlistens during delivery', () => {
    const host = installHost();
    const seen: string[] = [];
    const stopA = listen('x', () => {
      seen.push('a');
      stopA();
    });
    listen('x', () => seen.push('b'));
    host.emit('x', null);
    host.emit('x', null);
    expect(seen).toEqual(['a', 'b', 'b']);
  });

  it('keeps delivering when one handler throws or the payload is bad', () => {
    const host = installHost();
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    const good = vi.fn();
    listen('x', () => {
      throw new Error('view failed');
    });
    listen('x', good);
    host.emit('x', { n: 1 });
    window.__KESTROVA_EMIT__!('x', 'not json');
    expect(good).toHaveBeenCalledTimes(1);
    expect(good).toHaveBeenCalledWith({ n: 1 });
    expect(err).toHaveBeenCalled();
    err.mockRestore();
  });
});

describe('current window', () => {
  it('maps each operation to the host with JSON arguments', async () => {
    const host = installHost('detached-panel')
      .onWindowOp('inner_size', () => ({ width: 800, height: 600 }))
      .onWindowOp('outer_position', () => ({ x: -5, y: 20 }));
    expect(currentWindow.label()).toBe('detached-panel');
    await currentWindow.setTitle('Kestrova2 v1');
    await currentWindow.setAlwaysOnTop(true);
    await currentWindow.setSize({ width: 1600, height: 900 });
    await currentWindow.setPosition({ x: 3, y: 4 });
    await currentWindow.show();
    await currentWindow.hide();
    await currentWindow.close();
    await expect(currentWindow.innerSize()).resolves.toEqual({ width: 800, height: 600 });
    await expect(currentWindow.outerPosition()).resolves.toEqual({ x: -5, y: 20 });
    expect(host.ops).toEqual([
      { cmd: 'set_title', args: { title: 'Kestrova2 v1' } },
      { cmd: 'set_always_on_top', args: { alwaysOnTop: true } },
      { cmd: 'set_size', args: { width: 1600, height: 900 } },
      { cmd: 'set_position', args: { x: 3, y: 4 } },
      { cmd: 'show', args: {} },
      { cmd: 'hide', args: {} },
      { cmd: 'close', args: {} },
      { cmd: 'inner_size', args: {} },
      { cmd: 'outer_position', args: {} },
    ]);
  });

  it('refuses a malformed size reply', async () => {
    installHost().onWindowOp('inner_size', () => ({ width: 'wide' }));
    await expect(currentWindow.innerSize()).rejects.toThrow('invalid reply');
  });

  it('passes the host refusal through', async () => {
    installHost().onWindowOp('set_always_on_top', () => {
      throw 'not allowed';
    });
    await expect(currentWindow.setAlwaysOnTop(true)).rejects.toThrow('not allowed');
  });

  it('receives resize and move notices', () => {
    const host = installHost();
    const sizes: unknown[] = [];
    const moves: unknown[] = [];
    const stop = currentWindow.onResized((s) => sizes.push(s));
    currentWindow.onMoved((p) => moves.push(p));
    host.emit(RESIZED_EVENT, { width: 10, height: 20 });
    host.emit(MOVED_EVENT, { x: 1, y: 2 });
    stop();
    host.emit(RESIZED_EVENT, { width: 30, height: 40 });
    expect(sizes).toEqual([{ width: 10, height: 20 }]);
    expect(moves).toEqual([{ x: 1, y: 2 }]);
  });
});

describe('errorText', () => {
  it.each([
    [new CommandError('Not connected'), 'Not connected'],
    [new Error('boom'), 'boom'],
    ['plain', 'plain'],
  ])('%s -> %s', (e, text) => expect(errorText(e)).toBe(text));
});
