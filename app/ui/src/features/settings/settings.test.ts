import { fireEvent, render } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { bridge } from '../../lib/bridge';
import { HotkeyMap } from '../../lib/hotkeys.svelte';
import { UiStore } from '../../lib/store.svelte';
import { type FakeHost, ManualFrames, installHost, settle, until } from '../../test/fakes';
import MainView from '../../views/MainView.svelte';
import { bindingsToSave, splitKeyRows } from './settings.svelte';

let host: FakeHost;
let l2Fails: boolean;

beforeEach(() => {
  l2Fails = false;
  host = installHost()
    .on('get_hotkeys', () => [])
    .on('get_version', () => 'v')
    .on('get_ui_settings', () => {
      throw 'no settings';
    })
    .on('get_order_settings', () => ({
      default_order_type: 'market',
      default_quantity: 200,
      default_tif: 'GTC',
      default_price_offset: 0.01,
      close_order_type: 'limit',
      close_price_offset: 0.02,
    }))
    .on('get_config', () => ({
      broker_type: 'dxtrade',
      base_url: 'https://dx.test',
      username: 'trader',
      password: '',
      password_saved: true,
      gateway_address: '',
      client_id: null,
      account_id: 'A1',
      allow_live: false,
      auto_connect_broker: true,
    }))
    .on('get_l2_settings', () => {
      if (l2Fails) throw 'keyring locked';
      return {
        remote: 'wss://relay.test/api/ws/l2',
        api_key: '',
        api_key_saved: true,
        protocol: 'ws',
        quic_url: 'quic://relay.test:4433',
        tunnel_quic_url: 'quic://relay.test:4433',
        tunnel_ibkr_host: '',
        broker_tunnel: false,
        luld_enabled: true,
        depth: 10,
        market_data_source: 'ibkr',
      };
    })
    .on('save_config', () => null)
    .on('save_l2_settings', () => null)
    .on('save_hotkeys', () => null)
    .on('save_order_settings', () => null);
});

afterEach(() => {
  document.body.innerHTML = '';
});

async function openDialog(): Promise<{ store: UiStore; box: () => HTMLElement }> {
  const store = new UiStore({ bridge, storage: localStorage, frames: new ManualFrames(), log: () => {} });
  const { container } = render(MainView, { store });
  await settle();
  store.configModalOpen = true;
  await settle();
  return { store, box: () => container.querySelector<HTMLElement>('.backdrop .box')! };
}

const save = (box: HTMLElement) => box.querySelector<HTMLButtonElement>('.actions .save')!;

describe('broker tab', () => {
  it('shows the stored settings with write-only secrets and saves both records', async () => {
    const { box, store } = await openDialog();
    expect(box().querySelector<HTMLInputElement>('.secret')?.value).toBe('');
    expect(box().querySelectorAll('.saved-mark')).toHaveLength(2);
    expect(save(box()).disabled).toBe(false);
    await fireEvent.click(save(box()));
    await until(() => expect(box().querySelector('.status')?.textContent).toBe('Saved'));
    expect(host.callsOf('save_config')).toEqual([
      {
        config: {
          broker_type: 'dxtrade',
          base_url: 'https://dx.test',
          username: 'trader',
          password: '',
          gateway_address: '',
          client_id: null,
          account_id: 'A1',
          allow_live: false,
          auto_connect_broker: true,
        },
      },
    ]);
    expect(host.callsOf('save_l2_settings')).toEqual([
      {
        remote: 'wss://relay.test/api/ws/l2',
        apiKey: '',
        protocol: 'ws',
        quicUrl: 'quic://relay.test:4433',
        tunnelQuicUrl: 'quic://relay.test:4433',
        tunnelIbkrHost: '',
        brokerTunnel: false,
        luldEnabled: true,
        marketDataSource: 'ibkr',
      },
    ]);
    expect(store.brokerType).toBe('dxtrade');
    expect(localStorage.getItem('kestrova2-l2-stats')).toBe('true');
  });

  it('a typed secret is sent once and the field empties again', async () => {
    const { box } = await openDialog();
    const [password, apiKey] = box().querySelectorAll<HTMLInputElement>('.secret');
    await fireEvent.input(password, { target: { value: 'new-pass' } });
    await fireEvent.input(apiKey, { target: { value: 'new-key' } });
    await fireEvent.click(save(box()));
    await until(() => expect(host.callsOf('save_l2_settings')).toHaveLength(1));
    expect(host.callsOf('save_config')[0]).toMatchObject({ config: { password: 'new-pass' } });
    expect(host.callsOf('save_l2_settings')[0]).toMatchObject({ apiKey: 'new-key' });
    await settle();
    expect([...box().querySelectorAll<HTMLInputElement>('.secret')].map((i) => i.value)).toEqual(['', '']);
  });

  it('keeps Save off until both loads answered, says so, and loads again when reopened', async () => {
    l2Fails = true;
    const { box, store } = await openDialog();
    await until(() => expect(box().querySelector('.load-error')).not.toBeNull());
    expect(save(box()).disabled).toBe(true);
    await fireEvent.click(save(box()));
    expect(host.callsOf('save_config')).toEqual([]);

    l2Fails = false;
    store.configModalOpen = false;
    await settle();
    store.configModalOpen = true;
    await until(() => expect(save(box()).disabled).toBe(false));
    expect(box().querySelector('.load-error')).toBeNull();
    expect(host.callsOf('get_config')).toHaveLength(2); // the toolbar's and the dialog's
  });

  it('a failed save shows the core text and leaves the statistics switch unwritten', async () => {
    host.on('save_l2_settings', () => {
      throw 'Failed to write config: disk full';
    });
    const { box } = await openDialog();
    await fireEvent.click(save(box()));
    await until(() =>
      expect(box().querySelector('.status')?.textContent).toBe('Error: Failed to write config: disk full'),
    );
    expect(localStorage.getItem('kestrova2-l2-stats')).toBeNull();
  });
});

describe('placement', () => {
  // jsdom lays nothing out: what keeps the box in place is that it hangs from a fixed top
  // of the backdrop instead of being centred on its own height, which differs per tab.
  function anchor(box: HTMLElement) {
    const backdrop = getComputedStyle(box.parentElement!);
    const own = getComputedStyle(box);
    return {
      align: backdrop.alignItems,
      top: backdrop.paddingTop,
      margin: [own.marginTop, own.marginBottom],
      position: own.position,
      transform: own.transform,
    };
  }

  it('the box stays where it is whichever tab is shown', async () => {
    const { box } = await openDialog();
    const first = anchor(box());
    expect(['flex-start', 'start']).toContain(first.align);
    expect(first.top).toMatch(/^\d+(\.\d+)?(px|vh)$/);
    expect(first.margin).not.toContain('auto');
    for (const tab of box().querySelectorAll<HTMLButtonElement>('.tab')) {
      await fireEvent.click(tab);
      await settle();
      expect(tab.classList.contains('active')).toBe(true);
      expect(anchor(box())).toEqual(first);
    }
  });
});

describe('orders and key tabs', () => {
  it('loads the order settings on first selection and saves them', async () => {
    const { box } = await openDialog();
    const tabs = box().querySelectorAll<HTMLButtonElement>('.tab');
    await fireEvent.click(tabs[1]);
    await settle();
    expect(box().textContent).toContain('Offset from best bid/ask toward fill');
    await fireEvent.click(save(box()));
    await until(() => expect(host.callsOf('save_order_settings')).toHaveLength(1));
    expect(host.callsOf('save_order_settings')[0]).toEqual({
      settings: {
        default_order_type: 'market',
        default_quantity: 200,
        default_tif: 'GTC',
        default_price_offset: 0.01,
        close_order_type: 'limit',
        close_price_offset: 0.02,
      },
    });
  });

  it('never saves the orders tab over settings it could not read', async () => {
    let fail = true;
    const stored = host;
    stored.on('get_order_settings', () => {
      if (fail) throw 'no settings';
      return { default_order_type: 'limit', default_quantity: 5, default_tif: 'DAY', default_price_offset: 0,
        close_order_type: 'market', close_price_offset: 0 };
    });
    const { box, store } = await openDialog();
    await fireEvent.click(box().querySelectorAll<HTMLButtonElement>('.tab')[1]);
    await until(() => expect(box().querySelector('.load-error')).not.toBeNull());
    expect(save(box()).disabled).toBe(true);
    fail = false;
    store.configModalOpen = false;
    await settle();
    store.configModalOpen = true;
    await until(() => expect(save(box()).disabled).toBe(false));
    expect(box().querySelector('.load-error')).toBeNull();
    expect(box().querySelector<HTMLInputElement>('input[type="number"]')?.value).toBe('5');
    expect(host.callsOf('save_order_settings')).toEqual([]);
  });

  it('shows stored order defaults as the order bar takes them', async () => {
    host.on('get_order_settings', () => ({ default_order_type: 'MARKET', default_quantity: 5, default_tif: 'IOC',
      default_price_offset: 0, close_order_type: 'market', close_price_offset: 0 }));
    const { box } = await openDialog();
    await fireEvent.click(box().querySelectorAll<HTMLButtonElement>('.tab')[1]);
    await until(() => expect(save(box()).disabled).toBe(false));
    const [type, tif] = box().querySelectorAll<HTMLSelectElement>('fieldset:first-of-type select');
    expect([type.value, tif.value]).toEqual(['market', 'DAY']);
    await fireEvent.click(save(box()));
    await until(() => expect(host.callsOf('save_order_settings')).toHaveLength(1));
    expect(host.callsOf('save_order_settings')[0]).toMatchObject({
      settings: { default_order_type: 'market', default_tif: 'DAY' },
    });
  });

  it('shows the ten default application keys and saves both tables normalised', async () => {
    host.on('get_hotkeys', () => [
      { key: 'Shift+!', action: 'limit_buy', quantity: 100, price_offset: 0.05 },
      { key: 'F9', action: 'toggle_debug' },
    ]);
    const { box } = await openDialog();
    const tabs = box().querySelectorAll<HTMLButtonElement>('.tab');
    await fireEvent.click(tabs[2]);
    await settle();
    expect(box().querySelectorAll('.keys tbody tr')).toHaveLength(10);
    await fireEvent.click(box().querySelector<HTMLButtonElement>('.add')!);
    await fireEvent.click(save(box()));
    await until(() => expect(host.callsOf('save_hotkeys')).toHaveLength(1));
    const saved = host.callsOf('save_hotkeys')[0].hotkeys as { key: string; action: string }[];
    expect(saved).toHaveLength(11);
    expect(saved[10]).toEqual({ key: '!', action: 'limit_buy', quantity: 100, price_offset: 0.05 });
    expect(saved.some((b) => b.action === 'toggle_debug')).toBe(false);
    expect(host.callsOf('get_hotkeys').length).toBeGreaterThanOrEqual(3); // the reload after the save
  });
});

describe('key rows', () => {
  it('split by action, defaults for unbound application actions, rows without a key dropped', () => {
    const { app, trade } = splitKeyRows([
      { key: 'k', action: 'connect' },
      { key: 'Shift+1', action: 'market_sell', quantity: 5, price_offset: null },
      { key: 'F1', action: 'fill_half_bp' },
    ]);
    expect(app[0]).toEqual({ key: 'k', action: 'connect', quantity: undefined, price_offset: undefined });
    expect(app.map((r) => r.key)).toEqual(['k', 'd', 'o', 'r', 'b', '?', 'l', 'm', 't', 'a']);
    expect(trade).toHaveLength(1);
    const saved = bindingsToSave([...app, { key: '  ', action: 'help' }], [...trade, { key: 'Shift+C', action: 'close_half' }]);
    expect(saved.map((r) => r.key)).toEqual(['k', 'd', 'o', 'r', 'b', '?', 'l', 'm', 't', 'a', '!', 'Shift+C']);
    expect(saved[10]).toEqual({ key: '!', action: 'market_sell', quantity: 5, price_offset: null });
    expect(saved[11]).toEqual({ key: 'Shift+C', action: 'close_half' });
  });

  it('the key map follows a save at once', async () => {
    const keys = new HotkeyMap(bridge);
    host.on('get_hotkeys', () => [{ key: 'Shift+@', action: 'limit_sell' }]);
    await keys.load();
    expect(keys.lookup('@')?.action).toBe('limit_sell');
    host.on('get_hotkeys', () => {
      throw 'gone';
    });
    await keys.load();
    expect(keys.lookup('@')?.action).toBe('limit_sell');
  });
});

// The core says why a settings file that is there is not used, and, once a save has replaced
// it, where that save kept it (or nothing, when the file on disk was mended meanwhile); any
// later write leaves it nothing to say. The status bar and the top of the dialog say what the
// trader's save did: the Broker tab writes twice, and its first write is the one that keeps.
describe('the word about a settings file not used', () => {
  const PATH = '/home/t/.config/kestrova2/config.toml';
  const NOT_USED =
    `Settings file ${PATH} not used: missing field \`base_url\`. Default settings are in use; the next save of ` +
    `the settings keeps that file as ${PATH}.bad and writes the settings in use in its place.`;
  const KEPT =
    `Settings file ${PATH} not used: missing field \`base_url\`. It is kept as ${PATH}.bad; the settings in use ` +
    'are saved in its place.';

  let notice: string | null;
  // Whether the file on disk is one start-up did not use, so that the next write keeps it.
  let fileNotUsed: boolean;
  // A write of the settings as the core does it: the notice says where it kept such a file,
  // else nothing.
  const saved = () => {
    notice = fileNotUsed ? KEPT : null;
    fileNotUsed = false;
    return null;
  };

  beforeEach(() => {
    notice = NOT_USED;
    fileNotUsed = true;
    host
      .on('get_ui_settings', () => ({ splash_timeout_secs: 60, auto_connect_broker: false, settings_notice: notice }))
      .on('save_config', saved)
      .on('save_l2_settings', saved)
      .on('save_order_settings', saved)
      .on('save_hotkeys', saved)
      .on('set_l2_depth', saved);
  });

  const statusBar = () => document.querySelector('.status-bar .depth-status')?.textContent ?? null;
  const dialogWord = (box: HTMLElement) => box.querySelector('.file-notice')?.textContent ?? null;

  async function saveTab(box: () => HTMLElement, tab: number, outcome: RegExp = /^Saved$/): Promise<void> {
    await fireEvent.click(box().querySelectorAll<HTMLButtonElement>('.tab')[tab]);
    await until(() => expect(save(box()).disabled).toBe(false));
    // An earlier save's outcome goes by itself after 2 s: the next outcome is this save's.
    await until(() => expect(box().querySelector('.status')).toBeNull());
    await fireEvent.click(save(box()));
    await until(() => expect(save(box()).textContent).toBe('Save'));
    await until(() => expect(box().querySelector('.status')?.textContent).toMatch(outcome));
  }

  it.each<[string, number, string | null, (() => unknown) | undefined]>([
    ['broker tab', 0, KEPT, undefined],
    ['orders tab', 1, KEPT, undefined],
    ['app keys tab', 2, KEPT, undefined],
    ['broker tab, failing after the settings were written', 0, KEPT, () => {
      throw 'Failed to save API key';
    }],
    ['broker tab, the file mended by hand meanwhile', 0, null, undefined],
  ])('a save from the %s changes both to what that save did', async (name, tab, expected, l2Save) => {
    if (name.includes('mended')) fileNotUsed = false;
    if (l2Save) host.on('save_l2_settings', l2Save);
    const { box } = await openDialog();
    await until(() => expect(statusBar()).toBe(NOT_USED));
    expect(dialogWord(box())).toBe(NOT_USED);
    await saveTab(box, tab, l2Save ? /^Error: / : /^Saved$/);
    expect(dialogWord(box())).toBe(expected);
    expect(statusBar()).toBe(expected);
  });

  it.each<[string, number, number]>([
    ['broker tab, then the broker tab again', 0, 0],
    ['orders tab, then the broker tab', 1, 0],
    ['broker tab, then the app keys tab', 0, 2],
  ])('the next save takes the word away from both: %s', async (_name, first, second) => {
    const { box } = await openDialog();
    await until(() => expect(statusBar()).toBe(NOT_USED));
    await saveTab(box, first);
    expect(dialogWord(box())).toBe(KEPT);
    expect(statusBar()).toBe(KEPT);
    await saveTab(box, second);
    expect(dialogWord(box())).toBeNull();
    expect(statusBar()).toBeNull();
  });

  it('choosing the book depth saves the settings too, and both follow', async () => {
    const { box, store } = await openDialog();
    await until(() => expect(statusBar()).toBe(NOT_USED));
    store.configModalOpen = false;
    await settle();
    const select = document.querySelector<HTMLSelectElement>('.l2-panel .depth-select')!;
    await fireEvent.change(select, { target: { value: '20' } });
    await until(() => expect(statusBar()).toBe(KEPT));
    expect(host.callsOf('set_l2_depth')).toEqual([{ depth: 20 }]);
    store.configModalOpen = true;
    await settle();
    expect(dialogWord(box())).toBe(KEPT);
    store.configModalOpen = false;
    await settle();
    await fireEvent.change(select, { target: { value: '30' } });
    await until(() => expect(statusBar()).toBeNull());
    store.configModalOpen = true;
    await settle();
    expect(dialogWord(box())).toBeNull();
  });

  it('a word that went leaves a newer notice in the status bar', async () => {
    fileNotUsed = false;
    const { box, store } = await openDialog();
    await until(() => expect(statusBar()).toBe(NOT_USED));
    store.showNotice('Feed delayed');
    await fireEvent.click(save(box()));
    await until(() => expect(save(box()).textContent).toBe('Save'));
    await settle();
    expect(dialogWord(box())).toBeNull();
    expect(statusBar()).toBe('Feed delayed');
  });

  it('without a file that is not used, neither says anything, also after a save', async () => {
    notice = null;
    fileNotUsed = false;
    const { box } = await openDialog();
    expect(dialogWord(box())).toBeNull();
    await fireEvent.click(save(box()));
    await until(() => expect(box().querySelector('.status')?.textContent).toBe('Saved'));
    expect(dialogWord(box())).toBeNull();
    expect(statusBar()).toBeNull();
  });
});
