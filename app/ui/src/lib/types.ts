// Records as the core sends them. Payload records keep the core's snake_case keys,
// broker records their camelCase keys; nearly everything may be absent or null.

export type Opt<T> = T | null | undefined;

export interface BrokerConnectionPayload {
  connected: boolean;
  account: string | null;
  status: string;
  /** What the trader must know of the session beside its status (absent for none). */
  notice?: string | null;
}

export interface Instrument {
  symbol?: Opt<string>;
  /** Tick size. */
  priceIncrement?: Opt<number>;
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
  total_size?: Opt<number>;
  /** [exchange, size] pairs, largest first. */
  exchanges?: Opt<[string, number][]>;
  [key: string]: unknown;
}

export interface DepthUpdatePayload {
  bids: AggregatedLevel[];
  asks: AggregatedLevel[];
  spread?: Opt<number>;
  best_bid: Opt<number>;
  best_ask: Opt<number>;
  update_count?: Opt<number>;
  pressure?: Opt<number>;
  pressure_z?: Opt<number>;
  cum100?: Opt<number>;
  cum5?: Opt<number>;
  upticks?: Opt<number>;
  downticks?: Opt<number>;
  total_volume?: Opt<number>;
  vwap?: Opt<number>;
  /** false: the levels may not be the relay's book. Absent (older producers, the broker's
   *  own depth) counts as sure. */
  sure?: Opt<boolean>;
  /** Why not, while "sure" is false. */
  doubt?: Opt<DepthDoubtPayload>;
  [key: string]: unknown;
}

export interface DepthDoubtPayload {
  /** What happened ("812 updates lost"). */
  what?: Opt<string>;
  /** What the program is doing about it ("fetching the relay's book again"). */
  doing?: Opt<string>;
  /** From the event's sending until the next fetch of the relay's book; null: under way now, or none planned. */
  next_try_ms?: Opt<number>;
  /** The levels are the last book that was sure, held. */
  last_sure?: Opt<boolean>;
}

export interface TradeUpdatePayload {
  time: string;
  price: number;
  size: number;
  exchange: string;
}

export type TradeSide = 'buy' | 'sell' | 'neutral';
/**
 * One print as the tape shows it. `seq` numbers the prints this page has seen, so a row
 * keeps its key while newer prints push it down.
 */
export type TradeEntry = TradeUpdatePayload & { side: TradeSide; seq: number };

export interface L2ConnectionStatusPayload {
  connected: boolean;
  symbol: string | null;
  protocol: string | null;
  /** On an end: absent, or null after a symbol whose depth could not be opened. */
  level?: string | null;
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

export interface OrderLeg {
  instrument?: Opt<string>;
  positionEffect?: Opt<string>;
  [key: string]: unknown;
}

/** The order members the tables read. */
export interface OrderRecord extends Order {
  /** The id the order was sent under (the broker's reports of it carry it). */
  clientOrderId?: Opt<string | number>;
  /** The Interactive Brokers client id that placed it. */
  clientId?: Opt<number>;
  instrument?: Opt<string>;
  side?: Opt<string>;
  type?: Opt<string>;
  quantity?: Opt<number>;
  limitPrice?: Opt<number>;
  averagePrice?: Opt<number>;
  filledQuantity?: Opt<number>;
  status?: Opt<string>;
  rejectReason?: Opt<string>;
  legs?: Opt<OrderLeg[]>;
}

export interface Position {
  symbol?: Opt<string>;
  quantity?: Opt<number>;
  costBasis?: Opt<number>;
  cost?: Opt<number>;
  positionKey?: Opt<{ positionCode?: Opt<string>; instrumentId?: Opt<string> }>;
  [key: string]: unknown;
}

export interface Account {
  id?: Opt<string>;
  accountCode?: Opt<string>;
  paperMoney?: Opt<boolean>;
  [key: string]: unknown;
}

export interface AccountMetrics {
  equity?: Opt<number>;
  stockBuyingPower?: Opt<number>;
  availableFunds?: Opt<number>;
  openPl?: Opt<number>;
  dayClosedPl?: Opt<number>;
  [key: string]: unknown;
}

export interface PriceQuote {
  bid?: Opt<number>;
  ask?: Opt<number>;
  [key: string]: unknown;
}

/** A key binding as the core stores it (snake_case keys). */
export interface HotkeyBinding {
  key: string;
  action: string;
  quantity?: Opt<number>;
  price_offset?: Opt<number>;
}

export interface UiSettings {
  splash_timeout_secs?: Opt<number>;
  theme?: Opt<string>;
  auto_connect_broker?: Opt<boolean>;
  /** Why the settings file, when there is one, is not used, or where a save kept it. */
  settings_notice?: Opt<string>;
}

export interface OrderSettings {
  default_order_type?: Opt<string>;
  default_quantity?: Opt<number>;
  default_tif?: Opt<string>;
  default_price_offset?: Opt<number>;
  close_order_type?: Opt<string>;
  close_price_offset?: Opt<number>;
}

/** Result of `get_config`; the password never comes back, only whether one is stored. */
export interface ConfigReply {
  broker_type?: Opt<string>;
  base_url?: Opt<string>;
  username?: Opt<string>;
  password?: Opt<string>;
  gateway_address?: Opt<string>;
  client_id?: Opt<number>;
  account_id?: Opt<string>;
  allow_live?: Opt<boolean>;
  theme?: Opt<string>;
  auto_connect_broker?: Opt<boolean>;
  password_saved?: Opt<boolean>;
}

/** Result of `get_l2_settings`; the API key never comes back, only whether one is stored. */
export interface L2SettingsReply {
  remote?: Opt<string>;
  api_key?: Opt<string>;
  api_key_saved?: Opt<boolean>;
  protocol?: Opt<string>;
  quic_url?: Opt<string>;
  tunnel_quic_url?: Opt<string>;
  tunnel_ibkr_host?: Opt<string>;
  broker_tunnel?: Opt<boolean>;
  luld_enabled?: Opt<boolean>;
  depth?: Opt<number>;
  market_data_source?: Opt<string>;
}
