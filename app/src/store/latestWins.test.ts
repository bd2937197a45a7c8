import { describe, expect, it } from 'vitest';
import { latestWinsSingleFlight } from './latestWins';

/** A run whose calls wait until the test settles them, in the order they were made. */
function controlledRun() {
  const calls: Array<{ arg: string; resolve: (v: string) => void; reject: (e: unknown) => void }> = [];
  const run = (arg: string) =>
    new Promise<string>((resolve, reject) => {
      calls.push({ arg, resolve, reject });
    });
  return { calls, run };
}

/** Records when each promise settles, and how. */
function track(promise: Promise<void>, log: string[], name: string) {
  promise.then(
    () => log.push(`${name} ok`),
    (error) => log.push(`${name} failed: ${error}`),
  );
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('latest-wins single flight', () => {
  it('runs a lone call at once and settles it after delivering', async () => {
    const { calls, run } = controlledRun();
    const delivered: string[] = [];
    const reload = latestWinsSingleFlight(run, (v: string) => delivered.push(v));
    const log: string[] = [];
    track(reload('a'), log, 'a');
    expect(calls.map((c) => c.arg)).toEqual(['a']);
    calls[0].resolve('A');
    await flush();
    expect(delivered).toEqual(['A']);
    expect(log).toEqual(['a ok']);
    // Idle again: the next call runs at once.
    track(reload('b'), log, 'b');
    expect(calls.map((c) => c.arg)).toEqual(['a', 'b']);
  });

  it('merges a burst into one queued run with the last arguments, delivering every finished run', async () => {
    const { calls, run } = controlledRun();
    const delivered: string[] = [];
    const reload = latestWinsSingleFlight(run, (v: string) => delivered.push(v));
    const log: string[] = [];
    for (const name of ['a', 'b', 'c', 'd']) track(reload(name), log, name);
    expect(calls.map((c) => c.arg)).toEqual(['a']);

    calls[0].resolve('A');
    await flush();
    // Shown although newer calls wait; those wait for the queued run, which starts with "d".
    expect(delivered).toEqual(['A']);
    expect(log).toEqual(['a ok']);
    expect(calls.map((c) => c.arg)).toEqual(['a', 'd']);

    // A call during the queued run's flight queues again; each run's result still lands.
    track(reload('e'), log, 'e');
    calls[1].resolve('D');
    await flush();
    expect(calls.map((c) => c.arg)).toEqual(['a', 'd', 'e']);
    expect(delivered).toEqual(['A', 'D']);
    expect(log.sort()).toEqual(['a ok', 'b ok', 'c ok', 'd ok']);
    calls[2].resolve('E');
    await flush();
    expect(delivered).toEqual(['A', 'D', 'E']);
    expect(log.sort()).toEqual(['a ok', 'b ok', 'c ok', 'd ok', 'e ok']);
  });

  it('shows each result of a burst that never pauses, in the order the runs were made', async () => {
    const { calls, run } = controlledRun();
    const delivered: string[] = [];
    const reload = latestWinsSingleFlight(run, (v: string) => delivered.push(v));
    void reload('0');
    // Every run finishes while a newer call is already queued.
    for (let i = 1; i <= 5; i++) {
      void reload(String(i));
      calls[i - 1].resolve(`R${i - 1}`);
      await flush();
      expect(delivered.at(-1)).toBe(`R${i - 1}`);
    }
    calls[5].resolve('R5');
    await flush();
    expect(delivered).toEqual(['R0', 'R1', 'R2', 'R3', 'R4', 'R5']);
  });

  it('rejects the callers of a failed run and still starts the queued one', async () => {
    const { calls, run } = controlledRun();
    const delivered: string[] = [];
    const reload = latestWinsSingleFlight(run, (v: string) => delivered.push(v));
    const log: string[] = [];
    track(reload('a'), log, 'a');
    track(reload('b'), log, 'b');
    calls[0].reject('busy');
    await flush();
    expect(log).toEqual(['a failed: busy']);
    expect(calls.map((c) => c.arg)).toEqual(['a', 'b']);
    calls[1].resolve('B');
    await flush();
    expect(delivered).toEqual(['B']);
    expect(log).toEqual(['a failed: busy', 'b ok']);

    track(reload('c'), log, 'c');
    calls[2].reject('gone');
    await flush();
    expect(log).toEqual(['a failed: busy', 'b ok', 'c failed: gone']);
    expect(delivered).toEqual(['B']);
  });

  it('rejects when delivering throws, and stays usable', async () => {
    const { calls, run } = controlledRun();
    const reload = latestWinsSingleFlight(run, (v: string) => {
      if (v === 'bad') throw 'rejected value';
    });
    const log: string[] = [];
    track(reload('a'), log, 'a');
    calls[0].resolve('bad');
    await flush();
    expect(log).toEqual(['a failed: rejected value']);
    track(reload('b'), log, 'b');
    calls[1].resolve('fine');
    await flush();
    expect(log).toEqual(['a failed: rejected value', 'b ok']);
  });
});
