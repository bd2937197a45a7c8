// Reloads that come in bursts (a dictation each few seconds against a history that takes a
// while to load) must not pile up: one runs and at most one more waits. Every result that
// finishes is handed on, so a burst longer than a reload still shows each reload as it lands.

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
 * queued run with the arguments of the last of them, which starts when the running one has
 * finished. Each run's result goes to `deliver` when it finishes, also when a newer run is
 * queued; the callers of a run settle after its delivery (or reject with the run's error or
 * `deliver`'s), and a failure never keeps the queued run from starting.
 */
export function latestWinsSingleFlight<A extends unknown[], T>(
  run: (...args: A) => Promise<T>,
  deliver: (value: T) => void,
): (...args: A) => Promise<void> {
  let running = false;
  let queued: Flight<A> | null = null;

  function start(flight: Flight<A>) {
    running = true;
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
    try {
      settle();
      for (const waiter of flight.waiters) waiter.resolve();
    } catch (error) {
      for (const waiter of flight.waiters) waiter.reject(error);
    }
    const next = queued;
    queued = null;
    if (next) start(next);
    else running = false;
  }

  return (...args: A) =>
    new Promise<void>((resolve, reject) => {
      const waiter = { resolve, reject };
      if (!running) start({ args, waiters: [waiter] });
      else if (queued === null) queued = { args, waiters: [waiter] };
      else {
        queued.args = args;
        queued.waiters.push(waiter);
      }
    });
}
