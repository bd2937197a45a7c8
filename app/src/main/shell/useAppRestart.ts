// After a setup that did not start the engine itself, the program restarts once onto the new
// package, but only once the onboarding is through.
import { useEffect, useRef, useState } from 'react';
import { hasNativePresence, invoke } from '../../shared/bridge';

export const RESTART_DELAY_MS = 1500;

export function useAppRestart(armable: boolean): boolean {
  const [armed, setArmed] = useState(false);
  const once = useRef(false);
  useEffect(() => {
    if (!armable || once.current || !hasNativePresence()) return;
    once.current = true;
    setArmed(true);
    setTimeout(() => {
      invoke('app_restart');
    }, RESTART_DELAY_MS);
  }, [armable]);
  return armed;
}
