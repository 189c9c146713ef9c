import { defineConfig } from 'vitest/config';

// The web benchmarks (bench/web at the top of the repository): each starts
// a dashboard and a Chromium, so they run one file at a time with long,
// bounded time limits. Run them through scripts/bench_web.sh.
export default defineConfig({
  test: {
    dir: '../bench/web',
    include: ['**/*.bench.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 240_000,
    hookTimeout: 60_000,
  },
});
