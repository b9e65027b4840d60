// What a key press in the main window does, and the actions the key map binds.

import { errorText } from '../../lib/bridge';
import { Commands } from '../../lib/events';
import type { HotkeyMap } from '../../lib/hotkeys.svelte';
import { type KeyPress, keyString } from '../../lib/keys';
import {
  type ClosePriceRule,
  NOT_CONNECTED,
  ORDER_ERROR_MS,
  REFUSAL_MS,
  closingSide,
  hotkeyOrderArgs,
  sendClose,
} from '../../lib/orderEntry';
import { StorageKeys, readItem } from '../../lib/storage';
import type { UiStore } from '../../lib/store.svelte';
import type { HotkeyBinding, Position, ToggleDebugResult } from '../../lib/types';

/** The main view's operations that actions call. */
export interface ViewOps {
  cycleLayout(): void;
  toggleAot(): void;
  toggleDetached(): void;
  toggleLocator(): void;
  toggleOrders(): void;
  showHelp(): void;
}

export interface ActionContext {
  store: UiStore;
  keys: HotkeyMap;
  closePrice: ClosePriceRule;
  view: ViewOps;
}

export type KeyDecision =
  | { kind: 'close' }
  | { kind: 'config' }
  | { kind: 'ignore' }
  | { kind: 'binding'; binding: HotkeyBinding };

export interface KeyTarget {
  tagName?: string;
}

export interface KeyPressEvent extends KeyPress {
  target: KeyTarget | null;
}

/**
 * Control+w and Escape work everywhere; any other key is ignored in form fields, while
 * the settings dialog is open and while the hotkey overview is up.
 */
export function decideKey(e: KeyPressEvent, configOpen: boolean, overlayUp: boolean, keys: HotkeyMap): KeyDecision {
  if (e.ctrlKey && (e.key === 'w' || e.key === 'W')) return { kind: 'close' };
  if (e.key === 'Escape') return { kind: 'config' };
  const tag = (e.target?.tagName ?? '').toUpperCase();
  if (tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT') return { kind: 'ignore' };
  if (configOpen || overlayUp) return { kind: 'ignore' };
  const binding = keys.lookup(keyString(e));
  return binding ? { kind: 'binding', binding } : { kind: 'ignore' };
}

function logFailure(what: string): (e: unknown) => void {
  return (e) => console.error(`${what} failed:`, errorText(e));
}

/** Connects the broker (the "connect" action and the auto-connect at start). */
export function connectBroker(store: UiStore): Promise<void> {
  store.brokerStatus = 'Connecting...';
  return store.bridge.invoke(Commands.connectBroker).then(
    () => store.fetchShortLocateState(),
    (e) => {
      store.brokerStatus = `Error: ${errorText(e)}`;
    },
  );
}

/**
 * The symbol an order key trades, or none. Without a broker session the status bar says
 * so in the core's words (the order bar that would show it is hidden then).
 */
function tradingSymbol(s: UiStore): string | undefined {
  if (!s.brokerConnected) {
    s.showOrderError(NOT_CONNECTED, REFUSAL_MS);
    return undefined;
  }
  return s.l2Symbol || undefined;
}

function placeFromBinding(ctx: ActionContext, binding: HotkeyBinding): void {
  const s = ctx.store;
  const symbol = tradingSymbol(s);
  if (symbol === undefined) return;
  const built = hotkeyOrderArgs(binding, symbol, {
    depth: s.sureDepth,
    state: s.tradingState,
    l2Symbol: s.l2Symbol,
  });
  if (!built.ok) {
    s.showOrderError(built.error, REFUSAL_MS);
    return;
  }
  s.bridge.invoke(Commands.placeOrder, built.args).then(
    () => {
      s.orderError = undefined;
    },
    (e) => s.showOrderError(errorText(e), ORDER_ERROR_MS),
  );
}

function closeFromBinding(ctx: ActionContext, fraction: number): void {
  const s = ctx.store;
  const symbol = tradingSymbol(s);
  if (symbol === undefined) return;
  const positions = Array.isArray(s.tradingState?.positions) ? (s.tradingState.positions as Position[]) : [];
  const position = positions.find((p) => (p?.symbol ?? '').toUpperCase() === symbol.toUpperCase());
  const price = ctx.closePrice(closingSide(position?.quantity ?? 0), symbol);
  sendClose(s, symbol, fraction, price)?.catch((e) => s.showOrderError(errorText(e), ORDER_ERROR_MS));
}

function toggleDebug(s: UiStore): void {
  s.bridge.invoke<ToggleDebugResult>(Commands.toggleDebug).then(
    (r) => {
      s.debugEnabled = r.enabled === true;
      s.debugLogFile = String(r.log_file ?? '');
      s.showNotice(s.debugEnabled ? `Debug ON → ${s.debugLogFile}` : 'Debug OFF', 3000);
    },
    (e) => console.error('toggle_debug failed:', errorText(e)),
  );
}

/** Runs the action of a binding. */
export function runAction(ctx: ActionContext, binding: HotkeyBinding): void {
  const s = ctx.store;
  switch (binding.action) {
    case 'connect': {
      if (s.brokerConnected) return;
      const symbol = s.l2Symbol ?? readItem(s.storage, StorageKeys.lastSymbol) ?? undefined;
      if (symbol && !s.l2Connected) {
        s.bridge.invoke(Commands.connectL1, { symbol }).catch(logFailure('connect_l1'));
      }
      void connectBroker(s);
      return;
    }
    case 'disconnect':
      if (s.brokerConnected) s.bridge.invoke(Commands.disconnectBroker).catch(logFailure('disconnect_broker'));
      return;
    case 'toggle_orders':
      ctx.view.toggleOrders();
      return;
    case 'toggle_locates':
      ctx.view.toggleLocator();
      return;
    case 'refresh':
      if (s.brokerConnected) s.bridge.invoke(Commands.refresh).catch(logFailure('refresh'));
      return;
    case 'help':
      ctx.view.showHelp();
      return;
    case 'config':
      s.configModalOpen = !s.configModalOpen;
      return;
    case 'close':
      s.bridge.invoke(Commands.closeWindow).catch(() => {});
      return;
    case 'limit_buy':
    case 'limit_sell':
    case 'market_buy':
    case 'market_sell':
      placeFromBinding(ctx, binding);
      return;
    case 'close_position':
      closeFromBinding(ctx, 1);
      return;
    case 'close_half':
      closeFromBinding(ctx, 0.5);
      return;
    case 'toggle_depth':
      if (!s.l2Symbol || !s.l2Connected) return;
      if (s.dataLevel === 'l2') s.bridge.invoke(Commands.toggleDepthOff).catch(logFailure('toggle_depth_off'));
      else s.bridge.invoke(Commands.toggleDepthOn).catch(logFailure('toggle_depth_on'));
      return;
    case 'toggle_compact':
      ctx.view.cycleLayout();
      return;
    case 'toggle_aot':
      ctx.view.toggleAot();
      return;
    case 'toggle_detached':
      ctx.view.toggleDetached();
      return;
    case 'toggle_debug':
      toggleDebug(s);
      return;
    default:
      return;
  }
}
