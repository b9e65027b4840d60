import { afterEach, describe, expect, it, vi } from 'vitest';
import { installHost, settle } from './test/fakes';

afterEach(() => {
  document.body.innerHTML = '';
  history.replaceState(null, '', '/');
});

async function boot(search: string): Promise<void> {
  history.replaceState(null, '', `/index.html${search}`);
  document.body.innerHTML = '<div id="app"></div>';
  vi.resetModules();
  await import('./main');
  await settle();
}

describe('page start', () => {
  it('mounts the main view into #app and titles the window', async () => {
    installHost().on('get_version', () => '0.1.1374 (0636e354)');
    await boot('');
    expect(document.querySelector('#app .main-view')).not.toBeNull();
    expect(document.title).toBe('Kestrova2 v0.1.1374 (0636e354)');
  });

  it.each([
    ['?view=detached', '.detached-view'],
    ['?view=locator', '.locator-view'],
  ])('%s mounts %s', async (search, selector) => {
    installHost(search.includes('detached') ? 'detached-panel' : 'locator-panel');
    await boot(search);
    expect(document.querySelector(`#app ${selector}`)).not.toBeNull();
  });

  it('starts without a window host and keeps the title', async () => {
    document.title = 'kestrova2';
    await boot('');
    expect(document.querySelector('#app .main-view')).not.toBeNull();
    expect(document.title).toBe('kestrova2');
  });
});
