import { getContext, setContext } from 'svelte';
import type { UiStore } from './store.svelte';

const STORE_KEY = Symbol('kestrova2-store');

/** Makes the window's store available to every view below the caller. */
export function provideStore(store: UiStore): void {
  setContext(STORE_KEY, store);
}

export function useStore(): UiStore {
  const store = getContext<UiStore | undefined>(STORE_KEY);
  if (!store) throw new Error('no UiStore above this view');
  return store;
}
