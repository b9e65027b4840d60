/*
 * The page's only link to the native core. Everything that touches the window host goes
 * through this module, so the rest of the page (and every test) sees three small
 * functions and a window handle.
 *
 * Contract with the window host (platform/webview)
 * ------------------------------------------------
 * At document start, in the top frame of every window of the application, before any
 * page script runs, the host defines a frozen, read-only global:
 *
 *   window.__KESTROVA__ = {
 *     invoke(cmd: string, args?: object): Promise<JSON value>,
 *     listen(event: string, cb: (e: {event, target, payload}) => void,
 *            options?: {target: string}): () => void,
 *     once(event, cb, options?): () => void,
 *     window: { label, setTitle, setAlwaysOnTop, setSize, setPosition, innerSize,
 *               outerSize, innerPosition, outerPosition, scaleFactor, title, isVisible,
 *               close, hide, show, onResized, onMoved },
 *   }
 *
 * invoke   Calls one of the core's commands with a JSON object of arguments, camelCase
 *          keys ({} when the command takes none). Resolves with the command's JSON value
 *          itself (null for commands without one); rejects with the core's error text as a
 *          plain string. Every call carries the window's secret token, which only the
 *          injected object knows: posting to window.webkit.messageHandlers directly is
 *          refused, so this module never does.
 * listen   Registers `cb` for an event; the returned function removes it. The callback
 *          gets {event, target, payload}: `target` is the addressed window's label, or
 *          null for an event sent to every window. Without options.target the listener
 *          hears the event whatever its addressee, which is how this page always listens
 *          (a panel must see "state-update" addressed to "main"). Events with no listener
 *          are dropped; events sent before the page's scripts ran are lost. The host
 *          catches a throwing callback, so one failing view cannot starve the others.
 * window   The calling window itself. `label` is a plain string ("main",
 *          "detached-panel", "locator-panel"); every operation returns a promise that
 *          rejects with the host's text ("window.{op} not allowed on window {label}",
 *          "invalid args for window.{op}: ..."). Sizes and positions are physical pixels:
 *            setTitle(title)            -> null
 *            setAlwaysOnTop(on)         -> null
 *            setSize(width, height)     -> null      (each 1..100000)
 *            setPosition(x, y)          -> null      (each -100000..100000)
 *            innerSize(), outerSize()   -> {width, height}
 *            innerPosition(), outerPosition() -> {x, y}
 *            scaleFactor()              -> number
 *            title()                    -> string
 *            isVisible()                -> boolean
 *            show(), hide(), close()    -> null      (close is a request: it may be kept)
 *          onResized(cb) / onMoved(cb) call `cb` with the bare payload, {width, height}
 *          (new inner size) or {x, y} (new outer position), for this window only, and
 *          return the function that removes the callback.
 */

/** A listener's view of one delivered event. */
export interface HostEvent<T = unknown> {
  event: string;
  /** The addressed window's label; null when the event went to every window. */
  target: string | null;
  payload: T;
}

export interface ListenOptions {
  /** Hear only events for every window or for this label. */
  target?: string;
}

/** `window.__KESTROVA__.window`, as injected by the host. */
export interface KestrovaWindow {
  readonly label: string;
  setTitle(title: string): Promise<unknown>;
  setAlwaysOnTop(alwaysOnTop: boolean): Promise<unknown>;
  setSize(width: number, height: number): Promise<unknown>;
  setPosition(x: number, y: number): Promise<unknown>;
  innerSize(): Promise<unknown>;
  outerSize(): Promise<unknown>;
  innerPosition(): Promise<unknown>;
  outerPosition(): Promise<unknown>;
  scaleFactor(): Promise<unknown>;
  title(): Promise<unknown>;
  isVisible(): Promise<unknown>;
  close(): Promise<unknown>;
  hide(): Promise<unknown>;
  show(): Promise<unknown>;
  onResized(cb: (size: PhysicalSize) => void): () => void;
  onMoved(cb: (position: PhysicalPosition) => void): () => void;
}

/** `window.__KESTROVA__`, as injected by the host. */
export interface KestrovaHost {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  listen(event: string, cb: (e: HostEvent) => void, options?: ListenOptions): () => void;
  once(event: string, cb: (e: HostEvent) => void, options?: ListenOptions): () => void;
  readonly window: KestrovaWindow;
}

declare global {
  interface Window {
    __KESTROVA__?: KestrovaHost;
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

function findHost(): KestrovaHost | undefined {
  return typeof window === 'undefined' ? undefined : window.__KESTROVA__;
}

function host(): KestrovaHost {
  const h = findHost();
  if (!h) throw new CommandError('window host unavailable');
  return h;
}

/**
 * Runs one host call and gives every failure, a synchronous throw included, as a
 * rejected `CommandError` carrying the host's text.
 */
async function call(fn: (h: KestrovaHost) => Promise<unknown>): Promise<unknown> {
  try {
    const value = await fn(host());
    return value === undefined ? null : value;
  } catch (e) {
    throw e instanceof CommandError ? e : new CommandError(errorText(e));
  }
}

/** The arguments as plain JSON: undefined members dropped, as the core would read them. */
function plainArgs(args: Record<string, unknown>): Record<string, unknown> {
  let text: string | undefined;
  try {
    text = JSON.stringify(args);
  } catch (e) {
    throw new CommandError(`invalid arguments: ${errorText(e)}`);
  }
  return text === undefined ? {} : (JSON.parse(text) as Record<string, unknown>);
}

/** Calls a core command; resolves with its JSON result, rejects with a `CommandError`. */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return call((h) => h.invoke(cmd, plainArgs(args))) as Promise<T>;
}

function guarded<T>(event: string, handler: EventHandler<T>): EventHandler<T> {
  return (payload) => {
    try {
      handler(payload);
    } catch (e) {
      // One failing view must not keep the event from the others.
      console.error(`[bridge] handler of ${event} failed:`, e);
    }
  };
}

// Without a host (the page opened outside the application) there is nothing to hear.
const noListener: Unlisten = () => {};

/**
 * Registers a handler for an event of any addressee; the returned function removes it
 * (calling it again does nothing).
 */
export function listen<T = unknown>(event: string, handler: EventHandler<T>): Unlisten {
  const h = findHost();
  if (!h) return noListener;
  const deliver = guarded(event, handler);
  // No target option: the page hears every emission, whichever window it was sent to.
  return h.listen(event, (e) => deliver(e.payload as T));
}

async function opVoid(run: (w: KestrovaWindow) => Promise<unknown>): Promise<void> {
  await call((h) => run(h.window));
}

function numberMember(v: unknown, key: string): number {
  const n = v !== null && typeof v === 'object' ? (v as Record<string, unknown>)[key] : undefined;
  if (typeof n !== 'number') throw new CommandError('invalid reply from the window host');
  return n;
}

function onNotice<T>(
  what: string,
  register: (w: KestrovaWindow, cb: (payload: T) => void) => () => void,
  handler: EventHandler<T>,
): Unlisten {
  const h = findHost();
  if (!h) return noListener;
  return register(h.window, guarded(what, handler));
}

export const currentWindow: WindowApi = {
  label: () => getCurrentWindowLabel(),
  setTitle: (title) => opVoid((w) => w.setTitle(title)),
  setAlwaysOnTop: (alwaysOnTop) => opVoid((w) => w.setAlwaysOnTop(alwaysOnTop)),
  setSize: ({ width, height }) => opVoid((w) => w.setSize(width, height)),
  setPosition: ({ x, y }) => opVoid((w) => w.setPosition(x, y)),
  innerSize: async () => {
    const r = await call((h) => h.window.innerSize());
    return { width: numberMember(r, 'width'), height: numberMember(r, 'height') };
  },
  outerPosition: async () => {
    const r = await call((h) => h.window.outerPosition());
    return { x: numberMember(r, 'x'), y: numberMember(r, 'y') };
  },
  show: () => opVoid((w) => w.show()),
  hide: () => opVoid((w) => w.hide()),
  close: () => opVoid((w) => w.close()),
  onResized: (handler) => onNotice('window resize', (w, cb) => w.onResized(cb), handler),
  onMoved: (handler) => onNotice('window move', (w, cb) => w.onMoved(cb), handler),
};

/** The label of the window this page runs in; empty when no host is present. */
export function getCurrentWindowLabel(): string {
  const label = findHost()?.window?.label;
  return typeof label === 'string' ? label : '';
}

export const bridge: Bridge = { invoke, listen, window: currentWindow };
