import { defineConfig } from 'vitest/config';

// Browser tests against a real controller: one file at a time (each starts a
// dashboard and a Chromium), with generous but bounded time limits.
export default defineConfig({
  test: {
    include: ['e2e/**/*.e2e.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
