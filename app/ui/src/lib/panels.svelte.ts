// The main window's side of the two panel windows: one open flag per panel, the toggles
// and the closed notices from the panels' own close buttons.

import type { Bridge, Unlisten } from './bridge';
import { Commands, Events } from './events';

export class PanelToggles {
  detachedOpen = $state(false);
  locatorOpen = $state(false);

  readonly #bridge: Bridge;
  readonly #log: (...args: unknown[]) => void;

  constructor(bridge: Bridge, log: (...args: unknown[]) => void = (...a) => console.error(...a)) {
    this.#bridge = bridge;
    this.#log = log;
  }

  /** Follows the panels' own close buttons; returns the function that stops listening. */
  listen(): Unlisten {
    const a = this.#bridge.listen(Events.detachedPanelClosed, () => {
      this.detachedOpen = false;
    });
    const b = this.#bridge.listen(Events.locatorPanelClosed, () => {
      this.locatorOpen = false;
    });
    return () => {
      a();
      b();
    };
  }

  // The flag flips at once, whatever the command's outcome: it records what the main
  // view last asked for. Failures only reach the console.
  toggleDetached(alwaysOnTop: boolean): Promise<void> {
    const wasOpen = this.detachedOpen;
    this.detachedOpen = !wasOpen;
    return this.#run(
      wasOpen
        ? this.#bridge.invoke(Commands.closeDetachedPanel)
        : this.#bridge.invoke(Commands.openDetachedPanel, { alwaysOnTop }),
      wasOpen ? Commands.closeDetachedPanel : Commands.openDetachedPanel,
    );
  }

  toggleLocator(alwaysOnTop: boolean): Promise<void> {
    const wasOpen = this.locatorOpen;
    this.locatorOpen = !wasOpen;
    return this.#run(
      wasOpen
        ? this.#bridge.invoke(Commands.closeLocatorPanel)
        : this.#bridge.invoke(Commands.openLocatorPanel, { alwaysOnTop }),
      wasOpen ? Commands.closeLocatorPanel : Commands.openLocatorPanel,
    );
  }

  async #run(call: Promise<unknown>, name: string): Promise<void> {
    try {
      await call;
    } catch (e) {
      this.#log(`${name} failed:`, String(e));
    }
  }
}
