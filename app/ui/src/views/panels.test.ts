// The two panel windows' views: positions and orders, and short locates.
import { fireEvent, render } from '@testing-library/svelte';
import { afterEach, describe, expect, it } from 'vitest';
import { bridge } from '../lib/bridge';
import { UiStore } from '../lib/store.svelte';
import { ManualFrames, installHost, settle, until } from '../test/fakes';
import DetachedView from './DetachedView.svelte';
import LocatorView from './LocatorView.svelte';

function newStore(frames = new ManualFrames()): UiStore {
  return new UiStore({ bridge, storage: localStorage, frames, log: () => {} });
}

afterEach(() => {
  document.body.innerHTML = '';
});

describe('positions-and-orders window', () => {
  function detachedHost(closeType: string) {
    return installHost('detached-panel')
      .on('get_trading_state', () => ({
        connected: true,
        account: 'DU1',
        state: {
          positions: [{ symbol: 'AAPL', quantity: 100 }, { symbol: 'MSFT', quantity: -5 }],
          orders: [],
          prices: { MSFT: { bid: 400, ask: 401 } },
        },
      }))
      .on('get_session_orders', () => [
        { orderChainId: '9', instrument: 'AAPL', side: 'BUY', status: 'FILLED', transactionTime: '2024-01-02T09:00:00Z' },
      ])
      .on('get_order_settings', () => ({ close_order_type: closeType, close_price_offset: 0.02 }))
      .on('close_symbol_position', () => 'ok');
  }

  it('loads state and logged orders at start; closes only with its own depth of the depth symbol', async () => {
    const host = detachedHost('limit');
    const frames = new ManualFrames();
    const store = newStore(frames);
    const { container } = render(DetachedView, { store });
    await until(() => expect(container.querySelectorAll('.positions-panel tbody tr')).toHaveLength(2));
    await until(() => expect(container.querySelector('.orders-panel .count')?.textContent).toBe('1'));
    expect(container.querySelectorAll('.orders-panel .col-handle')).toHaveLength(9);

    const buttons = () => container.querySelectorAll<HTMLButtonElement>('.positions-panel .row-btn');
    // No depth yet: refused, even though the state holds a quote for MSFT.
    await fireEvent.click(buttons()[1]);
    expect(host.callsOf('close_symbol_position')).toEqual([]);
    expect(container.querySelector('.order-error')?.textContent).toBe('No price data available for LIMIT order');

    host.emit('l2-connection-status', { connected: true, symbol: 'AAPL', protocol: 'broker', level: 'l2' });
    host.emit('depth-update', { bids: [], asks: [], best_bid: 10, best_ask: 10.1 });
    frames.run();
    await settle();
    await fireEvent.click(buttons()[0]);
    await fireEvent.click(buttons()[1]);
    expect(host.callsOf('close_symbol_position')).toEqual([{ symbol: 'AAPL', fraction: 1, price: 9.98 }]);
  });

  it('shows a signed quantity from the logged orders as a size beside its side', async () => {
    detachedHost('limit').on('get_session_orders', () => [
      { orderChainId: '9', instrument: 'AAPL', side: 'SELL', quantity: -100, status: 'FILLED',
        transactionTime: '2024-01-02T09:00:00Z' },
    ]);
    const { container } = render(DetachedView, { store: newStore() });
    await until(() => expect(container.querySelector('.orders-panel .count')?.textContent).toBe('1'));
    const cells = [...container.querySelectorAll('.orders-panel tbody td')].map((c) => c.textContent);
    expect(cells.slice(0, 4)).toEqual(['AAPL', 'SELL', '--', '100']);
  });

  it('a market close type sends every close without a price', async () => {
    const host = detachedHost('market');
    const { container } = render(DetachedView, { store: newStore() });
    await until(() => expect(container.querySelectorAll('.positions-panel .row-btn')).toHaveLength(2));
    await until(() => expect(host.callsOf('get_order_settings')).toHaveLength(1));
    await settle();
    await fireEvent.click(container.querySelectorAll<HTMLButtonElement>('.positions-panel .row-btn')[1]);
    expect(host.callsOf('close_symbol_position')).toEqual([{ symbol: 'MSFT', fraction: 1, price: null }]);
  });

  // The orders header counts the rows the panel shows: none while it asks to connect,
  // even when the session's orders are kept for the next connect.
  const headers = (container: HTMLElement) =>
    [...container.querySelectorAll('.panel-header')].map((h) => h.textContent?.trim().replace(/\s+/g, ' '));

  it.each([
    { name: 'connected', connected: true, state: true, shown: ['Positions', 'Orders 1'], hint: false },
    { name: 'connection lost, state kept', connected: false, state: true, shown: ['Positions', 'Orders'], hint: true },
    { name: 'never connected', connected: false, state: false, shown: ['Positions', 'Orders'], hint: true },
  ])('opened $name: the headers read $shown', async ({ connected, state, shown, hint }) => {
    detachedHost('limit').on('get_trading_state', () => ({
      connected,
      account: connected ? 'DU1' : null,
      state: state ? { positions: [{ symbol: 'AAPL', quantity: 100 }], orders: [], prices: {} } : null,
    }));
    const { container } = render(DetachedView, { store: newStore() });
    await settle();
    await until(() => expect(headers(container)).toEqual(shown));
    expect(container.textContent?.includes('Connect to view orders')).toBe(hint);
    expect(container.textContent?.includes('Connect to view positions')).toBe(hint);
  });

  it('a lost connection takes the count from the orders header; the next connect brings it back', async () => {
    const host = detachedHost('limit');
    const { container } = render(DetachedView, { store: newStore() });
    await until(() => expect(headers(container)).toEqual(['Positions', 'Orders 1']));

    host.emit('connection-status', { connected: false, account: null, status: 'Disconnected (server closed connection)' });
    await settle();
    expect(container.textContent).toContain('Connect to view orders');
    expect(headers(container)).toEqual(['Positions', 'Orders']);

    host.emit('connection-status', { connected: true, account: 'DU1', status: 'IBKR: Connected' });
    host.emit('state-update', { state: { positions: [], orders: [], prices: {} } });
    await until(() => expect(headers(container)).toEqual(['Positions', 'Orders 1']));
    expect(container.querySelector('.orders-panel tbody .sym')?.textContent).toBe('AAPL');
  });

  // An update that arrives while the window reads the state and the log is newer than
  // both: the row shows it, not the log's earlier word of one time.
  it('keeps an update that arrives while it reads the state and the log', async () => {
    const at = (id: string, status: string) => ({
      orderChainId: id, instrument: 'AAPL', side: 'BUY', status, issueTime: '2024-01-02T10:00:00Z',
    });
    const host = detachedHost('limit')
      .on('get_trading_state', () => ({
        connected: true, account: 'DU1', state: { positions: [], orders: [at('11', 'WORKING')], prices: {} },
      }))
      .on('get_session_orders', () => {
        host.emit('state-update', { state: { positions: [], orders: [at('12', 'CANCELLED')], prices: {} } });
        return [at('12', 'WORKING'), at('11', 'WORKING')];
      });
    const { container } = render(DetachedView, { store: newStore() });
    await until(() => expect(container.querySelector('.detached-root')?.getAttribute('aria-busy')).toBe('false'));
    await settle();
    const rows = [...container.querySelectorAll('.orders-panel tbody tr')].map(
      (r) => `${r.querySelector('.sym')?.textContent} ${r.querySelector('.status')?.firstChild?.textContent?.trim()}`,
    );
    expect(rows).toEqual(['AAPL CANCELLED', 'AAPL WORKING']);
  });

  // Opened while a cancel sent from the main window is on its way: the order is shown being
  // cancelled, as the core's state and its log say, and this window does not send it again;
  // the broker's word reaches this window too.
  it('opened while a cancel is on its way shows it so, sends none, and takes the broker\'s word', async () => {
    const at = (status: string, time = '2024-01-02T10:00:00Z') => ({
      orderChainId: '11', instrument: 'AAPL', side: 'BUY', status, transactionTime: time,
    });
    const host = detachedHost('limit')
      .on('get_trading_state', () => ({
        connected: true, account: 'DU1', state: { positions: [], orders: [at('PENDINGCANCEL')], prices: {} },
      }))
      .on('get_session_orders', () => [at('PENDINGCANCEL'), at('WORKING')])
      .on('cancel_order', () => 'cancelled');
    const { container } = render(DetachedView, { store: newStore() });
    await until(() => expect(container.querySelector('.detached-root')?.getAttribute('aria-busy')).toBe('false'));
    await settle();
    const row = () =>
      [...container.querySelectorAll('.orders-panel tbody tr')].find((r) => r.querySelector('.sym')?.textContent === 'AAPL')!;
    const button = () => row().querySelector<HTMLButtonElement>('.row-btn');
    expect(row().querySelector('.status')?.firstChild?.textContent?.trim()).toBe('PENDINGCANCEL');
    expect(button()?.disabled).toBe(true);
    await fireEvent.click(button()!);
    expect(host.callsOf('cancel_order')).toEqual([]);

    host.emit('state-update', { state: { positions: [], orders: [at('CANCELLED', '2024-01-02T10:00:04Z')], prices: {} } });
    await settle();
    expect(row().querySelector('.status')?.firstChild?.textContent?.trim()).toBe('CANCELLED');
    expect(button()).toBeNull();
  });

  it('shows the disconnected state when no broker is connected', async () => {
    installHost('detached-panel')
      .on('get_trading_state', () => ({ connected: false, account: null, state: null }))
      .on('get_session_orders', () => [])
      .on('get_order_settings', () => ({}));
    const { container } = render(DetachedView, { store: newStore() });
    await settle();
    expect(container.textContent).toContain('Connect to view positions');
    expect(container.textContent).toContain('Connect to view orders');
  });
});

describe('short-locate window', () => {
  const quoted = (expiresInSeconds: number) => ({
    id: 'L1',
    symbol: 'GME',
    requestedQuantity: 100,
    destination: 'D1',
    status: 'QUOTED',
    quote: {
      availableQuantity: 100,
      ratePerShare: 0.0125,
      totalCost: 1.25,
      expiresAt: new Date(Date.now() + expiresInSeconds * 1000).toISOString(),
    },
    createdAt: '2024-03-01T10:00:00Z',
  });

  function locatorHost() {
    return installHost('locator-panel')
      .on('diag_log', () => null)
      .on('get_short_locate_destinations', () => ['D1', 'D2'])
      .on('get_short_locate_requests', () => [quoted(300)])
      .on('request_short_locate', () => null)
      .on('accept_short_locate', () => null);
  }

  it('requests a locate with the trimmed upper-case symbol and whole shares', async () => {
    const host = locatorHost();
    const { container } = render(LocatorView, { store: newStore() });
    await until(() => expect(container.querySelector<HTMLSelectElement>('.input-dest')?.value).toBe('D1'));
    const sym = container.querySelector<HTMLInputElement>('.input-sym')!;
    const qty = container.querySelector<HTMLInputElement>('.input-qty')!;
    await fireEvent.input(sym, { target: { value: ' gme ' } });
    await fireEvent.input(qty, { target: { value: '150.5' } });
    await fireEvent.click(container.querySelector<HTMLButtonElement>('.btn-request')!);
    await until(() => expect(container.querySelector('.locate-status')?.textContent).toBe('Requested GME'));
    expect(host.callsOf('request_short_locate')).toEqual([{ symbol: 'GME', quantity: 151, destination: 'D1' }]);

    await fireEvent.input(qty, { target: { value: '0.3' } });
    await fireEvent.keyDown(sym, { key: 'Enter' });
    await settle();
    expect(container.querySelector('.locate-status.error')?.textContent).toBe('Error: Quantity must be at least 1');
    expect(host.callsOf('request_short_locate')).toHaveLength(1);
  });

  it.each(['', '0', '-5', '0.3'])('refuses the quantity %j with a visible reason', async (typed) => {
    const host = locatorHost();
    const { container } = render(LocatorView, { store: newStore() });
    await until(() => expect(container.querySelector<HTMLSelectElement>('.input-dest')?.value).toBe('D1'));
    await fireEvent.input(container.querySelector('.input-sym')!, { target: { value: 'GME' } });
    await fireEvent.input(container.querySelector('.input-qty')!, { target: { value: typed } });
    const button = container.querySelector<HTMLButtonElement>('.btn-request')!;
    expect(button.disabled).toBe(false);
    await fireEvent.click(button);
    await settle();
    expect(container.querySelector('.locate-status.error')?.textContent).toBe('Error: Quantity must be at least 1');
    expect(host.callsOf('request_short_locate')).toEqual([]);
  });

  it('lists a quoted request with its rate, cost, countdown and buttons', async () => {
    const host = locatorHost();
    const { container } = render(LocatorView, { store: newStore() });
    await until(() => expect(container.querySelector('.req')).not.toBeNull());
    const row = container.querySelector('.req')!;
    expect(row.querySelector('.c-status')?.classList.contains('status-quoted')).toBe(true);
    expect(row.querySelector('.c-rate')?.textContent).toBe('0.0125');
    expect(row.querySelector('.quote-detail')?.textContent).toContain('Cost: $1.25');
    expect(row.querySelector('.countdown')?.textContent).toMatch(/^[45]:\d\d$/);
    await fireEvent.click(row.querySelector<HTMLButtonElement>('.accept')!);
    expect(host.callsOf('accept_short_locate')).toEqual([{ locateId: 'L1' }]);
  });
});
