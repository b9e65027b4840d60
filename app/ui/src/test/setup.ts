import { afterEach, beforeEach } from 'vitest';
import { resetListeners } from '../lib/bridge';

beforeEach(() => {
  localStorage.clear();
  resetListeners();
  delete window.__KESTROVA__;
});

afterEach(() => {
  resetListeners();
});
