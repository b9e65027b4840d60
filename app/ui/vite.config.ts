/// <reference types="vitest/config" />
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { svelteTesting } from '@testing-library/svelte/vite';
import { defineConfig } from 'vite';

// The page is served from memory by the window host under a strict content security
// policy: one module script, one stylesheet, nothing inline, nothing remote.
export default defineConfig({
  // The testing plugin only acts under Vitest.
  plugins: [svelte(), svelteTesting()],
  base: '/',
  build: {
    // The native build passes its own --outDir inside the build tree.
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    // Inlined assets would become data: URLs, which the policy refuses.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    reportCompressedSize: false,
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts'],
    setupFiles: ['src/test/setup.ts'],
    // Where the settings dialog stands is decided by its styles, so its tests get them;
    // every other view is tested without styles.
    css: { include: [/\/features\/settings\//] },
    // The suite runs beside the native build and the window tests: few workers, and
    // time limits that a loaded machine does not reach.
    maxWorkers: 2,
    testTimeout: 30_000,
    hookTimeout: 30_000,
  },
});
