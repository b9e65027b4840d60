import { afterEach, beforeEach } from 'vitest';
import { uninstallHost } from './fakes';

beforeEach(() => {
  localStorage.clear();
  uninstallHost();
});

afterEach(() => {
  uninstallHost();
});
