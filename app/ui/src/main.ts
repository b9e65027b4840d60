import './app.css';
import { mount } from 'svelte';
import { bridge } from './lib/bridge';
import { rootViewName } from './lib/root';
import { UiStore } from './lib/store.svelte';
import DetachedView from './views/DetachedView.svelte';
import LocatorView from './views/LocatorView.svelte';
import MainView from './views/MainView.svelte';

// One store per page, created before the root view mounts.
const store = new UiStore({ bridge });

const roots = { main: MainView, detached: DetachedView, locator: LocatorView };
const target = document.getElementById('app');
if (target) {
  mount(roots[rootViewName(window.location.search)], { target, props: { store } });
}
