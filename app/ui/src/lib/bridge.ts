/*
 * The page's only link to the native core. Everything that touches the window host goes
 * through this module, so the rest of the page (and every test) sees three small
 * functions and a window handle.
 *
 * Contract with the window host (platform/webview)
 * ------------------------------------------------
 * Before any page script runs, the host injects into every window of the application a
 * global object:
 *
 *   window.__KESTROVA__ = {
 *     label: string,                    // the window's label: "main", "detached-panel", "locator-panel"
 *     invoke(cmd: string, argsJson: string): Promise<string>,
 *     windowOp(op: string, argsJson: string): Promise<string>,
 *   }
 *
 * invoke   Calls one of the core's commands. `argsJson` is the JSON text of an object with
 *          camelCase keys ("{}" when the command takes none). The promise resolves with the
 *          JSON text of the command's result ("null" for commands without a value) and
 *          rejects with the core's plain error text (a string, or an Error whose message is
 *          that text).
 * windowOp Runs an operation on the calling window itself. `argsJson` is the JSON text of
 *          the operation's arguments; the promise resolves with the JSON text of the result
 *          and rejects with the host's error text. Operations and arguments (sizes and
 *          positions in physical pixels):
 *            "set_title"          {"title": string}                  -> null
 *            "set_always_on_top"  {"alwaysOnTop": boolean}           -> null
 *            "set_size"           {"width": number, "height": number} -> null
 *            "set_position"       {"x": number, "y": number}         -> null
 *            "inner_size"         {}                                 -> {"width", "height"}
 *            "outer_position"     {}                                 -> {"x", "y"}
 *            "show" | "hide" | "close"   {}                          -> null
 *          Anything else must be refused by the host.
 *
 * The page defines, when this module loads, the function through which the host delivers
 * events:
 *
 *   window.__KESTROVA_EMIT__(eventName: string, payloadJson: string): void
 *
 *  - Core events: the host calls it in every window for every core event, whichever window
 *    the core addressed it to (the page listens to every event with any addressee).
 *    `payloadJson` is the payload's JSON text ("null" for events without payload).
 *  - Window notices: the host calls it in one window only, with the reserved names
 *    "kestrova://resized" (payload {"width", "height"}, the new inner size) and
 *    "kestrova://moved" (payload {"x", "y"}, the new outer position), physical pixels.
 *
 * Events for which no listener is registered are dropped. The host may call the function
 * at any time after the document's scripts ran; events sent earlier are lost.
 */

/** Global names shared with the window host. */
export const HOST_GLOBAL = '__KESTROVA__';
export const EMIT_GLOBAL = '__KESTROVA_EMIT__';
export const RESIZED_EVENT = 'kestrova://resized';
export const MOVED_EVENT = 'kestrova://moved';

export interface KestrovaHost {
  readonly label: string;
  invoke(cmd: string, argsJson: string): Promise<string>;
  windowOp(op: string, argsJson: string): Promise<string>;
}

declare global {
  interface Window {
    __KESTROVA__?: KestrovaHost;
    __KESTROVA_EMIT__?: (eventName: string, payloadJson: string) => void;
  }
}

/**
 * A failed command. Converting it to text gives the core's own text, so a view can write
 * `Error: ${e}` and show exactly what the core said.
 */
export class CommandError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'CommandError';
  }
  override toString(): string {
    return this.message;
  }
}

/** The text of any rejection, without a leading "Error: " of the JS runtime. */
export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return String(e);
}

export type Unlisten = () => void;
export type EventHandler<T = unknown> = (payload: T) => void;

export interface PhysicalSize {
  width: number;
  height: number;
}
export interface PhysicalPosition {
  x: number;
  y: number;
}

/** The operations the page may run on its own window. */
export interface WindowApi {
  label(): string;
  setTitle(title: string): Promise<void>;
  setAlwaysOnTop(alwaysOnTop: boolean): Promise<void>;
  setSize(size: PhysicalSize): Promise<void>;
  setPosition(position: PhysicalPosition): Promise<void>;
  innerSize(): Promise<PhysicalSize>;
  outerPosition(): Promise<PhysicalPosition>;
  show(): Promise<void>;
  hide(): Promise<void>;
  close(): Promise<void>;
  onResized(handler: EventHandler<PhysicalSize>): Unlisten;
  onMoved(handler: EventHandler<PhysicalPosition>): Unlisten;
}

/** What the store and the views need of the core; tests may pass their own. */
export interface Bridge {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen<T = unknown>(event: string, handler: EventHandler<T>): Unlisten;
  window: WindowApi;
}

const listeners = new Map<string, Set<EventHandler>>();

function host(): KestrovaHost {
  const h = typeof window === 'undefined' ? undefined : window.__KESTROVA__;
  if (!h) throw new CommandError('window host unavailable');
  return h;
}

function parseReply(text: unknown): unknown {
  if (typeof text !== 'string') throw new CommandError('invalid reply from the window host');
  try {
    return JSON.parse(text);
  } catch {
    throw new CommandError('invalid reply from the window host');
  }
}

async function call(fn: (h: KestrovaHost) => Promise<string>): Promise<unknown> {
  let reply: string;
  try {
    reply = await fn(host());
  } catch (e) {
    throw e instanceof CommandError ? e : new CommandError(errorText(e));
  }
  return parseReply(reply);
}

/** Calls a core command; resolves with its JSON result, rejects with a `CommandError`. */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  // JSON.stringify drops undefined members: an absent optional argument stays absent.
  return call((h) => h.invoke(cmd, JSON.stringify(args))) as Promise<T>;
}

/** Registers a handler for an event of any addressee; the returned function removes it. */
export function listen<T = unknown>(event: string, handler: EventHandler<T>): Unlisten {
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  const h = handler as EventHandler;
  set.add(h);
  return () => {
    const s = listeners.get(event);
    if (!s) return;
    s.delete(h);
    if (s.size === 0) listeners.delete(event);
  };
}

/** Delivers one event to its listeners; called by the host through `__KESTROVA_EMIT__`. */
export function dispatchEvent(eventName: string, payloadJson: string): void {
  const set = listeners.get(eventName);
  if (!set || set.size === 0) return;
  let payload: unknown;
  try {
    payload = JSON.parse(payloadJson);
  } catch {
    console.error(`[bridge] event ${eventName}: payload is not JSON`);
    return;
  }
  // A copy: a handler may unlisten itself or others while we iterate.
  for (const handler of [...set]) {
    try {
      handler(payload);
    } catch (e) {
      // One failing view must not keep the event from the others.
      console.error(`[bridge] handler of ${eventName} failed:`, e);
    }
  }
}

/** Drops every listener; only tests need this. */
export function resetListeners(): void {
  listeners.clear();
}

function op(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
  return call((h) => h.windowOp(name, JSON.stringify(args)));
}

async function opVoid(name: string, args: Record<string, unknown> = {}): Promise<void> {
  await op(name, args);
}

function numberMember(v: unknown, key: string): number {
  const n = v !== null && typeof v === 'object' ? (v as Record<string, unknown>)[key] : undefined;
  if (typeof n !== 'number') throw new CommandError('invalid reply from the window host');
  return n;
}

export const currentWindow: WindowApi = {
  label: () => getCurrentWindowLabel(),
  setTitle: (title) => opVoid('set_title', { title }),
  setAlwaysOnTop: (alwaysOnTop) => opVoid('set_always_on_top', { alwaysOnTop }),
  setSize: ({ width, height }) => opVoid('set_size', { width, height }),
  setPosition: ({ x, y }) => opVoid('set_position', { x, y }),
  innerSize: async () => {
    const r = await op('inner_size');
    return { width: numberMember(r, 'width'), height: numberMember(r, 'height') };
  },
  outerPosition: async () => {
    const r = await op('outer_position');
    return { x: numberMember(r, 'x'), y: numberMember(r, 'y') };
  },
  show: () => opVoid('show'),
  hide: () => opVoid('hide'),
  close: () => opVoid('close'),
  onResized: (handler) => listen(RESIZED_EVENT, handler),
  onMoved: (handler) => listen(MOVED_EVENT, handler),
};

/** The label of the window this page runs in; empty when no host is present. */
export function getCurrentWindowLabel(): string {
  const h = typeof window === 'undefined' ? undefined : window.__KESTROVA__;
  return h?.label ?? '';
}

export const bridge: Bridge = { invoke, listen, window: currentWindow };

if (typeof window !== 'undefined') {
  window.__KESTROVA_EMIT__ = dispatchEvent;
}
