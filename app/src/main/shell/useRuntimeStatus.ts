// Follows the engine's start: polls its start status until it is settled, and its events; keeps
// the last message a press ended with beside it.
import { useEffect, useMemo, useRef, useState } from 'react';
import { hasNativePresence, invoke } from '../../shared/bridge';
import { subscribe } from '../controls/useNativeEvent';
import {
  STARTING,
  afterLoadingEvent,
  afterPollAnswer,
  afterReadyEvent,
  afterStateEvent,
  afterStateNotice,
  type RuntimeStatus,
  type RuntimeView,
} from './runtimeStatus';

export const POLL_MS = 500;

const WITHOUT_SHELL: RuntimeStatus = { status: 'idle', message: null };

export function useRuntimeStatus(): RuntimeView {
  const [status, setStatus] = useState<RuntimeStatus>(() => (hasNativePresence() ? STARTING : WITHOUT_SHELL));
  const [notice, setNotice] = useState<string | null>(null);
  const current = useRef(status);
  useEffect(() => {
    if (!hasNativePresence()) return;
    let live = true;
    const apply = (change: (s: RuntimeStatus) => RuntimeStatus) => {
      current.current = change(current.current);
      setStatus(current.current);
    };
    let polling = true;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const stopPolling = () => {
      polling = false;
      if (timer !== null) clearTimeout(timer);
      timer = null;
    };
    const again = () => {
      if (polling) timer = setTimeout(poll, POLL_MS);
    };
    const poll = () => {
      timer = null;
      invoke('runtime_start_status').then(
        (answer) => {
          if (!live || !polling) return;
          const next = afterPollAnswer(current.current, answer);
          if (next === null) return again();
          stopPolling();
          apply(() => next);
        },
        () => {
          if (live) again();
        },
      );
    };
    const stops = [
      subscribe('runtime:state', (payload) => {
        apply((s) => afterStateEvent(s, payload));
        setNotice((n) => afterStateNotice(n, payload));
      }),
      subscribe('runtime:ready', () => {
        stopPolling();
        apply(afterReadyEvent);
        setNotice(null);
      }),
      subscribe('runtime:loading', (payload) => apply((s) => afterLoadingEvent(s, payload))),
    ];
    poll();
    return () => {
      live = false;
      stopPolling();
      stops.forEach((stop) => stop());
    };
  }, []);
  return useMemo(() => ({ ...status, notice }), [status, notice]);
}
