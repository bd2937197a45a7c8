// Subscribes to a native event for as long as the caller is mounted (and enabled). listen() is
// asynchronous: a cleanup that runs before it resolves releases the listener once it arrives.
import { useEffect, useRef } from 'react';
import { hasNativePresence, listen } from '../../shared/bridge';

export function useNativeEvent<T>(name: string, handler: (payload: T) => void, enabled = true): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    if (!enabled || !hasNativePresence()) return;
    return subscribe<T>(name, (payload) => latest.current(payload));
  }, [name, enabled]);
}

/** Starts a subscription; the returned function ends it, also while listen() is still pending. */
export function subscribe<T>(
  name: string,
  handler: (payload: T) => void,
  onError: (error: unknown) => void = (error) => console.error(`[talvero] listen ${name} failed`, error),
): () => void {
  let cancelled = false;
  let unlisten: (() => void) | null = null;
  listen<T>(name, (payload) => {
    if (!cancelled) handler(payload);
  }).then(
    (stop) => {
      if (cancelled) stop();
      else unlisten = stop;
    },
    (error) => {
      if (!cancelled) onError(error);
    },
  );
  return () => {
    cancelled = true;
    unlisten?.();
    unlisten = null;
  };
}
