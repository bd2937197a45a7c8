import { defineConfig } from 'vitest/config';

// Benchmarks of the built pages in a real browser; run with
//   npx vitest run -c bench/vitest.config.ts
export default defineConfig({
  test: {
    include: ['bench/**/*.bench.ts'],
    environment: 'node',
    testTimeout: 600_000,
    hookTimeout: 60_000,
  },
});
