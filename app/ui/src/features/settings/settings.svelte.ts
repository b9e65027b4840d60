// The settings dialog's state: what it loaded, what the user typed, and the saves of its
// four tabs. It lives as long as the main view, so edits survive closing the dialog.
//
// Secrets are write-only: the core never sends the stored password or API key back, only
// whether one is stored; an empty field on save keeps the stored secret.

import { type Bridge, errorText } from '../../lib/bridge';
import { Commands } from '../../lib/events';
import type { HotkeyMap } from '../../lib/hotkeys.svelte';
import { defaultAppKeys, normalizeKey } from '../../lib/keys';
import { defaultOrderTypeSetting, defaultTifSetting } from '../../lib/orderEntry';
import { StorageKeys, readFlagDefaultOn } from '../../lib/storage';
import type { UiStore } from '../../lib/store.svelte';
import type { ConfigReply, HotkeyBinding, L2SettingsReply, OrderSettings } from '../../lib/types';

export type SettingsTab = 'broker' | 'orders' | 'app-hotkeys' | 'trade-hotkeys';

export const APP_ACTIONS: readonly { value: string; label: string }[] = [
  { value: 'connect', label: 'Connect broker' },
  { value: 'disconnect', label: 'Disconnect broker' },
  { value: 'toggle_orders', label: 'Toggle positions/orders' },
  { value: 'toggle_locates', label: 'Toggle Short Locates' },
  { value: 'toggle_detached', label: 'Detached Pos/Orders' },
  { value: 'toggle_compact', label: 'Cycle Layout' },
  { value: 'toggle_aot', label: 'Always On Top' },
  { value: 'toggle_depth', label: 'Toggle Depth (L1/L2)' },
  { value: 'refresh', label: 'Refresh' },
  { value: 'help', label: 'Show hotkeys' },
  { value: 'config', label: 'Settings' },
  { value: 'close', label: 'Close window' },
];

export const TRADE_ACTIONS: readonly { value: string; label: string }[] = [
  { value: 'limit_buy', label: 'Limit Buy' },
  { value: 'limit_sell', label: 'Limit Sell' },
  { value: 'market_buy', label: 'Market Buy' },
  { value: 'market_sell', label: 'Market Sell' },
  { value: 'close_position', label: 'Close Position' },
  { value: 'close_half', label: 'Close Half' },
];

const appActionSet = new Set(APP_ACTIONS.map((a) => a.value));
const tradeActionSet = new Set(TRADE_ACTIONS.map((a) => a.value));

/** A key row as the tables edit it; members never set stay absent. */
export interface KeyRow {
  key: string;
  action: string;
  quantity?: number | null;
  price_offset?: number | null;
}

export const LOAD_FAILED = 'Could not load the saved settings; Save is off until they load.';

function textOr(v: unknown, fallback = ''): string {
  return typeof v === 'string' ? v : fallback;
}
function flagOr(v: unknown, fallback = false): boolean {
  return typeof v === 'boolean' ? v : fallback;
}
function numberOr<T>(v: unknown, fallback: T): number | T {
  return typeof v === 'number' && Number.isFinite(v) ? v : fallback;
}

/** A number field's value as sent: a number, or null when the field is empty. */
function fieldNumber(v: number | null | undefined): number | null {
  return typeof v === 'number' && Number.isFinite(v) ? v : null;
}

/** The two key tables from the stored bindings. */
export function splitKeyRows(bindings: readonly HotkeyBinding[]): { app: KeyRow[]; trade: KeyRow[] } {
  const rows: KeyRow[] = bindings.map((b) => ({
    key: b.key,
    action: b.action,
    quantity: b.quantity,
    price_offset: b.price_offset,
  }));
  const app = rows.filter((r) => appActionSet.has(r.action));
  const bound = new Set(app.map((r) => r.action));
  for (const d of defaultAppKeys) {
    if (appActionSet.has(d.action) && !bound.has(d.action)) app.push({ key: d.key, action: d.action });
  }
  return { app, trade: rows.filter((r) => tradeActionSet.has(r.action)) };
}

/** The bindings a save from a key tab writes: rows with a key, keys normalised. */
export function bindingsToSave(app: readonly KeyRow[], trade: readonly KeyRow[]): KeyRow[] {
  return [...app, ...trade]
    .filter((r) => r.key.trim() !== '')
    .map((r) => {
      const out: KeyRow = { key: normalizeKey(r.key), action: r.action };
      if (r.quantity !== undefined) out.quantity = fieldNumber(r.quantity);
      if (r.price_offset !== undefined) out.price_offset = fieldNumber(r.price_offset);
      return out;
    });
}

export class SettingsState {
  tab = $state<SettingsTab>('broker');

  // Broker
  brokerType = $state('dxtrade');
  url = $state('');
  username = $state('');
  password = $state('');
  passwordSaved = $state(false);
  gateway = $state('');
  clientId = $state<number | null | undefined>(null);
  accountId = $state('');
  allowLive = $state(false);
  autoConnect = $state(false);

  // Market data
  marketDataSource = $state('ibkr');
  remote = $state('');
  apiKey = $state('');
  apiKeySaved = $state(false);
  protocol = $state('quic');
  quicUrl = $state('');
  tunnelQuicUrl = $state('');
  tunnelIbkrHost = $state('');
  brokerTunnel = $state(false);
  luldEnabled = $state(false);
  l2Stats = $state(true);

  // Orders
  defaultOrderType = $state('limit');
  defaultQuantity = $state<number | null | undefined>(1);
  defaultTif = $state('DAY');
  defaultPriceOffset = $state<number | null | undefined>(0);
  closeOrderType = $state('limit');
  closePriceOffset = $state<number | null | undefined>(0);
  orderSettingsLoaded = $state(false);

  // Keys
  appRows = $state<KeyRow[]>([]);
  tradeRows = $state<KeyRow[]>([]);
  keyRowsLoaded = $state(false);

  passwordShown = $state(false);
  apiKeyShown = $state(false);
  saving = $state(false);
  status = $state('');

  configLoaded = $state(false);
  l2Loaded = $state(false);
  // Which loads failed, shown in their tab until a later try succeeds.
  loadFailed = $state({ broker: false, orders: false, keys: false });

  readonly #bridge: Bridge;
  readonly #store: UiStore;
  readonly #keys: HotkeyMap;
  readonly #onOrdersSaved: (saved: OrderSettings) => void;
  #loading: Promise<void> | undefined;
  /** What the core said of the settings file after the first write of the save under way. */
  #firstWriteWord: string | null | undefined;

  /** `onOrdersSaved` hears the order settings each successful save wrote. */
  constructor(store: UiStore, keys: HotkeyMap, onOrdersSaved: (saved: OrderSettings) => void = () => {}) {
    this.#store = store;
    this.#bridge = store.bridge;
    this.#keys = keys;
    this.#onOrdersSaved = onOrdersSaved;
    this.l2Stats = readFlagDefaultOn(store.storage, StorageKeys.l2Stats);
  }

  /** Save on the Broker tab needs both loads: it must never write defaults over unread settings. */
  get brokerReady(): boolean {
    return this.configLoaded && this.l2Loaded;
  }

  /** A tab's save writes only what was read first. */
  tabReady(tab: SettingsTab): boolean {
    if (tab === 'broker') return this.brokerReady;
    if (tab === 'orders') return this.orderSettingsLoaded;
    return this.keyRowsLoaded;
  }

  tabLoadFailed(tab: SettingsTab): boolean {
    return tab === 'broker' ? this.loadFailed.broker : tab === 'orders' ? this.loadFailed.orders : this.loadFailed.keys;
  }

  /** Loads what has not loaded yet: at creation and whenever the dialog opens. */
  ensureLoaded(): Promise<void> {
    if (!this.brokerReady) {
      this.#loading ??= this.#loadBroker().finally(() => {
        this.#loading = undefined;
      });
    }
    const current = this.#loadTab(this.tab);
    return Promise.all([this.#loading, current]).then(() => undefined);
  }

  async #loadBroker(): Promise<void> {
    let failed = false;
    if (!this.configLoaded) {
      try {
        this.#applyConfig(await this.#bridge.invoke<ConfigReply>(Commands.getConfig));
        this.configLoaded = true;
      } catch {
        failed = true;
      }
    }
    if (!this.l2Loaded) {
      try {
        this.#applyL2(await this.#bridge.invoke<L2SettingsReply>(Commands.getL2Settings));
        this.l2Loaded = true;
      } catch {
        failed = true;
      }
    }
    this.loadFailed.broker = failed;
  }

  #applyConfig(raw: ConfigReply | null): void {
    const c = raw ?? {};
    this.brokerType = textOr(c.broker_type, 'dxtrade');
    this.url = textOr(c.base_url);
    this.username = textOr(c.username);
    this.password = '';
    this.passwordSaved = c.password_saved === true;
    this.gateway = textOr(c.gateway_address);
    this.clientId = numberOr(c.client_id, null);
    this.accountId = textOr(c.account_id);
    this.allowLive = flagOr(c.allow_live);
    this.autoConnect = flagOr(c.auto_connect_broker);
  }

  #applyL2(raw: L2SettingsReply | null): void {
    const l = raw ?? {};
    this.marketDataSource = textOr(l.market_data_source, 'ibkr');
    this.remote = textOr(l.remote);
    this.apiKey = '';
    this.apiKeySaved = l.api_key_saved === true;
    this.protocol = textOr(l.protocol, 'quic');
    this.quicUrl = textOr(l.quic_url);
    this.tunnelQuicUrl = textOr(l.tunnel_quic_url);
    this.tunnelIbkrHost = textOr(l.tunnel_ibkr_host);
    this.brokerTunnel = flagOr(l.broker_tunnel);
    this.luldEnabled = flagOr(l.luld_enabled);
  }

  selectTab(tab: SettingsTab): Promise<void> {
    this.tab = tab;
    return this.#loadTab(tab);
  }

  // A failed load is tried again at the next selection of its tab or opening of the dialog.
  async #loadTab(tab: SettingsTab): Promise<void> {
    if (tab === 'orders' && !this.orderSettingsLoaded) {
      try {
        const o = (await this.#bridge.invoke<OrderSettings>(Commands.getOrderSettings)) ?? {};
        // Shown as the order bar takes them: its order types and times in force only.
        this.defaultOrderType = defaultOrderTypeSetting(o.default_order_type);
        this.defaultQuantity = numberOr(o.default_quantity, 1);
        this.defaultTif = defaultTifSetting(o.default_tif);
        this.defaultPriceOffset = numberOr(o.default_price_offset, 0);
        this.closeOrderType = textOr(o.close_order_type, 'market');
        this.closePriceOffset = numberOr(o.close_price_offset, 0);
        this.orderSettingsLoaded = true;
        this.loadFailed.orders = false;
      } catch {
        this.loadFailed.orders = true;
      }
    } else if ((tab === 'app-hotkeys' || tab === 'trade-hotkeys') && !this.keyRowsLoaded) {
      try {
        const bindings = await this.#bridge.invoke<HotkeyBinding[]>(Commands.getHotkeys);
        const { app, trade } = splitKeyRows(Array.isArray(bindings) ? bindings : []);
        this.appRows = app;
        this.tradeRows = trade;
        this.keyRowsLoaded = true;
        this.loadFailed.keys = false;
      } catch {
        this.loadFailed.keys = true;
      }
    }
  }

  async save(): Promise<void> {
    if (this.saving) return;
    if (!this.tabReady(this.tab)) return;
    this.saving = true;
    this.status = '';
    this.#firstWriteWord = undefined;
    try {
      if (this.tab === 'broker') await this.#saveBroker();
      else if (this.tab === 'orders') await this.#saveOrders();
      else await this.#saveKeys();
      this.status = 'Saved';
      setTimeout(() => {
        this.status = '';
      }, 2000);
    } catch (e) {
      this.status = `Error: ${errorText(e)}`;
    }
    // A save, even one that failed halfway, may have replaced a settings file that was not used.
    await this.#store.refreshSettingsNotice(this.#firstWriteWord);
    this.saving = false;
  }

  async #saveBroker(): Promise<void> {
    const password = this.password;
    await this.#bridge.invoke(Commands.saveConfig, {
      config: {
        broker_type: this.brokerType,
        base_url: this.url,
        username: this.username,
        password,
        gateway_address: this.gateway,
        client_id: fieldNumber(this.clientId),
        account_id: this.accountId,
        allow_live: this.allowLive,
        auto_connect_broker: this.autoConnect,
      },
    });
    // The Broker tab writes the settings twice. Where the first write kept a settings file that
    // was not used is what this save did; the second write has nothing to add to it.
    this.#firstWriteWord = await this.#store.readSettingsNotice();
    if (password !== '') {
      this.password = '';
      this.passwordSaved = true;
    }
    this.#store.brokerType = this.brokerType;
    const apiKey = this.apiKey;
    await this.#bridge.invoke(Commands.saveL2Settings, {
      remote: this.remote,
      apiKey,
      protocol: this.protocol,
      quicUrl: this.quicUrl,
      tunnelQuicUrl: this.tunnelQuicUrl,
      tunnelIbkrHost: this.tunnelIbkrHost,
      brokerTunnel: this.brokerTunnel,
      luldEnabled: this.luldEnabled,
      marketDataSource: this.marketDataSource,
    });
    if (apiKey !== '') {
      this.apiKey = '';
      this.apiKeySaved = true;
    }
    this.#store.setShowL2Stats(this.l2Stats);
  }

  async #saveOrders(): Promise<void> {
    const settings = {
      default_order_type: this.defaultOrderType,
      default_quantity: fieldNumber(this.defaultQuantity),
      default_tif: this.defaultTif,
      default_price_offset: fieldNumber(this.defaultPriceOffset),
      close_order_type: this.closeOrderType,
      close_price_offset: fieldNumber(this.closePriceOffset),
    };
    await this.#bridge.invoke(Commands.saveOrderSettings, { settings });
    this.#onOrdersSaved(settings);
  }

  async #saveKeys(): Promise<void> {
    await this.#bridge.invoke(Commands.saveHotkeys, { hotkeys: bindingsToSave(this.appRows, this.tradeRows) });
    await this.#keys.load();
  }

  addAppRow(): void {
    this.appRows = [...this.appRows, { key: '', action: 'connect' }];
  }
  addTradeRow(): void {
    this.tradeRows = [...this.tradeRows, { key: '', action: 'limit_buy' }];
  }
  removeAppRow(i: number): void {
    this.appRows = this.appRows.filter((_, j) => j !== i);
  }
  removeTradeRow(i: number): void {
    this.tradeRows = this.tradeRows.filter((_, j) => j !== i);
  }
}
