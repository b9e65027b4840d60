// The page's one observable state per window. Each window builds its own store; windows
// stay in step only through the core's events.

import { type Bridge, errorText } from './bridge';
import { type BookDoubt, doubtOf, linkBack, linkLost, sameDoubt } from './doubt.svelte';
import { Commands, Events } from './events';
import { textOf } from './formats';
import { ORDER_ERROR_MS } from './orderEntry';
import { CANCEL_SENT_STATUS, isAsSent, reportsSent } from './sentOrders';
import {
  type KeyValueStorage,
  StorageKeys,
  defaultStorage,
  readFlagDefaultOff,
  readFlagDefaultOn,
  writeFlag,
  writeItem,
} from './storage';
import type {
  BrokerConnectionPayload,
  CompanyInfoData,
  DepthTogglePayload,
  DepthUpdatePayload,
  L2ConnectionStatusPayload,
  LuldData,
  LuldUpdatePayload,
  Order,
  OrderRecord,
  SessionOrder,
  ShortLocateRequest,
  TradeEntry,
  TradeUpdatePayload,
  TradingState,
  TradingStatePayload,
  TradingStateSnapshot,
  UiSettings,
} from './types';

/** The most time-and-sales entries the list ever holds. */
export const MAX_TRADES = 200;

/** What the depth view says while its relay feed is lost and connecting again. */
export const L2_RECONNECTING = 'L2 feed lost — reconnecting...';

/** Animation-frame scheduling, replaceable so tests can run frames by hand. */
export interface FrameScheduler {
  request(callback: () => void): number;
  cancel(handle: number): void;
}

export function browserFrames(): FrameScheduler {
  if (typeof requestAnimationFrame === 'function' && typeof cancelAnimationFrame === 'function') {
    return {
      request: (cb) => requestAnimationFrame(() => cb()),
      cancel: (h) => cancelAnimationFrame(h),
    };
  }
  return {
    request: (cb) => setTimeout(cb, 16) as unknown as number,
    cancel: (h) => clearTimeout(h),
  };
}

/** The orders shown as sent since a watch began (UiStore.watchSends). */
export interface SendWatch {
  readonly seen: OrderRecord[];
  stop(): void;
}

export interface StoreDeps {
  bridge: Bridge;
  storage?: KeyValueStorage;
  frames?: FrameScheduler;
  now?: () => number;
  /** Console lines; nothing reads them. */
  log?: (...args: unknown[]) => void;
}

function timeText(o: Order): string {
  return String(o.transactionTime || o.issueTime || '');
}

/**
 * Puts an order whose key `map` does not hold yet into it. An order sent is shown as it was
 * sent until its broker reports it under an id of its own: the broker's first word takes the
 * place (and the first-seen time) of that row, and a row as sent whose broker's word is held
 * already is left out, so the order is listed once from its send to its end.
 */
function addNew(map: Map<string, SessionOrder>, key: string, order: Order, addedAt: number): void {
  const record = order as OrderRecord;
  if (isAsSent(record)) {
    for (const held of map.values()) {
      if (reportsSent(held as OrderRecord, record)) return;
    }
  } else if (textOf(record.clientOrderId) !== undefined) {
    for (const [heldKey, held] of map) {
      if (!reportsSent(record, held as OrderRecord)) continue;
      map.delete(heldKey);
      map.set(key, { ...order, _addedAt: held._addedAt });
      return;
    }
  }
  map.set(key, { ...order, _addedAt: addedAt });
}

/** Merges orders into `map` by chain id (else order id); newer times win, and equal ones. */
function mergeInto(map: Map<string, SessionOrder>, orders: readonly Order[], now: number): void {
  for (const order of orders) {
    if (order === null || typeof order !== 'object') continue;
    const key = textOf(order.orderChainId) ?? textOf(order.orderId);
    if (key === undefined) continue;
    const stored = map.get(key);
    if (!stored) {
      addNew(map, key, order, now);
      continue;
    }
    if (timeText(order) >= timeText(stored)) {
      map.set(key, { ...order, _addedAt: stored._addedAt });
    }
  }
}

function upper(s: string | null | undefined): string {
  return (s ?? '').toUpperCase();
}

/**
 * Whether a depth view announced live with this protocol connects again by itself after a
 * loss: a relay feed does, for as long as its session runs; a TWS API session through the
 * tunnel and the broker's own feed end with their connection.
 */
function reconnectsByItself(protocol: string | undefined): boolean {
  return protocol !== undefined && protocol !== 'broker' && protocol !== 'quic-tunnel';
}

export class UiStore {
  brokerConnected = $state(false);
  brokerAccount = $state<string | undefined>(undefined);
  brokerStatus = $state('Disconnected');
  /** The last connection-status's notice, shown in the status bar until the next one. */
  brokerNotice = $state<string | undefined>(undefined);
  orderError = $state<string | undefined>(undefined);
  tradingState = $state.raw<TradingState | undefined>(undefined);
  l2Connected = $state(false);
  l2Symbol = $state<string | undefined>(undefined);
  l2Protocol = $state<string | undefined>(undefined);
  l2Status = $state('Disconnected');
  depthData = $state.raw<DepthUpdatePayload | undefined>(undefined);
  trades = $state.raw<TradeEntry[]>([]);
  companyInfo = $state.raw<CompanyInfoData | undefined>(undefined);
  dataLevel = $state<string | undefined>(undefined);
  /** The depth view's relay feed was lost and is connecting again. */
  l2Reconnecting = $state(false);
  /** Why the book in `depthData` may not be the relay's; none while it is sure. */
  bookDoubt = $state.raw<BookDoubt | undefined>(undefined);
  depthStatus = $state<string | undefined>(undefined);
  luldData = $state.raw<LuldData | undefined>(undefined);
  borrowStatus = $state<string | undefined>(undefined);
  debugEnabled = $state(false);
  debugLogFile = $state('');
  shortLocateDestinations = $state.raw<string[]>([]);
  shortLocateRequests = $state.raw<ShortLocateRequest[]>([]);
  configModalOpen = $state(false);
  version = $state('');
  brokerType = $state<string | undefined>(undefined);
  showExchanges = $state(true);
  showPriceColors = $state(false);
  showL2Stats = $state(true);
  /**
   * What the core says of the settings file: why one that is there is not used, or where a
   * save kept it. The status bar shows it when it comes; the settings dialog shows it at its top.
   */
  settingsNotice = $state<string | undefined>(undefined);

  /** Every order seen in this page's life; merging redraws nothing by itself. */
  sessionOrders = new Map<string, SessionOrder>();
  /**
   * The chain ids of the orders whose cancel this window has sent, until its command has
   * answered: the core shows the cancel on its way from when it goes out, this window from
   * the trader's press on.
   */
  cancelsSent = $state.raw<ReadonlySet<string>>(new Set());
  /** Who is told of the orders shown as sent, as each state brings them (watchSends). */
  #sendWatches = new Set<SendWatch>();
  /** The account whose orders `sessionOrders` holds; a disconnect does not change it. */
  #ordersAccount: string | undefined = undefined;
  /** Counts the times `sessionOrders` was emptied for another account: a read of the day's
   *  orders asked for before then answers for the earlier account. */
  #ordersEpoch = 0;

  _pendingDepth: DepthUpdatePayload | undefined = undefined;
  /** When `_pendingDepth` came, on this store's clock: its countdown runs from then. */
  _pendingDepthAt = 0;
  _depthRaf: number | undefined = undefined;
  _tradeBuf: TradeEntry[] = [];
  _tradeRaf: number | undefined = undefined;
  _listenersInitialized = false;
  #tradeSeq = 0;
  /** The protocol the depth view was announced live with; none while it is not live. */
  #liveProtocol: string | undefined = undefined;
  /** A depth status that came while the depth view was not live: why it was not. */
  #outageReason: string | undefined = undefined;
  /** Takes the latest notice of showNotice away. */
  #noticeTimer: ReturnType<typeof setTimeout> | undefined = undefined;

  readonly bridge: Bridge;
  readonly #storage: KeyValueStorage | undefined;
  readonly #frames: FrameScheduler;
  readonly #now: () => number;
  readonly #log: (...args: unknown[]) => void;

  constructor(deps: StoreDeps) {
    this.bridge = deps.bridge;
    this.#storage = 'storage' in deps ? deps.storage : defaultStorage();
    this.#frames = deps.frames ?? browserFrames();
    this.#now = deps.now ?? Date.now;
    this.#log = deps.log ?? ((...args) => console.log(...args));
    this.showExchanges = readFlagDefaultOn(this.#storage, StorageKeys.showExchanges);
    this.showPriceColors = readFlagDefaultOff(this.#storage, StorageKeys.showPriceColors);
    this.showL2Stats = readFlagDefaultOn(this.#storage, StorageKeys.l2Stats);
  }

  get storage(): KeyValueStorage | undefined {
    return this.#storage;
  }

  /** This store's clock (ms), which the times it keeps are on. */
  now(): number {
    return this.#now();
  }

  /**
   * The depth view is on screen: live, or its relay feed connecting again with the book it
   * showed kept (the ladder, its statistics and the tape stay where they were).
   */
  get depthShown(): boolean {
    return this.l2Connected || (this.l2Reconnecting && this.depthData !== undefined);
  }

  /** Why the book on screen may not be the relay's; none while it is sure or none is shown. */
  get shownDoubt(): BookDoubt | undefined {
    return this.depthShown && this.depthData !== undefined ? this.bookDoubt : undefined;
  }

  /**
   * The book that prices orders and sides prints: the last one, while it is sure. A book
   * kept or marked not sure prices nothing; the broker's quote, or a refusal, takes its
   * place as when no book is shown.
   */
  get sureDepth(): DepthUpdatePayload | undefined {
    return this.bookDoubt === undefined ? this.depthData : undefined;
  }

  // ---- switches ------------------------------------------------------------------

  toggleExchanges(): void {
    this.showExchanges = !this.showExchanges;
    writeFlag(this.#storage, StorageKeys.showExchanges, this.showExchanges);
  }

  togglePriceColors(): void {
    this.showPriceColors = !this.showPriceColors;
    writeFlag(this.#storage, StorageKeys.showPriceColors, this.showPriceColors);
  }

  /** Used by the settings dialog when it saves its broker tab. */
  setShowL2Stats(on: boolean): void {
    this.showL2Stats = on;
    writeFlag(this.#storage, StorageKeys.l2Stats, on);
  }

  // ---- orders --------------------------------------------------------------------

  /**
   * Shows a notice where the depth status goes and clears it after `ms` unless something
   * replaced it; without `ms` it stays until something replaces it. A newer notice restarts
   * the time, so none is cut short by an older one's.
   */
  showNotice(text: string, ms?: number): void {
    this.depthStatus = text;
    clearTimeout(this.#noticeTimer);
    this.#noticeTimer = undefined;
    if (ms === undefined) return;
    this.#noticeTimer = setTimeout(() => {
      this.#noticeTimer = undefined;
      if (this.depthStatus === text) this.depthStatus = undefined;
    }, ms);
  }

  /**
   * Takes the core's word about the settings file. A new word is shown in the status bar; a
   * word that went leaves the status bar when it is still what the bar shows.
   */
  applySettingsNotice(raw: unknown): void {
    const text = typeof raw === 'string' && raw !== '' ? raw : undefined;
    const before = this.settingsNotice;
    if (text === before) return;
    this.settingsNotice = text;
    if (text !== undefined) {
      this.showNotice(text);
    } else if (before !== undefined && this.depthStatus === before) {
      clearTimeout(this.#noticeTimer);
      this.#noticeTimer = undefined;
      this.depthStatus = undefined;
    }
  }

  /** What the core says now of the settings file: its word, null for none, undefined when it could not be asked. */
  async readSettingsNotice(): Promise<string | null | undefined> {
    try {
      const ui = await this.bridge.invoke<UiSettings>(Commands.getUiSettings);
      const raw = ui?.settings_notice;
      return typeof raw === 'string' && raw !== '' ? raw : null;
    } catch {
      return undefined;
    }
  }

  /**
   * Asks the core again what it says of the settings file: a save may have replaced it.
   * `earlier`: what the core said after an earlier write of the same save. It stands when the
   * core has nothing more to say: the first write kept a file that was not used, and the next
   * one only wrote over the settings in use.
   */
  async refreshSettingsNotice(earlier?: string | null): Promise<void> {
    const said = await this.readSettingsNotice();
    // Not asked: the word stays as it was until the next save asks again.
    if (said === undefined) return;
    this.applySettingsNotice(said ?? earlier);
  }

  /** Shows an order error (status bar) and clears it after `ms` unless another replaced it. */
  showOrderError(text: string, ms: number): void {
    this.orderError = text;
    setTimeout(() => {
      if (this.orderError === text) this.orderError = undefined;
    }, ms);
  }

  /**
   * Whether a cancel of the order is on its way: this window sent it and has no answer yet, or
   * the core shows it so (from its send until the broker's word on it).
   */
  cancelUnderWay(o: OrderRecord): boolean {
    const chain = textOf(o.orderChainId);
    return o.status === CANCEL_SENT_STATUS || (chain !== undefined && this.cancelsSent.has(chain));
  }

  /**
   * Sends a cancel of the order, unless one is on its way already: an order is cancelled once.
   * A refusal shows the broker's reason where order refusals are; the row changes only by the
   * core's word.
   */
  sendCancel(o: OrderRecord): void {
    const chain = textOf(o.orderChainId);
    if (chain === undefined || this.cancelUnderWay(o)) return;
    this.cancelsSent = new Set(this.cancelsSent).add(chain);
    this.bridge
      .invoke(Commands.cancelOrder, { orderChainId: chain })
      .catch((e) => this.showOrderError(errorText(e), ORDER_ERROR_MS))
      .finally(() => {
        const left = new Set(this.cancelsSent);
        left.delete(chain);
        this.cancelsSent = left;
      });
  }

  /**
   * Collects the orders shown as sent that the trading states bring from now on, in the order
   * they come, until stopped: the order entry finds among them the order it sent.
   */
  watchSends(): SendWatch {
    const watch: SendWatch = {
      seen: [],
      stop: () => {
        this.#sendWatches.delete(watch);
      },
    };
    this.#sendWatches.add(watch);
    return watch;
  }

  /** Merges orders into `sessionOrders` by chain id (else order id); newer times win. */
  mergeOrders(orders: readonly Order[]): void {
    mergeInto(this.sessionOrders, orders, this.#now());
  }

  /** Empties the session's orders when they belong to another account than `account`;
   *  whether it did. */
  #ordersBelongTo(account: string | undefined): boolean {
    if (account === undefined || account === this.#ordersAccount) return false;
    this.sessionOrders.clear();
    this.#ordersAccount = account;
    this.#ordersEpoch += 1;
    return true;
  }

  /** Adds the read orders whose keys this window does not hold yet; whether any was added. */
  #addUnseen(read: Map<string, SessionOrder>): boolean {
    let added = false;
    for (const [key, order] of read) {
      if (this.sessionOrders.has(key)) continue;
      addNew(this.sessionOrders, key, order, order._addedAt);
      added = true;
    }
    return added;
  }

  /**
   * Reads the day's orders from the order log (`get_session_orders`, newest logging first)
   * and adds those this window does not hold: the orders of an earlier run of the day, which
   * no event of this run brings. What the core's events brought this window is never older
   * than the log's row of the same order (the core hands an order to the log before it sends
   * it), so the log's word only fills gaps. A read asked for before the orders were emptied
   * for another account is dropped. Called by the main window at start and by every window
   * after each connect, so that every window lists the same orders.
   */
  async loadDayOrders(): Promise<void> {
    const epoch = this.#ordersEpoch;
    let logged: unknown;
    try {
      logged = await this.bridge.invoke<Order[]>(Commands.getSessionOrders);
    } catch {
      return; // the orders the events bring are still shown
    }
    if (epoch !== this.#ordersEpoch || !Array.isArray(logged) || logged.length === 0) return;
    const read = new Map<string, SessionOrder>();
    mergeInto(read, [...(logged as Order[])].reverse(), this.#now());
    // The orders table redraws on a new trading state.
    if (this.#addUnseen(read) && this.tradingState) this.tradingState = { ...this.tradingState };
  }

  // Every trading state is merged as it arrives, whether or not an orders table is shown:
  // an order update may replace the state's list with the one changed order, so a list
  // not merged at once is lost.
  #takeTradingState(state: TradingState | undefined): void {
    if (state && Array.isArray(state.orders)) {
      if (this.#sendWatches.size > 0) {
        const sent = state.orders.filter((o) => o !== null && typeof o === 'object' && isAsSent(o as OrderRecord));
        for (const watch of this.#sendWatches) watch.seen.push(...(sent as OrderRecord[]));
      }
      this.mergeOrders(state.orders);
    }
    this.tradingState = state;
  }

  /**
   * Takes what a window that opens late reads of the session: the reply of
   * `get_trading_state` and the logged orders of `get_session_orders` (newest logging
   * first). An order's versions often carry one time, so the order of the words decides:
   * the orders that events brought meanwhile are newer than both reads and stay as they
   * are; of the rest, the state's word wins over the log's, a later logging over an earlier.
   */
  applyTradingSnapshot(snapshot: TradingStateSnapshot | undefined, logged: readonly Order[] = []): void {
    if (snapshot) {
      this.brokerConnected = snapshot.connected;
      this.brokerAccount = snapshot.account ?? undefined;
      // What events brought before any account was named here is this account's.
      if (this.#ordersAccount === undefined) this.#ordersAccount = this.brokerAccount;
      else this.#ordersBelongTo(this.brokerAccount);
    }
    const state = snapshot?.state ?? undefined;
    const read = new Map<string, SessionOrder>();
    const now = this.#now();
    mergeInto(read, [...logged].reverse(), now);
    if (state && Array.isArray(state.orders)) mergeInto(read, state.orders, now);
    this.#addUnseen(read);
    // The orders table redraws on a new trading state.
    if (state) this.tradingState = state;
    else if (read.size > 0 && this.tradingState) this.tradingState = { ...this.tradingState };
  }

  // ---- depth and trades, coalesced per animation frame ---------------------------

  _classifyTrade(trade: TradeUpdatePayload): TradeEntry {
    const bestBid = this.sureDepth?.best_bid;
    const bestAsk = this.sureDepth?.best_ask;
    let side: TradeEntry['side'] = 'neutral';
    if (bestAsk !== null && bestAsk !== undefined && trade.price >= bestAsk) side = 'buy';
    else if (bestBid !== null && bestBid !== undefined && trade.price <= bestBid) side = 'sell';
    this.#tradeSeq += 1;
    return { ...trade, side, seq: this.#tradeSeq };
  }

  _flushDepth(): void {
    if (this._pendingDepth) {
      this.depthData = this._pendingDepth;
      this.#setDoubt(doubtOf(this._pendingDepth, this._pendingDepthAt));
      this._pendingDepth = undefined;
    }
    this._depthRaf = undefined;
  }

  #setDoubt(doubt: BookDoubt | undefined): void {
    if (!sameDoubt(doubt, this.bookDoubt)) this.bookDoubt = doubt;
  }

  /** Shows at once what waits for the next frame. */
  #flushFrames(): void {
    if (this._depthRaf !== undefined) this.#frames.cancel(this._depthRaf);
    this._flushDepth();
    if (this._tradeRaf !== undefined) this.#frames.cancel(this._tradeRaf);
    this._flushTrades();
  }

  _flushTrades(): void {
    if (this._tradeBuf.length > 0) {
      const fresh = this._tradeBuf.reverse();
      this.trades = fresh.concat(this.trades).slice(0, MAX_TRADES);
      this._tradeBuf = [];
    }
    this._tradeRaf = undefined;
  }

  _scheduleTrades(): void {
    if (this._tradeRaf === undefined) {
      this._tradeRaf = this.#frames.request(() => this._flushTrades());
    }
  }

  _scheduleDepth(): void {
    if (this._depthRaf === undefined) {
      this._depthRaf = this.#frames.request(() => this._flushDepth());
    }
  }

  _bufferTrades(trades: readonly TradeUpdatePayload[]): void {
    for (const t of trades) {
      if (t === null || typeof t !== 'object') continue;
      this._tradeBuf.push(this._classifyTrade(t));
    }
    // While frames do not run (a hidden window) the buffer would grow without end; only
    // the newest entries can ever be shown, so the rest go now.
    if (this._tradeBuf.length > MAX_TRADES) {
      this._tradeBuf = this._tradeBuf.slice(this._tradeBuf.length - MAX_TRADES);
    }
    this._scheduleTrades();
  }

  cancelPendingFrames(): void {
    if (this._depthRaf !== undefined) {
      this.#frames.cancel(this._depthRaf);
      this._depthRaf = undefined;
    }
    this._pendingDepth = undefined;
    if (this._tradeRaf !== undefined) {
      this.#frames.cancel(this._tradeRaf);
      this._tradeRaf = undefined;
    }
    this._tradeBuf = [];
  }

  // ---- short locates -------------------------------------------------------------

  #diag(msg: string): void {
    this.bridge.invoke(Commands.diagLog, { msg }).catch(() => {});
  }

  /** Reads destinations and requests at once; empty lists never replace the current ones. */
  fetchShortLocateState(): Promise<void> {
    this.#diag('fetchShortLocateState() called');
    const destinations = this.bridge
      .invoke<string[]>(Commands.getShortLocateDestinations)
      .then(
        (list) => {
          this.#diag(`get_short_locate_destinations resolved: ${JSON.stringify(list)}`);
          if (Array.isArray(list) && list.length > 0) this.shortLocateDestinations = list;
        },
        (e) => this.#diag(`get_short_locate_destinations REJECTED: ${errorText(e)}`),
      );
    const requests = this.bridge
      .invoke<ShortLocateRequest[]>(Commands.getShortLocateRequests)
      .then(
        (list) => {
          const count = Array.isArray(list) ? list.length : 0;
          this.#diag(`get_short_locate_requests resolved: ${count} items`);
          if (Array.isArray(list) && list.length > 0) this.shortLocateRequests = list;
        },
        (e) => this.#diag(`get_short_locate_requests REJECTED: ${errorText(e)}`),
      );
    return Promise.all([destinations, requests]).then(() => undefined);
  }

  #upsertShortLocate(request: ShortLocateRequest): void {
    if (request === null || typeof request !== 'object') return;
    const i = this.shortLocateRequests.findIndex((r) => r.id === request.id);
    if (i >= 0) {
      const next = this.shortLocateRequests.slice();
      next[i] = request;
      this.shortLocateRequests = next;
    } else {
      this.shortLocateRequests = [request, ...this.shortLocateRequests];
    }
  }

  // ---- event handlers ------------------------------------------------------------

  #applyConnection(p: BrokerConnectionPayload): boolean {
    const wasConnected = this.brokerConnected;
    this.brokerConnected = p.connected === true;
    this.brokerAccount = p.account ?? undefined;
    this.brokerStatus = p.status;
    this.brokerNotice = typeof p.notice === 'string' && p.notice !== '' ? p.notice : undefined;
    return !wasConnected && this.brokerConnected;
  }

  #refetchShortLocates(): void {
    this.shortLocateRequests = [];
    void this.fetchShortLocateState();
  }

  _onConnectionStatus(p: BrokerConnectionPayload): void {
    if (p === null || typeof p !== 'object') return;
    const prevConnected = this.brokerConnected;
    const prevAccount = this.brokerAccount;
    this.#log('[DIAG] connection-status:', p, 'prev connected:', prevConnected, 'prev account:', prevAccount);
    const rising = this.#applyConnection(p);
    // A reconnect to the same account keeps the session's orders.
    const otherAccount = this.#ordersBelongTo(this.brokerAccount);
    if (rising) this.#refetchShortLocates();
    // The day's orders of the session's account, the earlier runs' included.
    if (this.brokerConnected && (rising || otherAccount)) void this.loadDayOrders();
  }

  _onLocatorConnectionStatus(p: BrokerConnectionPayload): void {
    if (p === null || typeof p !== 'object') return;
    if (this.#applyConnection(p)) this.#refetchShortLocates();
  }

  _onStateUpdate(p: TradingStatePayload): void {
    if (p === null || typeof p !== 'object') return;
    const state = p.state;
    this.#takeTradingState(state);
    if (!this.l2Symbol || !state || !Array.isArray(state.instruments)) return;
    const symbol = this.l2Symbol.toUpperCase();
    const instrument = state.instruments.find((i) => i?.symbol === symbol);
    const fields = instrument?.additionalFields;
    if (!fields || typeof fields !== 'object') return;
    const entry = Object.entries(fields).find(([k]) => k.includes('EASY_TO_BORROW'));
    if (entry) this.borrowStatus = String(entry[1]) === 'true' ? 'ETB' : 'HTB';
  }

  _onShortLocateUpdate(p: ShortLocateRequest, diag: boolean): void {
    if (diag) {
      this.#log('[DIAG] short-locate-update:', p?.id, p?.symbol, p?.status);
    }
    this.#upsertShortLocate(p);
    if (diag) this.#log('[DIAG] shortLocateRequests now:', this.shortLocateRequests.length);
  }

  _onShortLocateDestinations(p: string[], diag: boolean): void {
    if (diag) this.#log('[DIAG] short-locate-destinations event:', p);
    if (Array.isArray(p)) this.shortLocateDestinations = p;
  }

  _onL2ConnectionStatus(p: L2ConnectionStatusPayload): void {
    if (p === null || typeof p !== 'object') return;
    const wasLive = this.l2Connected ? { symbol: this.l2Symbol, protocol: this.#liveProtocol } : undefined;
    const connected = p.connected === true;
    // The live view of this symbol lost its relay feed, which keeps trying. A set-up that
    // failed says so with a "level" of null.
    const reconnecting =
      !connected &&
      wasLive !== undefined &&
      !!p.symbol &&
      p.symbol === wasLive.symbol &&
      reconnectsByItself(wasLive.protocol) &&
      p.level !== null;
    // A book is blank only when there is none to show: the one a relay feed showed stays
    // while it connects again and once it is back, marked not sure until a depth-update
    // says otherwise; so do the prints, which are real. Another symbol, an end or a
    // set-up that failed starts afresh.
    const keep = reconnecting || (connected && this.l2Reconnecting && !!p.symbol && p.symbol === this.l2Symbol);
    if (keep) this.#flushFrames();
    this.cancelPendingFrames();
    if (!keep) {
      this.depthData = undefined;
      this.bookDoubt = undefined;
      this.trades = [];
    } else if (this.depthData !== undefined) {
      const before = this.bookDoubt;
      this.bookDoubt = reconnecting ? linkLost(before) : before && linkBack(before);
    }
    this.l2Connected = connected;
    this.l2Symbol = p.symbol ?? undefined;
    this.l2Protocol = p.protocol ?? undefined;
    if (this.l2Connected) {
      const level = p.level ?? 'l2';
      this.dataLevel = level;
      this.l2Status = `${upper(p.protocol)}: ${level.toUpperCase()} Connected`;
      this.l2Reconnecting = false;
      this.#liveProtocol = this.l2Protocol;
      // Live again: why it was not is over.
      if (this.depthStatus !== undefined && this.depthStatus === this.#outageReason) this.depthStatus = undefined;
      this.#outageReason = undefined;
    } else {
      this.dataLevel = undefined;
      this.l2Reconnecting = reconnecting;
      this.#liveProtocol = undefined;
      this.l2Status = this.l2Reconnecting ? L2_RECONNECTING : p.symbol ? 'L2 unavailable' : 'Disconnected';
    }
    if (p.symbol) writeItem(this.#storage, StorageKeys.lastSymbol, p.symbol);
  }

  _onDepthStatus(p: string | null): void {
    this.depthStatus = p ? String(p) : undefined;
    this.#outageReason = this.l2Connected ? undefined : this.depthStatus;
  }

  _onDepthToggle(p: DepthTogglePayload): void {
    const level = p?.level ?? 'l2';
    this.dataLevel = level;
    this.l2Status = `${upper(this.l2Protocol)}: ${level.toUpperCase()} Connected`;
    if (level === 'l1') this.cancelPendingFrames();
  }

  _onDepthUpdate(p: DepthUpdatePayload): void {
    if (p === null || typeof p !== 'object') return;
    this._pendingDepth = p;
    this._pendingDepthAt = this.#now();
    this._scheduleDepth();
  }

  _onLuldUpdate(p: LuldUpdatePayload): void {
    if (p === null || typeof p !== 'object') return;
    this.luldData = { limitUp: p.limit_up, limitDown: p.limit_down };
  }

  /** Registers the twelve listeners of the main and positions-and-orders views. */
  initListeners(): void {
    if (this._listenersInitialized) return;
    this._listenersInitialized = true;
    const on = <T>(name: string, fn: (p: T) => void) => this.bridge.listen<T>(name, fn);
    on<BrokerConnectionPayload>(Events.connectionStatus, (p) => this._onConnectionStatus(p));
    on<TradingStatePayload>(Events.stateUpdate, (p) => this._onStateUpdate(p));
    on<ShortLocateRequest>(Events.shortLocateUpdate, (p) => this._onShortLocateUpdate(p, true));
    on<string[]>(Events.shortLocateDestinations, (p) => this._onShortLocateDestinations(p, true));
    on<L2ConnectionStatusPayload>(Events.l2ConnectionStatus, (p) => this._onL2ConnectionStatus(p));
    on<DepthUpdatePayload>(Events.depthUpdate, (p) => this._onDepthUpdate(p));
    on<TradeUpdatePayload[]>(Events.tradesBatch, (p) => {
      if (Array.isArray(p)) this._bufferTrades(p);
    });
    on<TradeUpdatePayload>(Events.tradeUpdate, (p) => this._bufferTrades([p]));
    on<string | null>(Events.depthStatus, (p) => this._onDepthStatus(p));
    on<DepthTogglePayload>(Events.depthToggle, (p) => this._onDepthToggle(p));
    on<CompanyInfoData>(Events.companyInfo, (p) => {
      this.companyInfo = p ?? undefined;
    });
    on<LuldUpdatePayload>(Events.luldUpdate, (p) => this._onLuldUpdate(p));
  }

  /** Registers the three listeners of the short-locate view. */
  initLocatorListeners(): void {
    if (this._listenersInitialized) return;
    this._listenersInitialized = true;
    this.bridge.listen<BrokerConnectionPayload>(Events.connectionStatus, (p) =>
      this._onLocatorConnectionStatus(p),
    );
    this.bridge.listen<ShortLocateRequest>(Events.shortLocateUpdate, (p) =>
      this._onShortLocateUpdate(p, false),
    );
    this.bridge.listen<string[]>(Events.shortLocateDestinations, (p) =>
      this._onShortLocateDestinations(p, false),
    );
  }
}
