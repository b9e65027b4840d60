// Records as the core sends them. Payload records keep the core's snake_case keys,
// broker records their camelCase keys; nearly everything may be absent or null.

export type Opt<T> = T | null | undefined;

export interface BrokerConnectionPayload {
  connected: boolean;
  account: string | null;
  status: string;
}

export interface Instrument {
  symbol?: Opt<string>;
  additionalFields?: Opt<Record<string, string>>;
  [key: string]: unknown;
}

export interface Order {
  orderId?: Opt<string | number>;
  orderChainId?: Opt<string | number>;
  transactionTime?: Opt<string>;
  issueTime?: Opt<string>;
  [key: string]: unknown;
}

/** An order kept in `sessionOrders`: as received, plus when its key first appeared. */
export type SessionOrder = Order & { _addedAt: number };

/** The JSON form of the core's trading state. */
export interface TradingState {
  current_account?: Opt<string>;
  accounts?: Opt<Record<string, unknown>[]>;
  metrics?: Opt<Record<string, unknown>>;
  positions?: Opt<Record<string, unknown>[]>;
  orders?: Opt<Order[]>;
  instruments?: Opt<Instrument[]>;
  prices?: Opt<Record<string, unknown>>;
  connected?: Opt<boolean>;
  status?: Opt<string>;
  short_locate_requests?: Opt<ShortLocateRequest[]>;
  [key: string]: unknown;
}

export interface TradingStatePayload {
  state: TradingState;
}

export interface ShortLocateRequest {
  id: string;
  symbol?: Opt<string>;
  requestedQuantity?: Opt<number>;
  destination?: Opt<string>;
  status?: Opt<string>;
  quote?: Opt<Record<string, unknown>>;
  createdAt?: Opt<string>;
  [key: string]: unknown;
}

export interface AggregatedLevel {
  price: number;
  [key: string]: unknown;
}

export interface DepthUpdatePayload {
  bids: AggregatedLevel[];
  asks: AggregatedLevel[];
  spread?: Opt<number>;
  best_bid: Opt<number>;
  best_ask: Opt<number>;
  update_count?: Opt<number>;
  [key: string]: unknown;
}

export interface TradeUpdatePayload {
  time: string;
  price: number;
  size: number;
  exchange: string;
}

export type TradeSide = 'buy' | 'sell' | 'neutral';
export type TradeEntry = TradeUpdatePayload & { side: TradeSide };

export interface L2ConnectionStatusPayload {
  connected: boolean;
  symbol: string | null;
  protocol: string | null;
  level: string | null;
}

export interface DepthTogglePayload {
  level: string | null;
}

export interface CompanyInfoData {
  long_name?: Opt<string>;
  industry?: Opt<string>;
  category?: Opt<string>;
}

export interface LuldUpdatePayload {
  symbol?: Opt<string>;
  limit_up: number;
  limit_down: number;
  indicator?: unknown;
}

export interface LuldData {
  limitUp: number;
  limitDown: number;
}

/** Result of `get_trading_state`. */
export interface TradingStateSnapshot {
  connected: boolean;
  account: string | null;
  state: TradingState | null;
}

export interface ToggleDebugResult {
  enabled: boolean;
  log_file: string;
}
