export type RootViewName = 'main' | 'detached' | 'locator';

/** The root view a window shows, from the `view` parameter of its address. */
export function rootViewName(search: string): RootViewName {
  const view = new URLSearchParams(search).get('view');
  if (view === 'detached' || view === 'locator') return view;
  return 'main';
}
