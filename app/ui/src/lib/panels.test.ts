import { describe, expect, it, vi } from 'vitest';
import { bridge } from './bridge';
import { PanelToggles } from './panels.svelte';
import { installHost, settle } from '../test/fakes';

describe('panel toggles', () => {
  it.each([
    ['detached', 'open_detached_panel', 'close_detached_panel', 'detached-panel-closed'],
    ['locator', 'open_locator_panel', 'close_locator_panel', 'locator-panel-closed'],
  ] as const)('%s: open with always-on-top, close, and follow the closed notice', async (which, open, close, closed) => {
    const host = installHost().on(open, () => null).on(close, () => null);
    const p = new PanelToggles(bridge, () => {});
    const stop = p.listen();
    const toggle = (aot: boolean) => (which === 'detached' ? p.toggleDetached(aot) : p.toggleLocator(aot));
    const isOpen = () => (which === 'detached' ? p.detachedOpen : p.locatorOpen);

    await toggle(true);
    expect(isOpen()).toBe(true);
    await toggle(false);
    expect(isOpen()).toBe(false);
    await toggle(false);
    host.emit(closed, null);
    expect(isOpen()).toBe(false);
    expect(host.calls).toEqual([
      { cmd: open, args: { alwaysOnTop: true } },
      { cmd: close, args: {} },
      { cmd: open, args: { alwaysOnTop: false } },
    ]);
    stop();
    await toggle(true);
    host.emit(closed, null);
    expect(isOpen()).toBe(true);
  });

  it('flips the flag at once even when the command fails', async () => {
    installHost().on('open_detached_panel', () => {
      throw 'window build failed';
    });
    const log = vi.fn();
    const p = new PanelToggles(bridge, log);
    const done = p.toggleDetached(false);
    expect(p.detachedOpen).toBe(true);
    await done;
    await settle();
    expect(p.detachedOpen).toBe(true);
    expect(log).toHaveBeenCalledWith('open_detached_panel failed:', 'window build failed');
  });
});
