// What the main window says about the depth feed once it is lost: the book panel, the
// status bar and the toolbar's depth dot, through a loss and a reconnection, as the core
// announces them.
import { render } from '@testing-library/svelte';
import { beforeEach, describe, expect, it } from 'vitest';
import { bridge } from '../../lib/bridge';
import { L2_RECONNECTING, UiStore } from '../../lib/store.svelte';
import { type FakeHost, ManualFrames, installHost, settle } from '../../test/fakes';
import MainView from '../../views/MainView.svelte';

let host: FakeHost;
let frames: ManualFrames;
let view: HTMLElement;

const live = (protocol: string, symbol = 'AAPL') => ({ connected: true, symbol, protocol, level: 'l2' });
// A running session's source lost, as the core announces it: no "level" key at all.
const lost = (symbol = 'AAPL') => ({ connected: false, symbol, protocol: null });
const wsError = 'L2 WS error: the connection was lost: End of file';

const panel = () => view.querySelector('.l2-panel .body')?.textContent?.trim();
const statusBar = () => view.querySelector('.status-bar')?.textContent ?? '';
const dot = () => view.querySelector('.toolbar .depth-dot');

async function show(event: string, payload: unknown): Promise<void> {
  host.emit(event, payload);
  frames.run();
  await settle();
}

beforeEach(async () => {
  frames = new ManualFrames();
  host = installHost().on('get_version', () => '0.1.1374 (0636e354)');
  const store = new UiStore({ bridge, storage: localStorage, frames, log: () => {} });
  ({ container: view } = render(MainView, { store }));
  await settle();
});

describe('a lost depth feed', () => {
  it('a relay feed: lost and connecting again, then live with no trace of the old error', async () => {
    await show('l2-connection-status', live('ws'));
    await show('depth-update', { bids: [{ price: 10, total_size: 100, exchanges: [] }], asks: [], best_bid: 10 });
    expect(view.querySelector('.best-bid')?.textContent).toBe('10.00');

    await show('l2-connection-status', lost());
    await show('depth-status', wsError);
    expect(panel()).toBe(L2_RECONNECTING);
    expect(statusBar()).toContain(L2_RECONNECTING);
    expect(statusBar()).toContain(wsError);
    expect(statusBar()).not.toContain('L2: OFF');
    expect(dot()?.classList.contains('pending')).toBe(true);
    expect(dot()?.getAttribute('title')).toBe(L2_RECONNECTING);

    await show('l2-connection-status', live('ws'));
    expect(panel()).toBe('Waiting for data...');
    expect(statusBar()).not.toContain(wsError);
    expect(statusBar()).not.toContain(L2_RECONNECTING);
    expect(dot()?.classList.contains('on')).toBe(true);
    await show('depth-update', { bids: [{ price: 10.5, total_size: 100, exchanges: [] }], asks: [], best_bid: 10.5 });
    expect(view.querySelector('.best-bid')?.textContent).toBe('10.50');
  });

  // Sources that do not come back by themselves, and ends that are not a loss of the feed.
  it.each<[string, () => Promise<void>]>([
    [
      'the broker connection went',
      async () => {
        await show('l2-connection-status', live('broker'));
        await show('l2-connection-status', lost());
        await show('depth-status', 'L2: broker disconnected for AAPL');
      },
    ],
    [
      'the TWS API session through the tunnel went',
      async () => {
        await show('l2-connection-status', live('quic-tunnel'));
        await show('l2-connection-status', lost());
        await show('depth-status', 'L2: TWS connection lost for AAPL');
      },
    ],
    [
      'the same symbol set up again could not be opened',
      async () => {
        await show('l2-connection-status', live('ws'));
        await show('l2-connection-status', lost());
        await show('l2-connection-status', { ...lost(), level: null });
      },
    ],
  ])('%s: not said to be reconnecting', async (_name, happen) => {
    await happen();
    expect(panel()).toBe('Enter a symbol to view L2');
    expect(statusBar()).toContain('L2: OFF');
    expect(statusBar()).not.toContain(L2_RECONNECTING);
    expect(dot()?.classList.contains('on')).toBe(false);
    expect(dot()?.classList.contains('pending')).toBe(false);
    expect(dot()?.getAttribute('title')).toBe('L2 unavailable');
  });

  it('only the reason of the loss goes when the feed is live again; other warnings stay', async () => {
    await show('l2-connection-status', live('ws'));
    await show('depth-status', 'Maximum depth is 30 levels');
    await show('l2-connection-status', live('ws', 'MSFT'));
    expect(statusBar()).toContain('Maximum depth is 30 levels');

    // A set-up that failed names its reason; the next live view of any symbol clears it.
    await show('l2-connection-status', lost('TSLA'));
    await show('depth-status', 'IBKR connect via tunnel failed: connection refused');
    await show('l2-connection-status', live('quic-tunnel', 'TSLA'));
    expect(statusBar()).not.toContain('connection refused');
  });
});
