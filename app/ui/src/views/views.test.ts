import { render } from '@testing-library/svelte';
import { describe, expect, it } from 'vitest';
import { bridge } from '../lib/bridge';
import { rootViewName } from '../lib/root';
import { UiStore } from '../lib/store.svelte';
import { ManualFrames, installHost, settle } from '../test/fakes';
import DetachedView from './DetachedView.svelte';
import LocatorView from './LocatorView.svelte';
import MainView from './MainView.svelte';

function newStore(): UiStore {
  return new UiStore({ bridge, storage: localStorage, frames: new ManualFrames(), log: () => {} });
}

describe('root view', () => {
  it.each([
    ['', 'main'],
    ['?view=detached', 'detached'],
    ['?view=locator', 'locator'],
    ['?view=other', 'main'],
    ['?x=1&view=locator', 'locator'],
    ['?view=Detached', 'main'],
  ])('%j -> %s', (search, view) => expect(rootViewName(search)).toBe(view));
});

describe('MainView shell', () => {
  it('titles the window with the build text and starts the store listeners', async () => {
    document.title = 'kestrova2';
    const host = installHost().on('get_version', () => '0.1.1374 (0636e354)');
    const store = newStore();
    const { container } = render(MainView, { store });
    await settle();
    expect(document.title).toBe('Kestrova2 v0.1.1374 (0636e354)');
    expect(host.ops).toContainEqual({ cmd: 'set_title', args: { title: 'Kestrova2 v0.1.1374 (0636e354)' } });
    expect(store._listenersInitialized).toBe(true);

    host.emit('connection-status', { connected: false, account: null, status: 'Disconnected (server closed connection)' });
    await settle();
    expect(container.textContent).toContain('Disconnected (server closed connection)');
  });

  it('leaves the title when get_version fails', async () => {
    document.title = 'kestrova2';
    installHost().on('get_version', () => {
      throw 'boom';
    });
    render(MainView, { store: newStore() });
    await settle();
    expect(document.title).toBe('kestrova2');
  });
});

describe('panel views', () => {
  it('the positions-and-orders view takes the full listener set', () => {
    const host = installHost('detached-panel');
    const store = newStore();
    render(DetachedView, { store });
    host.emit('depth-status', 'warn');
    expect(store.depthStatus).toBe('warn');
  });

  it('the short-locate view takes only its three listeners', () => {
    const host = installHost('locator-panel');
    const store = newStore();
    render(LocatorView, { store });
    store.initListeners();
    host.emit('depth-status', 'warn');
    host.emit('short-locate-destinations', ['D']);
    expect(store.depthStatus).toBeUndefined();
    expect(store.shortLocateDestinations).toEqual(['D']);
  });
});
