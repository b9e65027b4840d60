// The order columns of the positions-and-orders window: they share the table's width until
// the trader drags one, so a narrow window shows them all; the first drag fixes the widths
// they have then, and only the dragged column moves.
import { fireEvent, render } from '@testing-library/svelte';
import { afterEach, expect, it, vi } from 'vitest';
import { bridge } from '../../lib/bridge';
import { UiStore } from '../../lib/store.svelte';
import { ManualFrames, installHost, until } from '../../test/fakes';
import DetachedView from '../../views/DetachedView.svelte';

afterEach(() => {
  vi.restoreAllMocks();
  document.body.innerHTML = '';
});

it('share the width until the first drag, which fixes them as they are and moves only its column', async () => {
  installHost('detached-panel')
    .on('get_trading_state', () => ({ connected: true, account: 'DU1', state: { positions: [], orders: [] } }))
    .on('get_session_orders', () => [
      { orderChainId: '9', instrument: 'AAPL', side: 'BUY', status: 'WORKING', transactionTime: '2024-01-02T09:00:00Z' },
    ])
    .on('get_order_settings', () => ({ close_order_type: 'limit', close_price_offset: 0 }));
  const store = new UiStore({ bridge, storage: localStorage, frames: new ManualFrames(), log: () => {} });
  const { container } = render(DetachedView, { store });
  await until(() => expect(container.querySelectorAll('.orders-panel tbody .row-btn')).toHaveLength(1));

  const cols = () => [...container.querySelectorAll<HTMLElement>('.orders-panel col')].map((c) => c.style.width);
  const shares = cols();
  expect(shares).toHaveLength(10);
  expect(shares.every((w) => w.endsWith('%'))).toBe(true);
  expect(shares.reduce((sum, w) => sum + parseFloat(w), 0)).toBeCloseTo(100, 5);
  // The status, time and button columns are no narrower than their texts need beside the others.
  const share = (i: number) => parseFloat(shares[i]);
  expect(share(7)).toBeGreaterThan(share(1) * 1.9); // "CANCELLED" against "SELL"
  expect(share(8)).toBeGreaterThan(share(1) * 2.2); // "10:31:05 AM"
  expect(share(9)).toBeGreaterThan(share(1) * 1.5); // the Cancel button

  // The widths the columns have on the page (jsdom lays nothing out).
  const laidOut = [40, 30, 40, 32, 42, 42, 44, 52, 60, 42];
  const heads = [...container.querySelectorAll<HTMLElement>('.orders-panel thead th')];
  heads.forEach((th, i) => {
    vi.spyOn(th, 'getBoundingClientRect').mockReturnValue({ width: laidOut[i] } as DOMRect);
  });
  const drag = async (col: number, by: number) => {
    await fireEvent.mouseDown(heads[col].querySelector('.col-handle')!, { clientX: 200 });
    await fireEvent.mouseMove(window, { clientX: 200 + by });
    await fireEvent.mouseUp(window, { clientX: 200 + by });
  };
  await drag(0, 40);
  expect(cols()).toEqual(['80px', ...laidOut.slice(1).map((w) => `${w}px`)]);
  // Later drags start from the fixed widths; a column never goes below 30 px.
  await drag(2, -100);
  expect(cols()).toEqual(['80px', '30px', '30px', ...laidOut.slice(3).map((w) => `${w}px`)]);
});
