import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    projects: [
      {
        test: {
          name: 'unit',
          include: ['src/**/*.test.ts'],
          environment: 'node',
          // A bound for a hung test, not a speed goal: the time-zone table of the history
          // mapping takes under a second alone and went past vitest's 5 s beside a full build.
          testTimeout: 60_000,
        },
      },
      {
        test: {
          name: 'pages',
          include: ['tests/pages/**/*.test.ts'],
          environment: 'node',
          // A bound for a hung page, not a speed goal: a drawing test takes 13 s alone here and
          // more than 30 s beside a full build on two cores.
          testTimeout: 120_000,
          hookTimeout: 60_000,
          // A page's next state after an input: a loaded CI machine has taken over 1 s (the
          // default) to render it.
          expect: { poll: { timeout: 10_000 } },
        },
      },
    ],
  },
});
