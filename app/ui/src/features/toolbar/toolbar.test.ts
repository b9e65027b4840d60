// The toolbar keeps the symbol box where it is whatever the broker's state: in every state
// the same two boxes stand before it, the connect button and the broker's place, and what
// comes and goes with the state (the button's label, the account list, the status text)
// stays inside them. Their widths are the styles' and need a real engine: the window tests
// measure the box's place before and after each broker connects.
import { render } from '@testing-library/svelte';
import { beforeEach, describe, expect, it } from 'vitest';
import { bridge } from '../../lib/bridge';
import { UiStore } from '../../lib/store.svelte';
import { type FakeHost, ManualFrames, installHost, settle } from '../../test/fakes';
import MainView from '../../views/MainView.svelte';

let host: FakeHost;
let view: HTMLElement;
let answerConnect: () => void;

async function start(brokerType: string): Promise<void> {
  host = installHost()
    .on('get_version', () => '0.1.1374 (0636e354)')
    .on('get_config', () => ({ broker_type: brokerType }))
    .on('connect_broker', () => new Promise<null>((ok) => (answerConnect = () => ok(null))))
    .on('diag_log', () => null)
    .on('get_short_locate_destinations', () => [])
    .on('get_short_locate_requests', () => [])
    .on('get_session_orders', () => []);
  const store = new UiStore({ bridge, storage: localStorage, frames: new ManualFrames(), log: () => {} });
  ({ container: view } = render(MainView, { store }));
  await settle();
}

/** The toolbar's boxes before the symbol box, and where the state's parts are. */
function beforeSymbolBox() {
  const bar = view.querySelector('.toolbar')!;
  const boxes: string[] = [];
  for (const child of bar.children) {
    if (child.classList.contains('symbol-group')) break;
    boxes.push(child.className.split(' ').filter((c) => !c.startsWith('svelte-'))[0]);
  }
  return {
    boxes,
    label: bar.querySelector('.connect')?.textContent?.trim(),
    accounts: bar.querySelector('.broker > .accounts') ? bar.querySelectorAll('.accounts option').length : 0,
    status: bar.querySelector('.broker > .broker-status')?.textContent,
  };
}

const accounts = (n: number) =>
  Array.from({ length: n }, (_, i) => ({ id: `default:D${i}`, accountCode: `D${i}`, paperMoney: true }));

describe('the toolbar before the symbol box', () => {
  beforeEach(() => {
    answerConnect = () => {};
  });

  it.each<[string, string, number, string]>([
    ['IBKR, one account', 'ibkr', 1, 'IBKR: Connected'],
    ['dxTrade, with its account list', 'dxtrade', 2, 'dxTrade: Connected'],
  ])('%s: the same two boxes in every state', async (_name, brokerType, count, connected) => {
    await start(brokerType);
    const label = brokerType === 'ibkr' ? 'Connect IBKR' : 'Connect dxTrade';
    expect(beforeSymbolBox()).toEqual({ boxes: ['connect', 'broker'], label, accounts: 0, status: 'Disconnected' });

    view.querySelector<HTMLButtonElement>('.toolbar .connect')!.click();
    await settle();
    expect(beforeSymbolBox()).toEqual({ boxes: ['connect', 'broker'], label: '...', accounts: 0, status: 'Connecting...' });

    host.emit('connection-status', { connected: true, account: 'default:D0', status: connected });
    host.emit('state-update', { state: { accounts: accounts(count), positions: [], orders: [] } });
    answerConnect();
    await settle();
    expect(beforeSymbolBox()).toEqual({
      boxes: ['connect', 'broker'],
      label: 'Disconnect',
      accounts: count > 1 ? count : 0,
      status: connected,
    });

    host.emit('connection-status', { connected: false, account: null, status: 'Error: Connection lost' });
    await settle();
    expect(beforeSymbolBox()).toEqual({ boxes: ['connect', 'broker'], label, accounts: 0, status: 'Error: Connection lost' });
  });
});
