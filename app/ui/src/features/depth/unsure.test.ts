// A book the core is not sure of, as the main window shows it: the levels kept and greyed,
// a mark on the ladder saying what happened, what the program does and when it tries next
// (counted down by the page), the toolbar's depth dot amber instead of green and the status
// bar's link likewise; and back to live once a depth-update is sure again.
import { render } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { bridge } from '../../lib/bridge';
import { DOUBT_UNSAID, doubtOf, whenText } from '../../lib/doubt.svelte';
import { UiStore } from '../../lib/store.svelte';
import type { DepthUpdatePayload } from '../../lib/types';
import { type FakeHost, ManualFrames, installHost, settle } from '../../test/fakes';
import MainView from '../../views/MainView.svelte';

const levels: DepthUpdatePayload = {
  bids: [
    { price: 10, total_size: 1000, exchanges: [['Q', 1000]] },
    { price: 9.99, total_size: 300, exchanges: [['N', 300]] },
  ],
  asks: [{ price: 10.1, total_size: 800, exchanges: [['P', 800]] }],
  best_bid: 10,
  best_ask: 10.1,
};
const lost812 = {
  what: '812 updates lost',
  doing: "fetching the relay's book again",
  next_try_ms: 2500,
  last_sure: false,
};
const restarted = {
  what: 'the relay started its numbering again',
  doing: "fetching the relay's book again",
  next_try_ms: null,
  last_sure: true,
};
const fetching = "fetching the relay's book again";

describe('reading a depth-update', () => {
  // Received at 5,000 ms on the page's clock.
  it.each<[string, Partial<DepthUpdatePayload>, ReturnType<typeof doubtOf>]>([
    ['without "sure": sure', {}, undefined],
    ['"sure" true, a doubt beside it: sure', { sure: true, doubt: lost812 }, undefined],
    ['"sure" null: sure', { sure: null }, undefined],
    [
      'not sure, with its doubt',
      { sure: false, doubt: lost812 },
      { what: '812 updates lost', doing: fetching, nextTryAt: 7_500, lastSure: false },
    ],
    [
      'not sure, the last sure book held, fetching now',
      { sure: false, doubt: restarted },
      { what: 'the relay started its numbering again', doing: fetching, nextTryAt: null, lastSure: true },
    ],
    [
      'not sure, no doubt said',
      { sure: false, doubt: null },
      { what: DOUBT_UNSAID, doing: '', nextTryAt: null, lastSure: false },
    ],
    [
      'not sure, odd values',
      { sure: false, doubt: { what: 7, doing: '  ', next_try_ms: -5, last_sure: 'true' } as never },
      { what: DOUBT_UNSAID, doing: '', nextTryAt: null, lastSure: false },
    ],
    [
      'not sure, a time that is not a number',
      { sure: false, doubt: { ...lost812, next_try_ms: '2500' } as never },
      { what: '812 updates lost', doing: fetching, nextTryAt: null, lastSure: false },
    ],
  ])('%s', (_name, keys, want) => {
    expect(doubtOf({ ...levels, ...keys }, 5_000)).toEqual(want);
  });

  it.each<[number | null, number, string]>([
    [null, 1_000, 'now'],
    [1_000, 1_000, 'now'],
    [900, 1_000, 'now'],
    [1_001, 1_000, 'in 1 s'],
    [2_000, 1_000, 'in 1 s'],
    [3_500, 1_000, 'in 3 s'],
  ])('the next try at %s, seen at %s: %s', (at, now, want) => {
    expect(whenText(at, now)).toBe(want);
  });
});

describe('the main window with a book not sure', () => {
  let host: FakeHost;
  let frames: ManualFrames;
  let view: HTMLElement;

  const q = (sel: string) => view.querySelector(sel);
  const mark = () => q('.l2-panel .doubt')?.textContent ?? null;
  const rows = () =>
    [...view.querySelectorAll('.l2-panel tbody tr:not(.spare)')].map((r) =>
      [...r.children].map((c) => c.textContent).join('|'),
    );
  const dotStates = () =>
    ['on', 'unsure', 'pending', 'error', 'off'].filter((c) => q('.toolbar .depth-dot')?.classList.contains(c));
  const link = () => q('.status-bar .link .ind');

  async function show(event: string, payload: unknown): Promise<void> {
    host.emit(event, payload);
    frames.run();
    await settle();
  }

  async function after(ms: number): Promise<void> {
    vi.advanceTimersByTime(ms);
    await settle();
  }

  /** Everything the window says of the book's doubt, where it says it. */
  function said() {
    return {
      mark: mark(),
      title: q('.l2-panel .depth-header .title')?.textContent,
      greyed: q('.l2-panel')?.classList.contains('unsure'),
      dot: dotStates(),
      dotTitle: q('.toolbar .depth-dot')?.getAttribute('title'),
      link: [link()?.textContent, link()?.classList.contains('on'), link()?.classList.contains('unsure')],
      linkTitle: q('.status-bar .link')?.getAttribute('title') ?? null,
    };
  }

  const sure = {
    mark: null,
    title: 'L2 Depth',
    greyed: false,
    dot: ['on'],
    dotTitle: 'QUIC: L2 Connected',
    link: ['ON', true, false],
    linkTitle: null,
  };
  const notSure = (text: string) => ({
    mark: text,
    title: 'NOT SURE',
    greyed: true,
    dot: ['unsure'],
    dotTitle: text,
    link: ['ON', false, true],
    linkTitle: text,
  });

  beforeEach(async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
    vi.setSystemTime(1_700_000_000_000);
    frames = new ManualFrames();
    host = installHost().on('get_version', () => '0.1.1374 (0636e354)');
    const store = new UiStore({ bridge, storage: localStorage, frames, log: () => {} });
    ({ container: view } = render(MainView, { store }));
    await settle();
    await show('l2-connection-status', { connected: true, symbol: 'AAPL', protocol: 'quic', level: 'l2' });
    await show('depth-update', levels);
  });

  afterEach(() => {
    vi.useRealTimers();
  });

  it('keeps the levels, greyed and marked, counts down to the next try, and is live again on a sure book', async () => {
    const live = rows();
    expect(live).toEqual(['1.0K|NASDAQ|10.00|10.10|ARCA|800', '300|NYSE|9.99|||']);
    expect(said()).toEqual(sure);

    await show('depth-update', { ...levels, sure: false, doubt: lost812 });
    expect(rows()).toEqual(live);
    expect(q('.l2-panel .best-bid')?.textContent).toBe('10.00');
    expect(said()).toEqual(notSure("Not sure: 812 updates lost — fetching the relay's book again in 3 s"));
    expect(q('.l2-panel .doubt .doing')?.textContent).toBe("fetching the relay's book again in 3 s");
    // Once a second, from the time it came: 2.5 s shows 3, 2 and 1, then now.
    await after(499);
    expect(mark()).toContain('again in 3 s');
    await after(1);
    expect(mark()).toContain('again in 2 s');
    expect(q('.toolbar .depth-dot')?.getAttribute('title')).toContain('again in 2 s');
    await after(1000);
    expect(mark()).toContain('again in 1 s');
    await after(1000);
    expect(said()).toEqual(notSure("Not sure: 812 updates lost — fetching the relay's book again now"));
    await after(5000);
    expect(mark()).toContain('again now');

    // The prints go on while the book is not sure.
    await show('trades-batch', [{ time: '09:30:00.125', price: 10.1, size: 300, exchange: 'Q' }]);
    expect(view.querySelectorAll('.tas tbody tr.print')).toHaveLength(1);

    // A book that would mix two numberings: the last sure one, held.
    await show('depth-update', { ...levels, sure: false, doubt: restarted });
    expect(said()).toEqual(
      notSure(
        "Not sure: the relay started its numbering again — fetching the relay's book again now · showing the last sure book",
      ),
    );
    expect(q('.l2-panel .doubt .held')?.textContent).toBe('showing the last sure book');

    // The relay's book again: live, with its new levels.
    const back = { price: 10.02, total_size: 500, exchanges: [['V', 500]] as [string, number][] };
    await show('depth-update', { ...levels, best_bid: 10.02, bids: [back], sure: true, doubt: null });
    expect(said()).toEqual(sure);
    expect(rows()).toEqual(['500|IEX|10.02|10.10|ARCA|800']);
  });

  it('counts from the time the update came, not from the frame that draws it', async () => {
    host.emit('depth-update', { ...levels, sure: false, doubt: { ...lost812, next_try_ms: 3000 } });
    await after(1500);
    frames.run();
    await settle();
    expect(mark()).toBe("Not sure: 812 updates lost — fetching the relay's book again in 2 s");
  });

  // Whichever way the core says the book is sure again, the mark goes.
  it.each<[string, Partial<DepthUpdatePayload>]>([
    ['"sure" true', { sure: true }],
    ['no "sure" at all', {}],
  ])('a book not sure followed by one with %s is shown live', async (_name, keys) => {
    await show('depth-update', { ...levels, sure: false, doubt: lost812 });
    expect(said().greyed).toBe(true);
    await show('depth-update', { ...levels, ...keys });
    expect(said()).toEqual(sure);
  });

  it('a not-sure update that a sure one replaces within the same frame never shows', async () => {
    host.emit('depth-update', { ...levels, sure: false, doubt: lost812 });
    host.emit('depth-update', levels);
    frames.run();
    await settle();
    expect(said()).toEqual(sure);
  });

  // A book not sure whose top crosses (its best ask below its best bid, as a book that lost
  // updates can stand): the top of book and the spread are greyed with the ladder, and the
  // spread reads as crossed, not as a number in the usual colour. A sure book's spread, crossed
  // or not, reads as it is.
  it('the top of book and the spread follow the mark; a crossed top of a book not sure is no spread', async () => {
    const crossed: DepthUpdatePayload = {
      bids: [{ price: 100.93, total_size: 300, exchanges: [['Q', 300]] }],
      asks: [{ price: 100.95, total_size: 200, exchanges: [['P', 200]] }],
      best_bid: 100.93,
      best_ask: 100.01,
      spread: 100.01 - 100.93,
    };
    const spread = () => q('.l2-panel .depth-header .spread');
    const greyed = (el: Element | null) => !!el && q('.l2-panel')?.classList.contains('unsure') === true && el.closest('.unsure') !== null;
    await show('depth-update', { ...levels, spread: 0.1 });
    expect(spread()?.textContent).toBe('Sprd 0.1000');
    expect(greyed(spread())).toBe(false);

    await show('depth-update', { ...crossed, sure: false, doubt: lost812 });
    expect(spread()?.textContent).toBe('Sprd crossed');
    expect(spread()?.classList.contains('crossed')).toBe(true);
    expect(spread()?.getAttribute('title')).toBe(mark());
    expect(greyed(spread())).toBe(true);
    expect(greyed(q('.l2-panel .tob'))).toBe(true);
    expect([q('.l2-panel .best-bid')?.textContent, q('.l2-panel .best-ask')?.textContent]).toEqual(['100.93', '100.01']);

    // Not crossed, still not sure: the number, greyed.
    await show('depth-update', { ...levels, spread: 0.1, sure: false, doubt: lost812 });
    expect(spread()?.textContent).toBe('Sprd 0.1000');
    expect(greyed(spread())).toBe(true);

    // The same crossed top on a sure book is the book as the relay has it: its spread as it is.
    await show('depth-update', crossed);
    expect(spread()?.textContent).toBe('Sprd -0.9200');
    expect(greyed(spread())).toBe(false);
  });

  it('a book not sure without levels: the column heads and the mark, which says only what happened', async () => {
    const bringing = { what: "a new connection is bringing the relay's book", doing: '', next_try_ms: null };
    await show('depth-update', { bids: [], asks: [], best_bid: null, best_ask: null, sure: false, doubt: bringing });
    expect(mark()).toBe("Not sure: a new connection is bringing the relay's book");
    expect(q('.l2-panel .body')?.textContent).toContain('Bid Sz');
  });
});
