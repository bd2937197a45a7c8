// The microphone level of a microphone test. The monitor runs only while the caller is enabled
// and the window is shown: a hidden main window never keeps the microphone open.
import { useEffect, useState } from 'react';
import { hasNativePresence, invoke } from '../../shared/bridge';
import { subscribe } from './useNativeEvent';
import { usePageVisible } from './usePageVisible';

export function useMicLevel(label: string | null, enabled = true): number {
  const [level, setLevel] = useState(0);
  const visible = usePageVisible();
  const active = enabled && visible && hasNativePresence();
  useEffect(() => {
    if (!active) return;
    const stop = subscribe<unknown>('mic:level', (payload) =>
      setLevel(typeof payload === 'number' && Number.isFinite(payload) ? payload : 0),
    );
    invoke('mic_monitor_start', { micLabel: label }).catch((error) =>
      console.error('[talvero] mic monitor start failed', error),
    );
    return () => {
      setLevel(0);
      stop();
      invoke('mic_monitor_stop').catch(() => {});
    };
  }, [label, active]);
  return active ? level : 0;
}
