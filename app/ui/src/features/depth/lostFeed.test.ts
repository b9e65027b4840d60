// What the main window says about the depth feed once it is lost: the book panel, the
// status bar and the toolbar's depth dot, through a loss and a reconnection, as the core
// announces them. A relay feed's book stays on screen, marked not sure, while the feed
// connects again; other ends clear it.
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
/** The depth dot's states among on, unsure, pending, error and off. */
const dotStates = () => ['on', 'unsure', 'pending', 'error', 'off'].filter((c) => dot()?.classList.contains(c));
const mark = () => view.querySelector('.l2-panel .doubt')?.textContent ?? null;
const bestBid = () => view.querySelector('.l2-panel .best-bid')?.textContent ?? null;
const prints = () => view.querySelectorAll('.tas tbody tr.print').length;
const book = (bid: number) => ({ bids: [{ price: bid, total_size: 100, exchanges: [] }], asks: [], best_bid: bid });
const lostMark = 'Not sure: the link to the relay was lost — reconnecting now';
const backMark = "Not sure: the link to the relay was lost — waiting for the relay's book now";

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
  it('a relay feed: lost and connecting again with its book kept and marked, then live with no trace of the old error', async () => {
    await show('l2-connection-status', live('ws'));
    await show('depth-update', book(10));
    await show('trades-batch', [{ time: '09:30:00.125', price: 10, size: 300, exchange: 'Q' }]);
    expect(bestBid()).toBe('10.00');
    expect(mark()).toBeNull();

    // Lost: the book, its statistics and the prints stay where they were; the book greyed
    // and marked, the dot amber and pulsing.
    const panes = () => ['.l2-stats', '.tas'].map((sel) => view.querySelector(sel) !== null);
    expect(panes()).toEqual([true, true]);
    await show('l2-connection-status', lost());
    await show('depth-status', wsError);
    expect(bestBid()).toBe('10.00');
    expect(view.querySelector('.l2-panel')?.classList.contains('unsure')).toBe(true);
    expect(mark()).toBe(lostMark);
    expect(view.querySelector('.l2-panel .reconnecting')).toBeNull();
    expect(panes()).toEqual([true, true]);
    expect(prints()).toBe(1);
    expect(statusBar()).toContain(L2_RECONNECTING);
    expect(statusBar()).toContain(wsError);
    expect(statusBar()).not.toContain('L2: OFF');
    expect(statusBar()).not.toContain('WS: ON');
    expect(dotStates()).toEqual(['unsure', 'pending']);
    expect(dot()?.getAttribute('title')).toBe(lostMark);

    // Back: the book stays marked until a depth-update says otherwise.
    await show('l2-connection-status', live('ws'));
    expect(bestBid()).toBe('10.00');
    expect(mark()).toBe(backMark);
    expect(prints()).toBe(1);
    expect(statusBar()).not.toContain(wsError);
    expect(statusBar()).not.toContain(L2_RECONNECTING);
    expect(view.querySelector('.status-bar .link .ind.unsure')?.textContent).toBe('ON');
    expect(dotStates()).toEqual(['unsure']);
    await show('trades-batch', [{ time: '09:30:05.000', price: 10.5, size: 100, exchange: 'Q' }]);
    expect(prints()).toBe(2);
    await show('depth-update', book(10.5));
    expect(bestBid()).toBe('10.50');
    expect(mark()).toBeNull();
    expect(view.querySelector('.l2-panel')?.classList.contains('unsure')).toBe(false);
    expect(dotStates()).toEqual(['on']);
    expect(dot()?.getAttribute('title')).toBe('WS: L2 Connected');
    expect(view.querySelector('.status-bar .link .ind.on')?.textContent).toBe('ON');
  });

  // The core keeps the book on the ladder while its link is down, marked with when it
  // connects again; whether its word or the loss comes first, the time it gave stays said.
  it.each([
    ['the core first', true],
    ['the loss first', false],
  ])('a relay feed lost with the next try said by %s', async (_name, coreFirst) => {
    const held = {
      ...book(10),
      sure: false,
      doubt: { what: 'the link to the relay was lost', doing: 'reconnecting', next_try_ms: 2_500, last_sure: true },
    };
    await show('l2-connection-status', live('quic'));
    await show('depth-update', book(10));
    const steps: [string, unknown][] = [
      ['depth-update', held],
      ['l2-connection-status', lost()],
    ];
    for (const [event, payload] of coreFirst ? steps : steps.reverse()) await show(event, payload);
    expect(bestBid()).toBe('10.00');
    expect(mark()).toBe('Not sure: the link to the relay was lost — reconnecting in 3 s · showing the last sure book');
    expect(dotStates()).toEqual(['unsure', 'pending']);
  });

  it('a relay feed lost before its first book says it is connecting again, with no ladder', async () => {
    await show('l2-connection-status', live('quic'));
    await show('l2-connection-status', lost());
    expect(panel()).toBe(L2_RECONNECTING);
    expect(mark()).toBeNull();
    expect(view.querySelector('.tas')).toBeNull();
    expect(dotStates()).toEqual(['pending']);
    expect(dot()?.getAttribute('title')).toBe(L2_RECONNECTING);
    await show('l2-connection-status', live('quic'));
    expect(panel()).toBe('Waiting for data...');
  });

  // What a kept book gives way to: nothing of the old symbol's stays.
  it.each<[string, unknown, string]>([
    ['another symbol comes live', live('ws', 'MSFT'), 'Waiting for data...'],
    ['the session ends', { connected: false, symbol: null, protocol: null, level: null }, 'Enter a symbol to view L2'],
    ['the same symbol set up again cannot be opened', { ...lost(), level: null }, 'Enter a symbol to view L2'],
  ])('a kept book is cleared when %s', async (_name, payload, shown) => {
    await show('l2-connection-status', live('ws'));
    await show('depth-update', book(10));
    await show('trades-batch', [{ time: '09:30:00.125', price: 10, size: 300, exchange: 'Q' }]);
    await show('l2-connection-status', lost());
    expect(mark()).toBe(lostMark);
    await show('l2-connection-status', payload);
    expect(panel()).toBe(shown);
    expect(mark()).toBeNull();
    expect(prints()).toBe(0);
    expect(dotStates()).not.toContain('unsure');
  });

  // Sources that do not come back by themselves, and ends that are not a loss of the feed.
  it.each<[string, () => Promise<void>]>([
    [
      'the broker connection went',
      async () => {
        await show('l2-connection-status', live('broker'));
        await show('depth-update', book(10));
        await show('l2-connection-status', lost());
        await show('depth-status', 'L2: broker disconnected for AAPL');
      },
    ],
    [
      'the TWS API session through the tunnel went',
      async () => {
        await show('l2-connection-status', live('quic-tunnel'));
        await show('depth-update', book(10));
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
    expect(mark()).toBeNull();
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
