// The autostart entry follows the setting at every start, and the setting follows the entry when
// the system ended up other than asked. Only after a successful load: the defaults of a failed
// load would write the entry against the user's stored choice.
import { useEffect } from 'react';
import type { UiSettings } from '../../data/types';
import { hasNativePresence, invoke } from '../../shared/bridge';
import type { LoadStatus } from '../../store/uiStore';

export function useAutostartSync(
  status: LoadStatus,
  autostartEnabled: boolean | undefined,
  updateSettings: (partial: Partial<UiSettings>) => void,
): void {
  useEffect(() => {
    if (status !== 'ready' || !hasNativePresence()) return;
    let latest = true;
    const wanted = autostartEnabled ?? true;
    invoke<unknown>('autostart_set', { enabled: wanted }).then(
      (answer) => {
        if (!latest || typeof answer !== 'boolean') return;
        if (answer !== autostartEnabled) updateSettings({ autostartEnabled: answer });
      },
      (error) => {
        if (latest) console.error('[talvero] autostart startup sync failed', error);
      },
    );
    return () => {
      latest = false;
    };
  }, [status, autostartEnabled, updateSettings]);
}
