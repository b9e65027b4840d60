// A stand-in for the window host, speaking the same JSON-text contract as the real one,
// and animation frames that run only when a test says so.

import type { KestrovaHost } from '../lib/bridge';
import type { FrameScheduler } from '../lib/store.svelte';

export type Handler = (args: Record<string, unknown>) => unknown;

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

export class FakeHost implements KestrovaHost {
  label: string;
  calls: Call[] = [];
  ops: Call[] = [];
  readonly #commands = new Map<string, Handler>();
  readonly #windowOps = new Map<string, Handler>();

  constructor(label = 'main') {
    this.label = label;
  }

  /** Answers `cmd` with the handler's value; a thrown text becomes the core's error. */
  on(cmd: string, handler: Handler): this {
    this.#commands.set(cmd, handler);
    return this;
  }

  onWindowOp(op: string, handler: Handler): this {
    this.#windowOps.set(op, handler);
    return this;
  }

  invoke(cmd: string, argsJson: string): Promise<string> {
    const args = JSON.parse(argsJson) as Record<string, unknown>;
    this.calls.push({ cmd, args });
    return FakeHost.#answer(this.#commands.get(cmd), args, `Command ${cmd} not found`);
  }

  windowOp(op: string, argsJson: string): Promise<string> {
    const args = JSON.parse(argsJson) as Record<string, unknown>;
    this.ops.push({ cmd: op, args });
    return FakeHost.#answer(this.#windowOps.get(op) ?? (() => null), args, '');
  }

  static async #answer(h: Handler | undefined, args: Record<string, unknown>, missing: string): Promise<string> {
    if (!h) throw missing;
    const value = await h(args);
    return JSON.stringify(value ?? null);
  }

  /** Delivers an event the way the host does: by name and payload JSON text. */
  emit(event: string, payload: unknown): void {
    window.__KESTROVA_EMIT__?.(event, JSON.stringify(payload ?? null));
  }

  callsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }
}

export function installHost(label = 'main'): FakeHost {
  const host = new FakeHost(label);
  window.__KESTROVA__ = host;
  return host;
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
