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

  it('merges a burst into one queued run with the last arguments, delivering only its result', async () => {
    const { calls, run } = controlledRun();
    const delivered: string[] = [];
    const reload = latestWinsSingleFlight(run, (v: string) => delivered.push(v));
    const log: string[] = [];
    for (const name of ['a', 'b', 'c', 'd']) track(reload(name), log, name);
    expect(calls.map((c) => c.arg)).toEqual(['a']);

    calls[0].resolve('A');
    await flush();
    // Superseded: nothing delivered, nobody settled, the queued run started with "d".
    expect(delivered).toEqual([]);
    expect(log).toEqual([]);
    expect(calls.map((c) => c.arg)).toEqual(['a', 'd']);

    // A call during the queued run's flight queues again.
    track(reload('e'), log, 'e');
    calls[1].resolve('D');
    await flush();
    expect(calls.map((c) => c.arg)).toEqual(['a', 'd', 'e']);
    expect(delivered).toEqual([]);
    calls[2].resolve('E');
    await flush();
    expect(delivered).toEqual(['E']);
    expect(log.sort()).toEqual(['a ok', 'b ok', 'c ok', 'd ok', 'e ok']);
  });

  it('drops the failure of a superseded run and rejects the callers of a failed last one', async () => {
    const { calls, run } = controlledRun();
    const delivered: string[] = [];
    const reload = latestWinsSingleFlight(run, (v: string) => delivered.push(v));
    const log: string[] = [];
    track(reload('a'), log, 'a');
    track(reload('b'), log, 'b');
    calls[0].reject('busy');
    await flush();
    expect(log).toEqual([]);
    calls[1].resolve('B');
    await flush();
    expect(delivered).toEqual(['B']);
    expect(log).toEqual(['a ok', 'b ok']);

    track(reload('c'), log, 'c');
    calls[2].reject('gone');
    await flush();
    expect(log).toEqual(['a ok', 'b ok', 'c failed: gone']);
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
