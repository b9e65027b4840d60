// Order-entry rules shared by the order bar, the trading shortcuts and the close buttons:
// the arguments of `place_order`, the quantity check and the price of a closing order.
// Every price the page computes goes through `roundPrice` before it is sent.

import { Commands } from './events';
import { roundPrice } from './formats';
import type { UiStore } from './store.svelte';
import type { DepthUpdatePayload, HotkeyBinding, Instrument, PriceQuote, TradingState } from './types';

export type Side = 'BUY' | 'SELL';
export type OrderType = 'LIMIT' | 'MARKET' | 'STOP_MARKET' | 'STOP_LIMIT';

export const NO_PRICE_FOR_LIMIT = 'No price data available for LIMIT order';
export const BAD_QUANTITY = 'Quantity must be a number above 0';
/** The core's own words for an order asked for without a broker session. */
export const NOT_CONNECTED = 'Not connected';

/** How long the page shows a refusal and a failed order or close. */
export const REFUSAL_MS = 5000;
export const ORDER_ERROR_MS = 8000;

/** The arguments of `place_order` as the core reads them. */
export interface PlaceOrderArgs {
  symbol: string;
  side: Side;
  orderType: OrderType;
  quantity: number;
  price: number | null;
  stopPrice: number | null;
  tif: string;
  [key: string]: unknown;
}

export type Built<T> = { ok: true; args: T } | { ok: false; error: string };

function isNumber(v: unknown): v is number {
  return typeof v === 'number' && Number.isFinite(v);
}

/** A quantity that may be sent: a finite number above zero. */
export function validQuantity(q: unknown): q is number {
  return isNumber(q) && q > 0;
}

/** The instrument's tick size when the trading state knows it. */
export function tickSizeOf(state: TradingState | undefined, symbol: string): number | undefined {
  const wanted = symbol.toUpperCase();
  const list = Array.isArray(state?.instruments) ? state.instruments : [];
  const instrument = list.find((i: Instrument | null) => i?.symbol === wanted);
  const tick = instrument?.priceIncrement;
  return isNumber(tick) && tick > 0 ? tick : undefined;
}

function quoteOf(state: TradingState | undefined, symbol: string): PriceQuote | undefined {
  const prices = state?.prices;
  if (!prices || typeof prices !== 'object') return undefined;
  const q = (prices as Record<string, unknown>)[symbol.toUpperCase()];
  return q !== null && typeof q === 'object' ? (q as PriceQuote) : undefined;
}

/** What an order needs to know about the market of the depth view's symbol. */
export interface MarketView {
  depth: DepthUpdatePayload | undefined;
  state: TradingState | undefined;
  /** The depth view's symbol. */
  l2Symbol: string | undefined;
}

/** Best bid and ask: the shown depth record first, else the trading state's quote. */
export function bestQuotes(m: MarketView, symbol: string): { bid?: number; ask?: number } {
  const quote = quoteOf(m.state, symbol);
  const pick = (fromDepth: unknown, fromQuote: unknown) =>
    isNumber(fromDepth) ? fromDepth : isNumber(fromQuote) ? fromQuote : undefined;
  return { bid: pick(m.depth?.best_bid, quote?.bid), ask: pick(m.depth?.best_ask, quote?.ask) };
}

// ---- order bar ----------------------------------------------------------------------

export interface OrderBarFields {
  side: Side;
  orderType: OrderType;
  quantity: number | null | undefined;
  stop: number | null | undefined;
  price: number | null | undefined;
  tif: string;
}

export const ORDER_TYPES: readonly { label: string; value: OrderType }[] = [
  { label: 'LMT', value: 'LIMIT' },
  { label: 'MKT', value: 'MARKET' },
  { label: 'STP', value: 'STOP_MARKET' },
  { label: 'STP LMT', value: 'STOP_LIMIT' },
];

/** The times in force the order bar offers, and so the only ones a default may name. */
export const TIMES_IN_FORCE: readonly string[] = ['DAY', 'GTC', 'GTX'];

/** What the order bar starts from: the saved order defaults as the bar can send them. */
export interface OrderDefaults {
  orderType: OrderType;
  quantity: number;
  tif: string;
}

export const INITIAL_ORDER_DEFAULTS: OrderDefaults = { orderType: 'LIMIT', quantity: 1, tif: 'DAY' };

/** The saved default order type as the settings store it ("limit" or "market"). */
export function defaultOrderTypeSetting(v: unknown): 'limit' | 'market' {
  return typeof v === 'string' && v.toLowerCase() === 'market' ? 'market' : 'limit';
}

/** A saved time in force the bar does not offer falls back to DAY. */
export function defaultTifSetting(v: unknown): string {
  const tif = typeof v === 'string' ? v.toUpperCase() : '';
  return TIMES_IN_FORCE.includes(tif) ? tif : 'DAY';
}

/** Reads `get_order_settings` (or what a save sent) into the order bar's defaults. */
export function orderDefaultsFrom(reply: unknown): OrderDefaults {
  const r = (reply ?? {}) as Record<string, unknown>;
  return {
    orderType: defaultOrderTypeSetting(r.default_order_type) === 'market' ? 'MARKET' : 'LIMIT',
    quantity: validQuantity(r.default_quantity) ? r.default_quantity : INITIAL_ORDER_DEFAULTS.quantity,
    tif: defaultTifSetting(r.default_tif),
  };
}

/**
 * The bar's fields when the defaults change from `before` to `after`: a field that still
 * holds the old default takes the new one; a field the trader changed keeps its value.
 */
export function followDefaults<F extends Pick<OrderBarFields, 'orderType' | 'quantity' | 'tif'>>(
  fields: F,
  before: OrderDefaults,
  after: OrderDefaults,
): F {
  return {
    ...fields,
    orderType: fields.orderType === before.orderType ? after.orderType : fields.orderType,
    quantity: fields.quantity === before.quantity ? after.quantity : fields.quantity,
    tif: fields.tif === before.tif ? after.tif : fields.tif,
  };
}

export function showsPrice(type: OrderType): boolean {
  return type === 'LIMIT' || type === 'STOP_LIMIT';
}

export function showsStop(type: OrderType): boolean {
  return type === 'STOP_MARKET' || type === 'STOP_LIMIT';
}

/** The order bar's `place_order` arguments; a price or stop of 0 counts as none. */
export function orderBarArgs(symbol: string, f: OrderBarFields): Built<PlaceOrderArgs> {
  if (!validQuantity(f.quantity)) return { ok: false, error: BAD_QUANTITY };
  const given = (v: unknown) => (isNumber(v) && v !== 0 ? v : null);
  return {
    ok: true,
    args: {
      symbol: symbol.toUpperCase(),
      side: f.side,
      orderType: f.orderType,
      quantity: f.quantity,
      price: showsPrice(f.orderType) ? given(f.price) : null,
      stopPrice: showsStop(f.orderType) ? given(f.stop) : null,
      tif: f.tif,
    },
  };
}

// ---- trading shortcuts --------------------------------------------------------------

/** The order of a "limit_buy", "limit_sell", "market_buy" or "market_sell" binding. */
export function hotkeyOrderArgs(binding: HotkeyBinding, symbol: string, m: MarketView): Built<PlaceOrderArgs> {
  const action = binding.action;
  const side: Side = action.includes('buy') ? 'BUY' : 'SELL';
  const orderType: OrderType = action.startsWith('limit') ? 'LIMIT' : 'MARKET';
  const quantity = binding.quantity ?? 1;
  if (!validQuantity(quantity)) return { ok: false, error: BAD_QUANTITY };
  let price: number | null = null;
  if (orderType === 'LIMIT') {
    const quotes = bestQuotes(m, symbol);
    const base = side === 'BUY' ? quotes.bid : quotes.ask;
    if (base === undefined) return { ok: false, error: NO_PRICE_FOR_LIMIT };
    const offset = isNumber(binding.price_offset) ? binding.price_offset : 0;
    price = roundPrice(side === 'BUY' ? base + offset : base - offset, tickSizeOf(m.state, symbol));
  }
  return { ok: true, args: { symbol, side, orderType, quantity, price, stopPrice: null, tif: 'DAY' } };
}

// ---- closing orders -----------------------------------------------------------------

/** The close order settings (`get_order_settings`). */
export interface CloseSettings {
  type: string;
  offset: number;
}

/** A closing order: at market, at a limit price, or not sent at all. */
export type ClosePrice =
  | { kind: 'market' }
  | { kind: 'limit'; price: number }
  | { kind: 'refused'; reason: string };

export type ClosePriceRule = (side: Side, symbol: string) => ClosePrice;

/** The rule of a view that prices nothing: every close goes out at market. */
export const marketCloses: ClosePriceRule = () => ({ kind: 'market' });

function limitClose(quote: number | undefined, side: Side, settings: CloseSettings, m: MarketView, symbol: string): ClosePrice {
  if (quote === undefined) return { kind: 'refused', reason: NO_PRICE_FOR_LIMIT };
  const offset = isNumber(settings.offset) ? settings.offset : 0;
  const raw = side === 'BUY' ? quote + offset : quote - offset;
  return { kind: 'limit', price: roundPrice(raw, tickSizeOf(m.state, symbol)) };
}

/**
 * The main window's rule: the best ask to buy back, the best bid to sell, from the shown
 * depth record when it is the position's symbol, else from the trading state's quote of
 * that symbol; the offset moves the price toward a fill.
 */
export function mainClosePrice(side: Side, symbol: string, settings: CloseSettings, m: MarketView): ClosePrice {
  if (settings.type !== 'limit') return { kind: 'market' };
  const sym = symbol.toUpperCase();
  const fromDepth = m.depth && m.l2Symbol !== undefined && m.l2Symbol.toUpperCase() === sym
    ? side === 'BUY' ? m.depth.best_ask : m.depth.best_bid
    : undefined;
  const quote = quoteOf(m.state, sym);
  const fromState = side === 'BUY' ? quote?.ask : quote?.bid;
  const chosen = isNumber(fromDepth) ? fromDepth : isNumber(fromState) ? fromState : undefined;
  return limitClose(chosen, side, settings, m, sym);
}

/**
 * The positions-and-orders window's rule: only the depth records this window received,
 * and only for the depth view's own symbol.
 */
export function detachedClosePrice(side: Side, symbol: string, settings: CloseSettings, m: MarketView): ClosePrice {
  if (settings.type !== 'limit') return { kind: 'market' };
  const sym = symbol.toUpperCase();
  if (m.l2Symbol === undefined || m.l2Symbol.toUpperCase() !== sym) {
    return { kind: 'refused', reason: NO_PRICE_FOR_LIMIT };
  }
  const quote = side === 'BUY' ? m.depth?.best_ask : m.depth?.best_bid;
  return limitClose(isNumber(quote) ? quote : undefined, side, settings, m, sym);
}

/** Reads `get_order_settings` into close settings; absent values take their defaults. */
export function closeSettingsFrom(reply: unknown, fallbackType: string): CloseSettings {
  const r = (reply ?? {}) as Record<string, unknown>;
  const type = typeof r.close_order_type === 'string' ? r.close_order_type : fallbackType;
  const offset = isNumber(r.close_price_offset) ? r.close_price_offset : 0;
  return { type, offset };
}

/** The side of the order that closes a position of quantity q (0 when absent). */
export function closingSide(quantity: unknown): Side {
  return isNumber(quantity) && quantity > 0 ? 'SELL' : 'BUY';
}

/**
 * Sends a closing order at its price, or shows why it is refused and sends nothing.
 * Gives the command's promise (the caller decides where a failure is shown).
 */
export function sendClose(store: UiStore, symbol: string, fraction: number, price: ClosePrice): Promise<unknown> | undefined {
  if (price.kind === 'refused') {
    store.showOrderError(price.reason, REFUSAL_MS);
    return undefined;
  }
  return store.bridge.invoke(Commands.closeSymbolPosition, {
    symbol,
    fraction,
    price: price.kind === 'limit' ? price.price : null,
  });
}
