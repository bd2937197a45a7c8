import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    projects: [
      {
        test: {
          name: 'unit',
          include: ['src/**/*.test.ts'],
          environment: 'node',
        },
      },
      {
        test: {
          name: 'pages',
          include: ['tests/pages/**/*.test.ts'],
          environment: 'node',
          testTimeout: 30_000,
          hookTimeout: 30_000,
          // A page's next state after an input: a loaded CI machine has taken over 1 s (the
          // default) to render it.
          expect: { poll: { timeout: 10_000 } },
        },
      },
    ],
  },
});
