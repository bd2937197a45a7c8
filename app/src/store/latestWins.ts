// Reloads that come in bursts (a dictation each few seconds against a history that takes a
// while to load) must not pile up: one runs, at most one more waits, and only the newest result
// is handed on.

interface Waiter {
  resolve: () => void;
  reject: (error: unknown) => void;
}

interface Flight<A> {
  args: A;
  waiters: Waiter[];
}

/**
 * Wraps `run` so that one call runs at a time. Calls made while one runs merge into a single
 * queued run with the arguments of the last of them. A run that finishes while another is
 * queued is superseded: its result is dropped and its callers wait for the queued run. The
 * result of the last run goes to `deliver`; every caller's promise settles after that (or
 * rejects with the run's error or `deliver`'s).
 */
export function latestWinsSingleFlight<A extends unknown[], T>(
  run: (...args: A) => Promise<T>,
  deliver: (value: T) => void,
): (...args: A) => Promise<void> {
  let running: Flight<A> | null = null;
  let queued: Flight<A> | null = null;

  function start(flight: Flight<A>) {
    running = flight;
    let result: Promise<T>;
    try {
      result = run(...flight.args);
    } catch (error) {
      result = Promise.reject(error);
    }
    result.then(
      (value) => finish(flight, () => deliver(value)),
      (error) =>
        finish(flight, () => {
          throw error;
        }),
    );
  }

  function finish(flight: Flight<A>, settle: () => void) {
    const next = queued;
    if (next) {
      queued = null;
      next.waiters.unshift(...flight.waiters);
      start(next);
      return;
    }
    running = null;
    try {
      settle();
    } catch (error) {
      for (const waiter of flight.waiters) waiter.reject(error);
      return;
    }
    for (const waiter of flight.waiters) waiter.resolve();
  }

  return (...args: A) =>
    new Promise<void>((resolve, reject) => {
      const waiter = { resolve, reject };
      if (running === null) start({ args, waiters: [waiter] });
      else if (queued === null) queued = { args, waiters: [waiter] };
      else {
        queued.args = args;
        queued.waiters.push(waiter);
      }
    });
}
