// A stand-in for the window host that offers the page exactly what the real one injects
// (window.__KESTROVA__ with invoke, listen, once and window), and animation frames that
// run only when a test says so.

import { vi } from 'vitest';
import type { FrameScheduler } from '../lib/store.svelte';
import type {
  HostEvent,
  KestrovaHost,
  KestrovaWindow,
  ListenOptions,
  PhysicalPosition,
  PhysicalSize,
} from '../lib/bridge';

export type Handler = (args: Record<string, unknown>) => unknown;

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

/** Facts of the real host the page never names itself. */
export const WINDOW_OP_PREFIX = 'plugin:window|';
export const RESIZE_EVENT = 'kestrova://resize';
export const MOVE_EVENT = 'kestrova://move';
const READ_ONLY_OPS = [
  'inner_size',
  'outer_size',
  'inner_position',
  'outer_position',
  'scale_factor',
  'title',
  'is_visible',
];
/** The window changes the application grants to each of its windows. */
export const GRANTED_WINDOW_CHANGES = [
  'close',
  'hide',
  'show',
  'set_always_on_top',
  'set_position',
  'set_size',
  'set_title',
];

interface Listener {
  id: number;
  callback: (e: HostEvent) => void;
  target: string | null;
}

/** What crosses to the core and back: JSON only. */
function overTheWire(value: unknown): unknown {
  return JSON.parse(JSON.stringify(value === undefined ? null : value)) as unknown;
}

/** The host hands the page a failure as plain text, never an Error. */
function asText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

export class FakeHost {
  readonly label: string;
  /** What the page sees as window.__KESTROVA__. */
  readonly api: KestrovaHost;
  /** Core commands, in call order, with their arguments as the core received them. */
  calls: Call[] = [];
  /** Window operations by their own name ("set_title"), arguments as received. */
  ops: Call[] = [];
  /** Messages posted straight to the WebKit handler; the host refuses every one. */
  directPosts: unknown[] = [];
  grantedChanges = new Set(GRANTED_WINDOW_CHANGES);
  /** The window as the host reports it; physical pixels. */
  geometry = {
    innerSize: { width: 1400, height: 800 } as PhysicalSize,
    outerPosition: { x: 0, y: 0 } as PhysicalPosition,
    scaleFactor: 1,
    title: '',
    visible: true,
    alwaysOnTop: false,
  };
  readonly #commands = new Map<string, Handler>();
  readonly #windowOps = new Map<string, Handler>();
  readonly #listeners = new Map<string, Listener[]>();
  #nextId = 1;

  constructor(label = 'main') {
    this.label = label;
    const invoke = (cmd: string, args?: unknown) => this.#invoke(cmd, args);
    const listen = (event: string, cb: (e: HostEvent) => void, options?: ListenOptions) =>
      this.#listen(event, cb, options);
    const once = (event: string, cb: (e: HostEvent) => void, options?: ListenOptions) => {
      const un = listen(event, (e) => {
        un();
        cb(e);
      }, options);
      return un;
    };
    const op = (name: string, args?: Record<string, unknown>) => invoke(WINDOW_OP_PREFIX + name, args ?? {});
    const win: KestrovaWindow = Object.freeze({
      label,
      setTitle: (title: string) => op('set_title', { title }),
      setAlwaysOnTop: (on: boolean) => op('set_always_on_top', { alwaysOnTop: on }),
      setSize: (width: number, height: number) => op('set_size', { width, height }),
      setPosition: (x: number, y: number) => op('set_position', { x, y }),
      innerSize: () => op('inner_size'),
      outerSize: () => op('outer_size'),
      innerPosition: () => op('inner_position'),
      outerPosition: () => op('outer_position'),
      scaleFactor: () => op('scale_factor'),
      title: () => op('title'),
      isVisible: () => op('is_visible'),
      close: () => op('close'),
      hide: () => op('hide'),
      show: () => op('show'),
      onResized: (cb: (s: PhysicalSize) => void) =>
        listen(RESIZE_EVENT, (e) => cb(e.payload as PhysicalSize), { target: label }),
      onMoved: (cb: (p: PhysicalPosition) => void) =>
        listen(MOVE_EVENT, (e) => cb(e.payload as PhysicalPosition), { target: label }),
    });
    this.api = Object.freeze({ invoke, listen, once, window: win });
  }

  /** Answers `cmd` with the handler's value; whatever it throws becomes the core's text. */
  on(cmd: string, handler: Handler): this {
    this.#commands.set(cmd, handler);
    return this;
  }

  /** Replaces the host's own answer to a granted window operation with valid arguments. */
  onWindowOp(op: string, handler: Handler): this {
    this.#windowOps.set(op, handler);
    return this;
  }

  /** An event for every window (the core's emit). */
  emit(event: string, payload: unknown): void {
    this.#dispatch(event, null, payload);
  }

  /** An event addressed to one window (the core's emit_to); delivered here all the same. */
  emitTo(target: string, event: string, payload: unknown): void {
    this.#dispatch(event, target, payload);
  }

  /** The window manager resized this window: the host's resize notice. */
  resized(size: PhysicalSize): void {
    this.geometry.innerSize = { ...size };
    this.#dispatch(RESIZE_EVENT, this.label, size);
  }

  /** The window manager moved this window: the host's move notice. */
  moved(position: PhysicalPosition): void {
    this.geometry.outerPosition = { ...position };
    this.#dispatch(MOVE_EVENT, this.label, position);
  }

  listenerCount(event: string): number {
    return this.#listeners.get(event)?.length ?? 0;
  }

  callsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  #invoke(cmd: string, args: unknown): Promise<unknown> {
    // Posting serialises the message; what cannot be serialised throws at once, as there.
    const message = overTheWire({ cmd: String(cmd), args: args === undefined ? {} : args }) as {
      cmd: string;
      args?: unknown;
    };
    const command = message.cmd;
    const received = (message.args === null || message.args === undefined ? {} : message.args) as Record<
      string,
      unknown
    >;
    if (command === '') return Promise.reject('Call refused: a call names its command in "cmd"');
    if (command.startsWith(WINDOW_OP_PREFIX)) {
      const op = command.slice(WINDOW_OP_PREFIX.length);
      this.ops.push({ cmd: op, args: received });
      return FakeHost.#settle(() => this.#windowOp(op, received));
    }
    this.calls.push({ cmd: command, args: received });
    const handler = this.#commands.get(command);
    if (!handler) return Promise.reject(`Command ${command} not found`);
    return FakeHost.#settle(() => handler(received));
  }

  // Replies arrive later, as JSON, or as a rejection with plain text.
  static async #settle(run: () => unknown): Promise<unknown> {
    try {
      return overTheWire(await run());
    } catch (e) {
      throw asText(e);
    }
  }

  #windowOp(op: string, args: Record<string, unknown>): unknown {
    if (!READ_ONLY_OPS.includes(op) && !this.grantedChanges.has(op)) {
      throw `window.${op} not allowed on window ${this.label}`;
    }
    const bad = (what: string) => `invalid args for window.${op}: ${what}`;
    const num = (key: string) => (typeof args[key] === 'number' ? (args[key] as number) : undefined);
    const inRange = (v: number | undefined, lo: number) => v !== undefined && v >= lo && v <= 100000;
    if (op === 'set_title' && typeof args.title !== 'string') throw bad('title must be a string');
    if (op === 'set_always_on_top' && typeof args.alwaysOnTop !== 'boolean') {
      throw bad('alwaysOnTop must be a boolean');
    }
    if (op === 'set_size' && !(inRange(num('width'), 1) && inRange(num('height'), 1))) {
      throw bad('width and height must be positive numbers');
    }
    if (op === 'set_position' && !(inRange(num('x'), -100000) && inRange(num('y'), -100000))) {
      throw bad('x and y must be numbers');
    }
    const override = this.#windowOps.get(op);
    if (override) return override(args);

    const g = this.geometry;
    switch (op) {
      case 'set_title':
        g.title = args.title as string;
        return null;
      case 'set_always_on_top':
        g.alwaysOnTop = args.alwaysOnTop as boolean;
        return null;
      case 'set_size':
        g.innerSize = { width: Math.trunc(num('width')!), height: Math.trunc(num('height')!) };
        return null;
      case 'set_position':
        g.outerPosition = { x: Math.trunc(num('x')!), y: Math.trunc(num('y')!) };
        return null;
      case 'inner_size':
      case 'outer_size':
        return g.innerSize;
      case 'inner_position':
      case 'outer_position':
        return g.outerPosition;
      case 'scale_factor':
        return g.scaleFactor;
      case 'title':
        return g.title;
      case 'is_visible':
        return g.visible;
      case 'show':
        g.visible = true;
        return null;
      case 'hide':
      case 'close':
        g.visible = false;
        return null;
      default:
        throw `window.${op} is not supported`;
    }
  }

  #listen(event: string, callback: (e: HostEvent) => void, options?: ListenOptions): () => void {
    const id = this.#nextId++;
    const target = typeof options?.target === 'string' ? options.target : null;
    const list = this.#listeners.get(event) ?? [];
    list.push({ id, callback, target });
    this.#listeners.set(event, list);
    return () => {
      const l = this.#listeners.get(event);
      const i = l ? l.findIndex((x) => x.id === id) : -1;
      if (i >= 0) l!.splice(i, 1);
    };
  }

  #dispatch(event: string, target: string | null, payload: unknown): void {
    const list = this.#listeners.get(event);
    if (!list) return;
    // One decoded payload per delivery, as the host's script literal gives.
    const value = overTheWire(payload);
    for (const l of [...list]) {
      if (l.target !== null && target !== null && l.target !== target) continue;
      try {
        l.callback({ event, target, payload: value });
      } catch (e) {
        console.error(e);
      }
    }
  }
}

/** Installs a fresh host as the page would find it at document start. */
export function installHost(label = 'main'): FakeHost {
  const host = new FakeHost(label);
  // Read-only like the real global; configurable only so the next test can replace it.
  Object.defineProperty(window, '__KESTROVA__', {
    value: host.api,
    writable: false,
    enumerable: false,
    configurable: true,
  });
  const kestrova = {
    postMessage: (message: unknown) => {
      host.directPosts.push(message);
      return Promise.reject('Call refused: not from the application\'s page');
    },
  };
  Object.defineProperty(window, 'webkit', {
    value: { messageHandlers: { kestrova } },
    writable: false,
    enumerable: false,
    configurable: true,
  });
  return host;
}

/** Removes what installHost put on the window. */
export function uninstallHost(): void {
  delete window.__KESTROVA__;
  delete (window as { webkit?: unknown }).webkit;
}

export class ManualFrames implements FrameScheduler {
  #next = 1;
  #pending = new Map<number, () => void>();

  request(cb: () => void): number {
    const id = this.#next++;
    this.#pending.set(id, cb);
    return id;
  }

  cancel(handle: number): void {
    this.#pending.delete(handle);
  }

  get pending(): number {
    return this.#pending.size;
  }

  /** Runs the callbacks requested so far, as one animation frame does. */
  run(): void {
    const due = [...this.#pending.values()];
    this.#pending.clear();
    for (const cb of due) cb();
  }
}

/** Lets pending promise reactions run. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}

/**
 * Waits until `check` stops throwing; generous, for a machine busy with other work (the
 * timers under test fire late there).
 */
export function until<T>(check: () => T): Promise<T> {
  return vi.waitFor(check, { timeout: 20_000, interval: 20 });
}
